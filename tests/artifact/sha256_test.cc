/*
 * Checks sha256_fingerprint against the system's sha256sum, a published digest and its own two
 * block implementations. Generated data of chosen lengths goes through the hash, and digest_hex
 * turns the result into text for comparison. Further tests pin how often the progress callback
 * runs, that its exceptions reach the caller, and that an oversized input is refused.
 */
#include "artifact/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact/sha256_blocks.h"
#include "support/temp_dir.h"

namespace drelix::artifact {
namespace {

// A linear congruential generator with a fixed seed, so a given length yields the same bytes on
// each run. The top byte is taken because the low bits of such a generator repeat after short
// periods.
std::vector<std::byte> bytes_of(std::size_t n) {
  std::vector<std::byte> out(n);
  std::uint32_t x = 0x12345678;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

// Hashes the data with the external tool by writing it to a file named "input", which successive
// calls reuse. The first 64 characters of the printed line are the hex digest; the file name after
// them is cut off.
std::string sha256sum_of(const testing::TempDir& dir, const std::vector<std::byte>& data) {
  const auto path =
      dir.write("input", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run sha256sum");
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // Checked after pclose, so the pipe is closed on this path as well.
  if (!got) throw std::runtime_error("sha256sum printed nothing");
  return std::string(line, 64);
}

// Padding adds one byte and an 8-byte length. 55 bytes still fit one 64-byte block (55 + 1 + 8),
// while 56 need a second; 119 and 120 are the same border one block later.
TEST(Sha256, MatchesSha256sumAroundBlockAndCallbackBoundaries) {
  testing::TempDir dir;
  const std::size_t mib = 1 << 20;
  for (std::size_t n :
       {0ul,   1ul,   3ul,    55ul,    56ul, 63ul,    64ul,     65ul,     119ul,    120ul,
        127ul, 128ul, 1000ul, mib - 1, mib,  mib + 1, mib + 55, mib + 56, mib + 64, 3 * mib + 17}) {
    const auto data = bytes_of(n);
    EXPECT_EQ(digest_hex(sha256_fingerprint(data)), sha256sum_of(dir, data)) << n << " bytes";
  }
}

TEST(Sha256, KnownAnswer) {
  const std::string abc = "abc";
  const auto digest = sha256_fingerprint(std::as_bytes(std::span(abc.data(), abc.size())));
  EXPECT_EQ(digest_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The count follows whole 64-byte blocks, taken up to 1 MiB at a time. 63 bytes hold no whole
// block and give no call; 1 MiB + 63 still gives one, and 1 MiB + 64 gives two.
TEST(Sha256, CallbackRunsBeforeEachMebibyteBlock) {
  const std::size_t mib = 1 << 20;
  for (auto [n, calls] : std::vector<std::pair<std::size_t, int>>{
           {0, 0}, {63, 0}, {64, 1}, {mib, 1}, {mib + 63, 1}, {mib + 64, 2}, {2 * mib + 64, 3}}) {
    int count = 0;
    const auto data = bytes_of(n);
    const auto with = sha256_fingerprint(data, [&] { ++count; });
    EXPECT_EQ(count, calls) << n << " bytes";
    EXPECT_EQ(with, sha256_fingerprint(data));
  }
}

TEST(Sha256, ExceptionFromTheCallbackReachesTheCaller) {
  const auto data = bytes_of(2 << 20);
  int count = 0;
  EXPECT_THROW(sha256_fingerprint(data,
                                  [&] {
                                    if (++count == 2) throw std::runtime_error("cancelled");
                                  }),
               std::runtime_error);
  // Two calls and no more: hashing stopped at the throw.
  EXPECT_EQ(count, 2);
}

TEST(Sha256, HexIsLowerCase) {
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string hex = digest_hex(digest);
  EXPECT_EQ(hex.substr(0, 6), "a0a1a2");
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
}

// The starting state is arbitrary, since agreement between the two versions is what counts.
// Several blocks per call also test that state carries from block to block.
TEST(Sha256, AcceleratedAndPortableBlocksAgree) {
  if (!detail::sha256_accelerated_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  const auto data = bytes_of(64 * 37);
  for (std::size_t blocks : {1ul, 2ul, 37ul}) {
    std::uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    detail::sha256_blocks_portable(a, bytes, blocks);
    detail::sha256_blocks_accelerated(b, bytes, blocks);
    EXPECT_TRUE(std::equal(a, a + 8, b)) << blocks << " blocks";
  }
}

// 2^61 bytes are 2^64 bits, one more than the 64-bit length field can hold. The pointer refers to
// no real memory, so the refusal must come before any byte is read.
TEST(Sha256, RefusesInputsBeyondTheLengthField) {
  const std::span<const std::byte> huge(reinterpret_cast<const std::byte*>(1), std::size_t{1} << 61);
  EXPECT_THROW(sha256_fingerprint(huge), std::invalid_argument);
}

}  // namespace
}  // namespace drelix::artifact
