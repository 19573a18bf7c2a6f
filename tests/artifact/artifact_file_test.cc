#include "artifact/artifact_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "artifact/artifact_error.h"
#include "artifact/artifact_errors.h"
#include "support/temp_dir.h"

namespace drelix::artifact {
namespace {

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return out;
}

// An aligned buffer for direct reads.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n)
      : data(static_cast<std::byte*>(std::aligned_alloc(4096, n + 4096)), std::free), size(n) {}
  std::unique_ptr<std::byte, decltype(&std::free)> data;
  std::size_t size;
  std::span<std::byte> span(std::size_t offset, std::size_t n) { return {data.get() + offset, n}; }
};

TEST(ArtifactFile, BufferedReadsCheckTheRangeBeforeReading) {
  testing::TempDir dir;
  const auto path = dir.write("a.drelix", pattern(100));
  ArtifactFile file(path);
  EXPECT_EQ(file.size(), 100u);

  std::vector<std::byte> buffer(10, std::byte{0x55});
  std::span<std::byte> empty;
  file.read_at(100, empty);  // zero bytes at the end: fine
  EXPECT_EQ(message_of([&] { file.read_at(101, empty); }), path.string() + ": read exceeds file length");
  std::span<std::byte> tail(buffer);
  EXPECT_EQ(message_of([&] { file.read_at(95, tail); }), path.string() + ": read exceeds file length");
  EXPECT_EQ(tail.size(), 10u);
  EXPECT_EQ(buffer[0], std::byte{0x55});  // nothing was read

  std::span<std::byte> exact(buffer);
  file.read_at(90, exact);
  EXPECT_TRUE(exact.empty());
  EXPECT_EQ(std::memcmp(buffer.data(), pattern(100).data() + 90, 10), 0);
}

TEST(ArtifactFile, AFileThatShrankAfterOpeningEndsWithUnexpectedEof) {
  testing::TempDir dir;
  const auto path = dir.write("shrinks", pattern(100));
  ArtifactFile file(path);
  std::filesystem::resize_file(path, 50);
  std::vector<std::byte> buffer(20);
  std::span<std::byte> span(buffer);
  EXPECT_EQ(message_of([&] { file.read_at(40, span); }), path.string() + ": unexpected EOF");
  EXPECT_EQ(file.size(), 100u);  // the size taken at construction
}

TEST(ArtifactFile, BufferedReadsBeyondOneChunkAreCompleteAndExact) {
  testing::TempDir dir;
  const std::size_t n = ArtifactFile::kBufferedChunk + 4101;
  const std::string bytes = pattern(n);
  ArtifactFile file(dir.write("big", bytes));
  std::vector<std::byte> buffer(n - 3);
  std::span<std::byte> span(buffer);
  file.read_at(3, span);
  EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + 3, n - 3), 0);
}

// Direct reads in the caller's thread and in the background behave alike:
// the same bytes and counts, and a failure reaches whoever takes the result.
TEST(ArtifactFile, DirectReadsAreAlignedAndShortOnlyAtTheEnd) {
  using Read = std::function<std::uint64_t(ArtifactFile&, std::uint64_t, std::span<std::byte>)>;
  const std::pair<const char*, Read> forms[] = {
      {"read_direct", [](ArtifactFile& f, std::uint64_t at, std::span<std::byte> to) { return f.read_direct(at, to); }},
      {"start_direct",
       [](ArtifactFile& f, std::uint64_t at, std::span<std::byte> to) { return f.start_direct(at, to).get(); }},
  };
  testing::TempDir dir;
  const std::string bytes = pattern(10000);
  const auto path = dir.write("d", bytes);
  for (const auto& [name, read] : forms) {
    SCOPED_TRACE(name);
    ArtifactFile file(path);
    AlignedBuffer buffer(8192);

    EXPECT_EQ(read(file, 4096, buffer.span(0, 0)), 0u);
    EXPECT_EQ(read(file, 4096, buffer.span(0, 8192)), 5904u);
    EXPECT_EQ(std::memcmp(buffer.data.get(), bytes.data() + 4096, 5904), 0);
    EXPECT_EQ(read(file, 0, buffer.span(0, 4096)), 4096u);
    EXPECT_EQ(read(file, 12288, buffer.span(0, 4096)), 0u);

    const std::string unaligned = path.string() + ": unaligned direct read";
    EXPECT_EQ(message_of([&] { read(file, 4096, buffer.span(16, 4096)); }), unaligned);
    EXPECT_EQ(message_of([&] { read(file, 100, buffer.span(0, 4096)); }), unaligned);
    EXPECT_EQ(message_of([&] { read(file, 0, buffer.span(0, 100)); }), unaligned);
  }
}

TEST(ArtifactFile, OpenFailuresCarryTheOperationAndErrno) {
  testing::TempDir dir;
  const auto missing = dir.path() / "missing.drelix";
  EXPECT_EQ(message_of([&] { ArtifactFile file(missing); }), missing.string() + ": open: errno 2");

  dir.write("real", "x");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_NO_THROW(ArtifactFile(dir.path() / "link"));
  EXPECT_EQ(message_of([&] { ArtifactFile file(dir.path() / "link", true); }),
            (dir.path() / "link").string() + ": open: errno 40");
}

}  // namespace
}  // namespace drelix::artifact
