// Previous-response context: the stored chain joined with the new input,
// user-query and function-call pairing checks, instructions, session keys.

#include "serve/responses_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "fake_response_store.h"
#include "responses_test_support.h"

namespace drelix::serve {
namespace {

using testing::error_of;
using testing::FakeResponseStore;

// The part keeps its default kind, Text. The label is set by hand and counts towards the node size
// checked in the last test.
RequestMessage text_message(MessageRole role, const std::string& text) {
  RequestMessage m;
  m.role = role;
  ContentPart p;
  p.text = text;
  p.type_label = "input_text";
  m.content.push_back(p);
  return m;
}

// Builds one assistant message holding all the given calls as a group. Each call is named "f_"
// plus its id, so an output that carries a name must use that form to match.
RequestMessage calls(std::initializer_list<const char*> ids) {
  RequestMessage m;
  m.role = MessageRole::Assistant;
  for (const char* id : ids) m.tool_calls.push_back(ToolCall{id, std::string("f_") + id, "{}"});
  return m;
}

// The name is optional: an output without one is matched by call id alone, while a given name must
// agree with the call's.
RequestMessage output(const std::string& id, std::optional<std::string> name = std::nullopt) {
  RequestMessage m = text_message(MessageRole::Tool, "r" + id);
  m.tool_call_id = id;
  m.name = std::move(name);
  return m;
}

// Gives one label per message, so a whole history can be compared as a list of strings. A tool
// message shows its call id, a group of calls shows "calls" even if it also had text, and other
// messages show the text of their first part.
std::vector<std::string> ids_of(const std::vector<RequestMessage>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) {
    if (m.role == MessageRole::Tool) {
      out.push_back(m.tool_call_id);
    } else if (!m.tool_calls.empty()) {
      out.push_back("calls");
    } else {
      out.push_back(m.content.empty() ? "" : m.content[0].text);
    }
  }
  return out;
}

const RequestMessage kUser = text_message(MessageRole::User, "q");

TEST(ResponsesContext, PairingRefusesEachBrokenHistory) {
  RequestMessage tool_with_calls = calls({"a"});
  // calls() sets the assistant role, which is overwritten here to get calls on a user message.
  tool_with_calls.role = MessageRole::User;
  RequestMessage empty_output = output("");
  // Two of the messages are close: the first is for an output separated from its group by a user
  // message, the second for an output that arrives after a newer group has opened. The last row
  // answers b but not a, so the results leave a gap at the front of the group.
  struct Row {
    std::vector<RequestMessage> history;
    std::string message;
  } rows[] = {
      {{kUser, tool_with_calls}, "function calls must belong to an assistant Item"},
      {{kUser, calls({""})}, "function call_id must not be empty"},
      {{kUser, calls({"a"}), output("a"), calls({"a"})}, "duplicate function call_id 'a'"},
      {{kUser, empty_output}, "function_call_output call_id must not be empty"},
      {{kUser, calls({"a"}), kUser, output("a")},
       "function_call_output call_id 'a' does not immediately follow its assistant function_call"},
      {{kUser, calls({"a"}), output("a"), calls({"b"}), output("a")},
       "function_call_output call_id 'a' does not immediately follow its assistant call group"},
      {{kUser, calls({"a"}), output("z")}, "function_call_output references unknown call_id 'z'"},
      {{kUser, calls({"a"}), output("a", "other")},
       "function_call_output identity does not match call_id 'a'"},
      {{kUser, calls({"a", "b"}), output("a"), output("a")},
       "duplicate function_call_output for call_id 'a'"},
      {{kUser, calls({"a", "b", "c"}), output("b")},
       "partial function results must cover a prefix of the assistant call group"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.message);
    const ApiError error = error_of([&] { check_function_call_pairing(row.history); });
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.message, row.message);
    EXPECT_EQ(error.param, "input");
    EXPECT_EQ(error.code, "invalid_tool_history");
  }
}

TEST(ResponsesContext, PairingPutsOutputsInCallOrder) {
  // The outputs arrive as b, a and leave as a, b. Call c has no output, which is accepted because
  // a and b form a prefix of the group; the order of arrival does not matter for that. The later
  // user message keeps its place at the end.
  const auto checked = check_function_call_pairing({kUser, calls({"a", "b", "c"}), output("b", "f_b"),
                                                    output("a"), text_message(MessageRole::User, "u2")});
  EXPECT_EQ(ids_of(checked), (std::vector<std::string>{"q", "calls", "a", "b", "u2"}));
}

