// The template engine's facade: a compiled chat template, rendered with a JSON
// context into text plus the byte ranges that came from request input and the
// spans of tagged context values. Compiled once by the prompt frontend,
// rendered on any thread; a template is immutable and renders share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jinja/value.h"

namespace drelix::text {

struct TemplatePathTag {
  std::string pointer;  // RFC 6901 pointer into the context
  std::int32_t tag = 0;
};

struct TemplateRenderOptions {
  std::int64_t now = 0;
  // Called before, during (every 256 node executions) and after the render;
  // it interrupts the render by throwing, and its exception reaches the caller
  // unchanged.
  std::function<void()> interrupt_check;
  const TemplatePathTag* tagged_paths = nullptr;
  std::size_t tagged_path_count = 0;
  const std::string* trusted_keys = nullptr;
  std::size_t trusted_key_count = 0;
};

struct TemplateSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct TemplateTaggedSpan {
  std::int32_t tag = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> offset;
};

struct TemplateOutput {
  std::string text;
  std::vector<TemplateSpan> input_spans;
  std::vector<TemplateTaggedSpan> tagged_spans;
};

class JinjaTemplate {
 public:
  // Compiles; throws std::invalid_argument(name + ": " + reason).
  JinjaTemplate(std::string source, std::string name);

  // Throws std::invalid_argument "Template context must be an object", or
  // name + ": " + the template error; interrupt_check's exception unchanged.
  TemplateOutput render(const nlohmann::ordered_json& context, const TemplateRenderOptions& options) const;

  const std::string& source() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Converts one context value; strings and containers get the input flag, and a
// value whose pointer is in `tags` is tagged.
jinja::value json_to_value(const nlohmann::ordered_json& json, const std::string& path,
                           const std::unordered_map<std::string, std::int32_t>& tags, bool input);

std::string escape_json_pointer_segment(std::string segment);
void replace_all(std::string& text, const std::string& from, const std::string& to);

}  // namespace drelix::text
