/*
 * Exercises ReadOnlyFile on real files, links and pipes in a fresh TempDir per test. Calls return
 * 0 or an errno value, while sizes and byte counts come back through reference arguments.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "support/temp_dir.h"

namespace drelix::platform {
namespace {

TEST(ReadOnlyFile, ReportsTheSystemErrorOfAFailedOpen) {
  testing::TempDir dir;
  ReadOnlyFile file;
  EXPECT_EQ(file.open(dir.path() / "absent", OpenMode::kBuffered, FinalLink::kFollow), ENOENT);
  EXPECT_FALSE(file.is_open());
}

TEST(ReadOnlyFile, RefusesAFinalSymbolicLinkOnlyWhenAsked) {
  testing::TempDir dir;
  dir.write("target", "abc");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
  ReadOnlyFile file;
  EXPECT_EQ(file.open(dir.path() / "link", OpenMode::kBuffered, FinalLink::kRefuse), ELOOP);
  EXPECT_EQ(file.open(dir.path() / "link", OpenMode::kDirect, FinalLink::kRefuse), ELOOP);
  // The object is reused after two refused opens, so a failed open must leave it ready for
  // another. The size of 3 is that of the target's "abc", not of the link.
  ASSERT_EQ(file.open(dir.path() / "link", OpenMode::kBuffered, FinalLink::kFollow), 0);
  std::uint64_t size = 0;
  EXPECT_EQ(file.size(size), 0);
  EXPECT_EQ(size, 3u);
}

TEST(ReadOnlyFile, ANamedPipeDoesNotBlockTheOpen) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ReadOnlyFile file;
  // A blocking read-only open of a FIFO waits for a writer, and none ever comes here.
  EXPECT_EQ(file.open(fifo, OpenMode::kBuffered, FinalLink::kFollow), 0);
  std::vector<std::byte> buffer(8);
  std::size_t n = 0;
  EXPECT_EQ(file.read_at(0, buffer.data(), buffer.size(), n), ESPIPE);  // a pipe has no positions
}

TEST(ReadOnlyFile, PositionalReadsStopAtTheEnd) {
  testing::TempDir dir;
  ReadOnlyFile file;
  ASSERT_EQ(file.open(dir.write("f", "0123456789"), OpenMode::kBuffered, FinalLink::kFollow), 0);
  std::vector<std::byte> buffer(8);
  std::size_t n = 0;
  // From offset 6 of 10 bytes only 4 remain, so a request for 8 succeeds with a short count.
  // Offset 10 is the exact end and gives 0 bytes without an error.
  ASSERT_EQ(file.read_at(6, buffer.data(), buffer.size(), n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(static_cast<char>(buffer[0]), '6');
  ASSERT_EQ(file.read_at(10, buffer.data(), buffer.size(), n), 0);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace drelix::platform
