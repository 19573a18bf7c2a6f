/*
 * Tests RequestLog on a real file system: it opens a path for append, writes one JSON record per
 * line and turns itself off when a write fails. The constructor compares the path with the model
 * artifact and its part files and throws before anything is written, so a refused path never
 * yields a log. The logger passed in receives the report of a failed write and may be null.
 */
#include "product/request_log.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <unistd.h>

#include "artifact_writer/artifact_writer.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("drelix-request-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was killed may have left a directory of the same name behind.
    fs::remove_all(dir_);
    // POSIX resolves "sub/../m.drelix" only if "sub" exists, and the spelling tests depend on
    // that.
    fs::create_directories(dir_ / "sub");
    artifact_ = (dir_ / "m.drelix").string();
    std::ofstream(artifact_) << "artifact";
    std::ofstream((dir_ / "m.drelix.part1").string()) << "part";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads a file back as lines. A last line without a newline is returned too, so a torn record
  // counts as a line.
  static std::vector<std::string> lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::string artifact_;
};

TEST_F(RequestLogTest, OffWithoutAPath) {
  RequestLog log("", artifact_, nullptr);
  EXPECT_FALSE(log.enabled());
  EXPECT_TRUE(log.server_instance_id().empty());
  // Appending to a log that is off must be harmless, so callers need not check enabled() first.
  log.append_record(make_record_envelope("x", 1, "throughput"));
}

TEST_F(RequestLogTest, RefusesEverySpellingOfTheArtifactAndItsParts) {
  fs::create_symlink(artifact_, dir_ / "link.jsonl");
  // A hard link is a second name for the same file with no link to resolve, so comparing resolved
  // paths is not enough to catch it.
  fs::create_hard_link(artifact_, dir_ / "hard.jsonl");
  const std::string cwd_relative = fs::relative(artifact_, fs::current_path()).string();
  // On POSIX a backslash is an ordinary file name character, so this spelling is refused only if
  // the log also reads it as a separator.
  std::string backslashed = (dir_ / "sub").string() + "\\..\\m.drelix";
  const std::vector<std::string> spellings = {artifact_,
                                              (dir_ / "sub" / ".." / "m.drelix").string(),
                                              cwd_relative,
                                              backslashed,
                                              (dir_ / "link.jsonl").string(),
                                              (dir_ / "hard.jsonl").string(),
                                              (dir_ / "sub" / ".." / "m.drelix.part1").string()};
  for (const auto& path : spellings) {
    try {
      // The fourth argument names further files to protect, here the part file that the last
      // spelling points to.
      RequestLog log(path, artifact_, nullptr, {(dir_ / "m.drelix.part1").string()});
      ADD_FAILURE() << "accepted " << path;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "request JSONL log must not overwrite the model artifact") << path;
    }
  }
  // Read back after all attempts: a refusal must come before anything is truncated or appended.
  std::ifstream in(artifact_);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "artifact");
}

