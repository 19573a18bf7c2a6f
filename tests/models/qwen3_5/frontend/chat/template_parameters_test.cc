/*
 * Checks how the request's JSON kwargs, the typed render options and the model's special tokens
 * merge into one set of template parameters. Each table row yields either the dumped JSON or the
 * error message, and both are compared as text. The JSON type keeps insertion order, so the
 * expected strings also fix the order of merging: kwargs first, then options, then special tokens.
 * The last test covers the rule for setting a single parameter directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/chat_template.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

// tool_token shows that names supplied by the model are reserved too. mask_token is not in this
// object, yet the table expects it to be refused, so the reserved names do not come from here
// alone.
const nlohmann::ordered_json& special_tokens() {
  static const auto tokens = nlohmann::ordered_json::parse(
      R"({"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>", "tool_token": "<tool>"})");
  return tokens;
}

struct Case {
  std::string name;
  std::string kwargs;
  // Unset and false differ: unset adds no key, while false adds one and conflicts with a high
  // effort.
  std::optional<bool> enable_thinking;
  std::optional<ReasoningEffort> effort;
  // False means not requested: it adds no key and does not conflict with a true value in the
  // kwargs.
  bool add_vision_id = false;
  std::string expected;  // the parameters as JSON text, or the error message
};

TEST(TemplateParameters, KwargsOptionsAndTheirConflicts) {
  const std::string tokens = R"("eos_token":"<|im_end|>","pad_token":"<|endoftext|>","tool_token":"<tool>")";
  // A null kwarg counts as absent and its key is dropped, but kwargs that are null as a whole are
  // refused. Effort "none" also sets enable_thinking to false, and that key then follows
  // reasoning_effort; when the option sets enable_thinking, it comes first.
  const std::vector<Case> cases = {
      {"empty", "", {}, {}, false, "{" + tokens + "}"},
      {"null kwargs", "null", {}, {}, false, "chat_template_kwargs must be an object"},
      {"array kwargs", "[]", {}, {}, false, "chat_template_kwargs must be an object"},
      {"string kwargs", "\"x\"", {}, {}, false, "chat_template_kwargs must be an object"},
      {"reserved",
       R"({"a": 1, "messages": []})",
       {},
       {},
       false,
       "chat_template_kwargs cannot override messages"},
      {"keys compare exactly", R"({"Messages": 1})", {}, {}, false, R"({"Messages":1,)" + tokens + "}"},
      {"model special token",
       R"({"tool_token": "x"})",
       {},
       {},
       false,
       "chat_template_kwargs cannot override tool_token"},
      {"fixed special name",
       R"({"mask_token": "x"})",
       {},
       {},
       false,
       "chat_template_kwargs cannot override mask_token"},
      {"null placeholder",
       R"({"enable_thinking": null, "x": 2})",
       {},
       {},
       false,
       R"({"x":2,)" + tokens + "}"},
      {"conflict",
       R"({"enable_thinking": false})",
       true,
       {},
       false,
       "conflicting chat template parameter: enable_thinking"},
      {"agreeing",
       R"({"enable_thinking": false})",
       false,
       {},
       false,
       R"({"enable_thinking":false,)" + tokens + "}"},
      {"non boolean", R"({"enable_thinking": 1})", {}, {}, false, "enable_thinking must be a boolean"},
      {"effort none",
       "",
       {},
       ReasoningEffort::None,
       false,
       R"({"reasoning_effort":"none","enable_thinking":false,)" + tokens + "}"},
      {"effort high with thinking off", "", false, ReasoningEffort::High, false,
       "reasoning_effort conflicts with enable_thinking"},
      {"effort high with thinking on", "", true, ReasoningEffort::High, false,
       R"({"enable_thinking":true,"reasoning_effort":"high",)" + tokens + "}"},
      {"capital effort",
       R"({"reasoning_effort": "HIGH"})",
       {},
       {},
       false,
       "invalid reasoning_effort template parameter"},
      {"effort conflict",
       R"({"reasoning_effort": "low"})",
       {},
       ReasoningEffort::Medium,
       false,
       "conflicting chat template parameter: reasoning_effort"},
      {"vision id from kwargs",
       R"({"add_vision_id": true})",
       {},
       {},
       false,
       R"({"add_vision_id":true,)" + tokens + "}"},
      {"vision id option", "", {}, {}, true, R"({"add_vision_id":true,)" + tokens + "}"},
      {"bad effort code", "", {}, static_cast<ReasoningEffort>(7), false, "invalid reasoning effort"},
  };
  for (const auto& c : cases) {
    ChatRenderOptions options;
    options.chat_template_kwargs = c.kwargs;
    options.enable_thinking = c.enable_thinking;
    options.reasoning_effort = c.effort;
    options.add_vision_id = c.add_vision_id;
    std::string actual;
    try {
      // JSON library exceptions do not derive from std::invalid_argument, so they would leave this
      // loop instead of being compared as messages.
      actual = build_template_parameters(options, special_tokens()).dump();
    } catch (const std::invalid_argument& error) {
      actual = error.what();
    }
    EXPECT_EQ(actual, c.expected) << c.name;
  }
}

TEST(TemplateParameters, MalformedKwargsKeepTheJsonLibraryError) {
  ChatRenderOptions options;
  // The object is cut off after its brace. Callers see the library's own exception type here, so a
  // handler for std::invalid_argument alone does not cover malformed text.
  options.chat_template_kwargs = "{";
  EXPECT_THROW(build_template_parameters(options, special_tokens()), nlohmann::json::parse_error);
}

TEST(TemplateParameters, SetParameterTreatsNullAndNanAsNoConflict) {
  auto params = nlohmann::ordered_json::parse(R"({"a": null, "b": 1})");
  set_template_parameter(params, "a", true);
  EXPECT_THROW(set_template_parameter(params, "b", true), std::invalid_argument);  // 1 and true differ
  // JSON text cannot spell NaN, so it is assigned directly. If it stayed in place, dump would
  // print it as null instead of 2.
  params["c"] = std::nan("");
  set_template_parameter(params, "c", 2);
  // "b" is still 1, so the refused call above changed nothing.
  EXPECT_EQ(params.dump(), R"({"a":true,"b":1,"c":2})");
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
