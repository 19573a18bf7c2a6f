/*
 * Computes SHA-256 over a byte range in one call and writes digests as hex. sha256_fingerprint
 * sends the whole 64-byte blocks through compress_blocks, which picks the accelerated or the
 * portable routine, then pads the remainder and compresses it directly. These steps update the
 * same eight-word state, so blocks must go in input order.
 */
#include "artifact/sha256.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "artifact/sha256_blocks.h"

namespace drelix::artifact {

namespace {

// n must lie between 1 and 31; with 0 the left shift by 32 would be undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void compress(std::uint32_t state[8], const unsigned char* block) {  // one block
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + detail::kSha256Rounds[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The assignments run from h back to a, so each variable takes its neighbour's value from
    // before this round.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void compress_blocks(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  // A static local is initialised once, even with several threads, so the choice of routine holds
  // for the whole run.
  static const bool accelerated = detail::sha256_accelerated_available();
  if (accelerated) {
    detail::sha256_blocks_accelerated(state, data, blocks);
  } else {
    detail::sha256_blocks_portable(state, data, blocks);
  }
}

}  // namespace

void detail::sha256_blocks_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) compress(state, data + 64 * i);
}

Sha256Digest sha256_fingerprint(std::span<const std::byte> input, const std::function<void()>& progress) {
  // The limit is 2^61 - 1 bytes, so that size * 8 still fits in 64 bits.
  if (input.size() > 0x1FFFFFFFFFFFFFFFull)
    throw std::invalid_argument("payload is too large to fingerprint");
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  const std::uint64_t size = input.size();
  std::uint64_t pos = 0;
  while (size - pos >= 64) {
    // Blocks run from one callback point (a whole mebibyte) to the next.
    if (progress && pos % kFingerprintCallbackInterval == 0) progress();
    const std::uint64_t to_boundary = kFingerprintCallbackInterval - pos % kFingerprintCallbackInterval;
    // The inner division cuts the remainder down to whole blocks. With 100 bytes at position 0,
    // 100 / 64 * 64 = 64 is below the interval, so one block runs and 36 bytes are left for the
    // tail.
    const std::uint64_t blocks = std::min(to_boundary, (size - pos) / 64 * 64) / 64;
    compress_blocks(state, data + pos, blocks);
    pos += blocks * 64;
  }
  unsigned char tail[128] = {};
  const std::uint64_t rest = size - pos;
  // An empty input may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (rest > 0) std::memcpy(tail, data + pos, rest);
  tail[rest] = 0x80;
  const std::uint64_t bits = size * 8;
  // The 0x80 marker and the eight length bytes must fit behind the rest: 55 + 1 + 8 fills one
  // block exactly, while a rest of 56 needs a second one.
  const std::size_t length_end = rest <= 55 ? 64 : 128;
  // The bit count is stored big-endian, with its lowest byte at the very end of the last block.
  for (int i = 0; i < 8; ++i) tail[length_end - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state, tail);
  if (length_end == 128) compress(state, tail + 64);
  Sha256Digest digest{};
  for (int i = 0; i < 8; ++i) {
    // The shifts 24, 16, 8 and 0 put the highest byte of each word first, whatever the host's byte
    // order.
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

Sha256Digest sha256_fingerprint(std::span<const std::byte> input) { return sha256_fingerprint(input, {}); }

std::string digest_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : digest) {
    // The high half goes first, so 0x3f becomes "3f" and 0x05 keeps its leading zero.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace drelix::artifact