// Stores a response whose chain holds `input` then `output`.
StoredOpenAIResponse stored(const std::string& id, const std::string& key, ContextNodePtr parent,
                            std::vector<RequestMessage> input, std::vector<RequestMessage> output,
                            std::optional<bool> preserve = std::nullopt) {
  StoredOpenAIResponse r;
  r.id = id;
  r.session_key = key;
  r.body = SortedJson::object();
  // The context returned is the node for the output, whose parent is the node for the input, which
  // in turn hangs on the given parent. A continuation must therefore pass the previous response's
  // context here.
  r.context = make_response_context(std::move(parent), std::move(input), std::move(output));
  r.preserve_thinking = preserve;
  return r;
}

OpenAIResponsesRequest request_with(const std::string& members) {
  // The members are pasted directly behind the model member, so a non-empty text has to begin with
  // a comma.
  return testing::parse(R"({"model":"m")" + members + "}");
}

TEST(ResponsesContext, ContinuationReplaysTheChainAndKeepsTheFirstSessionKey) {
  FakeResponseStore store;
  // The first response of a conversation uses its own id as session key; the second one below
  // takes over that key and not its own id.
  store.put(stored("resp_1", "resp_1", nullptr, {kUser}, {calls({"a", "b"})}, true));
  // This lookup by the test itself is recorded by the store and is the first entry in the list
  // compared at the end.
  const auto first = store.find("resp_1");
  store.put(stored("resp_2", first->session_key, first->context, {output("a"), output("b")},
                   {text_message(MessageRole::Assistant, "done")}));

  // Only function outputs as input: the user query comes from the chain.
  OpenAIResponsesRequest cont = request_with(
      R"(,"previous_response_id":"resp_1","instructions":"be brief","input":[)"
      R"({"type":"function_call_output","call_id":"b","output":"rb"},{"type":"function_call_output","call_id":"a","output":"ra"}])");
  const ResolvedResponsesRequest resolved = resolve_response_context(cont, store, "resp_new", true);
  // The instructions come first, ahead of the replayed chain, as a developer message. The outputs
  // were sent as b, a and are put in call order only after the chain is joined, since the calls
  // they answer are stored there.
  EXPECT_EQ(ids_of(resolved.request.messages),
            (std::vector<std::string>{"be brief", "q", "calls", "a", "b"}));
  EXPECT_EQ(resolved.request.messages[0].role, MessageRole::Developer);
  // The candidate id resp_new is ignored, because the chain already has a key.
  EXPECT_EQ(resolved.session_key, "resp_1");
  EXPECT_EQ(resolved.cache_hints.session_key, "resp_1");
  EXPECT_EQ(resolved.cache_hints.retention, 1);
  EXPECT_TRUE(resolved.cache_hints.publish);
  // The result refers to the same node that the store holds, so a new response can be linked to
  // the chain without copying its messages.
  EXPECT_EQ(resolved.previous_context, first->context);
  EXPECT_EQ(resolved.request.preserve_thinking, true);  // inherited
  EXPECT_FALSE(resolved.preserve_thinking_changed);

  // A continuation of a continuation that is not stored: same key, hint 2;
  // the earlier request's instructions do not come back.
  OpenAIResponsesRequest second = request_with(
      R"(,"previous_response_id":"resp_2","input":"more","store":false,"preserve_thinking":false)");
  const ResolvedResponsesRequest r2 = resolve_response_context(second, store, "resp_x", false);
  EXPECT_EQ(ids_of(r2.request.messages), (std::vector<std::string>{"q", "calls", "a", "b", "done", "more"}));
  EXPECT_EQ(r2.session_key, "resp_1");
  EXPECT_EQ(r2.cache_hints.retention, 2);
  EXPECT_FALSE(r2.cache_hints.publish);
  EXPECT_TRUE(r2.preserve_thinking_changed);  // stored none, asked false
  EXPECT_EQ(r2.request.preserve_thinking, false);

  // The same call id in the chain and in the new input.
  OpenAIResponsesRequest dup = request_with(
      R"(,"previous_response_id":"resp_2","input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"}])");
  // The pairing check runs over the joined history. Call a came in with resp_1, two links back,
  // and still collides with the new one.
  EXPECT_EQ(error_of([&] { resolve_response_context(dup, store, "r", true); }).message,
            "duplicate function call_id 'a'");

  // Token counting passes no candidate: no key, default hints.
  const ResolvedResponsesRequest counted = resolve_response_context(cont, store, std::nullopt, false);
  // The missing candidate suppresses even the key that the chain has, although the messages are
  // resolved from the same request as before.
  EXPECT_FALSE(counted.session_key);
  EXPECT_EQ(counted.cache_hints.retention, 0);
  EXPECT_TRUE(counted.cache_hints.publish);
  // After the test's own lookup, each of the four resolutions adds a single one. Those continuing
  // resp_2 never ask for resp_1, because earlier turns are reached through the context nodes and
  // not through the store.
  EXPECT_EQ(store.lookups(), (std::vector<std::string>{"resp_1", "resp_1", "resp_2", "resp_2", "resp_1"}));
}

