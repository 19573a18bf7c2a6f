// Renders Responses objects and event streams and has the official openai
// Python SDK (pinned venv) read them back: responses_sdk_check.py.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "responses_test_support.h"
#include "serve/identifiers.h"
#include "serve/responses_stream.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

using testing::outcome_of;

// Member order is prompt, completion, reasoning, reused prompt. The four values differ, so
// swapping two of them would change the reported usage.
constexpr testing::OutcomeTokens kSdkTokens{21, 9, 4, 8};

// add_response and add_stream each write one file of rendered bytes and add an entry to manifest_;
// run then writes the manifest and starts the checker on it. Cases therefore have to be added
// before run.
class ResponsesSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps parallel runs apart, which matters because TearDown deletes the
    // whole directory.
    dir_ = fs::temp_directory_path() / ("drelix_responses_sdk_" + make_random_id(""));
    fs::create_directories(dir_);
    // The responses and streams share this request. It declares one namespaced and one plain
    // function, so the calls crm__lookup and now cover both ways a flattened name maps back.
    request_ = testing::parse(
        R"({"model":"Qwen3.5","input":"q","instructions":"sys","metadata":{"k":"v"},"reasoning":{"effort":"high"},)"
        R"("tools":[{"type":"namespace","name":"crm","description":"CRM","tools":[{"type":"function","name":"lookup",)"
        R"("parameters":{"type":"object","properties":{"id":{"type":"integer"}}}}]},{"type":"function","name":"now"}]})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name becomes the file name, so it has to be unique across responses and streams: a repeat
  // would overwrite the earlier file while the manifest still listed both.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_ / (name + ".txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }

  void add_response(const std::string& name, const GenerationOutcome& outcome) {
    const SortedJson body =
        render_response("resp_" + name, 1700000000, request_, {0.6f, 0.95f, 0}, outcome).body;
    manifest_.push_back(
        {{"name", name}, {"kind", "response"}, {"file", write(name, dump_compact(body))}, {"body", body}});
  }

  // pieces: "r:" reasoning, "c:" content.
  void add_stream(const std::string& name, const std::vector<std::string>& pieces,
                  const GenerationOutcome& outcome, const std::string& terminal) {
    ResponsesEventStream stream("resp_" + name, 1700000000, request_, {0.6f, 0.95f, 0});
    std::string bytes;
    for (const std::string& f : stream.created()) bytes += f;
    for (const std::string& piece : pieces) {
      // Drops the two-character tag; substr would throw on a piece shorter than that.
      const std::string text = piece.substr(2);
      for (const std::string& f :
           piece[0] == 'r' ? stream.reasoning_text_delta(text) : stream.output_text_delta(text)) {
        bytes += f;
      }
    }
    // finish comes before terminal because terminal needs the body it renders. Its frames carry
    // what the pieces left out, such as the z of "xyz" after x and y.
    ResponsesFinishResult finished = stream.finish(outcome);
    for (const std::string& f : finished.frames) bytes += f;
    bytes += stream.terminal(finished.rendered.body);
    // The terminal argument is only recorded as the expected event type; the stream built its last
    // event without it.
    manifest_.push_back({{"name", name},
                         {"kind", "stream"},
                         {"file", write(name, bytes)},
                         {"final", finished.rendered.body},
                         {"terminal", terminal}});
  }

  // The first member is the raw wait status from pclose, not the exit code: 0 means a normal exit
  // with code 0, while exit code 1 typically reads as 256 on Linux. It is -1 if popen fails.
  std::pair<int, std::string> run() {
    const fs::path manifest = dir_ / "manifest.json";
    std::ofstream(manifest) << dump_compact(manifest_);
    // The redirection sends Python's error text into the same pipe, so a traceback ends up in the
    // returned output.
    const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                                "/tests/serve/responses/responses_sdk_check.py " + manifest.string() +
                                " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    // The pipe is read to its end before pclose, so the child cannot stay blocked on a full pipe
    // while this process waits for it.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    return {pclose(pipe), output};
  }

  fs::path dir_;
  OpenAIResponsesRequest request_;
  SortedJson manifest_ = SortedJson::array();
};

TEST_F(ResponsesSdk, SdkReadsObjectsAndRebuildsStreams) {
  const std::vector<drelix::ToolCall> calls{{"crm__lookup", R"({"id":7})"}, {"now", ""}};
  add_response("full", outcome_of(kSdkTokens, "Bonjour, caf\xc3\xa9", "hmm \xe2\x9c\x93",
                                  FinishReason::StopToken, calls));
  add_response("limit", outcome_of(kSdkTokens, "", "long", FinishReason::OutputLimit));
  add_response("cancelled", outcome_of(kSdkTokens, "", "", FinishReason::Cancelled));

  add_stream("text", {"c:Bon", "c:jour"}, outcome_of(kSdkTokens, "Bonjour", "", FinishReason::StopToken),
             "response.completed");
  add_stream("reasoning_text", {"r:a", "r:b", "c:x", "c:y"},
             outcome_of(kSdkTokens, "xyz", "ab", FinishReason::StopString), "response.completed");
  add_stream("calls", {"r:plan"}, outcome_of(kSdkTokens, "", "plan", FinishReason::StopToken, calls),
             "response.completed");
  add_stream("text_and_calls", {"c:Let me check."},
             outcome_of(kSdkTokens, "Let me check.", "", FinishReason::StopToken, calls),
             "response.completed");
  add_stream("incomplete", {"r:too long"}, outcome_of(kSdkTokens, "", "too long", FinishReason::OutputLimit),
             "response.incomplete");
  add_stream("stream_cancelled", {"c:par"}, outcome_of(kSdkTokens, "part", "", FinishReason::Cancelled),
             "response.failed");
  // The reasoning exists only in the outcome, so finish has to add its item while the message is
  // already open.
  add_stream("reasoning_after_message", {"c:a"},
             outcome_of(kSdkTokens, "ab", "late", FinishReason::StopToken), "response.completed");
  add_stream("late_reasoning", {"r:x", "c:y", "r:z"},
             outcome_of(kSdkTokens, "y", "xz", FinishReason::StopToken), "response.completed");
  add_stream("empty", {}, outcome_of(kSdkTokens, "", "", FinishReason::StopToken), "response.completed");

  // This entry has no response body; the plain count stands beside the rendered bytes as the value
  // to compare.
  manifest_.push_back({{"name", "count"},
                       {"kind", "input_tokens"},
                       {"count", 42},
                       {"file", write("count", render_input_tokens(42))}});
  const auto [status, output] = run();
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace drelix::serve
