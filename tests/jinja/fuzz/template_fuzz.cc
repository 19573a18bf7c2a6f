// libFuzzer target for the template engine's outside inputs: a chat template
// and the JSON context it is rendered with. The input is the template source,
// a 0x00 byte and the context JSON. Compiling must succeed or throw
// std::invalid_argument; rendering must succeed or throw std::invalid_argument
// (or the interrupt raised after a bounded number of node executions).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jinja/template.h"

namespace {

struct Budget {};  // the interrupt of a render that ran too long

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string source(input.substr(0, split));
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  if (split != std::string_view::npos) {
    context = nlohmann::ordered_json::parse(input.substr(split + 1), nullptr, false);
    if (context.is_discarded() || !context.is_object()) context = nlohmann::ordered_json::object();
  }
  std::unique_ptr<drelix::text::JinjaTemplate> compiled;
  try {
    compiled = std::make_unique<drelix::text::JinjaTemplate>(source, "fuzz");
  } catch (const std::invalid_argument&) {
    return 0;
  }
  int calls = 0;
  drelix::text::TemplateRenderOptions options;
  options.interrupt_check = [&calls] {
    if (++calls > 64) throw Budget{};  // about 16k node executions
  };
  try {
    const auto out = compiled->render(context, options);
    for (const auto& span : out.input_spans) {
      if (span.begin >= span.end || span.end > out.text.size()) __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  } catch (const Budget&) {
  }
  return 0;
}
