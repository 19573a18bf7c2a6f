// 64-bit FNV-1a over little-endian 8-byte words; hashes template values for
// object keys. Deterministic and never stored.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace drelix::jinja {

// Call begin() to reset the state, feed the bytes, then take finish(). Bytes that do not fill a
// word wait in pending_, so the hash depends on the byte sequence and not on how it was split
// across calls.
class value_hasher {
 public:
  void begin(std::uint64_t class_code) {
    accumulator_ = 0xcbf29ce484222325ULL;
    pending_count_ = 0;
    feed_u64(class_code);
  }
  void feed(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    // Completes a partly filled word first; the whole-word loop below is correct only while
    // pending_ is empty.
    while (i < size && pending_count_ != 0) {
      pending_[pending_count_++] = bytes[i++];
      if (pending_count_ == 8) mix();
    }
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word = 0;
      for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[i + static_cast<std::size_t>(b)];
      accumulator_ = (accumulator_ ^ word) * 0x100000001b3ULL;
    }
    for (; i < size; ++i) pending_[pending_count_++] = bytes[i];
  }
  void feed_u64(std::uint64_t word) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    feed(bytes, 8);
  }
  void feed_i64(std::int64_t value) { feed_u64(static_cast<std::uint64_t>(value)); }
  // Hashes the bit pattern, so 0.0 and -0.0 feed different words.
  void feed_double(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    feed_u64(bits);
  }
  void feed(std::string_view text) { feed(text.data(), text.size()); }
  std::uint64_t finish() {
    // Zero-pads a partial last word; when nothing is pending, no extra word is mixed in.
    if (pending_count_ > 0) {
      while (pending_count_ < 8) pending_[pending_count_++] = 0;
      mix();
    }
    return accumulator_;
  }

 private:
  void mix() {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | pending_[i];
    accumulator_ = (accumulator_ ^ word) * 0x100000001b3ULL;
    pending_count_ = 0;
  }

  std::uint64_t accumulator_ = 0xcbf29ce484222325ULL;
  unsigned char pending_[8] = {};
  int pending_count_ = 0;
};

}  // namespace drelix::jinja
