// The messages file and the prompt text become the frontend's prompt input;
// malformed files are refused with messages that name the offending message,
// and media are fetched (from a data URI, a file or a local HTTP server)
// while the file is read.
#include "cli/messages_file.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace drelix {
namespace {

using testing::TempDir;

// "PNG!" in base64.
constexpr const char* kPngDataUri = "data:image/png;base64,UE5HIQ==";

class MessagesFileTest : public ::testing::Test {
 protected:
  PromptInput load(const std::string& json, bool vision = false, std::optional<bool> thinking = {}) {
    return load_messages_file(dir_.write("messages.json", json), thinking, vision);
  }

  std::string refusal(const std::string& json, bool vision = true) {
    try {
      load(json, vision);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<accepted>";
  }

  TempDir dir_;
};

TEST_F(MessagesFileTest, RefusesWithExactMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "messages JSON must be a non-empty array"},
      {R"({"messages": []})", "messages JSON must be a non-empty array"},
      {R"("hello")", "messages JSON must be a non-empty array"},
      {R"({"tools": 3})", "messages JSON tools must be an array"},
      {R"({"tools": 3, "messages": 5})", "messages JSON tools must be an array"},
      {R"({"tools": []})", "messages JSON object must contain messages"},
      {R"([{"role": "user"}])", "message 0 must be an object containing role and content"},
      {R"([{"role": "user", "content": "a"}, 7])", "message 1 must be an object containing role and content"},
      {R"([{"role": "user", "content": "a", "name": "x"}])", "message 0 contains unsupported field: name"},
      {R"([{"role": 1, "content": "a"}])", "message 0 role must be a string"},
      {R"([{"role": "Assistant", "content": "a"}])", "unsupported chat role: Assistant"},
      {R"([{"role": "user", "content": []}])", "message 0 content must be a string or non-empty array"},
      {R"([{"role": "user", "content": 5}])", "message 0 content must be a string or non-empty array"},
      {R"([{"role": "user", "content": null}])", "message 0 has empty content"},
      {R"([{"role": "user", "content": ["a"]}])", "message 0 content parts must be objects"},
      {R"([{"role": "user", "content": [{"type": "text", "text": 3}]}])", "text content part must contain string text"},
      {R"([{"role": "user", "content": [{"type": "audio"}]}])", "message 0 has unsupported content part type: audio"},
      {R"([{"role": "user", "content": [{"data": "x"}]}])", "message 0 has unsupported content part type: "},
      {R"([{"role": "user", "content": [{"type": "image"}]}])", "message 0 content part 0 has no media source"},
      {R"([{"role": "user", "content": [{"type": "text", "text": "a"}, {"video_url": {"href": "x"}}]}])",
       "message 0 content part 1 has no media source"},
      {R"([{"role": "user", "content": "a", "reasoning_content": 1}])", "reasoning_content must be a string"},
      {R"([{"role": "user", "content": "a", "tool_calls": [{"name": "f", "arguments": {}}]}])",
       "only assistant messages may contain tool_calls"},
      {R"([{"role": "assistant", "content": "a", "tool_call_id": "c"}])",
       "tool_call_id must be a string on a tool message"},
      {R"([{"role": "tool", "content": "a", "tool_call_id": 4}])", "tool_call_id must be a string on a tool message"},
      {R"([{"role": "assistant", "content": null, "tool_calls": []}])",
       "message 0 tool_calls must be a non-empty array"},
      {R"([{"role": "assistant", "content": null, "tool_calls": [3]}])", "tool call must be an object"},
      {R"([{"role": "assistant", "content": null, "tool_calls": [{"function": {"name": "f"}}]}])",
       "tool call must contain name and arguments"},
      {R"([{"role": "assistant", "content": null, "tool_calls": [{"name": 2, "arguments": {}}]}])",
       "tool call must contain name and arguments"},
      {R"([{"role": "assistant", "content": null, "tool_calls": [{"name": "f", "arguments": "[1]"}]}])",
       "tool call arguments string must contain an object"},
      {R"([{"role": "assistant", "content": null, "tool_calls": [{"name": "f", "arguments": "nope"}]}])",
       "tool call arguments string must contain an object"},
      {R"([{"role": "assistant", "content": null, "tool_calls": [{"name": "f", "arguments": 5}]}])",
       "tool call arguments must be an object or JSON string"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(refusal(json), message) << json;
}

TEST_F(MessagesFileTest, ParseFailuresAndMissingFiles) {
  EXPECT_EQ(refusal("[{").rfind("failed to parse messages JSON: [json.exception.parse_error", 0), 0u);
  const std::string type_error = refusal(R"([{"role": "user", "content": [{"type": 1}]}])");
  EXPECT_NE(type_error.find("type must be string, but is number"), std::string::npos) << type_error;
  EXPECT_THROW(load_messages_file(dir_.path() / "absent.json", {}, false), std::runtime_error);
  try {
    load_messages_file(dir_.path() / "absent.json", {}, false);
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "failed to open messages JSON: " + (dir_.path() / "absent.json").string());
  }
}

TEST_F(MessagesFileTest, LoadsAConversationWithToolsAndToolCalls) {
  const PromptInput input = load(R"({"model": "ignored", "tools": [{"type": "function", "name": "é"}, 3],
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "user", "content": ""},
      {"role": "assistant", "content": null, "reasoning_content": "hmm", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "get", "arguments": {"b": 1, "a": [2]}}},
        {"name": "put", "arguments": "{ \"x\" : 1 }"}]},
      {"role": "tool", "content": [{"text": "42"}, {"type": "input_text", "text": "!"}], "tool_call_id": "call_1"},
      {"role": "developer", "content": "d"}
    ]} trailing text is not read)", false, false);
  EXPECT_EQ(input.tools, (std::vector<std::string>{R"({"type":"function","name":"é"})", "3"}));
  EXPECT_EQ(input.enable_thinking, std::optional<bool>(false));
  ASSERT_EQ(input.messages.size(), 5u);
  EXPECT_EQ(input.messages[0].role, ChatRole::System);
  EXPECT_EQ(input.messages[1].role, ChatRole::User);
  ASSERT_EQ(input.messages[1].content.size(), 1u);
  EXPECT_EQ(input.messages[1].content[0].text, "");
  const PromptMessage& assistant = input.messages[2];
  EXPECT_EQ(assistant.role, ChatRole::Assistant);
  EXPECT_TRUE(assistant.content.empty());
  EXPECT_EQ(assistant.reasoning_content, "hmm");
  ASSERT_EQ(assistant.tool_calls.size(), 2u);
  EXPECT_EQ(assistant.tool_calls[0].id, "call_1");
  EXPECT_EQ(assistant.tool_calls[0].name, "get");
  EXPECT_EQ(assistant.tool_calls[0].arguments, R"({"b":1,"a":[2]})");
  EXPECT_EQ(assistant.tool_calls[1].id, "");
  EXPECT_EQ(assistant.tool_calls[1].arguments, "{ \"x\" : 1 }");
  const PromptMessage& tool = input.messages[3];
  EXPECT_EQ(tool.role, ChatRole::Tool);
  EXPECT_EQ(tool.tool_call_id, "call_1");
  ASSERT_EQ(tool.content.size(), 2u);
  EXPECT_EQ(tool.content[0].text, "42");
  EXPECT_EQ(tool.content[1].text, "!");
  EXPECT_EQ(input.messages[4].role, ChatRole::Developer);
  EXPECT_FALSE(input.reasoning_effort.has_value());
}

