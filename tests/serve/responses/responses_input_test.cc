// Responses input Items: the Item loop, message Items and parts, media,
// history Items, the assistant run and canonical Items.

#include <gtest/gtest.h>

#include <regex>

#include "responses_test_support.h"

namespace drelix::serve {
namespace {

using testing::expect_refusal;
using testing::parse;
using testing::RefusalRow;

// The text goes in verbatim, so it can be an array, a bare number or a quoted string. input("3")
// gives {"model":"m","input":3}. It must itself be valid JSON unless a test wants the whole body
// to fail to parse.
std::string input(const std::string& items) { return R"({"model":"m","input":)" + items + "}"; }

// Fills the two parts that input refusals share: the wrapped body and "input" as the parameter
// blamed. The code stays empty for rows that expect no specific one.
RefusalRow in(const std::string& items, const std::string& message, const std::string& code = "") {
  return {input(items), message, "input", code};
}

// Shared second half of the four assistant-order messages. A row supplies the first half with the
// index and the clash, so the joined text must match the parser's wording to the character,
// including the leading semicolon.
const std::string kOrderTail =
    "; supported assistant Item order is reasoning, message content, then function calls";

// Most bodies carry a single fault, so the message identifies the check that fired. Some also fix
// precedence: an image part with both file_id and a usable image_url is refused for file_id, and
// an input_audio part with no payload is refused for its type before any payload is looked for.
TEST(ResponsesInput, RefusesEachInputFaultWithItsError) {
  // A valid message with no id, put in front of a bad Item to move it off index 0. This shows that
  // messages report the position in the whole array: "input message 1 must contain content".
  const std::string user = R"({"role":"user","content":"hi"})";
  // A valid call for the order rows. In [user, call, reasoning] the reasoning Item is reported as
  // Item 2, because the user message counts towards the index even though it is not part of the
  // assistant run.
  const std::string call = R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"})";
  const RefusalRow rows[] = {
      in("3", "input must be a string or an array of Items"),
      in("[1]", "input Item 0 must be an object"),
      in(R"([{"type":1}])", "input Item type must be a string"),
      in(R"([{"content":"hi"}])", "input Item must contain type"),
      in(R"([{"type":"input_file"}])", "input_file requires a Files API, which Drelix does not provide",
         "file_inputs_not_supported"),
      in(R"([{"type":"web_search_call"}])", "unsupported input Item type: web_search_call",
         "item_type_not_supported"),
      in("[" + user + R"(,{"type":"message","role":"user","content":"a","id":"x"},)" +
             R"({"type":"function_call_output","call_id":"c","output":"o","id":"x"}])",
         "duplicate input Item id: x"),
      in(R"([{"role":"user","content":"a","id":""}])", "input Item id must be a non-empty string"),
      in(R"([{"role":"user","content":"a","id":7}])", "input Item id must be a non-empty string"),
      in(R"([{"type":"message","content":"a"}])", "input message 0 must contain a string role"),
      in(R"([{"role":"tool","content":"a"}])", "unsupported input message role: tool", "unsupported_role"),
      in(R"([{"role":"user","content":"a","status":3}])", "input message status must be a string"),
      in(R"([{"role":"user","content":"a","phase":false}])", "input message phase must be a string"),
      in("[" + user + R"(,{"role":"user","content":null}])", "input message 1 must contain content"),
      in(R"([{"role":"user","content":{}}])", "input message content must be a string or array"),
      in(R"([{"role":"user","content":[]}])", "input message content must not be empty"),
      in(R"([{"role":"user","content":["hi"]}])", "input message content parts must have a string type"),
      in(R"([{"role":"user","content":[{"type":"input_text"}]}])", "input_text must contain a string text"),
      in(R"([{"role":"user","content":[{"type":"output_text","text":"a"}]}])",
         "output_text is only valid on assistant messages"),
      in(R"([{"role":"assistant","content":[{"type":"output_text","text":1}]}])",
         "output_text must contain a string text"),
      in(R"([{"role":"assistant","content":[{"type":"output_text","text":"a","annotations":{}}]}])",
         "output_text.annotations must be an array"),
      in(R"([{"role":"assistant","content":[{"type":"output_text","text":"a","logprobs":1}]}])",
         "output_text.logprobs must be an array"),
      in(R"([{"role":"user","content":[{"type":"refusal","refusal":"no"}]}])",
         "refusal is only valid on assistant messages"),
      in(R"([{"role":"assistant","content":[{"type":"refusal"}]}])", "refusal must contain a string refusal"),
      in(R"([{"role":"system","content":[{"type":"input_image","image_url":"data:x"}]}])",
         "input_image is only supported on user or assistant messages"),
      in(R"([{"role":"assistant","content":[{"type":"input_video","video_url":"data:x"}]}])",
         "input_video is only supported on user messages"),
      in(R"([{"role":"user","content":[{"type":"input_file","file_id":"f"}]}])",
         "input_file requires a Files API, which Drelix does not provide", "file_inputs_not_supported"),
      in(R"([{"role":"user","content":[{"type":"input_audio"}]}])",
         "input_audio is not supported by the Engine", "audio_inputs_not_supported"),
      in(R"([{"role":"user","content":[{"type":"image_url"}]}])",
         "unsupported message content type: image_url", "modality_not_supported"),
      in(R"([{"role":"user","content":[{"type":"input_image","file_id":"f","image_url":"https://x"}]}])",
         "input_image.file_id requires a Files API, which Drelix does not provide",
         "file_inputs_not_supported"),
      in(R"([{"role":"user","content":[{"type":"input_image","image_url":{"url":"https://x"}}]}])",
         "input_image must contain a non-empty image_url"),
      in(R"([{"role":"user","content":[{"type":"input_image","image_url":"https://x","detail":1}]}])",
         "input_image.detail must be a string"),
      in(R"([{"role":"user","content":[{"type":"input_image","image_url":"https://x","detail":"low"}]}])",
         "only input_image detail 'auto' is supported", "image_detail_not_supported"),
      in(R"([{"role":"user","content":[{"type":"input_image","image_url":"HTTPS://x"}]}])",
         "input_image.image_url must use HTTP(S) or a data URI"),
      in(R"([{"role":"user","content":[{"type":"input_image","image_url":"file:///etc/passwd"}]}])",
         "input_image.image_url must use HTTP(S) or a data URI"),
      in(R"([{"role":"user","content":[{"type":"input_video","video_url":""}]}])",
         "input_video must contain a non-empty video_url"),
      in(R"([{"role":"user","content":[{"type":"input_video","video_url":"ftp://x"}]}])",
         "input_video.video_url must use HTTP(S) or a data URI"),
      in(R"([{"role":"user","content":[{"type":"input_text","text":"a","prompt_cache_breakpoint":{"mode":"auto"}}]}])",
         "prompt_cache_breakpoint must be {mode:'explicit'}", "invalid_cache_breakpoint"),
      // function_call Items
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{}","extra":1}])",
         "unsupported input member: extra", "parameter_not_supported"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{}","caller":{}}])",
         "function_call.caller is not supported", "tool_relationship_not_supported"),
      in(R"([{"type":"function_call","call_id":"","name":"f","arguments":"{}"}])",
         "function_call must contain a non-empty call_id"),
      in(R"([{"type":"function_call","call_id":"c","arguments":"{}"}])", "function name must be a string"),
      in(R"([{"type":"function_call","call_id":"c","name":"a b","arguments":"{}"}])",
         "function name must match [A-Za-z0-9_-]{1,64}"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","namespace":3,"arguments":"{}"}])",
         "function namespace must be a string or null"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":{}}])",
         "function_call arguments must be a JSON string"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":"[]"}])",
         "function_call arguments must encode a JSON object"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":""}])",
         "function_call arguments must encode a JSON object"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{oops"}])",
         "function_call arguments must encode a JSON object"),
      in(R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{}","status":"in_progress"}])",
         "partial function_call Items cannot be represented in model history",
         "partial_tool_call_not_supported"),
      // function_call_output Items
      in(R"([{"type":"function_call_output","call_id":"c","output":"o","foo":[]}])",
         "unsupported input member: foo", "parameter_not_supported"),
      in(R"([{"type":"function_call_output","call_id":"c","output":"o","caller":"x"}])",
         "function_call_output.caller is not supported", "tool_relationship_not_supported"),
      in(R"([{"type":"function_call_output","output":"o"}])",
         "function_call_output must contain a non-empty call_id"),
      in(R"([{"type":"function_call_output","call_id":"c"}])", "function_call_output must contain output"),
      in(R"([{"type":"function_call_output","call_id":"c","output":"o","status":"incomplete"}])",
         "partial function_call_output Items cannot be represented in model history",
         "partial_tool_result_not_supported"),
      in(R"([{"type":"function_call_output","call_id":"c","output":"o","namespace":"n"}])",
         "function_call_output.namespace requires function_call_output.name", "invalid_tool_history"),
      in(R"([{"type":"function_call_output","call_id":"c","output":null}])",
         "function_call_output output must be a string or content array"),
      in(R"([{"type":"function_call_output","call_id":"c","output":[{"text":"a"}]}])",
         "function_call_output content parts must have a string type"),
      in(R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_text"}]}])",
         "tool result input_text must contain a string text"),
      in(R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_file"}]}])",
         "tool result input_file requires a Files API", "file_inputs_not_supported"),
      in(R"([{"type":"function_call_output","call_id":"c","output":[{"type":"output_text","text":"a"}]}])",
         "unsupported function_call_output content type: output_text", "modality_not_supported"),
      in(R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"x"}]}])",
         "input_image.image_url must use HTTP(S) or a data URI"),
      in(R"([{"type":"function_call_output","call_id":"c","output":[]}])",
         "function_call_output content must not be empty"),
      // reasoning Items
      in(R"([{"type":"reasoning","content":[],"encrypted_content":1}])",
         "reasoning encrypted_content must be a string"),
      in(R"([{"type":"reasoning","content":[],"summary":"s"}])", "reasoning summary must be an array"),
      in(R"([{"type":"reasoning","summary":[]}])", "reasoning Item must contain a content array"),
      in(R"([{"type":"reasoning","content":[{"type":"summary_text","text":"a"}]}])",
         "reasoning content only supports reasoning_text parts"),
      in(R"([{"type":"reasoning","content":[],"summary":[{"type":"summary_text","text":"s"}]}])",
         "reasoning Items require raw reasoning_text; summary or encrypted content cannot reconstruct "
         "the model context",
         "reasoning_content_not_supported"),
      // assistant order
      in("[" + call + R"(,{"role":"assistant","content":"a"}])",
         "input Item 1 assistant message content cannot follow function_call Items" + kOrderTail,
         "invalid_assistant_history"),
      in(R"([{"type":"reasoning","content":[]},{"type":"reasoning","content":[]}])",
         "input Item 1 reasoning cannot follow another reasoning Item" + kOrderTail,
         "invalid_assistant_history"),
      in(R"([{"role":"assistant","content":"a"},{"type":"reasoning","content":[]}])",
         "input Item 1 reasoning cannot follow assistant message content" + kOrderTail,
         "invalid_assistant_history"),
      in("[" + user + "," + call + R"(,{"type":"reasoning","content":[]}])",
         "input Item 2 reasoning cannot follow function_call Items" + kOrderTail,
         "invalid_assistant_history"),
  };
  // The loop uses EXPECT-style rows from one table, and the order of the rows carries no meaning
  // because each body is parsed on its own.
  for (const RefusalRow& row : rows) expect_refusal(row);
}

