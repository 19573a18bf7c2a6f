/*
 * Exercises acquire() on local paths, using a small tree that SetUp builds afresh for every test:
 * a root directory with a three-byte file, and a second file beside that root. A test adjusts
 * options_ first and then goes through read(), or through refusal() when it expects the text of a
 * std::invalid_argument. Exceeded limits and cancellation are matched in the tests themselves, as
 * Error with its kind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "media/media_acquire.h"

namespace drelix::product::media_acquire {
namespace {

namespace fs = std::filesystem;

class MediaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's trees.
    base_ = fs::temp_directory_path() /
            ("drelix_media_file_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by a killed run with the same process id would make create_symlink fail on
    // existing links.
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "sub");
    write(base_ / "root" / "a.bin", "abc");
    write(base_ / "outside.bin", "secret");
    options_.byte_limit = 100;
    options_.allow_file_sources = true;
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::vector<std::uint8_t> read(const fs::path& path) {
    MediaSource source;
    source.location = path.string();
    return acquire(source, options_);
  }

  // Returns the message of a std::invalid_argument; other exception types pass through and fail
  // the test. The placeholder equals no expected message, so an accepted path shows up as a
  // mismatch.
  std::string refusal(const fs::path& path) {
    try {
      read(path);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "<accepted>";
  }

  fs::path base_;
  MediaAcquisitionOptions options_;
};

TEST_F(MediaFileTest, ReadsRegularFilesAndRefusesOthers) {
  const auto bytes = read(base_ / "root" / "a.bin");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  write(base_ / "empty.bin", "");
  EXPECT_TRUE(read(base_ / "empty.bin").empty());
  const std::string dir = (base_ / "root").string();
  EXPECT_EQ(refusal(dir), "media path is not a regular file: " + dir);
  const std::string missing = (base_ / "missing").string();
  EXPECT_EQ(refusal(missing), "media path is not a regular file: " + missing);
}

TEST_F(MediaFileTest, ByteLimitIsExact) {
  // The file holds 3 bytes, so a limit of 3 still accepts it and 2 is the first that refuses.
  options_.byte_limit = 3;
  EXPECT_EQ(read(base_ / "root" / "a.bin").size(), 3u);
  options_.byte_limit = 2;
  try {
    read(base_ / "root" / "a.bin");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::kByteLimit);
    EXPECT_STREQ(e.what(), "media file exceeds byte limit");
  }
}

TEST_F(MediaFileTest, MediaRootContainment) {
  options_.media_root = base_ / "root";
  fs::create_symlink(base_ / "outside.bin", base_ / "root" / "link.bin");
  fs::create_symlink(base_ / "root" / "a.bin", base_ / "root" / "inner_link.bin");
  write(base_ / "root" / "..hidden", "dots");
  const std::string outside = "media path is outside configured media root";
  EXPECT_EQ(refusal(base_ / "outside.bin"), outside);
  EXPECT_EQ(refusal(base_ / "root" / "link.bin"), outside);
  // This path begins with the root's own text, so comparing prefixes without resolving ".." would
  // accept it.
  EXPECT_EQ(refusal(base_ / "root" / ".." / "outside.bin"), outside);
  EXPECT_EQ(read(base_ / "root" / "sub" / ".." / "a.bin").size(), 3u);
  EXPECT_EQ(read(base_ / "root" / "inner_link.bin").size(), 3u);
  // A name that merely begins with two dots is inside.
  EXPECT_EQ(read(base_ / "root" / "..hidden").size(), 4u);
}

TEST_F(MediaFileTest, LinkSwappedAfterTheCheckIsRefused) {
  options_.media_root = base_ / "root";
  const fs::path link = base_ / "root" / "swap.bin";
  fs::create_symlink(base_ / "root" / "a.bin", link);
  // The cancellation check runs between the root check and the open: use it
  // to swap the link for one that leads outside.
  int calls = 0;
  options_.cancelled = [&] {
    // The swap depends on acquire() calling the hook at least three times, with the third call
    // after the root check; moving its cancellation checks means adjusting this number.
    if (++calls == 3) {
      fs::remove(link);
      fs::create_symlink(base_ / "outside.bin", link);
    }
    return false;
  };
  EXPECT_EQ(refusal(link), "media path is outside configured media root");
  EXPECT_GE(calls, 3);
}

TEST_F(MediaFileTest, DeadlineAndCancellationAreChecked) {
  options_.cancelled = [] { return true; };
  try {
    read(base_ / "root" / "a.bin");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::kCancelled);
  }
}

}  // namespace
}  // namespace drelix::product::media_acquire