// The server names only the main file; the log reads the part files from the
// artifact's own directory and refuses each of them in every spelling.
TEST_F(RequestLogTest, RefusesTheContinuationPartsTheArtifactNames) {
  tools::ArtifactWriter writer;
  // 4 x 300 BF16 values of 2 bytes are 2400 bytes. With at most 1000 payload bytes per part, they
  // need three files.
  writer.add_tensor("w", QType::BF16, WeightLayout::Direct, {4, 300}, std::vector<std::byte>(2400));
  writer.set_component("text", {{"k", 1}}, {}, {});
  tools::WriteOptions options;
  options.part_payload_bytes = 1000;
  const auto files = writer.write(dir_ / "split.drelix", options);
  ASSERT_EQ(files.size(), 3u);
  const std::string part2 = files[2].string();
  // Taken before any attempt, for the comparison at the end.
  const std::string part2_bytes = [&] {
    std::ifstream in(part2, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  fs::create_symlink(part2, dir_ / "link.jsonl");
  fs::create_hard_link(part2, dir_ / "hard.jsonl");
  const std::vector<std::string> spellings = {part2, (dir_ / "sub" / ".." / "split.drelix.part2").string(),
                                              files[1].string(), (dir_ / "link.jsonl").string(),
                                              (dir_ / "hard.jsonl").string()};
  for (const auto& path : spellings) {
    try {
      // Only the main file is passed, without a part list, so the part names must come from the
      // artifact itself.
      RequestLog log(path, files[0].string(), nullptr);
      // If a path were wrongly accepted, this record would change the part file and the byte
      // comparison below would show it.
      log.append_record(make_record_envelope("x", 1, "throughput"));
      ADD_FAILURE() << "accepted " << path;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "request JSONL log must not overwrite the model artifact") << path;
    }
  }
  std::ifstream in(part2, std::ios::binary);
  // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == part2_bytes) << "part file changed";
  // A file that is not an artifact guards only its own path.
  RequestLog other((dir_ / "other.jsonl").string(), artifact_, nullptr);
  // The fixture's artifact is plain text with no part list to read, and that must not stop the log
  // from opening.
  EXPECT_TRUE(other.enabled());
}

TEST_F(RequestLogTest, MissingDirectoryFailsToOpen) {
  // The log does not create missing parent directories. This is a runtime_error, unlike the
  // invalid_argument for a refused path.
  const std::string path = (dir_ / "missing" / "log.jsonl").string();
  try {
    RequestLog log(path, artifact_, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open request JSONL log for append: " + path);
  }
}

// Each inner block stands for one server run: leaving it destroys the log, and the next run must
// add to the file instead of truncating it.
TEST_F(RequestLogTest, AppendsAcrossRunsWithSortedMembersAndNewInstanceIds) {
  const fs::path path = dir_ / "log.jsonl";
  std::string first_id;
  {
    RequestLog log(path.string(), artifact_, nullptr);
    first_id = log.server_instance_id();
    EXPECT_EQ(first_id.rfind("serve-" + std::to_string(::getpid()) + "-", 0), 0u);
    auto record = make_record_envelope(log.server_instance_id(), 1234, "request_error");
    // Members are given as z, a and must be written as a, z; the null is kept.
    record["request"] = {{"z", 1}, {"a", nullptr}};
    // 0xff never occurs in UTF-8. It is written as U+FFFD (ef bf bd) instead of failing the
    // record.
    record["error"] = "bad \xff byte";
    log.append_record(record);
  }
  ::usleep(2);
  {
    RequestLog log(path.string(), artifact_, nullptr);
    // Both logs share one process id, so the difference must come from the rest of the instance
    // id.
    EXPECT_NE(log.server_instance_id(), first_id);
    log.append_record(make_record_envelope(log.server_instance_id(), 5, "throughput"));
  }
  const auto written = lines(path);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0],
            "{\"artifact_type\":\"drelix_serve_request_log\",\"error\":\"bad \xef\xbf\xbd byte\","
            "\"event\":\"request_error\",\"request\":{\"a\":null,\"z\":1},\"schema_version\":21,"
            "\"server_instance_id\":\"" +
                first_id + "\",\"timestamp_unix_ms\":1234}");
  EXPECT_NE(written[1].find("\"event\":\"throughput\""), std::string::npos);
}

// A run that died mid-record (for example on a full disk) leaves a torn last
// line; the next run's records still start lines of their own.
TEST_F(RequestLogTest, RecordsAfterATornLastLineStartANewLine) {
  const fs::path path = dir_ / "log.jsonl";
  // The temporary stream closes at the end of this statement and leaves the file without a final
  // newline.
  std::ofstream(path) << "{\"artifact_type\":\"drelix_serve_req";
  {
    RequestLog log(path.string(), artifact_, nullptr);
    log.append_record(make_record_envelope("b", 2, "throughput"));
  }
  {
    RequestLog log(path.string(), artifact_, nullptr);
    log.append_record(make_record_envelope("c", 3, "throughput"));
  }
  const auto written = lines(path);
  // The first run has to end the torn line before its record. The second finds a finished line and
  // must not add another break, or there would be four lines.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], "{\"artifact_type\":\"drelix_serve_req");
  EXPECT_EQ(written[1].rfind("{\"artifact_type\"", 0), 0u) << written[1];
  EXPECT_NE(written[2].find("\"server_instance_id\":\"c\""), std::string::npos) << written[2];
}

TEST_F(RequestLogTest, FirstFailedWriteDisablesTheLogWithOneErrorLine) {
  std::ostringstream captured;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_st>(captured));
  logger->set_pattern("%v");
  // /dev/full can be opened, but writes to it fail with ENOSPC, so the constructor succeeds and
  // the error shows up only on append.
  RequestLog log("/dev/full", "", logger);
  ASSERT_TRUE(log.enabled());
  // The first append fails, reports and disables the log; the other two must stay silent.
  for (int i = 0; i < 3; ++i) log.append_record(make_record_envelope(log.server_instance_id(), 1, "throughput"));
  EXPECT_EQ(captured.str(), "request log disabled | write failed | /dev/full\n");
}

}  // namespace
}  // namespace drelix::serve
