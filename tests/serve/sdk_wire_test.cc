// Renders bodies and streams with the schema code and has the official
// openai and anthropic Python SDKs parse them (sdk_check.py, pinned venv).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "serve/anthropic_response.h"
#include "serve/anthropic_stream.h"
#include "serve/chat_response.h"
#include "serve/chat_stream.h"
#include "serve/error_body.h"
#include "serve/identifiers.h"
#include "serve/model_list.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

// Has Python parse what the C++ renderers produce. Each test renders a body or a whole stream, and
// add() writes its bytes to a file and appends an entry with the expected values to manifest_.
// run() then writes the manifest and starts the checker once for all queued entries, so it has to
// come after the last add(). The checker's exit status alone decides the test, and its output is
// shown on failure. The temporary directory lives for one test.
class SdkWire : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("drelix_sdk_" + make_random_id(""));
    fs::create_directories(dir_);
  }
  // gtest calls this after a fatal assertion in the test body too, so the directory goes away
  // either way.
  void TearDown() override { fs::remove_all(dir_); }

  // The name is also the file's stem, so it must be unique within a test: a second add() with the
  // same name would overwrite the first body while both manifest entries point at one file. status
  // is the HTTP status handed to the checker along with the body.
  void add(const std::string& name, const std::string& kind, const std::string& bytes, SortedJson expect,
           int status = 200) {
    const fs::path file = dir_ / (name + ".txt");
    // Binary mode keeps line ends and UTF-8 bytes exactly as rendered. The temporary stream closes
    // at the end of the statement, so the file is complete before the checker can open it.
    std::ofstream(file, std::ios::binary) << bytes;
    manifest_.push_back(SortedJson{{"name", name},
                                   {"kind", kind},
                                   {"file", file.string()},
                                   {"status", status},
                                   {"expect", std::move(expect)}});
  }

  // Runs the checker; returns its exit status and output.
  std::pair<int, std::string> run() {
    // Bodies end in .txt, so no entry name can collide with the manifest.
    const fs::path manifest = dir_ / "manifest.json";
    std::ofstream(manifest) << dump_compact(manifest_);
    const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                                "/tests/serve/sdk_check.py " + manifest.string() + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // Any non-zero value fails the callers' comparison with 0, so a checker that could not start
    // is never taken for a pass.
    if (pipe == nullptr) return {-1, "popen failed"};
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // The pipe has been read to its end by now, so the child cannot be stuck on a full pipe while
    // pclose waits for it.
    return {pclose(pipe), output};
  }

  fs::path dir_;
  SortedJson manifest_ = SortedJson::array();
};

// The expected usage lists are derived from these counts. OpenAI bodies expect 12, 7, 19, 5, 3,
// where 19 is 12 + 7. Anthropic bodies expect 7, 7, 5: one 7 is the prompt without its reused
// part, 12 - 5, and the other is the completion count. Changing a count here means changing those
// lists.
GenerationOutcome sample_outcome() {
  GenerationOutcome o;
  // This text and the reasoning contain multi-byte UTF-8 characters, so damage to non-ASCII bytes
  // shows up as a mismatch.
  o.content = "Bonjour, caf\xc3\xa9!";
  o.reasoning = "thinking \xe2\x9c\x93";
  o.prompt_tokens = 12;
  o.completion_tokens = 7;
  o.reasoning_tokens = 3;
  o.reused_prompt_tokens = 5;
  o.finish_reason = FinishReason::StopToken;
  o.observed_first_output_seconds = 0.25;
  o.observed_decode_seconds = 0.5;
  o.speculative.drafted_tokens = 4;
  o.speculative.accepted_tokens = 3;
  return o;
}

// Written out as arrays: a brace list of string pairs would become an object.
const SortedJson kTwoCalls = SortedJson::array(
    {SortedJson::array({"get_weather", R"({"city":"Paris"})"}), SortedJson::array({"noop", "{}"})});

// Nothing is put between frames, so each one has to bring its own terminator.
std::string concat(const std::vector<std::string>& frames) {
  std::string all;
  for (const auto& f : frames) all += f;
  return all;
}