TEST_F(MessagesFileTest, MediaNeedVisionAndKeepTheirSourceAndType) {
  const std::string file_part = R"({"type": "video", "video": "file://)" + dir_.write("clip.mp4", "MP4DATA").string() +
                                R"(", "media_type": "video/mp4"})";
  const std::string json = R"([{"role": "user", "content": [{"type": "image_url", "image_url": {"url": ")" +
                           std::string(kPngDataUri) + R"("}}, )" + file_part + "]}]";
  EXPECT_EQ(refusal(json, false), "Vision is disabled for this Engine");
  const PromptInput input = load(json, true);
  const std::vector<PromptPart>& parts = input.messages.at(0).content;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].kind, PromptPartKind::Media);
  EXPECT_EQ(parts[0].media.kind, MediaKind::Image);
  EXPECT_EQ(std::string(parts[0].media.bytes.begin(), parts[0].media.bytes.end()), "PNG!");
  EXPECT_EQ(parts[0].media.media_type, "image/png");
  EXPECT_EQ(parts[0].media.source, "inline data URI");
  EXPECT_EQ(parts[1].media.kind, MediaKind::Video);
  EXPECT_EQ(std::string(parts[1].media.bytes.begin(), parts[1].media.bytes.end()), "MP4DATA");
  EXPECT_EQ(parts[1].media.media_type, "video/mp4");
  EXPECT_EQ(parts[1].media.source, (dir_.path() / "clip.mp4").string());
}

