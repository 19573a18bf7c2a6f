// The official openai and anthropic Python SDKs (pinned venv) against the
// generation routes of a real server over a scripted engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gen_harness.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {
namespace sdk_generation_test {

using namespace gen_test;

TEST(GenerationSdk, OpenAIAndAnthropicClientsWorkEndToEnd) {
  ServerHarness h;
  for (int i = 0; i < 7; ++i) h.scripted->push_reply(hello_reply());
  const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                              "/tests/serve/gen/sdk_generation_check.py " +
                              std::to_string(h.server->bound_port()) + " Qwen3.5-Test 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "ok\n");
}

}  // namespace sdk_generation_test
}  // namespace
}  // namespace drelix::serve