// (message index, evidence) of every part breakpoint, in prompt order.
std::vector<std::pair<std::size_t, int>> part_breakpoints(const GenerationRequest& request) {
  std::vector<std::pair<std::size_t, int>> out;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    for (const ContentPart& part : request.messages[i].content) {
      if (part.cache_breakpoint) out.emplace_back(i, part.cache_breakpoint->evidence);
    }
    // A breakpoint on the message itself would not show up in the returned list, so its absence is
    // checked here.
    EXPECT_FALSE(request.messages[i].cache_breakpoint);
  }
  return out;
}

TEST(ResponsesContext, LongChainsCarryTheMarkersOfTheConversationSentWhole) {
  // Turn t is a user message at index 2t of the history (the stored answer
  // follows it). Each chain stores twenty turns; every continuation keeps at
  // most four breakpoints: the latest client ones and the request-level one
  // at the end of this turn, never the earlier turns' request-level ones.
  struct Row {
    // Evidence is a sum of bits: 1 from the client, 2 or 4 from the request-level breakpoint. A
    // last_evidence of 5 or 3 is thus both kinds on one part, and 0 means that the part must stay
    // unmarked.
    std::string options;  // prompt_cache_options member, or none
    bool client_breakpoints;
    int last_evidence;  // of the breakpoint on this turn's user part
    int earlier_evidence;
    std::size_t earlier_kept;
  } rows[] = {
      {"", false, 4, 0, 0},
      {R"(,"prompt_cache_options":{})", false, 2, 0, 0},
      {R"(,"prompt_cache_options":{"mode":"explicit"})", false, 0, 0, 0},
      {"", true, 5, 1, 3},
      {R"(,"prompt_cache_options":{})", true, 3, 1, 3},
      {R"(,"prompt_cache_options":{"mode":"explicit"})", true, 1, 1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options + (row.client_breakpoints ? " with client breakpoints" : ""));
    FakeResponseStore store;
    // On the first turn both variables are empty, so the request names no previous response and
    // the stored chain starts without a parent.
    ContextNodePtr chain;
    std::string previous;
    for (std::size_t turn = 0; turn < 20; ++turn) {
      SCOPED_TRACE(turn);
      const std::string text = "turn " + std::to_string(turn);
      // The input is either a message list whose text part carries an explicit breakpoint or a
      // plain JSON string, which has no place for one.
      const std::string input = row.client_breakpoints
                                    ? R"([{"role":"user","content":[{"type":"input_text","text":")" + text +
                                          R"(","prompt_cache_breakpoint":{"mode":"explicit"}}]}])"
                                    : "\"" + text + "\"";
      const OpenAIResponsesRequest parsed =
          request_with(R"(,"input":)" + input + row.options +
                       (previous.empty() ? "" : R"(,"previous_response_id":")" + previous + "\""));
      const std::string id = "resp_" + std::to_string(turn);
      const ResolvedResponsesRequest resolved = resolve_response_context(parsed, store, id, true);
      // Before turn t the chain holds t user messages and t answers, so the new message has index
      // 2t and the list has 2t+1 entries.
      const std::size_t last = 2 * turn;
      ASSERT_EQ(resolved.request.messages.size(), last + 1);

      std::vector<std::pair<std::size_t, int>> expected;
      // Early turns have fewer predecessors than the limit allows. For turn 5 with client
      // breakpoints and no options, t runs from 2 to 4, so the expected list is (4,1), (6,1),
      // (8,1) and then (10,5).
      const std::size_t earlier = std::min(turn, row.earlier_kept);
      for (std::size_t t = turn - earlier; t < turn; ++t) expected.emplace_back(2 * t, row.earlier_evidence);
      if (row.last_evidence != 0) expected.emplace_back(last, row.last_evidence);
      EXPECT_EQ(part_breakpoints(resolved.request), expected);
      EXPECT_FALSE(resolved.request.automatic_cache_markers);

      // What gets stored is this turn's parsed input, not the resolved messages. Those already
      // contain the whole chain, which would then be replayed twice, and they carry the
      // request-level breakpoint that must not reach later turns.
      store.put(stored(id, resolved.session_key.value_or(id), chain, parsed.input_messages,
                       {text_message(MessageRole::Assistant, "answer")}));
      // The stored node becomes the parent for the next turn, so the chain grows by an input node
      // and an output node each time.
      chain = store.find(id)->context;
      previous = id;
    }
  }
}