TEST_F(MessagesFileTest, MediaSourceMembersInOrderOfPreference) {
  const auto source = [](const std::string& json) {
    return parse_media_part(nlohmann::ordered_json::parse(json), MediaKind::Image);
  };
  EXPECT_EQ(source(R"({"image": "a", "image_url": "b"})"), "a");
  EXPECT_EQ(source(R"({"image": 1, "image_url": "b"})"), "b");
  EXPECT_EQ(source(R"({"image_url": {"url": "c"}})"), "c");
  EXPECT_EQ(source(R"({"image_url": {"url": 1}})"), "");
  EXPECT_EQ(source(R"({"video": "v"})"), "");
}

TEST_F(MessagesFileTest, DataUriMediaTypeFallsBackToTheHeader) {
  const auto media_type = [](const std::string& uri) {
    const auto part = nlohmann::ordered_json{{"image", uri}};
    return acquire_media_part(part, MediaKind::Image, 0, 0).media.media_type;
  };
  EXPECT_EQ(media_type(kPngDataUri), "image/png");
  EXPECT_EQ(media_type("data:;base64,UE5HIQ=="), "");
  const auto declared = nlohmann::ordered_json{{"image", kPngDataUri}, {"media_type", "image/webp"}};
  EXPECT_EQ(acquire_media_part(declared, MediaKind::Image, 0, 0).media.media_type, "image/webp");
  // Acquisition failures pass through unchanged.
  EXPECT_THROW(acquire_media_part(nlohmann::ordered_json{{"image", "data:image/png,raw"}}, MediaKind::Image, 0, 0),
               std::invalid_argument);
}

TEST_F(MessagesFileTest, FetchesUrlMediaFromALocalServer) {
  httplib::Server server;
  server.Get("/cat.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("CAT", "image/png"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cat.png";
  PromptInput input;
  try {
    input = load(R"([{"role": "user", "content": [{"image_url": {"url": ")" + url + R"("}}]}])", true);
  } catch (...) {
    server.stop();
    thread.join();
    throw;
  }
  server.stop();
  thread.join();
  const OwnedMedia& media = input.messages.at(0).content.at(0).media;
  EXPECT_EQ(std::string(media.bytes.begin(), media.bytes.end()), "CAT");
  EXPECT_EQ(media.source, url);
  EXPECT_EQ(media.media_type, "");
}

TEST(PromptInputTest, OneUserMessageFromThePromptText) {
  const PromptInput input = make_prompt_input("Why?", std::nullopt);
  ASSERT_EQ(input.messages.size(), 1u);
  EXPECT_EQ(input.messages[0].role, ChatRole::User);
  ASSERT_EQ(input.messages[0].content.size(), 1u);
  EXPECT_EQ(input.messages[0].content[0].kind, PromptPartKind::Text);
  EXPECT_EQ(input.messages[0].content[0].text, "Why?");
  EXPECT_TRUE(input.tools.empty());
  EXPECT_FALSE(input.enable_thinking.has_value());
  EXPECT_EQ(make_prompt_input("x", false).enable_thinking, std::optional<bool>(false));
  EXPECT_THROW(make_prompt_input("", std::nullopt), std::invalid_argument);
}

}  // namespace
}  // namespace drelix