TEST_F(SdkWire, OpenAIChatCompletions) {
  const ChatCompletionIdentity id = make_chat_completion_identity("m");
  GenerationOutcome o = sample_outcome();
  add("completion", "openai_completion", render_chat_completion(id, o),
      {{"id", id.id},
       {"finish_reason", "stop"},
       {"content", o.content},
       {"reasoning", o.reasoning},
       {"tool_calls", SortedJson::array()},
       {"usage", {12, 7, 19, 5, 3}}});

  // Cleared text must come out as null in a plain body. The finish reason is still StopToken, yet
  // "tool_calls" is expected: the presence of calls decides it.
  GenerationOutcome tools = sample_outcome();
  tools.content.clear();
  tools.reasoning.clear();
  tools.tool_calls = {{"get_weather", R"({"city":"Paris"})"}, {"noop", "{}"}};
  add("completion_tools", "openai_completion", render_chat_completion(id, tools),
      {{"id", id.id},
       {"finish_reason", "tool_calls"},
       {"content", nullptr},
       {"reasoning", nullptr},
       {"tool_calls", kTwoCalls},
       {"usage", {12, 7, 19, 5, 3}}});

  // The same stream is rendered with the usage flag off and on; only the expected usage differs,
  // null against 12, 7, 19.
  for (const bool usage : {false, true}) {
    OpenAIChatStream s(id, usage, true, true);
    std::string all = s.start();
    s.on_generation_start(GenerationStart{{1, 12, 0}, 5});
    all += s.initial_progress();
    all += s.prompt_progress(PromptProgress{12, 5, 12, 1'000'000});
    s.on_timing(GenerationTimingObservation{1, 250'000'000, 0});
    all += s.reasoning_delta("thinking ");
    all += s.reasoning_delta("\xe2\x9c\x93");
    // The reasoning has been streamed in full, but only "Bonjour" of the content. As the complete
    // content is expected, finish() has to send the remaining ", café!" itself, and must not
    // repeat the reasoning.
    all += s.content_delta("Bonjour");
    all += concat(s.finish(o));
    add(usage ? "stream_usage" : "stream", "openai_stream", all,
        {{"id", id.id},
         {"finish_reason", "stop"},
         {"content", o.content},
         {"reasoning", o.reasoning},
         {"tool_calls", SortedJson::array()},
         {"usage", usage ? SortedJson{12, 7, 19} : SortedJson(nullptr)}});
  }
  {
    // No delta is sent, so the calls come wholly from finish(). Even with OutputLimit as the
    // outcome's reason, "tool_calls" is expected. The content is "" here, where the plain body
    // above has null.
    OpenAIChatStream s(id, true, false, false);
    std::string all = s.start();
    GenerationOutcome limited = tools;
    limited.finish_reason = FinishReason::OutputLimit;
    all += concat(s.finish(limited));
    add("stream_tools", "openai_stream", all,
        {{"id", id.id},
         {"finish_reason", "tool_calls"},
         {"content", ""},
         {"tool_calls", kTwoCalls},
         {"usage", {12, 7, 19}}});
  }
  {  // A failure after the status went out travels in-band, without [DONE].
    OpenAIChatStream s(id, false, false, false);
    const ApiError error{500, "internal_error", "engine failed", "", ""};
    std::string all = s.start();
    all += s.content_delta("partial");
    // The error frame is built by hand and finish() is not called. The error's two empty strings
    // are expected as null for code and param.
    all += "data: " + render_openai_error(error) + "\n\n";
    add("stream_error", "openai_stream_error", all,
        {{"content", "partial"},
         {"body",
          {{"code", nullptr},
           {"message", "engine failed"},
           {"param", nullptr},
           {"type", "internal_error"}}}});
  }
  add("error", "openai_error",
      render_openai_error(ApiError{400, "invalid_request_error", "n must be an integer", "n", ""}),
      {{"message", "n must be an integer"},
       {"code", nullptr},
       {"param", "n"},
       {"type", "invalid_request_error"}},
      400);
  add("not_found", "openai_error",
      render_openai_error(
          ApiError{404, "invalid_request_error", "model 'x' not found", "model", "model_not_found"}),
      {{"message", "model 'x' not found"},
       {"code", "model_not_found"},
       {"param", "model"},
       {"type", "invalid_request_error"}},
      404);
  add("models", "openai_models", render_model_list("m", 1700000000, 8192),
      {{"models", {{"m", "drelix", 1700000000}}}});

  // One checker process covers everything queued above.
  const auto [status, output] = run();
  EXPECT_EQ(status, 0) << output;
}

