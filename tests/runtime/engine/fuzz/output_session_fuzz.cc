// libFuzzer target for the output session over arbitrary model output.
//   byte 0: flags (bit 0 thinking prompt, bit 1 raw output, bit 2 keep special
//     tokens, bit 3 keep stop-token text, bit 4 tools declared);
//   then up to three stop strings, each a length byte and its bytes (the
//     channel is the low bit of the length byte; invalid UTF-8 ones skipped);
//   the rest: token ids: a byte is its single-byte token, except that 0xFF
//     and the next byte pick one of the multi-byte pieces or special tokens.
// Invariants: no exception; every emitted piece is valid UTF-8; the stream
// ends; one token per round and the rounds of 1 to 8 tokens agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "runtime/engine/output_session.h"
#include "support/piece_tokenizer.h"
#include "text/utf8.h"

using namespace drelix;

namespace {

const testing::PieceTokenizer& vocabulary() {
  static const testing::PieceTokenizer v(
      {"</think>", "\n</think>\n\n", "<tool_call>", "</tool_call>", "<function=f>", "</function>",
       "<parameter=x>", "</parameter>", "\xE2\x82\xAC", "END"},
      0, {"<|im_end|>", "<|special|>"});
  return v;
}

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::string reasoning;
  std::string content;
  std::uint8_t finish = 0;
  std::size_t calls = 0;
};

Outcome play(const std::vector<TokenId>& tokens, std::size_t round_size, std::uint8_t flags,
             const std::vector<StopString>& stops) {
  StopPolicy policy;
  policy.stop_strings = stops;
  policy.stop_token_ids = {vocabulary().id("<|im_end|>")};
  policy.keep_stop_token_text = (flags & 8) != 0;
  DecodeOptions decode;
  decode.raw_output = (flags & 2) != 0;
  decode.keep_special_tokens = (flags & 4) != 0;
  std::vector<std::string> tools;
  if (flags & 16)
    tools.push_back(R"({"function":{"name":"f","parameters":{"properties":{"x":{"type":"integer"}}}}})");
  OutputSession session =
      make_output_session(vocabulary().tokenizer(), policy, decode, (flags & 1) != 0, std::nullopt, nullptr,
                          models::qwen3_5::frontend::make_tool_call_output_contract(tools));
  Outcome out;
  auto collect = [&](const RoundOutput& round) {
    for (std::uint32_t i = 0; i < round.count; ++i) {
      text::decode_utf8(round.pieces[i].text, "piece");
      (round.pieces[i].channel == OutputChannel::Reasoning ? out.reasoning : out.content) +=
          round.pieces[i].text;
    }
  };
  std::size_t at = 0;
  while (at < tokens.size() && out.finish == 0) {
    const std::size_t n = std::min(round_size == 0 ? 1 + tokens[at] % 8 : round_size, tokens.size() - at);
    const std::vector<TokenId> round(tokens.begin() + at, tokens.begin() + at + n);
    const RoundPreview preview = session.preview_round(round, 1u << 20, 1);
    check(preview.accepted_tokens >= 1 && preview.accepted_tokens <= n);
    check(preview.finish_reason != 0 || preview.accepted_tokens == n);
    collect(session.commit());
    out.finish = preview.finish_reason;
    at += n;
  }
  if (out.finish == 0) {
    out.finish = session.terminate_between_rounds(5).finish_reason;
    collect(session.commit());
  }
  out.calls = session.take_tool_calls().size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::size_t at = 1;
  std::vector<StopString> stops;
  for (int i = 0; i < 3 && at < size; ++i) {
    const std::size_t length = std::min<std::size_t>(data[at] >> 1, size - at - 1);
    const OutputChannel channel = (data[at] & 1) ? OutputChannel::Reasoning : OutputChannel::Content;
    std::string text(reinterpret_cast<const char*>(data + at + 1), length);
    at += 1 + length;
    try {
      text::decode_utf8(text, "stop string");
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (!text.empty()) stops.push_back(StopString{text, channel, (length & 1) != 0});
  }
  std::vector<TokenId> tokens;
  const TokenId extra = static_cast<TokenId>(vocabulary().tokenizer()->token_count());
  for (; at < size; ++at) {
    if (data[at] == 0xFF && at + 1 < size) {
      tokens.push_back(256 + data[++at] % (extra - 256));
    } else {
      tokens.push_back(data[at]);
    }
  }
  const Outcome single = play(tokens, 1, flags, stops);
  const Outcome mixed = play(tokens, 0, flags, stops);
  check(single.reasoning == mixed.reasoning);
  check(single.content == mixed.content);
  check(single.finish == mixed.finish);
  check(single.calls == mixed.calls);
  return 0;
}
