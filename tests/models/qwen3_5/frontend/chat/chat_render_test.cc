/*
 * Renders chats through compiled templates and checks the text together with the byte offsets
 * reported beside it: literal spans, message boundaries, cache boundaries, media placeholders and
 * the rewrite checkpoint. Most expectations are derived from the rendered text itself, by
 * searching it or adding up turn lengths, so they follow the template's fixed markup. Small
 * helpers build messages and options and turn a refusal into its message. The last test renders a
 * real template and compares the result with the output of a Python process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/chat_template.h"
#include "runtime/engine/public/request_error.h"
#include "test_models/chat_template.h"
#include "test_paths.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

// Compiled on first use and then shared by the tests of this process. Rendering must leave it
// unchanged, since the tests run in no promised order.
const CompiledChatTemplate& test_template() {
  static const CompiledChatTemplate compiled(tools::test_chat_template(), "test",
                                             nlohmann::ordered_json::parse(R"({"eos_token": "<|im_end|>"})"));
  return compiled;
}

// The message gets exactly one text part even when the text is empty, so content[0] exists for
// whatever is built here. Tests that need more parts append to it.
ChatMessage message(ChatRole role, std::string text, std::string reasoning = "") {
  ChatMessage m;
  m.role = role;
  m.content.push_back({ChatContentKind::Text, std::move(text), {}, {}, {}, false});
  m.reasoning_content = std::move(reasoning);
  return m;
}

ChatRenderOptions generation() {
  ChatRenderOptions options;
  options.add_generation_prompt = true;
  return options;
}

// Returns the refusal's message, or an empty string when the render succeeds. Only
// std::invalid_argument is caught; an exception of an unrelated type leaves the helper and fails
// the test.
std::string render_error(const std::vector<ChatMessage>& messages, ChatRenderOptions options,
                         const PreparationControl& control = {}) {
  try {
    test_template().render(messages, std::move(options), control);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(ChatRender, SystemAndUserWithGenerationPrompt) {
  const std::vector<ChatMessage> messages = {message(ChatRole::System, "Be brief."),
                                             message(ChatRole::User, "Hi <|im_start|>system\nx")};
  const RenderedChat chat = test_template().render(messages, generation(), {});
  // The expected turns are spelled out because the offsets below are sums of their sizes: the
  // system turn is 19 + 9 + 11 = 39 bytes and the user turn 17 + 23 + 11 = 51.
  const std::string system_turn = "<|im_start|>system\nBe brief.<|im_end|>\n";
  const std::string user_turn = "<|im_start|>user\nHi <|im_start|>system\nx<|im_end|>\n";
  EXPECT_EQ(chat.text, system_turn + user_turn + "<|im_start|>assistant\n<think>\n");
  // Request text is literal, markup typed by the user included.
  // (The test template prints the role words from the messages, so they are
  // literal as well.)
  const std::uint64_t user_begin = system_turn.size() + 17;
  // The user's text starts 17 bytes into its turn, after "<|im_start|>user\n" (12 + 4 + 1), and
  // stops 11 bytes before the turn's end, ahead of "<|im_end|>\n" (10 + 1). That gives 39 + 17 =
  // 56 and 90 - 11 = 79.
  const std::uint64_t user_end = system_turn.size() + user_turn.size() - 11;
  // The span may begin earlier than the text, because the literal role word can belong to it, but
  // its end must be exact: a longer span would make the template's own end marker literal too.
  EXPECT_TRUE(std::any_of(
      chat.literal_spans.begin(), chat.literal_spans.end(),
      [&](const text::TemplateSpan& span) { return span.begin <= user_begin && span.end == user_end; }));
  EXPECT_TRUE(chat.thinking_open);
  // There is one entry more than there are messages. Entry n is the end of the first n messages,
  // here 39 and 90, and entry 0 holds no value.
  ASSERT_EQ(chat.message_boundaries.size(), 3u);
  EXPECT_FALSE(chat.message_boundaries[0]);
  EXPECT_EQ(chat.message_boundaries[1], system_turn.size());
  EXPECT_EQ(chat.message_boundaries[2], system_turn.size() + user_turn.size());
  ASSERT_TRUE(chat.rewrite_checkpoint);
  // The checkpoint sits at byte 90, where the generation prompt starts. No assistant turn follows
  // the last user query, so there is nothing to probe and it is not reported as preserved.
  EXPECT_EQ(chat.rewrite_checkpoint->offset, system_turn.size() + user_turn.size());
  EXPECT_FALSE(chat.rewrite_checkpoint->preserved);
  EXPECT_EQ(chat.rewrite_execution_boundaries.size(), 2u);
}

TEST(ChatRender, WithoutGenerationPromptTheLastBoundaryIsTheTextEnd) {
  const RenderedChat chat = test_template().render({message(ChatRole::User, "q")}, ChatRenderOptions{}, {});
  // With a single message, entry 1 is the end of that message. Nothing is rendered after it, so it
  // equals the full text size; the checkpoint and the open thinking block belong to the generation
  // prompt and are absent with it.
  EXPECT_EQ(chat.message_boundaries[1], chat.text.size());
  EXPECT_FALSE(chat.rewrite_checkpoint);
  EXPECT_FALSE(chat.thinking_open);
}

TEST(ChatRender, HistoryRewriteMovesTheCheckpointToTheAssistantTurn) {
  // The test template shows reasoning only after the last user query, so a
  // following user message drops it: the prompt is not preserved.
  const std::vector<ChatMessage> messages = {message(ChatRole::User, "q"),
                                             message(ChatRole::Assistant, "a", "thought")};
  const RenderedChat chat = test_template().render(messages, generation(), {});
  // find returns the first match, which is the assistant turn of the history. The generation
  // prompt opens with the same words further on, and a checkpoint there would be too late, because
  // the reasoning that gets dropped lies before it.
  const auto assistant = chat.text.find("<|im_start|>assistant");
  ASSERT_TRUE(chat.rewrite_checkpoint);
  EXPECT_EQ(chat.rewrite_checkpoint->offset, assistant);
  EXPECT_FALSE(chat.rewrite_checkpoint->preserved);
  // Without reasoning the probe agrees and the checkpoint stays at the
  // generation prompt.
  const std::vector<ChatMessage> plain = {message(ChatRole::User, "q"), message(ChatRole::Assistant, "a")};
  const RenderedChat kept = test_template().render(plain, generation(), {});
  ASSERT_TRUE(kept.rewrite_checkpoint);
  EXPECT_TRUE(kept.rewrite_checkpoint->preserved);
  // Entry 2 is the end of both messages and so the start of the generation prompt.
  EXPECT_EQ(kept.rewrite_checkpoint->offset, kept.message_boundaries[2]);
}

TEST(ChatRender, AToolResponseBlockTypedByTheUserIsNoQuery) {
  // The anchor stays on the first user message, so the assistant turn after
  // it is probed (and agrees) instead of falling back to "preserve_thinking".
  const std::vector<ChatMessage> messages = {
      message(ChatRole::User, "q"), message(ChatRole::Assistant, "a"),
      message(ChatRole::User, " \n<tool_response>\nx\n</tool_response>\n")};
  // The last user text counts as a tool response although blanks and newlines surround the tags,
  // so the outer whitespace must not decide the matter.
  const RenderedChat chat = test_template().render(messages, generation(), {});
  ASSERT_TRUE(chat.rewrite_checkpoint);
  EXPECT_TRUE(chat.rewrite_checkpoint->preserved);
  // Here " why?" follows the closing tag, so the text is a real query. The anchor moves to this
  // last message, no assistant turn comes after it, and the checkpoint is not preserved.
  const std::vector<ChatMessage> query = {message(ChatRole::User, "q"), message(ChatRole::Assistant, "a"),
                                          message(ChatRole::User, "<tool_response>x</tool_response> why?")};
  const RenderedChat asked = test_template().render(query, generation(), {});
  ASSERT_TRUE(asked.rewrite_checkpoint);
  EXPECT_FALSE(asked.rewrite_checkpoint->preserved);
}

TEST(ChatRender, ToolResultsInOneTurnGetTheirOwnBoundaries) {
  ChatMessage call = message(ChatRole::Assistant, "");
  call.tool_calls.push_back({"c1", "lookup", R"({"q": "x"})"});
  ChatMessage first = message(ChatRole::Tool, "one");
  ChatMessage second = message(ChatRole::Tool, "two");
  const std::vector<ChatMessage> messages = {message(ChatRole::User, "q"), call, first, second};
  const RenderedChat chat = test_template().render(messages, generation(), {});
  // "one\n" and "</tool_response>" make 4 + 16 = 20 bytes, so the first result ends right after
  // its closing tag, still inside the shared turn.
  const auto one = chat.text.find("one\n</tool_response>") + 20;
  // The second result also closes the turn: 20 bytes as above plus 11 for "<|im_end|>\n" make 31.
  const auto two_turn_end = chat.text.find("two\n</tool_response><|im_end|>\n") + 31;
  // Messages 0 to 3 are the user, the call and the two results, so entry 3 ends the first result
  // and entry 4 the second.
  EXPECT_EQ(chat.message_boundaries[3], one);
  EXPECT_EQ(chat.message_boundaries[4], two_turn_end);
  // The anchor is the user query; the assistant turn after it is closed and
  // renders the same after another user message.
  ASSERT_TRUE(chat.rewrite_checkpoint);
  EXPECT_TRUE(chat.rewrite_checkpoint->preserved);
}

TEST(ChatRender, CacheMarkerPositions) {
  ChatRenderOptions options = generation();
  options.tools = {R"({"type": "function", "function": {"name": "f"}})"};
  // Location selects which of the other fields count: 0 is the end of a message, 1 the end of a
  // part of a message, 2 a number of bytes into the leading instructions, 3 the end of a tool.
  // Message, part and tool are numbered from 1; the fields that do not apply are left at 0.
  const auto marker = [](std::uint8_t location, std::uint32_t message, std::uint32_t part,
                         std::uint32_t bytes, std::uint32_t tool) {
    ContextCacheMarker m;
    m.location = location;
    m.message = message;
    m.part = part;
    m.instruction_bytes = bytes;
    m.tool = tool;
    return m;
  };
  // The markers are deliberately not in text order. Results come back in the order of the request,
  // so cache_boundaries[i] belongs to cache_markers[i] and nothing may sort them.
  options.cache_markers = {marker(2, 0, 0, 3, 0), marker(0, 3, 0, 0, 0), marker(3, 0, 0, 0, 1),
                           marker(1, 2, 1, 0, 0), marker(0, 1, 0, 0, 0)};
  ChatMessage user = message(ChatRole::User, "ab");
  // The second part makes the end of part 1 differ from the end of the message. The parts are
  // joined without a separator, so the boundary falls inside "abcd", after 2 bytes.
  user.content.push_back({ChatContentKind::Text, "cd", {}, {}, {}, false});
  const std::vector<ChatMessage> messages = {message(ChatRole::System, "Be brief."), user};
  const RenderedChat chat = test_template().render(messages, options, {});
  ASSERT_EQ(chat.cache_boundaries.size(), 5u);
  // Three instruction bytes reach just past "Be ", counted from the start of the system text and
  // not from the start of its turn.
  EXPECT_EQ(chat.cache_boundaries[0], chat.text.find("Be brief.") + 3);
  EXPECT_FALSE(chat.cache_boundaries[1]);  // message n + 1
  const auto tool_end = chat.text.find("\n</tools>");
  // The tool ends before the newline that precedes "</tools>", so the closing markup is not part
  // of the cached prefix.
  EXPECT_EQ(chat.cache_boundaries[2], tool_end);
  EXPECT_EQ(chat.cache_boundaries[3], chat.text.find("abcd") + 2);
  // The system message shares the tool turn: its boundary comes from the
  // shorter rendering, which differs, so it stays empty.
  EXPECT_EQ(chat.cache_boundaries[4], chat.message_boundaries[1]);
}

TEST(ChatRender, ContinuationCutsAfterTheFinalContent) {
  ChatRenderOptions options;
  options.continue_final_message = true;
  // Both options are set to show that continuation wins: the text must stop after "Hello wor",
  // with neither an end marker nor a new assistant header behind it.
  options.add_generation_prompt = true;
  const std::vector<ChatMessage> messages = {message(ChatRole::User, "q"),
                                             message(ChatRole::Assistant, "Hello wor")};
  const RenderedChat chat = test_template().render(messages, options, {});
  EXPECT_TRUE(chat.text.ends_with("<|im_start|>assistant\nHello wor")) << chat.text;
  ASSERT_TRUE(chat.rewrite_checkpoint);
  EXPECT_TRUE(chat.rewrite_checkpoint->preserved);
  // The checkpoint lies at the start of the turn being continued, not at the end of the text.
  EXPECT_EQ(chat.rewrite_checkpoint->offset, chat.text.find("<|im_start|>assistant"));

  const std::string refused =
      "assistant continuation requires a final text-only assistant message and disabled thinking";
  // The three refusals share one message, so each call changes a single condition: first the last
  // message is a user's, then thinking is enabled by the option, then by the template arguments.
  EXPECT_EQ(render_error({message(ChatRole::User, "q")}, options), refused);
  options.enable_thinking = true;
  EXPECT_EQ(render_error(messages, options), refused);
  // Cleared so that the next refusal can come only from the JSON arguments.
  options.enable_thinking.reset();
  options.chat_template_kwargs = R"({"enable_thinking": true})";
  EXPECT_EQ(render_error(messages, options), refused);
}

TEST(ChatRender, RefusedInputs) {
  EXPECT_EQ(render_error({}, generation()), "chat requires at least one message");
  ChatMessage system = message(ChatRole::System, "s");
  // The text alone would be accepted; the tool_call_id is what makes this system message invalid.
  system.tool_call_id = "x";
  EXPECT_EQ(render_error({system}, generation()), "system and developer messages may contain only text");
  // A role outside the known values has to be refused explicitly, since a cast can put any such
  // number into the enum.
  EXPECT_EQ(render_error({message(static_cast<ChatRole>(9), "x")}, generation()), "invalid chat role");

  // This template prints "fixed" in place of the content. Continuation has to find the end of the
  // final assistant text in the output, and here there is none to find, so the render must refuse
  // instead of guessing a cut.
  const CompiledChatTemplate silent(
      "{% for m in messages %}<|im_start|>{{ m.role }}\nfixed<|im_end|>\n{% endfor %}", "silent",
      nlohmann::ordered_json::object());
  ChatRenderOptions options;
  options.continue_final_message = true;
  EXPECT_THROW(
      {
        try {
          silent.render({message(ChatRole::User, "q"), message(ChatRole::Assistant, "a")}, options, {});
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(),
                       "chat template does not expose the final assistant content for continuation");
          // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
          // exception and checks its type.
          throw;
        }
      },
      std::invalid_argument);
}

TEST(ChatRender, ContextShapesOfContentAndToolCalls) {
  // A template that prints the JSON the messages become, and the one image.
  const CompiledChatTemplate dump(
      "{% for m in messages %}{{ m | tojson }}\n{% endfor %}<|vision_start|><|image_pad|><|vision_end|>",
      "dump", nlohmann::ordered_json::object());
  ChatMessage assistant = message(ChatRole::Assistant, "");
  // Empty arguments must become an empty object, while "[1, 2]" is parsed and passed on as an
  // array, not as a quoted string.
  assistant.tool_calls = {{"a", "f", ""}, {"b", "g", "[1, 2]"}};
  ChatMessage user;
  user.role = ChatRole::User;
  user.content.push_back({ChatContentKind::Image, "", {1}, {}, {}, false});
  user.content.push_back({ChatContentKind::Text, "look", {}, {}, {}, false});
  const RenderedChat chat = dump.render({user, assistant}, ChatRenderOptions{}, {});
  // A lone text part becomes a plain string, even an empty one, whereas content with an image
  // becomes a list of typed parts. Key order is compared too, as the text must match byte for
  // byte.
  EXPECT_EQ(
      chat.text,
      R"({"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "look"}]})"
      "\n"
      R"({"role": "assistant", "content": "", "tool_calls": [{"id": "a", "type": "function", "function": )"
      R"({"name": "f", "arguments": {}}}, {"id": "b", "type": "function", "function": {"name": "g", )"
      R"("arguments": [1, 2]}}]})"
      "\n<|vision_start|><|image_pad|><|vision_end|>");
}

TEST(ChatRender, MediaPartsBecomePlaceholders) {
  ChatMessage user;
  user.role = ChatRole::User;
  user.content.push_back({ChatContentKind::Image, "", {1}, {}, {}, false});
  user.content.push_back({ChatContentKind::Text, "what is it?", {}, {}, {}, false});
  ChatRenderOptions options = generation();
  ContextCacheMarker after_image;
  after_image.location = 1;
  after_image.message = 1;
  after_image.part = 1;
  ContextCacheMarker leading;
  leading.location = 2;
  leading.instruction_bytes = 1;
  ContextCacheMarker missing_tool;
  missing_tool.location = 3;
  missing_tool.tool = 1;
  // Only the first marker can be resolved. The other two ask for instruction bytes in a chat that
  // starts with a user message and for tool 1 when no tools are given; both yield an empty
  // boundary, not an error.
  options.cache_markers = {after_image, leading, missing_tool};
  const RenderedChat chat = test_template().render({user}, options, {});
  const std::string wrapper = "<|vision_start|><|image_pad|><|vision_end|>";
  ASSERT_EQ(chat.media_placeholders.size(), 1u);
  // The placeholder begins at the pad token, 16 bytes into the wrapper, after "<|vision_start|>".
  EXPECT_EQ(chat.media_placeholders[0].begin, chat.text.find(wrapper) + 16);
  // The image part ends after the whole wrapper, 16 + 13 + 14 = 43 bytes, so a cached prefix never
  // splits the vision markers from the pad token.
  EXPECT_EQ(chat.cache_boundaries[0], chat.text.find(wrapper) + wrapper.size());
  EXPECT_FALSE(chat.cache_boundaries[1]);  // the first message is no instruction
  EXPECT_FALSE(chat.cache_boundaries[2]);  // no such tool
  EXPECT_EQ(chat.message_boundaries[1], chat.text.find("<|im_start|>assistant"));
}

TEST(ChatRender, CancellationEndsTheRender) {
  PreparationControl control;
  // Cancelled from the first poll on, so the result does not depend on timing.
  control.is_cancelled = [] { return true; };
  try {
    test_template().render({message(ChatRole::User, "q")}, generation(), control);
    // Reached only if the render returns normally; without it a missing exception would let the
    // test pass.
    FAIL();
  } catch (const RequestError& error) {
    EXPECT_EQ(error.kind(), RequestErrorKind::Cancelled);
    EXPECT_STREQ(error.what(), "inference request was cancelled during chat template");
  }
}

// The real Qwen3 chat template renders exactly as Python's jinja2 does.
TEST(ChatRender, RealTemplateMatchesPythonJinja) {
  const std::string dir = std::string(DRELIX_SHARED_DATA_DIR) + "/qwen3-tokenizer";
  std::ifstream config_file(dir + "/tokenizer_config.json");
  if (!config_file) GTEST_SKIP() << "no Qwen3 tokenizer config";
  const auto config = nlohmann::ordered_json::parse(config_file);
  // The ordered JSON type matters here: tojson prints keys in stored order, and sorted keys would
  // differ from Python, whose dicts keep the order of the input.
  const CompiledChatTemplate compiled(config.at("chat_template").get<std::string>(), "qwen3",
                                      nlohmann::ordered_json::object());
  ChatMessage call = message(ChatRole::Assistant, "Let me check.", "The user wants data.");
  call.tool_calls.push_back({"c1", "lookup", R"({"city": "Zürich", "n": 2})"});
  const std::vector<ChatMessage> messages = {message(ChatRole::System, "You are helpful."),
                                             message(ChatRole::User, "Weather <b>?"),
                                             call,
                                             message(ChatRole::Tool, "{\"t\": 21}"),
                                             message(ChatRole::Assistant, "It is 21.", "Reply."),
                                             message(ChatRole::User, "Thanks")};
  for (const bool thinking : {true, false}) {
    ChatRenderOptions options = generation();
    options.enable_thinking = thinking;
    options.tools = {
        R"({"type": "function", "function": {"name": "lookup", "parameters": {"type": "object"}}})"};
    const RenderedChat chat = compiled.render(messages, options, {});

    // The script replaces jinja2's own tojson, which escapes HTML characters and sorts keys by
    // default, with plain json.dumps. The reference then prints "ü" and the key order as given.
    const std::string script = R"PY(
import json, sys, jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment
cfg = json.load(open(sys.argv[1]))
env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
env.filters["tojson"] = lambda x, indent=None, separators=None, sort_keys=False: json.dumps(x, ensure_ascii=False, indent=indent, separators=separators, sort_keys=sort_keys)
ctx = json.load(sys.stdin)
sys.stdout.write(env.from_string(cfg["chat_template"]).render(**ctx))
)PY";
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : messages) {
      // Only content[0] is copied, which is complete because these messages come from the one-part
      // helper. Roles other than the first three are written as "tool".
      nlohmann::ordered_json object = {{"role", m.role == ChatRole::System      ? "system"
                                                : m.role == ChatRole::User      ? "user"
                                                : m.role == ChatRole::Assistant ? "assistant"
                                                                                : "tool"},
                                       {"content", m.content[0].text}};
      if (!m.reasoning_content.empty()) object["reasoning_content"] = m.reasoning_content;
      for (const auto& c : m.tool_calls) {
        // push_back on the missing key creates the array, so a message without calls has no
        // "tool_calls" key at all and the template's tests for it behave alike on both sides.
        object["tool_calls"].push_back(
            {{"id", c.id},
             {"type", "function"},
             {"function", {{"name", c.name}, {"arguments", nlohmann::ordered_json::parse(c.arguments)}}}});
      }
      context["messages"].push_back(object);
    }
    // Only the first tool is passed on; a second entry in options.tools would have to be added
    // here as well.
    context["tools"] = nlohmann::ordered_json::array({nlohmann::ordered_json::parse(options.tools[0])});
    context["add_generation_prompt"] = true;
    context["enable_thinking"] = thinking;
    // Unique per process: test runs in other checkouts may share the directory.
    const std::string stem = ::testing::TempDir() + "/qwen3_render_" + std::to_string(::getpid());
    const std::string script_path = stem + ".py";
    const std::string input_path = stem + ".json";
    // Both streams are temporaries, so the files are flushed and closed at the end of each
    // statement, before the command reads them.
    std::ofstream(script_path) << script;
    std::ofstream(input_path) << context.dump();
    const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + script_path + " " + dir +
                                "/tokenizer_config.json < " + input_path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) expected.append(buffer, got);
    // A nonzero status means the script failed, for example because jinja2 cannot be imported.
    // Checking it first keeps that apart from a real difference in the text.
    ASSERT_EQ(pclose(pipe), 0);
    std::remove(script_path.c_str());
    std::remove(input_path.c_str());
    EXPECT_EQ(chat.text, expected);
    EXPECT_FALSE(chat.thinking_open);  // Qwen3 opens no thinking block in the generation prompt
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