TEST_F(SdkWire, AnthropicMessages) {
  const AnthropicMessageIdentity id = make_anthropic_message_identity(make_anthropic_request_id(), "m");
  const GenerationOutcome o = sample_outcome();
  // The thinking block's third element is expected to equal the message id. Since that inner list
  // has three elements, the outer braces stay an array and do not become an object.
  const SortedJson blocks = {{"thinking", o.reasoning, id.id}, {"text", o.content}};
  add("message", "anthropic_message", render_anthropic_message(id, o),
      {{"id", id.id},
       {"blocks", blocks},
       {"stop_reason", "end_turn"},
       {"stop_sequence", nullptr},
       {"usage", {7, 7, 5}}});

  GenerationOutcome tools = sample_outcome();
  // With the reasoning empty, no thinking block is expected, while the text still comes before the
  // tool block.
  tools.reasoning.clear();
  tools.tool_calls = {{"get_weather", R"({"city":"Paris","days":2})"}};
  // The arguments are a JSON string in the outcome but an object in the block, so days must arrive
  // as the number 2. Here the braces are meant to become an object.
  const SortedJson tool_blocks = {{"text", o.content},
                                  {"tool_use", "get_weather", {{"city", "Paris"}, {"days", 2}}}};
  add("message_tools", "anthropic_message", render_anthropic_message(id, tools),
      {{"id", id.id},
       {"blocks", tool_blocks},
       {"stop_reason", "tool_use"},
       {"stop_sequence", nullptr},
       {"usage", {7, 7, 5}}});

  {
    AnthropicMessagesStream s(id, 12);
    std::string all = concat(s.on_generation_start(GenerationStart{{1, 12, 0}, 5}));
    all += concat(s.thinking_delta("thinking "));
    all += concat(s.thinking_delta("\xe2\x9c\x93"));
    all += concat(s.text_delta("Bon"));
    // Only "Bon" was streamed, so finish() has to supply the rest of the text.
    all += concat(s.finish(o));
    add("stream", "anthropic_stream", all,
        {{"id", id.id},
         {"blocks", blocks},
         {"stop_reason", "end_turn"},
         {"stop_sequence", nullptr},
         {"usage", {7, 7, 5}}});
  }
  {
    AnthropicMessagesStream s(id, 12);
    std::string all = concat(s.on_generation_start(GenerationStart{{0, 12, 0}, 5}));
    all += concat(s.text_delta(o.content));
    // The text has already been sent in full. finish() must add only the tool block, or the text
    // would appear twice in the rebuilt blocks.
    all += concat(s.finish(tools));
    add("stream_tools", "anthropic_stream", all,
        {{"id", id.id},
         {"blocks", tool_blocks},
         {"stop_reason", "tool_use"},
         {"stop_sequence", nullptr},
         {"usage", {7, 7, 5}}});
  }
  {
    AnthropicMessagesStream s(id, 12);
    std::string all = concat(s.on_generation_start(GenerationStart{{0, 12, 0}, 5}));
    GenerationOutcome stopped = sample_outcome();
    stopped.reasoning.clear();
    stopped.finish_reason = FinishReason::StopString;
    stopped.matched_stop = "###";
    // No delta came before, so the whole text block comes from finish(). The matched string "###"
    // must be reported next to the stop_sequence reason.
    all += concat(s.finish(stopped));
    // Blocks are spelled out as arrays because a lone brace pair would turn into an object keyed
    // "text".
    add("stream_stop", "anthropic_stream", all,
        {{"id", id.id},
         {"blocks", SortedJson::array({SortedJson::array({"text", o.content})})},
         {"stop_reason", "stop_sequence"},
         {"stop_sequence", "###"},
         {"usage", {7, 7, 5}}});
  }
  {
    AnthropicMessagesStream s(id, 12);
    const ApiError error{500, "internal_error", "engine failed", "", ""};
    // message_start() is called directly, so the failure falls before any content. The type
    // internal_error is expected as api_error on this API.
    const std::string all = concat(s.message_start()) + s.error_event(error);
    add("stream_error", "anthropic_stream_error", all,
        {{"body",
          {{"error", {{"message", "engine failed"}, {"type", "api_error"}}},
           {"request_id", id.request_id},
           {"type", "error"}}}});
  }
  // A rate_limit_error with the code server_overloaded must reach the SDK as its OverloadedError
  // class. The status is taken from the same mapping, not from the 429 given here.
  const ApiError overloaded{429, "rate_limit_error", "server is busy", "", "server_overloaded"};
  add("overloaded", "anthropic_error", render_anthropic_error(overloaded, "req_1"),
      {{"class", "OverloadedError"},
       {"body",
        {{"error", {{"message", "server is busy"}, {"type", "overloaded_error"}}},
         {"request_id", "req_1"},
         {"type", "error"}}}},
      to_anthropic_error(overloaded).status);
  // The parameter name has no place in this API's error body, so it is missing from the expected
  // values.
  const ApiError invalid{400, "invalid_request_error", "bad", "reasoning_effort", ""};
  add("invalid", "anthropic_error", render_anthropic_error(invalid, "req_2"),
      {{"class", "BadRequestError"},
       {"body",
        {{"error", {{"message", "bad"}, {"type", "invalid_request_error"}}},
         {"request_id", "req_2"},
         {"type", "error"}}}},
      400);
  add("count_tokens", "anthropic_count_tokens", render_anthropic_count_tokens(321), {{"input_tokens", 321}});

  const auto [status, output] = run();
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace drelix::serve