// A bare string must behave like an array holding one user message with one input_text part. Both
// results are checked: the message used for the prompt and the Item kept in wire form.
TEST(ResponsesInput, StringInputIsOneUserMessageWithACanonicalItem) {
  // The inner quotes belong to the argument, so the body reads "input":"hi". Without them the text
  // would not be JSON.
  const OpenAIResponsesRequest r = parse(input(R"("hi")"));
  // The size checks are ASSERTs because the lines after them index into the vector, and an empty
  // one would be read out of bounds.
  ASSERT_EQ(r.input_messages.size(), 1u);
  EXPECT_EQ(r.input_messages[0].role, MessageRole::User);
  ASSERT_EQ(r.input_messages[0].content.size(), 1u);
  EXPECT_EQ(r.input_messages[0].content[0].text, "hi");
  // The label is filled in although the body named no part type.
  EXPECT_EQ(r.input_messages[0].content[0].type_label, "input_text");
  ASSERT_EQ(r.input_items.size(), 1u);
  // The id is generated and differs between runs, so it is checked by form first and then spliced
  // into the expected text below.
  const std::string id = r.input_items[0]["id"];
  // regex_match covers the whole string, so a longer id, an uppercase digit or any suffix fails.
  EXPECT_TRUE(std::regex_match(id, std::regex("msg_[0-9a-f]{32}"))) << id;
  // Keys come out in alphabetical order whatever order they were added in, which is what makes an
  // exact text comparison possible. There is no status member, since the request gave none.
  EXPECT_EQ(dump_compact(r.input_items[0]), R"({"content":[{"text":"hi","type":"input_text"}],"id":")" + id +
                                                R"(","role":"user","type":"message"})");
}

