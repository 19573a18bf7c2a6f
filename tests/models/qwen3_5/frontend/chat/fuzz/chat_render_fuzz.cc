// libFuzzer target for the request side of chat rendering: messages, tools
// and chat_template_kwargs drawn from the input, rendered with the test
// model's template and tokenized with its tokenizer.
//   Input: records separated by 0x00 bytes. The first record is the kwargs
//   text (often empty); each later record is one message whose first byte
//   picks the role (mod 5) and, with bit 3, asks for continuation, with bit 4
//   adds an image part after the text and with bit 5 a video part before it;
//   a record starting with 0xFF is a tool declaration.
// Render must succeed or throw std::invalid_argument or a JSON library error
// (tokenizing may refuse text that is not UTF-8);
// every position it reports lies inside the text; and no turn marker the
// request wrote may become a marker token.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/tokenizer.h"
#include "test_models/chat_template.h"
#include "test_models/tokenizer_builder.h"

namespace {

using namespace drelix;
using namespace drelix::models::qwen3_5::frontend;

const CompiledChatTemplate& compiled() {
  static const CompiledChatTemplate t(tools::test_chat_template(), "fuzz",
                                      nlohmann::ordered_json::parse(R"({"eos_token": "<|im_end|>"})"));
  return t;
}

const Tokenizer& tokenizer() {
  static const Tokenizer t = [] {
    const tools::TokenizerFiles files = tools::build_test_tokenizer(64);
    TokenizerResources resources{files.tokenizer_json, files.tokenizer_config_json,
                                 files.generation_config_json};
    return Tokenizer::load(resources);
  }();
  return t;
}

void check(bool condition) {
  if (!condition) std::abort();
}

void check_offset(const std::optional<std::uint64_t>& offset, std::uint64_t size) {
  if (offset) check(*offset <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> records(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      records.emplace_back();
    } else {
      records.back().push_back(static_cast<char>(data[i]));
    }
  }
  ChatRenderOptions options;
  options.add_generation_prompt = true;
  options.chat_template_kwargs = records[0];
  std::vector<ChatMessage> messages;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::string& record = records[r];
    if (record.empty()) continue;
    const auto head = static_cast<std::uint8_t>(record[0]);
    if (head == 0xFF) {
      options.tools.push_back(record.substr(1));
      continue;
    }
    ChatMessage message;
    message.role = static_cast<ChatRole>(head % 5);
    options.continue_final_message = (head & 8) != 0;
    if ((head & 0x20) != 0) message.content.push_back({ChatContentKind::Video, {}, {1}, {}, {}, false});
    message.content.push_back({ChatContentKind::Text, record.substr(1), {}, {}, {}, false});
    if ((head & 0x10) != 0) message.content.push_back({ChatContentKind::Image, {}, {1}, {}, {}, false});
    messages.push_back(std::move(message));
  }
  RenderedChat chat;
  try {
    chat = compiled().render(messages, options, {});
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const std::uint64_t length = chat.text.size();
  for (const auto& boundary : chat.message_boundaries) check_offset(boundary, length);
  if (chat.rewrite_checkpoint) check(chat.rewrite_checkpoint->offset <= length);
  for (const auto offset : chat.rewrite_execution_boundaries) check(offset <= length);
  // Every media part has its placeholder, in input order, on a pad marker.
  std::vector<ChatContentKind> media;
  for (const auto& message : messages) {
    for (const auto& part : message.content) {
      if (part.kind != ChatContentKind::Text) media.push_back(part.kind);
    }
  }
  check(chat.media_placeholders.size() == media.size());
  for (std::size_t i = 0; i < chat.media_placeholders.size(); ++i) {
    const MediaPlaceholder& placeholder = chat.media_placeholders[i];
    check(placeholder.kind == media[i] && placeholder.media_index == i && placeholder.end <= length);
    check(chat.text.compare(placeholder.begin, 13,
                            media[i] == ChatContentKind::Image ? "<|image_pad|>" : "<|video_pad|>") == 0);
  }
  for (std::size_t i = 0; i < chat.literal_spans.size(); ++i) {
    check(chat.literal_spans[i].begin < chat.literal_spans[i].end && chat.literal_spans[i].end <= length);
    if (i > 0) check(chat.literal_spans[i - 1].end <= chat.literal_spans[i].begin);
  }

  // Turn-start tokens come only from the template's own markers.
  text::TemplateOutput output;
  output.text = chat.text;
  output.input_spans = chat.literal_spans;
  std::uint64_t template_markers = 0;
  for (auto at = find_template_marker(output, "<|im_start|>", 0); at;
       at = find_template_marker(output, "<|im_start|>", *at + 1)) {
    ++template_markers;
  }
  std::vector<LiteralSpan> spans;
  for (const auto& span : chat.literal_spans) spans.push_back({span.begin, span.end});
  TokenizedText encoded;
  try {
    encoded = tokenizer().encode_with_spans(chat.text, {}, TokenizerEncodeOptions{}, spans);
  } catch (const std::invalid_argument&) {
    return 0;  // request text that is not UTF-8 is refused by the tokenizer
  }
  const TokenId start = tokenizer().encode("<|im_start|>", {}).at(0);
  check(static_cast<std::uint64_t>(std::count(encoded.ids.begin(), encoded.ids.end(), start)) ==
        template_markers);
  return 0;
}
