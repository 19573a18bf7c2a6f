// Responses stream events: golden sequences, numbering, state errors, and
// the rebuild of the final object from the events.

#include "serve/responses_stream.h"

#include <gtest/gtest.h>

#include "responses_test_support.h"
#include "stream_rebuild.h"

namespace drelix::serve {
namespace {

using testing::rebuild_output;
using testing::trace;
using V = std::vector<std::string>;

// Declares a single function inside a namespace, so a call to crm__lookup has a declared identity
// to map back to, while a name such as "other" has none.
OpenAIResponsesRequest sample_request() {
  return testing::parse(
      R"({"model":"m","input":"q","tools":[{"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup"}]}]})");
}

using testing::outcome_of;

constexpr testing::OutcomeTokens kStreamTokens{3, 2, 0, 0};

// One streamed generation: pieces are "r:" reasoning or "c:" content.
struct StreamRun {
  // Holds the whole stream in sending order: the two opening events, the frames of the pieces,
  // those from finish, and the terminal event last. The tests index from both ends and rely on
  // this order.
  std::vector<std::string> frames;
  RenderedResponse rendered;
};

// Drives one stream through its full legal order: created, deltas, finish, terminal. The fixed id,
// time and request leave the pieces and the outcome as the only inputs that vary between runs.
StreamRun run_stream(const V& pieces, const GenerationOutcome& outcome) {
  ResponsesEventStream stream("resp_1", 7, sample_request(), {1.0f, 1.0f, 0});
  StreamRun r;
  r.frames = stream.created();
  for (const std::string& piece : pieces) {
    const std::string text = piece.substr(2);
    // A tag other than "r" counts as content. One piece may give several frames, since the first
    // delta of an item also opens the item and its content part, or none, as with the empty "c:"
    // piece.
    V frames = piece[0] == 'r' ? stream.reasoning_text_delta(text) : stream.output_text_delta(text);
    r.frames.insert(r.frames.end(), frames.begin(), frames.end());
  }
  // finish compares the streamed text with the outcome and sends the missing rest. With "ok"
  // streamed and "ok!" in the outcome, it sends one more delta for "!" before closing the item.
  ResponsesFinishResult finished = stream.finish(outcome);
  r.frames.insert(r.frames.end(), finished.frames.begin(), finished.frames.end());
  // The terminal frame has to be built before the next statement, which moves the rendered
  // response out of finished.
  r.frames.push_back(stream.terminal(finished.rendered.body));
  r.rendered = std::move(finished.rendered);
  return r;
}

// Each row checks three things: the exact event order, that the terminal event carries the same
// body finish rendered, and that the earlier events alone are enough to rebuild the output list.
TEST(ResponsesStream, GoldenSequencesRebuildTheFinalObject) {
  const V head{"created", "in_progress"};
  const V msg_open{"output_item.added@0", "content_part.added@0"};
  // The number after @ is the output index of the item an event belongs to; response-level events
  // have none. A call with empty arguments, like "other", gets a done event but no delta. A
  // cancelled run still closes its open item before "failed".
  struct Row {
    const char* name;
    V pieces;
    GenerationOutcome outcome;
    V events;  // after created and in_progress
  } rows[] = {
      {"text",
       {"c:Hel", "c:", "c:lo"},
       outcome_of(kStreamTokens, "Hello", "", FinishReason::StopToken),
       {"output_item.added@0", "content_part.added@0", "output_text.delta@0", "output_text.delta@0",
        "output_text.done@0", "content_part.done@0", "output_item.done@0", "completed"}},
      {"reasoning then text",
       {"r:th", "r:ink", "c:ok"},
       outcome_of(kStreamTokens, "ok!", "think", FinishReason::StopString),
       {"output_item.added@0", "content_part.added@0", "reasoning_text.delta@0", "reasoning_text.delta@0",
        "reasoning_text.done@0", "content_part.done@0", "output_item.done@0", "output_item.added@1",
        "content_part.added@1", "output_text.delta@1", "output_text.delta@1", "output_text.done@1",
        "content_part.done@1", "output_item.done@1", "completed"}},
      {"reasoning then calls",
       {"r:plan"},
       outcome_of(kStreamTokens, "", "plan", FinishReason::StopToken,
                  {{"crm__lookup", R"({"id":1})"}, {"other", ""}}),
       {"output_item.added@0", "content_part.added@0", "reasoning_text.delta@0", "reasoning_text.done@0",
        "content_part.done@0", "output_item.done@0", "output_item.added@1", "function_call_arguments.delta@1",
        "function_call_arguments.done@1", "output_item.done@1", "output_item.added@2",
        "function_call_arguments.done@2", "output_item.done@2", "completed"}},
      {"output limit in reasoning",
       {"r:long"},
       outcome_of(kStreamTokens, "", "long", FinishReason::OutputLimit),
       {"output_item.added@0", "content_part.added@0", "reasoning_text.delta@0", "reasoning_text.done@0",
        "content_part.done@0", "output_item.done@0", "incomplete"}},
      {"nothing streamed",
       {},
       outcome_of(kStreamTokens, "", "", FinishReason::StopToken),
       {"output_item.added@0", "content_part.added@0", "output_text.done@0", "content_part.done@0",
        "output_item.done@0", "completed"}},
      {"unstreamed reasoning and remainder",
       {},
       outcome_of(kStreamTokens, "all", "why", FinishReason::StopToken),
       {"output_item.added@0", "content_part.added@0", "reasoning_text.delta@0", "reasoning_text.done@0",
        "content_part.done@0", "output_item.done@0", "output_item.added@1", "content_part.added@1",
        "output_text.delta@1", "output_text.done@1", "content_part.done@1", "output_item.done@1",
        "completed"}},
      {"cancelled",
       {"c:par"},
       outcome_of(kStreamTokens, "part", "", FinishReason::Cancelled),
       {"output_item.added@0", "content_part.added@0", "output_text.delta@0", "output_text.delta@0",
        "output_text.done@0", "content_part.done@0", "output_item.done@0", "failed"}},
      // The message is open when the reasoning first appears: the reasoning
      // takes the next index and the final output lists it second.
      {"reasoning only in the outcome",
       {"c:a"},
       outcome_of(kStreamTokens, "ab", "late", FinishReason::StopToken),
       {"output_item.added@0", "content_part.added@0", "output_text.delta@0", "output_item.added@1",
        "content_part.added@1", "reasoning_text.delta@1", "reasoning_text.done@1", "content_part.done@1",
        "output_item.done@1", "output_text.delta@0", "output_text.done@0", "content_part.done@0",
        "output_item.done@0", "completed"}},
      // Reasoning after its item is done is not sent for that item.
      {"reasoning after the answer began",
       {"r:x", "c:y", "r:z"},
       outcome_of(kStreamTokens, "y", "xz", FinishReason::StopToken),
       {"output_item.added@0", "content_part.added@0", "reasoning_text.delta@0", "reasoning_text.done@0",
        "content_part.done@0", "output_item.done@0", "output_item.added@1", "content_part.added@1",
        "output_text.delta@1", "output_text.done@1", "content_part.done@1", "output_item.done@1",
        "completed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamRun r = run_stream(row.pieces, row.outcome);
    V expected = head;
    expected.insert(expected.end(), row.events.begin(), row.events.end());
    EXPECT_EQ(trace(r.frames, 0), expected);
    const SortedJson last = testing::frame_event(r.frames.back());
    // The snapshot sent to the client and the one returned to the caller have to be equal,
    // generated ids included.
    EXPECT_EQ(last["response"], r.rendered.body);
    // The last frame is left out because it contains the complete output; with it, the rebuild
    // could succeed without the incremental events being right.
    V streamed(r.frames.begin(), r.frames.end() - 1);
    EXPECT_EQ(rebuild_output(streamed), r.rendered.body["output"]);
  }
}

// One message followed by one namespaced call gives fixed frame positions, which the checks below
// use directly.
TEST(ResponsesStream, EventBodiesCarryTheSnapshotAndDeclaredNames) {
  const StreamRun r = run_stream(
      {"c:hi"}, outcome_of(kStreamTokens, "hi", "", FinishReason::StopToken, {{"crm__lookup", "{}"}}));
  const SortedJson created = testing::frame_event(r.frames[0]);
  const SortedJson in_progress = testing::frame_event(r.frames[1]);
  EXPECT_EQ(created["response"], in_progress["response"]);
  EXPECT_EQ(created["response"]["status"], "in_progress");
  // Usage is null in the opening snapshot, because the token counts arrive only with the outcome
  // passed to finish.
  EXPECT_TRUE(created["response"]["usage"].is_null());
  // Frames 0 and 1 open the response, 2 and 3 open the message and its content part, so the first
  // delta is frame 4. Numbering starts at 0, hence sequence_number 4 as well.
  const SortedJson delta = testing::frame_event(r.frames[4]);
  // The item id is generated, so it is copied from the event into the expected text; everything
  // else, including the sorted key order, is compared literally.
  EXPECT_EQ(
      dump_compact(delta),
      R"({"content_index":0,"delta":"hi","item_id":")" + delta["item_id"].get<std::string>() +
          R"(","logprobs":[],"output_index":0,"sequence_number":4,"type":"response.output_text.delta"})");
  // Counted from the end: the terminal event is last, the call's output_item.done is before it,
  // and its arguments.done is third from last.
  const SortedJson done = testing::frame_event(r.frames[r.frames.size() - 3]);
  EXPECT_EQ(done["type"], "response.function_call_arguments.done");
  // The outcome names the call crm__lookup, but the client sees the name and namespace it
  // declared, as two separate members.
  EXPECT_EQ(done["name"], "lookup");
  EXPECT_EQ(done["namespace"], "crm");
  // Output 0 is the message and output 1 the call. The call id must match in both places, since a
  // client sends it back with the tool result.
  EXPECT_EQ(r.rendered.output[1]["call_id"],
            testing::frame_event(r.frames[r.frames.size() - 2])["item"]["call_id"]);
}

// Walks one stream through its states and checks that a call made out of order throws a logic
// error with a fixed message. The order of the statements matters, because each successful call
// changes what the next ones may do.
TEST(ResponsesStream, StateErrorsAndFailure) {
  using testing::logic_error_of;
  ResponsesEventStream s("resp_1", 7, sample_request(), {});
  // Before created, deltas, finish and failed are all refused, and these refusals do not stop
  // created from working afterwards.
  EXPECT_EQ(logic_error_of([&] { s.reasoning_text_delta("x"); }), "invalid reasoning delta event state");
  EXPECT_EQ(logic_error_of([&] { s.output_text_delta("x"); }), "invalid content delta event state");
  EXPECT_EQ(logic_error_of([&] { s.finish({}); }), "invalid Responses stream finish state");
  EXPECT_EQ(logic_error_of([&] { s.failed({}); }), "invalid Responses failed event state");
  s.created();
  EXPECT_EQ(logic_error_of([&] { s.created(); }), "Responses event stream already started");
  // A started stream still refuses the terminal event until finish has succeeded.
  EXPECT_EQ(logic_error_of([&] {
              s.terminal(SortedJson{{"status", "completed"}});
            }),
            "invalid Responses terminal event state");
  s.output_text_delta("abc");
  // Streamed text has to be a prefix of the final text, because sent deltas cannot be taken back:
  // "abc" is not a prefix of "abX".
  EXPECT_EQ(logic_error_of([&] { s.finish(outcome_of(kStreamTokens, "abX", "", FinishReason::StopToken)); }),
            "streamed content does not match terminal content");
  // The mismatch also ends the normal path: neither another finish nor a further delta is
  // accepted, and only failed can still close the stream.
  EXPECT_EQ(logic_error_of([&] { s.finish({}); }), "invalid Responses stream finish state");
  EXPECT_EQ(logic_error_of([&] { s.output_text_delta("x"); }), "invalid content delta event state");

  // failed after finish: the snapshot, numbered after every built event.
  ApiError error;
  error.message = "boom";
  const SortedJson failed = testing::frame_event(s.failed(error));
  EXPECT_EQ(failed["type"], "response.failed");
  // created used numbers 0 and 1, and the "abc" delta used 2 to 4 for the item, its content part
  // and the text, so the next number is 5.
  EXPECT_EQ(failed["sequence_number"], 5);  // the failed finish built no events
  EXPECT_EQ(failed["response"]["status"], "failed");
  // No code was set on the error, and it is rendered as null instead of an empty string.
  EXPECT_EQ(dump_compact(failed["response"]["error"]), R"({"code":null,"message":"boom"})");
  // The output is empty although "abc" was already streamed, as no finished outcome was accepted.
  EXPECT_EQ(failed["response"]["output"], SortedJson::array());
  // failed is itself a terminal event, so a second one and a normal terminal are both refused.
  EXPECT_EQ(logic_error_of([&] { s.failed(error); }), "invalid Responses failed event state");
  EXPECT_EQ(logic_error_of([&] {
              s.terminal(SortedJson{{"status", "completed"}});
            }),
            "invalid Responses terminal event state");

  ResponsesEventStream twice("resp_2", 7, sample_request(), {});
  twice.created();
  twice.finish(outcome_of(kStreamTokens, "", "", FinishReason::StopToken));
  // A body with only a status is enough here. The call succeeds once after finish, and the repeat
  // below has to throw.
  twice.terminal(SortedJson{{"status", "completed"}});
  EXPECT_EQ(logic_error_of([&] {
              twice.terminal(SortedJson{{"status", "completed"}});
            }),
            "invalid Responses terminal event state");
}

}  // namespace
}  // namespace drelix::serve