TEST(ResponsesContext, RefusesMissingPreviousResponseAndMissingUserQuery) {
  FakeResponseStore store;
  const ApiError missing = error_of([&] {
    // The input "x" is a valid user query, so the unknown id is the reason for the refusal.
    resolve_response_context(request_with(R"(,"previous_response_id":"resp_gone","input":"x")"), store, "r",
                             true);
  });
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message, "response 'resp_gone' not found");
  EXPECT_EQ(missing.param, "previous_response_id");
  EXPECT_EQ(missing.code, "response_not_found");

  // An empty text, an assistant message alone and an empty list all fail to provide a user query,
  // and no stored chain can make up for it here.
  for (const char* input : {R"("")", R"([{"role":"assistant","content":"a"}])", "[]"}) {
    SCOPED_TRACE(input);
    const ApiError error = error_of([&] {
      resolve_response_context(request_with(std::string(R"(,"input":)") + input), store, "r", true);
    });
    EXPECT_EQ(error.message, "input must provide a user query when no previous response contains one");
    EXPECT_EQ(error.code, "invalid_value");
  }
  const ResolvedResponsesRequest image_only = resolve_response_context(
      request_with(
          R"(,"input":[{"role":"user","content":[{"type":"input_image","image_url":"https://i"}]}])"),
      store, "resp_new", true);
  // An image without text is enough as a user query. Since this starts a new conversation, the
  // candidate id becomes the session key.
  EXPECT_EQ(image_only.session_key, "resp_new");
  const ResolvedResponsesRequest unstored =
      resolve_response_context(request_with(R"(,"input":"q")"), store, "resp_new", false);
  // With the last argument false a new conversation gets no key, whereas the continuation above
  // kept the key of its chain under the same argument.
  EXPECT_FALSE(unstored.session_key);
}

TEST(ResponsesContext, NodesCountBytesAndMessagesAlongTheChain) {
  // The terms are the message, its one part, the 3 characters of "abc" and the 10 of the label
  // "input_text".
  RequestMessage m = text_message(MessageRole::User, "abc");  // 176 + 176 + 3 + 10
  const ContextNodePtr out = make_response_context(nullptr, {m}, {calls({"id"})});
  EXPECT_EQ(out->parent->own_bytes, 64u + 176 + 176 + 3 + 10);
  // Here the message has one call and no parts: the call itself, then 2 for "id", 4 for "f_id" and
  // 2 for "{}". The node comes to 344 bytes and its parent to 429, so the total is 773.
  EXPECT_EQ(out->own_bytes, 64u + 176 + 96 + 2 + 4 + 2);
  EXPECT_EQ(out->total_bytes, out->own_bytes + out->parent->own_bytes);
  EXPECT_EQ(out->total_messages, 2u);
  EXPECT_EQ(collect_context_messages(out).size(), 2u);
  // A null context is a valid empty chain, so a first turn needs no special case.
  EXPECT_TRUE(collect_context_messages(nullptr).empty());
}

}  // namespace
}  // namespace drelix::serve
