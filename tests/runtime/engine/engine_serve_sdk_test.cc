// drelix-serve over the real engine and the tiny model, driven by the
// official openai and anthropic SDKs (pinned venv): every generation route
// answers in a well-formed way, and the server stops cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_model_cache.h"
#include "test_paths.h"

namespace drelix {
namespace {

TEST(EngineServeSdk, OfficialClientsGetWellFormedAnswersFromTheRealEngine) {
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                              "/tests/runtime/engine/serve_sdk_check.py " + DRELIX_SERVE_BINARY + " " +
                              testing::cached_test_model(model).string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace drelix
