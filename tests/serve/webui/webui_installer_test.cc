// The installer against an in-memory bucket: nothing leaves the process.
#include "serve/webui/webui_installer.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

// Drives the web UI installer with a transport that answers from a map in memory, while the files
// go to a real temporary directory. A test shapes the fake bucket's version, listing and bodies,
// runs the installation or one of its helpers, then looks at the files, the captured log and the
// recorded requests and pauses. The fixture starts each test with a complete two-file bundle of
// version v2, and a test spoils just the part it is about. The URLs built here must match those
// the installer requests, or the bucket answers 404.
constexpr const char* kHost = "bucket.test";
const std::string kFiles = std::string("https://") + kHost + "/buckets/ggml-org/llama-ui/resolve/latest/";
const std::string kListing = std::string("https://") + kHost + "/api/buckets/ggml-org/llama-ui/tree/latest";

// A bucket answering from a map; a missing URL answers HTTP 404.
struct FakeBucket {
  std::map<std::string, std::string> bodies;
  // Counts each request, including those answered with 404. Tests clear it between runs to see
  // what a single run fetched.
  std::map<std::string, int> requests;
  // The pauses asked for, in seconds. They are recorded and not waited for, so retry tests finish
  // at once.
  std::vector<long> pauses;
  // Per URL: how many more answers are cut short by one byte.
  std::map<std::string, int> truncated;

  void set_version(const std::string& version) {
    bodies[kFiles + "_app/version.json"] = nlohmann::json{{"version", version}}.dump();
  }
  // Publishes files together with a listing whose sizes match the bodies. The listing is replaced,
  // but bodies from an earlier call stay reachable by URL.
  void set_files(const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& [path, body] : files) {
      listing.push_back({{"type", "file"}, {"path", "latest/" + path}, {"size", body.size()}});
      bodies[kFiles + path] = body;
    }
    bodies[kListing] = listing.dump();
  }

  // The functions capture this bucket by pointer, so it must outlive the transport and must not be
  // moved meanwhile. Changes made to the bucket later are seen by transports already handed out.
  WebuiTransport transport() {
    WebuiTransport t;
    t.host = kHost;
    t.get = [this](const std::string& url, const std::string&) {
      ++requests[url];
      const auto it = bodies.find(url);
      if (it == bodies.end()) throw std::runtime_error("HTTP 404 from " + url);
      // Each short answer uses up one count; at zero the full body is served again. A URL not in
      // the map gets a zero entry here, which means no truncation.
      if (truncated[url] > 0) {
        --truncated[url];
        return it->second.substr(0, it->second.size() - 1);
      }
      return it->second;
    };
    t.sleep = [this](std::chrono::seconds pause) { pauses.push_back(static_cast<long>(pause.count())); };
    return t;
  }
};

