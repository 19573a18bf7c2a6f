// Request bodies built by the official anthropic Python SDK (pinned venv,
// sdk_request_bodies.py) parse without refusal on both Messages routes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "serve/anthropic_request.h"
#include "serve/api_error.h"
#include "serve/identifiers.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

// Runs a Python script that writes request bodies into a fresh temporary directory, then feeds
// each file found there to the C++ request parser. The file name picks the parser, and for a few
// known names it also adds checks on the parsed fields. A refusal is recorded as a failure under
// that name and the loop goes on, so one run reports each refused body.
TEST(AnthropicSdkBodies, ParseWithoutRefusal) {
  const fs::path dir = fs::temp_directory_path() / ("drelix_sdk_bodies_" + make_random_id(""));
  fs::create_directories(dir);
  // Stderr is merged into the pipe, so a Python traceback ends up in the text that the exit status
  // assertion prints.
  const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                              "/tests/serve/sdk_request_bodies.py " + dir.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose waits for the script to end, so its files are complete before the directory is read.
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::size_t parsed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string name = entry.path().filename().string();
    const Json body = parse_request_body(text.str());
    try {
      const bool count = name.find(".count_tokens.") != std::string::npos;
      const AnthropicMessagesRequest r =
          count ? parse_anthropic_count_tokens_request(body) : parse_anthropic_messages_request(body, 1024);
      EXPECT_FALSE(r.request.messages.empty()) << name;
      if (name == "stream.messages.json") {
        EXPECT_TRUE(r.stream);
      }
      if (name == "tool_results.messages.json") {
        // Fatal on purpose: the next lines index messages 2 and 1, which must exist.
        ASSERT_EQ(r.request.messages.size(), 4u);
        EXPECT_EQ(r.request.messages[2].role, MessageRole::Tool);
        EXPECT_EQ(r.request.messages[1].reasoning, "Need the tool.");
      }
      if (name == "prefill.messages.json") {
        EXPECT_TRUE(r.request.continue_final_message);
      }
      if (name == "stop_sequences.messages.json") {
        EXPECT_EQ(r.request.sampling.top_k, 20);
      }
      if (name == "images.messages.json") {
        EXPECT_EQ(r.request.messages[0].content[0].source.kind, MediaSource::kDataUri);
      }
      ++parsed;
    } catch (const ApiException& e) {
      ADD_FAILURE() << name << ": " << e.error().message << " (" << e.error().code << ")";
    }
  }
  fs::remove_all(dir);
  // Without this floor, an empty directory would run no iteration and still pass.
  EXPECT_GE(parsed, 20u);
}

}  // namespace
}  // namespace drelix::serve
