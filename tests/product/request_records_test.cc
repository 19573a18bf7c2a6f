/*
 * Builds the request log's JSON records from hand-filled structs and checks them by member lookup
 * or, where key order and number formatting count, by serialized text. plain_summary gives the
 * tests one shared request, which they alter or pair with an outcome. The last test lets
 * RequestLog write records to a file and judges that file by the exit status of a separate Python
 * checker.
 */
#include "product/request_records.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "product/request_log.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

RequestSummary plain_summary() {
  RequestSummary s;
  s.request_id = 7;
  s.protocol = "openai_chat_completions";
  s.model = "qwen";
  s.stream = true;
  s.message_count = 1;
  s.requested_output_tokens = 8192;
  s.sampling.temperature = 0.7f;
  s.sampling.top_k = 20;
  s.sampling.top_p = 0.95f;
  s.sampling.seed = 42;
  s.preparation_statistics.total = 0.25;
  s.preparation_statistics.cache_hits = 3;
  return s;
}

TEST(RequestRecords, DescriptorNullsWordsAndWidenedFloats) {
  RequestSummary s = plain_summary();
  const json d = request_descriptor_json(s);
  EXPECT_TRUE(d["requested_reasoning_effort"].is_null());
  EXPECT_TRUE(d["thinking_budget"].is_null());
  EXPECT_TRUE(d["preserve_thinking"].is_null());
  EXPECT_EQ(d["requested_output_tokens_source"], "server_default");
  EXPECT_EQ(d["tool_choice"], "auto");
  // The floats are widened to double before printing, which exposes the stored value: 0.7f holds
  // 0.699999988079071, not 0.7. The keys are in alphabetical order because nlohmann::json keeps
  // object members sorted.
  EXPECT_EQ(serialize_record(d["sampling"]),
            "{\"frequency_penalty\":0.0,\"min_p\":0.0,\"presence_penalty\":0.0,\"seed\":42,"
            "\"temperature\":0.699999988079071,\"top_k\":20,\"top_p\":0.949999988079071}");
  s.requested_reasoning_effort = static_cast<ReasoningEffort>(9);
  s.tool_choice = static_cast<ToolChoice>(2);
  s.requested_output_tokens_source = true;
  s.thinking_budget = 100;
  const json e = request_descriptor_json(s);
  EXPECT_EQ(e["requested_reasoning_effort"], "");
  EXPECT_EQ(e["tool_choice"], "unknown");
  EXPECT_EQ(e["requested_output_tokens_source"], "client");
  EXPECT_EQ(e["thinking_budget"], 100);
}

TEST(RequestRecords, StartErrorAndRejectedMemberOrder) {
  const RequestSummary s = plain_summary();
  const std::string start = serialize_record(build_request_start_record("id", 5, s));
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(start.rfind("{\"artifact_type\":\"drelix_serve_request_log\",\"event\":\"request_start\","
                        "\"preparation_seconds\":{\"acquisition\":0.0,\"built_patch_bytes\":0,\"cache_hits\":3,",
                        0),
            0u)
      << start;
  const json error = build_request_error_record("id", 5, s, "engine failed");
  EXPECT_EQ(error["error"], json({{"message", "engine failed"}}));
  // The second argument differs, 5 against 6, so equality shows that it does not reach the request
  // member.
  EXPECT_EQ(error["request"], build_request_start_record("id", 6, s)["request"]);
  RejectedRequestSummary r;
  r.request_id = 9;
  r.protocol = "anthropic_messages";
  r.error = ApiError{429, "rate_limit_error", "queue full", "", ""};
  const json rejected = build_request_rejected_record("id", 5, r);
  EXPECT_EQ(rejected["phase"], "prepare");
  EXPECT_TRUE(rejected["error"]["code"].is_null());
  EXPECT_TRUE(rejected["error"]["param"].is_null());
  EXPECT_EQ(rejected["error"]["status"], 429);
  // A rejection leaves the sampling member out altogether. contains is needed here because
  // operator[] on a const json requires the key to exist.
  EXPECT_FALSE(rejected["request"].contains("sampling"));
}

TEST(RequestRecords, DoneResultWordsAndClamps) {
  GenerationOutcome o;
  o.prompt_tokens = 100;
  o.reused_prompt_tokens = 120;  // more than the prompt: computed prefill clamps at 0
  o.completion_tokens = 5;
  o.finish_reason = FinishReason::Cancelled;
  o.prefix_reuse_path = 9;
  o.tool_call_parse.error = models::qwen3_5::frontend::ToolCallDecodeError::Malformed;
  o.engine_timing.program_submit_seconds = 0.5;
  o.engine_timing.engine_boundary_seconds = 0.25;
  // 9 is no known code for this field, the next one or prefix_reuse_path above, and the fallback
  // words differ: "none", "no_pressure" and "unknown".
  o.materialization.search_stop_phase = 9;
  o.materialization.stop_reason = 9;
  const json r = build_request_done_record("id", 5, plain_summary(), o);
  EXPECT_EQ(r["result"]["computed_prefill_tokens"], 0);
  EXPECT_EQ(r["result"]["finish_reason"], "cancelled");
  EXPECT_EQ(r["result"]["prefix_reuse_path"], "unknown");
  EXPECT_TRUE(r["result"]["thinking_budget"].is_null());
  EXPECT_EQ(r["result"]["tool_call_parse"]["fallback_reason"], "malformed_structure");
  EXPECT_EQ(r["speculative"]["backend"], "none");
  EXPECT_EQ(r["speculative"]["accepted_per_position"], json::array());
  EXPECT_TRUE(r["materialization"]["first_improvement_ns"].is_null());
  EXPECT_EQ(r["materialization"]["search_stop_phase"], "none");
  EXPECT_EQ(r["materialization"]["stop_reason"], "no_pressure");
  // 0.5 s of submit plus 0.25 s of boundary time; both are exact binary fractions, so plain
  // equality works.
  EXPECT_EQ(r["engine_timing"]["host_exposed_seconds"]["total"], 0.75);
  EXPECT_TRUE(r["request"]["thinking_budget"].is_null());
}

TEST(RequestRecords, EveryRecordPassesTheIndependentReader) {
  const std::string path = ::testing::TempDir() + "records-" + std::to_string(::getpid()) + ".jsonl";
  std::filesystem::remove(path);
  {
    // The enclosing block destroys the log before the checker opens the file.
    RequestLog log(path, "", nullptr);
    const RequestSummary s = plain_summary();
    log.record_request_start(s);
    log.record_request_done(s, GenerationOutcome{});
    // The bytes c3 a9 are valid UTF-8, but ff never occurs in UTF-8. nlohmann::json throws on such
    // input by default when dumping, so the log has to handle it for this line to be written.
    log.record_request_error(s, "caf\xc3\xa9 \xff");
    log.record_request_rejected(RejectedRequestSummary{});
  }
  const std::string command =
      std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR + "/tests/product/tools/check_request_log.py " + path;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace drelix::serve
