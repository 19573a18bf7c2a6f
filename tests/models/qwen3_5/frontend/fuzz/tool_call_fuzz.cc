// libFuzzer target for the tool-call contract (tool declarations from
// requests) and the tool-call output decoder (model output).
//   The input is split at the first 0x00 byte: before it, tool texts
//   separated by 0x01; after it, model output fed in chunks whose sizes come
//   from the output's own bytes.
// Invariants: nothing throws; any chunking gives the same result; text that
// does not decode comes back byte for byte; decoded arguments are JSON
// objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "models/qwen3_5/frontend/tool_call_decoder.h"

using namespace drelix::models::qwen3_5::frontend;

namespace {

struct Run {
  std::string streamed;
  ToolCallDecodeResult result;
};

Run run(const std::shared_ptr<const ToolCallOutputContract>& contract, std::string_view text,
        std::size_t seed) {
  ToolCallOutputDecoder decoder(contract, 64);
  Run out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = seed == 0 ? text.size() : 1 + (static_cast<unsigned char>(text[at]) + seed) % 13;
    out.streamed += decoder.feed(text.substr(at, n));
    at += n;
  }
  out.result = decoder.finish();
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view declarations = input.substr(0, split);
  const std::string_view output =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  std::vector<std::string> tools;
  std::size_t at = 0;
  while (at <= declarations.size() && !declarations.empty()) {
    const std::size_t end = std::min(declarations.find('\x01', at), declarations.size());
    tools.emplace_back(declarations.substr(at, end - at));
    at = end + 1;
  }
  const auto contract = make_tool_call_output_contract(tools);
  const Run whole = run(contract, output, 0);
  const Run chunked = run(contract, output, 7);
  check(whole.streamed == chunked.streamed);
  check(whole.result.content == chunked.result.content);
  check(whole.result.error == chunked.result.error);
  check(whole.result.calls.size() == chunked.result.calls.size());
  if (whole.result.calls.empty()) {
    check(whole.streamed + whole.result.content == output);
  }
  for (std::size_t i = 0; i < whole.result.calls.size(); ++i) {
    check(whole.result.calls[i].arguments == chunked.result.calls[i].arguments);
    const auto arguments = nlohmann::json::parse(whole.result.calls[i].arguments, nullptr, false);
    check(!arguments.is_discarded() && arguments.is_object());
  }
  return 0;
}
