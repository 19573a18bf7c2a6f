// Small helpers for rendering templates in tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jinja/template.h"

namespace drelix::jinja::testing {

inline text::TemplateOutput render_output(const std::string& source, const nlohmann::ordered_json& context = {},
                                          const text::TemplateRenderOptions& options = {}) {
  const text::JinjaTemplate compiled(source, "t");
  return compiled.render(context.is_null() ? nlohmann::ordered_json::object() : context, options);
}

inline std::string render(const std::string& source, const nlohmann::ordered_json& context = {}) {
  return render_output(source, context).text;
}

// The message of the std::exception that rendering (or compiling) throws.
inline std::string render_error(const std::string& source, const nlohmann::ordered_json& context = {}) {
  try {
    render(source, context);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// The last line of a decorated error ("Error: ..."), or the message itself.
inline std::string error_reason(const std::string& message) {
  const auto at = message.rfind("Error: ");
  if (at != std::string::npos) return message.substr(at + 7);
  const auto prefix = message.find(": ");
  return prefix == std::string::npos ? message : message.substr(prefix + 2);
}

}  // namespace drelix::jinja::testing