class WebuiInstallerTest : public ::testing::Test {
 protected:
  WebuiInstallerTest() {
    logger_ = std::make_shared<spdlog::logger>("webui-test",
                                               std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Logs the bare message without time or level, so tests can search for exact text.
    logger_->set_pattern("%v");
    bucket_.set_version("v2");
    bucket_.set_files({{"index.html", "<html>v2</html>"}, {"_app/immutable/app.js", "console.log(2)"}});
  }
  std::string install() { return install_webui(dir_text(), logger_, bucket_.transport()); }
  std::string dir_text() const { return (tmp_.path() / "webui").string(); }
  fs::path dir() const { return tmp_.path() / "webui"; }

  drelix::testing::TempDir tmp_;
  FakeBucket bucket_;
  // The logger's sink writes into this stream by reference. Being declared before logger_, it is
  // destroyed after it.
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Plants an older copy, a leftover staging entry and another process's set-aside copy, then checks
// which of them survive.
TEST_F(WebuiInstallerTest, InstallsThroughStagingAndWritesTheMarker) {
  fs::create_directories(dir());
  tmp_.write("webui/old.txt", "old");
  tmp_.write(".drelix-webui.12345.tmp", "crashed run");
  fs::create_directories(tmp_.path() / ".drelix-webui.old.777");

  EXPECT_EQ(install(), dir_text());
  EXPECT_EQ(read_text_file(dir() / "index.html"), "<html>v2</html>");
  EXPECT_EQ(read_text_file(dir() / "_app/immutable/app.js"), "console.log(2)");
  EXPECT_EQ(read_text_file(dir() / ".drelix-webui-version"), "v2");
  EXPECT_FALSE(fs::exists(dir() / "old.txt"));  // the previous copy is replaced, not merged
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(tmp_.path())) beside.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(beside.begin(), beside.end());
  // The stale staging entry is swept; other processes' previous copies are not.
  EXPECT_EQ(beside, (std::vector<std::string>{".drelix-webui.old.777", "webui"}));
  const std::string log = log_.str();
  EXPECT_NE(log.find("removed stale webui staging directory "), std::string::npos);
  EXPECT_NE(log.find("downloading latest webui (version v2) from ggml-org/llama-ui..."), std::string::npos);
  // The two bodies have 15 and 14 bytes; 29 bytes print as 0.0 MiB.
  EXPECT_NE(log.find("2 webui files (0.0 MiB) installed at " + dir_text()), std::string::npos);
}

TEST_F(WebuiInstallerTest, CurrentCopyIsLeftAloneUnlessMarkerOrIndexDiffer) {
  install();
  bucket_.requests.clear();
  EXPECT_EQ(install(), dir_text());
  // The version is still asked for, but a current copy must not lead to a listing request.
  EXPECT_EQ(bucket_.requests.count(kListing), 0u);
  EXPECT_NE(log_.str().find("webui up to date (version v2) at " + dir_text()), std::string::npos);

  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  // Each case damages one thing that makes a copy current. The marker is compared byte for byte,
  // so "v2" with a line end is already a different version.
  const std::vector<Case> cases = {
      {"marker with line end", [&] { tmp_.write("webui/.drelix-webui-version", "v2\n"); }},
      {"empty index", [&] { tmp_.write("webui/index.html", ""); }},
      {"missing index", [&] { fs::remove(dir() / "index.html"); }},
  };
  for (const Case& c : cases) {
    // The install() below repairs the copy, so the next case starts from a current one again.
    c.spoil();
    bucket_.requests.clear();
    install();
    EXPECT_EQ(bucket_.requests[kListing], 1) << c.name;
    EXPECT_TRUE(webui_is_current(dir(), "v2")) << c.name;
  }
}

TEST_F(WebuiInstallerTest, BucketVersionIsSanitisedInTheLog) {
  // The version is the bucket's text: terminal escapes and line breaks must
  // not reach the console, but the marker keeps the exact bytes.
  const std::string hostile = "v3\x1b[2J\nFAKE LINE\xc2\x9b";
  bucket_.set_version(hostile);
  // The first run downloads and the second finds the copy current, so both log messages that print
  // the version are covered.
  install();
  install();
  const std::string log = log_.str();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
  // The escape byte becomes "?", the line break a space, and the two bytes \xc2\x9b one "?" each.
  // Writing "?\?" keeps the characters before ")" from being read as a trigraph.
  EXPECT_NE(log.find("downloading latest webui (version v3?[2J FAKE LINE?\?)"), std::string::npos) << log;
  EXPECT_NE(log.find("webui up to date (version v3?[2J FAKE LINE?\?)"), std::string::npos) << log;
  EXPECT_TRUE(webui_is_current(dir(), hostile));
}

TEST_F(WebuiInstallerTest, ListingKeepsOnlyFilesUnderLatest) {
  // Two of the five entries are kept. The directory, the path that is empty after "latest/", and
  // the file under older/ are dropped. The entry without a size is kept with size 0.
  bucket_.bodies[kListing] = R"([
    {"type": "directory", "path": "latest/_app"},
    {"type": "file", "path": "latest/"},
    {"type": "file", "path": "older/index.html", "size": 3},
    {"type": "file", "path": "latest/index.html", "size": 15},
    {"type": "file", "path": "latest/favicon.ico"}
  ])";
  const std::vector<WebuiFile> files = list_webui_files(bucket_.transport());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "index.html");
  EXPECT_EQ(files[0].size, 15u);
  EXPECT_EQ(files[1].path, "favicon.ico");
  EXPECT_EQ(files[1].size, 0u);

  bucket_.bodies[kListing] = R"([{"type": "directory", "path": "latest/_app"}])";
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          list_webui_files(bucket_.transport());
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "webui bucket listing contained no files");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(WebuiInstallerTest, RefusesPathsThatLeaveTheBundleBeforeWritingAnything) {
  EXPECT_TRUE(is_safe_bundle_path("_app/immutable/chunks/x-1.js"));
  // Dots are refused only as a whole path segment; within a longer name they are allowed.
  EXPECT_TRUE(is_safe_bundle_path("..hidden/a..b"));
  // The string with the NUL is built with its length, 3, because a plain literal would end at the
  // NUL.
  for (const std::string& path :
       std::vector<std::string>{"../escape.js", "a/../../escape.js", "/etc/passwd", "a//b", "./a", "a/.",
                                "a/", "C:/x", "a\\..\\b", std::string("a\0b", 3), "a\nb", ".."}) {
    EXPECT_FALSE(is_safe_bundle_path(path)) << path;
    bucket_.bodies[kListing] = nlohmann::json::array({{{"type", "file"}, {"path", "latest/" + path}}}).dump();
    EXPECT_THROW(install(), std::runtime_error) << path;
  }
  // After all the refused runs not even the target directory exists, so the paths are checked
  // before anything is created there.
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape.js"));
}