// Canonical Items are neither a plain copy of the input nor a fixed template. Optional members
// such as status, phase and annotations appear when they were given, while some nulls are dropped
// or replaced by a default.
TEST(ResponsesInput, CanonicalPartsCopyTheirOptionalMembers) {
  // The body mixes accepted oddities: null for detail, file_id and type, a breakpoint with an
  // unknown mode on a video, and an input_text part inside an assistant message. The last message
  // still counts as a message because it has a role and its null type is treated as absent.
  const OpenAIResponsesRequest r = parse(input(R"([
    {"role":"user","id":"u1","status":"in_progress","content":[
      {"type":"input_text","text":"a","prompt_cache_breakpoint":{"mode":"explicit","ttl":"5m"}},
      {"type":"input_image","image_url":"data:image/png;base64,AA","detail":null,"file_id":null},
      {"type":"input_video","video_url":"https://v","prompt_cache_breakpoint":{"mode":"bogus"}}]},
    {"role":"assistant","id":"a1","phase":"final","content":[
      {"type":"output_text","text":"b","annotations":null,"logprobs":[]},
      {"type":"refusal","refusal":"no"},{"type":"input_text","text":"c"}]},
    {"role":"developer","content":"d","type":null}])"));
  ASSERT_EQ(r.input_items.size(), 3u);
  // The null detail becomes "auto" and the null file_id disappears. The explicit breakpoint is
  // copied whole, ttl included. The video's breakpoint is dropped without a refusal, although an
  // input_text part with a mode other than explicit is refused in the table above.
  EXPECT_EQ(
      dump_compact(r.input_items[0]),
      R"({"content":[{"prompt_cache_breakpoint":{"mode":"explicit","ttl":"5m"},"text":"a","type":"input_text"},)"
      R"({"detail":"auto","image_url":"data:image/png;base64,AA","type":"input_image"},)"
      R"({"type":"input_video","video_url":"https://v"}],"id":"u1","role":"user","status":"in_progress","type":"message"})");
  // Here null is kept: annotations stays null and logprobs stays an empty array. The refusal and
  // input_text parts gain no such members, so nothing is added to parts that lacked them.
  EXPECT_EQ(
      dump_compact(r.input_items[1]),
      R"({"content":[{"annotations":null,"logprobs":[],"text":"b","type":"output_text"},)"
      R"({"refusal":"no","type":"refusal"},{"text":"c","type":"input_text"}],"id":"a1","phase":"final",)"
      R"("role":"assistant","type":"message"})");
  ASSERT_EQ(r.input_messages.size(), 3u);
  const auto& user = r.input_messages[0].content;
  // The ttl of "5m" survives in the canonical Item, but the breakpoint attached to the message
  // part has 0 in both fields around the evidence.
  EXPECT_EQ(user[0].cache_breakpoint, (CacheBreakpoint{0, kEvidenceExplicit, 0}));
  EXPECT_EQ(user[1].kind, ContentKind::Image);
  // The source kind follows the scheme: a data: URI here, and an https address for the video
  // below.
  EXPECT_EQ(user[1].source.kind, MediaSource::kDataUri);
  // A part that asked for no breakpoint has none at this stage, even when its neighbour has one.
  EXPECT_FALSE(user[1].cache_breakpoint);
  EXPECT_EQ(user[2].kind, ContentKind::Video);
  EXPECT_EQ(user[2].source.kind, MediaSource::kUrl);
  EXPECT_EQ(r.input_messages[1].role, MessageRole::Assistant);
  // A refusal is stored in the same text field as ordinary output. The label is what tells the two
  // apart, so it must survive.
  EXPECT_EQ(r.input_messages[1].content[1].type_label, "refusal");
  EXPECT_EQ(r.input_messages[1].content[1].text, "no");
  // Developer stays a role of its own and is not merged into another one while parsing.
  EXPECT_EQ(r.input_messages[2].role, MessageRole::Developer);
}

// Consecutive reasoning, assistant content and function_call Items build up a single assistant
// message. A user message or a function_call_output ends the run, after which reasoning may come
// again; within a run the order rows above would refuse it.
TEST(ResponsesInput, AssistantRunFoldsItemsIntoOneMessage) {
  // The null status and caller on the first call count as absent, whereas a non-null caller is
  // refused. Only the second call brings its own Item id, so the generated and the given case are
  // both covered.
  const OpenAIResponsesRequest r = parse(input(R"([
    {"role":"user","content":"q"},
    {"type":"reasoning","content":[{"type":"reasoning_text","text":"a"},{"type":"reasoning_text","text":"b"}],
     "summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"},
    {"role":"assistant","content":"one"},{"role":"assistant","content":"two"},
    {"type":"function_call","call_id":"c1","name":"lookup","namespace":"crm","arguments":"{\"x\": 1}","status":null,"caller":null},
    {"type":"function_call","call_id":"c2","name":"g","arguments":"{}","id":"fc_given"},
    {"type":"function_call_output","call_id":"c1","name":"lookup","namespace":"crm","output":[
      {"type":"input_text","text":"r","prompt_cache_breakpoint":{"mode":"explicit"}},
      {"type":"input_image","image_url":"https://i"}]},
    {"type":"function_call_output","call_id":"c2","output":""},
    {"type":"reasoning","content":[{"type":"reasoning_text","text":"again"}]},
    {"role":"assistant","content":"end"},
    {"role":"user","content":"q2"},
    {"type":"reasoning","content":[]}])"));
  const auto& m = r.input_messages;
  // Twelve Items become six messages: user, assistant (reasoning, two texts, two calls), tool c1,
  // tool c2, assistant ("again", "end"), user. The final reasoning Item has no parts and yields no
  // seventh message.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1].role, MessageRole::Assistant);
  // Parts are joined with no separator, "a" and "b" giving "ab". Neither the summary "s" nor the
  // encrypted content gets into the prompt text.
  EXPECT_EQ(m[1].reasoning, "ab");
  // Two separate assistant messages become two parts of one message and are not joined into a
  // single string.
  ASSERT_EQ(m[1].content.size(), 2u);
  EXPECT_EQ(m[1].content[1].text, "two");
  ASSERT_EQ(m[1].tool_calls.size(), 2u);
  // Namespace and name are joined by two underscores into the single name used in model history.
  // The canonical Item further down keeps them apart.
  EXPECT_EQ(m[1].tool_calls[0].name, "crm__lookup");
  // The space after the colon shows that the client's text is passed on unchanged. Parsing and
  // writing it again would give {"x":1}.
  EXPECT_EQ(m[1].tool_calls[0].arguments, "{\"x\": 1}");
  // This is the call_id, which links a call to its output, not the Item id "fc_given".
  EXPECT_EQ(m[1].tool_calls[1].id, "c2");
  EXPECT_EQ(m[2].role, MessageRole::Tool);
  // The output's name is joined in the same way as the call's, so both sides of the exchange
  // agree.
  EXPECT_EQ(m[2].name, "crm__lookup");
  ASSERT_EQ(m[2].content.size(), 2u);
  // Breakpoints work on parts of a tool result too, not just on message parts.
  EXPECT_TRUE(m[2].content[0].cache_breakpoint);
  EXPECT_EQ(m[2].content[1].kind, ContentKind::Image);
  // The c2 output gave no name. It stays unset and is not looked up from the call with the same
  // call_id, which was named "g".
  EXPECT_FALSE(m[3].name);
  // An empty output string is valid and leaves one part with empty text, while an empty output
  // array is refused.
  EXPECT_EQ(m[3].content[0].text, "");
  // The tool outputs closed the first run, so this reasoning starts a fresh message and is not
  // added to "ab".
  EXPECT_EQ(m[4].reasoning, "again");
  EXPECT_EQ(m[4].content[0].text, "end");
  EXPECT_EQ(m[5].role, MessageRole::User);  // an empty trailing reasoning adds nothing

  // Folding affects the messages alone. Each input Item keeps its own canonical form, including
  // the empty reasoning that produced no message.
  ASSERT_EQ(r.input_items.size(), 12u);
  const SortedJson& reasoning = r.input_items[1];
  // The two parts stay separate here, although the message holds them joined as "ab".
  EXPECT_EQ(dump_compact(reasoning["content"]),
            R"([{"text":"a","type":"reasoning_text"},{"text":"b","type":"reasoning_text"}])");
  EXPECT_EQ(reasoning["encrypted_content"], "e");
  EXPECT_EQ(dump_compact(reasoning["summary"]), R"([{"text":"s","type":"summary_text"}])");
  EXPECT_TRUE(std::regex_match(reasoning["id"].get<std::string>(), std::regex("rs_[0-9a-f]{32}")));
  // A copy, so that the generated id can be erased before the exact comparison without changing
  // the parsed request.
  SortedJson call = r.input_items[4];
  EXPECT_TRUE(std::regex_match(call["id"].get<std::string>(), std::regex("fc_[0-9a-f]{32}")));
  call.erase("id");
  // The null status turns into "completed" and the null caller vanishes. Name and namespace appear
  // as the client sent them, not as crm__lookup.
  EXPECT_EQ(
      dump_compact(call),
      R"({"arguments":"{\"x\": 1}","call_id":"c1","name":"lookup","namespace":"crm","status":"completed","type":"function_call"})");
  // A client's id is kept as it is and need not have the 32-digit form.
  EXPECT_EQ(r.input_items[5]["id"], "fc_given");
  SortedJson output = r.input_items[6];
  EXPECT_TRUE(std::regex_match(output["id"].get<std::string>(), std::regex("fco_[0-9a-f]{32}")));
  output.erase("id");
  // No detail is added to this image, unlike the message image above whose null detail became
  // "auto".
  EXPECT_EQ(
      dump_compact(output),
      R"({"call_id":"c1","name":"lookup","namespace":"crm","output":[{"prompt_cache_breakpoint":{"mode":"explicit"},)"
      R"("text":"r","type":"input_text"},{"image_url":"https://i","type":"input_image"}],"status":"completed","type":"function_call_output"})");
  // Maps the joined name back to its two halves, so a later call to crm__lookup can be shown to
  // the client as lookup in crm. A missing entry makes at() throw and fails the test.
  EXPECT_EQ(r.function_identities.at("crm__lookup"), (FunctionIdentity{"lookup", "crm"}));
}

// Arguments are client text, so their nesting depth must not translate into call depth. A checker
// that calls itself once per bracket would risk running out of stack and crashing the process.
TEST(ResponsesInput, DeeplyNestedArgumentsTextIsCheckedWithoutRecursion) {
  const std::size_t depth = 200000;
  // The backslashes are literal in a raw string, so the quotes arrive escaped inside the outer
  // JSON string. Once decoded, the text is {"a":[[...]]}, with all the nesting inside a string
  // value and the body itself shallow.
  const std::string arguments = R"({\"a\":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const OpenAIResponsesRequest r = parse(input(
      R"([{"role":"user","content":"q"},{"type":"function_call","call_id":"c","name":"f","arguments":")" +
      arguments + R"("}])"));
  // Five characters for {"a": plus 200000 opening and 200000 closing brackets plus the last brace
  // make 400006, so the text arrives whole.
  EXPECT_EQ(r.input_messages.at(1).tool_calls.at(0).arguments.size(), 2 * depth + 6);
}

}  // namespace
}  // namespace drelix::serve
