// Images and short videos end to end on the tiny-vision model: the drelix
// command line answers media from files, data URIs and loopback URLs; the
// server answers data URIs through its three APIs (official SDKs), refuses
// bad media (truncated, oversized, a loopback URL) in that request alone
// and keeps serving, and takes a repeated image's patches from the media
// cache. The checks live in the scripts; each prints "ok".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "test_paths.h"

namespace drelix {
namespace {

std::string run_check(const std::string& script, const std::string& binary) {
  tools::TestModelOptions model;
  model.model = "tiny-vision";
  const testing::TempDir work;
  const std::string command =
      std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR + "/tests/serve/vision/" + script + " " +
      binary + " " + testing::cached_test_model(model).string() + " " + work.path().string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  return status == 0 ? output : "exit status " + std::to_string(status) + "\n" + output;
}

TEST(VisionEndToEnd, CommandLineAnswersMediaFromFilesDataUrisAndLoopbackUrls) {
  EXPECT_EQ(run_check("cli_vision_check.py", DRELIX_CLI_BINARY), "ok\n");
}

TEST(VisionEndToEnd, ServerAnswersMediaThroughEveryApiAndKeepsServingAfterBadMedia) {
  EXPECT_EQ(run_check("serve_vision_check.py", DRELIX_SERVE_BINARY), "ok\n");
}

}  // namespace
}  // namespace drelix