TEST_F(WebuiInstallerTest, RefusesBundlesBeyondTheBounds) {
  nlohmann::json listing = nlohmann::json::array();
  // The listed size alone, one byte over the limit, is enough for a refusal; no body is published
  // for this file.
  listing.push_back({{"type", "file"}, {"path", "latest/huge.js"}, {"size", kMaxWebuiResponseBytes + 1}});
  bucket_.bodies[kListing] = listing.dump();
  EXPECT_THROW(list_webui_files(bucket_.transport()), std::runtime_error);

  listing = nlohmann::json::array();
  // The loop includes its upper bound, so the listing holds one file more than allowed.
  for (std::size_t i = 0; i <= kMaxWebuiFiles; ++i) {
    listing.push_back({{"type", "file"}, {"path", "latest/f" + std::to_string(i)}});
  }
  bucket_.bodies[kListing] = listing.dump();
  EXPECT_THROW(list_webui_files(bucket_.transport()), std::runtime_error);

  // Valid JSON that is not an array is the installer's own error, whereas broken JSON below
  // surfaces as the parser's exception.
  bucket_.bodies[kListing] = R"({"type": "file"})";
  EXPECT_THROW(list_webui_files(bucket_.transport()), std::runtime_error);
  bucket_.bodies[kListing] = "[not json";
  EXPECT_THROW(list_webui_files(bucket_.transport()), nlohmann::json::exception);
}

