// The Responses response object: statuses, items, usage, envelope, names of
// namespaced calls and the conversation turn.

#include "serve/responses_render.h"

#include <gtest/gtest.h>

#include <regex>

#include "responses_test_support.h"
#include "serve/identifiers.h"

namespace drelix::serve {
namespace {

using testing::outcome_of;

// These come back in the usage block as 10 input, 4 output and 1 reasoning token, with a total of
// 14.
constexpr testing::OutcomeTokens kRenderTokens{10, 4, 1, 0};

// Reduces the output to strings such as "message:completed", keeping the order. Reading status as
// a string throws when an item lacks it, so this also requires one on every item.
std::vector<std::string> shape(const RenderedResponse& r) {
  std::vector<std::string> out;
  for (const SortedJson& item : r.output) {
    out.push_back(item["type"].get<std::string>() + ":" + item["status"].get<std::string>());
  }
  return out;
}

// Sampling values to echo, then a floor for the cached token count. With 0 the floor has no
// effect.
const ResponseSamplingEcho kEcho{0.7f, 1.0f, 0};

// Only the last item can be cut short. With reasoning "r" and text "c" at the output limit,
// reasoning is completed and the message incomplete. When a parsed tool call follows, both items
// are completed although the response as a whole is incomplete.
TEST(ResponsesRender, StatusesAndItemsFollowTheOutcome) {
  const OpenAIResponsesRequest request = testing::parse(R"({"model":"m","input":"q"})");
  using V = std::vector<std::string>;
  struct Row {
    GenerationOutcome outcome;
    std::string status;
    V items;
    // Conversation turns, not items: one turn covers reasoning, text and calls together. It is 0
    // when the outcome left nothing to remember, as in the empty cancelled and failed rows.
    std::size_t messages;
    bool incomplete_details;
  } rows[] = {
      {outcome_of(kRenderTokens, "", "", FinishReason::StopToken), "completed", V{"message:completed"}, 1,
       false},
      {outcome_of(kRenderTokens, "", "r", FinishReason::OutputLimit), "incomplete", V{"reasoning:incomplete"},
       1, true},
      {outcome_of(kRenderTokens, "", "r", FinishReason::ContextCapacity), "incomplete",
       V{"reasoning:incomplete"}, 1, true},
      {outcome_of(kRenderTokens, "", "", FinishReason::Cancelled), "cancelled", V{}, 0, false},
      {outcome_of(kRenderTokens, "c", "", FinishReason::Cancelled), "cancelled", V{"message:incomplete"}, 1,
       false},
      {outcome_of(kRenderTokens, "c", "r", FinishReason::OutputLimit), "incomplete",
       V{"reasoning:completed", "message:incomplete"}, 1, true},
      {outcome_of(kRenderTokens, "", "r", FinishReason::OutputLimit, {{"f", "{}"}}), "incomplete",
       V{"reasoning:completed", "function_call:completed"}, 1, true},
      {outcome_of(kRenderTokens, "", "", static_cast<FinishReason>(9)), "failed", V{}, 0, false},
  };
  for (const Row& row : rows) {
    // Labels a failure with the expected status and item count, such as "incomplete2".
    SCOPED_TRACE(row.status + std::to_string(row.items.size()));
    const RenderedResponse r = render_response("resp_x", 5, request, kEcho, row.outcome);
    EXPECT_EQ(r.body["status"], row.status);
    EXPECT_EQ(shape(r), row.items);
    // The body and the separate item list must agree, because a caller may use either one.
    EXPECT_EQ(r.body["output"], SortedJson(r.output));
    EXPECT_EQ(r.messages.size(), row.messages);
    // Just a completed response has a finishing time; incomplete, cancelled and failed ones show
    // null.
    EXPECT_EQ(r.body["completed_at"].is_null(), row.status != "completed");
    EXPECT_EQ(r.body["incomplete_details"].is_null(), !row.incomplete_details);
    if (row.incomplete_details) {
      // Running out of context capacity is reported with the same reason as reaching the output
      // limit.
      EXPECT_EQ(r.body["incomplete_details"]["reason"], "max_output_tokens");
    }
  }
  // An empty completed answer: one empty message item, one bare turn.
  const RenderedResponse empty = render_response("resp_x", 5, request, kEcho, rows[0].outcome);
  // The client sees one text part holding "", but the stored turn below has no parts at all, so
  // the next prompt gains no empty part.
  EXPECT_EQ(empty.output[0]["content"][0]["text"], "");
  EXPECT_TRUE(empty.messages[0].content.empty());
  EXPECT_TRUE(std::regex_match(empty.output[0]["id"].get<std::string>(), std::regex("msg_[0-9a-f]{32}")));
}

// Compares the entire body as text, so a member that is added, lost or renamed shows up here. The
// two values that vary between runs, completed_at and the generated call id, are dealt with first.
TEST(ResponsesRender, WholeObjectForAToolCallingAnswer) {
  const OpenAIResponsesRequest request = testing::parse(
      R"({"model":"Qwen","input":"q","instructions":"sys","max_output_tokens":50,"max_tool_calls":2,)"
      R"("metadata":{"k":"v"},"reasoning":{"effort":"low"},"store":false,"previous_response_id":"resp_p",)"
      R"("tools":[{"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup"}]}]})");
  // Calls carry engine names. The first matches the declared namespace tool and is split again;
  // "ghost" matches no tool and must still be rendered, without a namespace.
  GenerationOutcome o = outcome_of(kRenderTokens, "answer", "think", FinishReason::StopToken,
                                   {{"crm__lookup", R"({"id":1})"}, {"ghost", "{}"}});
  o.reused_prompt_tokens = 99;  // more than the prompt: shown as the prompt
  ResponseItemIds ids;
  ids.reasoning_item_id = "rs_1";
  ids.message_item_id = "msg_1";
  // One id for two calls: the second has to be generated rather than read past the end of the
  // list.
  ids.function_call_item_ids = {"fc_1"};
  ids.call_ids = {"call_1", "call_2"};
  const RenderedResponse r = render_response_body("resp_1", 1700000000, request, kEcho, o, ids);
  SortedJson body = r.body;
  ASSERT_TRUE(body["completed_at"].is_number_integer());
  // The time comes from the clock, so it is checked against now with five seconds of slack and
  // then set to 0 for the comparison.
  EXPECT_GE(body["completed_at"].get<std::int64_t>(), unix_time_seconds() - 5);
  body["completed_at"] = 0;
  const std::string fc2 = body["output"][3]["id"];
  EXPECT_TRUE(std::regex_match(fc2, std::regex("fc_[0-9a-f]{32}")));
  EXPECT_EQ(body.size(), 27u);
  // Usage shows 10 cached tokens, since 99 is capped at the 10 prompt tokens. The temperature
  // prints as 0.699999988079071 because the echo holds a float. The bare tool gains an empty
  // parameter schema and strict false.
  EXPECT_EQ(
      dump_compact(body),
      R"({"background":false,"completed_at":0,"created_at":1700000000,"error":null,"id":"resp_1",)"
      R"("incomplete_details":null,"instructions":"sys","max_output_tokens":50,"max_tool_calls":2,)"
      R"("metadata":{"k":"v"},"model":"Qwen","object":"response","output":[)"
      R"({"content":[{"text":"think","type":"reasoning_text"}],"id":"rs_1","status":"completed","summary":[],"type":"reasoning"},)"
      R"({"content":[{"annotations":[],"text":"answer","type":"output_text"}],"id":"msg_1","role":"assistant","status":"completed","type":"message"},)"
      R"({"arguments":"{\"id\":1}","call_id":"call_1","id":"fc_1","name":"lookup","namespace":"crm","status":"completed","type":"function_call"},)"
      R"({"arguments":"{}","call_id":"call_2","id":")" +
          fc2 +
          R"(","name":"ghost","status":"completed","type":"function_call"}],)"
          R"("parallel_tool_calls":true,"previous_response_id":"resp_p","reasoning":{"effort":"low","summary":null},)"
          R"("service_tier":"default","status":"completed","store":false,"temperature":0.699999988079071,)"
          R"("text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[{"name":"crm","tools":[{"name":"lookup",)"
          R"("parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"}],"type":"namespace"}],)"
          R"("top_logprobs":0,"top_p":1.0,"truncation":"disabled","usage":{"input_tokens":10,)"
          R"("input_tokens_details":{"cached_tokens":10},"output_tokens":4,"output_tokens_details":)"
          R"({"reasoning_tokens":1},"total_tokens":14}})");
  ASSERT_EQ(r.messages.size(), 1u);
  const RequestMessage& turn = r.messages[0];
  EXPECT_EQ(turn.role, MessageRole::Assistant);
  EXPECT_EQ(turn.reasoning, "think");
  // Text alone goes into content; reasoning and calls have their own fields in the turn.
  ASSERT_EQ(turn.content.size(), 1u);
  EXPECT_EQ(turn.content[0].type_label, "output_text");
  ASSERT_EQ(turn.tool_calls.size(), 2u);
  EXPECT_EQ(turn.tool_calls[0].name, "crm__lookup");  // the engine name, for the next prompt
  EXPECT_EQ(turn.tool_calls[0].id, "call_1");
}

TEST(ResponsesRender, SnapshotsCachedFloorAndInputTokens) {
  const OpenAIResponsesRequest request = testing::parse(R"({"model":"m","input":"q"})");
  const SortedJson snap = render_in_progress_response("resp_1", 3, request, kEcho);
  // The same number of members as in the finished body, with null where a value is not known yet.
  EXPECT_EQ(snap.size(), 27u);
  EXPECT_EQ(snap["status"], "in_progress");
  EXPECT_TRUE(snap["usage"].is_null());
  EXPECT_EQ(snap["output"], SortedJson::array());
  EXPECT_TRUE(snap["reasoning"]["effort"].is_null());
  // No limit was requested, so null is echoed and not the default limit that the parser applies.
  EXPECT_EQ(dump_compact(snap["max_output_tokens"]), "null");

  GenerationOutcome o = outcome_of(kRenderTokens, "a", "", FinishReason::StopString);
  o.reused_prompt_tokens = 2;
  // The floor of 6 exceeds the 2 reused tokens and wins; it is still below the prompt size of 10.
  EXPECT_EQ(
      render_response("r", 0, request, {1, 1, 6}, o).body["usage"]["input_tokens_details"]["cached_tokens"],
      6);
  // A negative floor never lowers the count: the larger of 2 and -4 is 2.
  EXPECT_EQ(
      render_response("r", 0, request, {1, 1, -4}, o).body["usage"]["input_tokens_details"]["cached_tokens"],
      2);
  EXPECT_EQ(render_input_tokens(42), R"({"input_tokens":42,"object":"response.input_tokens"})");
}

}  // namespace
}  // namespace drelix::serve