TEST_F(WebuiInstallerTest, SizeMismatchIsRetriedThenFails) {
  const fs::path target = tmp_.path() / "out" / "app.js";
  // The first two answers have 13 bytes instead of 14 and the third is whole. The pauses of 1 and
  // 2 seconds therefore come before the second and third attempts.
  bucket_.truncated[kFiles + "_app/immutable/app.js"] = 2;
  EXPECT_EQ(download_webui_file("_app/immutable/app.js", target, 14, bucket_.transport()), 14u);
  EXPECT_EQ(read_text_file(target), "console.log(2)");
  EXPECT_EQ(bucket_.pauses, (std::vector<long>{1, 2}));

  // A listed size of 0 disables the check.
  bucket_.truncated[kFiles + "_app/immutable/app.js"] = 1;
  // The short 13-byte body is accepted at once, and its real length is returned.
  EXPECT_EQ(download_webui_file("_app/immutable/app.js", target, 0, bucket_.transport()), 13u);

  // Three short answers use up all the attempts, so the error reaches the caller.
  bucket_.truncated[kFiles + "_app/immutable/app.js"] = 3;
  try {
    download_webui_file("_app/immutable/app.js", target, 14, bucket_.transport());
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "downloading _app/immutable/app.js failed: size mismatch for _app/immutable/app.js");
  }
}

TEST_F(WebuiInstallerTest, VersionFailuresEndTheInstallation) {
  // The version file exists here but holds an empty version, which is reported as if the file were
  // missing. Erasing it below gives the transport's 404 with a prefix instead.
  bucket_.set_version("");
  EXPECT_THROW(
      {
        try {
          install();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "webui bucket has no version.json");
          throw;
        }
      },
      std::runtime_error);
  bucket_.bodies.erase(kFiles + "_app/version.json");
  try {
    install();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "reading the webui version marker failed: HTTP 404 from " + kFiles + "_app/version.json");
  }
}

TEST_F(WebuiInstallerTest, FailedSwapLeavesTheExistingTargetAlone) {
  // The web UI directory is a symbolic link: it is not moved aside, and the
  // rename onto it fails without touching what it points to.
  fs::create_directories(tmp_.path() / "real");
  tmp_.write("real/index.html", "mine");
  fs::create_directory_symlink(tmp_.path() / "real", dir());
  try {
    install();
    FAIL();
  } catch (const std::runtime_error& error) {
    // Only the start is compared, since the text after the colon is the reason for the failed
    // rename.
    EXPECT_EQ(std::string(error.what()).rfind("cannot install webui at " + dir_text() + ": ", 0), 0u);
  }
  EXPECT_TRUE(fs::is_symlink(dir()));
  // The content behind the link must be untouched, not merely present.
  EXPECT_EQ(read_text_file(tmp_.path() / "real/index.html"), "mine");
  // The staging directory stays for the next run to sweep.
  EXPECT_EQ(find_stale_webui_staging(dir()).size(), 1u);
}

TEST(WebuiHelpers, FormatsSizesAndResolvesTheDirectory) {
  // Below 10 MiB one decimal is shown, from 10 MiB on none: 2621440 / 1048576 is 2.5 and 15728640
  // / 1048576 is 15.
  EXPECT_EQ(format_mib(2621440), "2.5");
  EXPECT_EQ(format_mib(15728640), "15");
  EXPECT_EQ(format_mib(3974103), "3.7");  // 3.79 MiB truncates
  // One byte short of 10 MiB is truncated to 9.9; rounding would have given 10.0.
  EXPECT_EQ(format_mib(10 * 1048576 - 1), "9.9");

  ServeOptions options;
  // With no directory configured, the UI goes into "webui" beside the artifact.
  options.artifact_path = "/models/q/model.drelix";
  EXPECT_EQ(webui_dir(options), "/models/q/webui");
  options.artifact_path = "model.drelix";
  EXPECT_EQ(webui_dir(options), "webui");
  // The path is normalised first: "a/./b/../model.drelix" becomes "a/model.drelix", whose
  // directory is "a".
  options.artifact_path = "a/./b/../model.drelix";
  EXPECT_EQ(webui_dir(options), "a/webui");
  // A configured directory wins although artifact_path is still set.
  options.webui_dir = "/srv/ui";
  EXPECT_EQ(webui_dir(options), "/srv/ui");
}

}  // namespace
}  // namespace drelix::serve
