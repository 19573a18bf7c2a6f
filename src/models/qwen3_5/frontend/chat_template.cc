/*
 * Builds the parameters a chat template is rendered with, out of caller-supplied JSON, typed
 * options and special tokens, and constructs the compiled template. The caller's JSON is checked
 * for reserved names first; typed options are then merged in and may repeat its values but not
 * contradict them; the special tokens are added last. Value types and the link between reasoning
 * effort and thinking are checked after the merge, so the rules apply whichever source supplied a
 * value.
 */
#include "models/qwen3_5/frontend/chat_template.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "text/ordered_json.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

// Top-level names rendering itself fills, and the fixed special-token names.
constexpr std::array<std::string_view, 12> kReservedKeys = {"messages",
                                                            "tools",
                                                            "add_generation_prompt",
                                                            "continue_final_message",
                                                            "bos_token",
                                                            "eos_token",
                                                            "pad_token",
                                                            "unk_token",
                                                            "sep_token",
                                                            "cls_token",
                                                            "mask_token",
                                                            "additional_special_tokens"};

bool is_reserved(const std::string& key, const nlohmann::ordered_json& special_tokens) {
  for (const auto reserved : kReservedKeys) {
    if (key == reserved) return true;
  }
  // The model's own special tokens may have names beyond the fixed list, and those are refused as
  // well.
  return special_tokens.contains(key);
}

}  // namespace

std::string_view reasoning_effort_word(ReasoningEffort effort) {
  const auto code = static_cast<std::uint8_t>(effort);
  // An enum can hold a value outside its named range, so the code is checked before it indexes the
  // word table.
  if (code >= kReasoningEffortWords.size()) throw std::invalid_argument("invalid reasoning effort");
  return kReasoningEffortWords[code];
}

// Adds a value unless a different one is already present. An existing null counts as absent and is
// overwritten, and an equal value is accepted: true meeting true passes, while true meeting false
// throws.
void set_template_parameter(nlohmann::ordered_json& params, std::string_view key,
                            const nlohmann::ordered_json& value) {
  const std::string name(key);
  const auto existing = params.find(name);
  if (existing != params.end() && !existing->is_null()) {
    // The JSON library calls comparisons with NaN or discarded values
    // unordered; those count as no conflict.
    const bool unordered = existing->is_discarded() || value.is_discarded() ||
                           (existing->is_number_float() && std::isnan(existing->get<double>())) ||
                           (value.is_number_float() && std::isnan(value.get<double>()));
    if (!unordered && *existing != value)
      throw std::invalid_argument("conflicting chat template parameter: " + name);
  }
  params[name] = value;
}

nlohmann::ordered_json build_template_parameters(const ChatRenderOptions& options,
                                                 const nlohmann::ordered_json& special_tokens) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  if (!options.chat_template_kwargs.empty()) {
    params = text::parse_ordered_json_or_throw(options.chat_template_kwargs);
  }
  // Valid JSON can still be an array or a number, and the key lookups below need an object.
  if (!params.is_object()) throw std::invalid_argument("chat_template_kwargs must be an object");
  for (const auto& item : params.items()) {
    if (is_reserved(item.key(), special_tokens)) {
      throw std::invalid_argument("chat_template_kwargs cannot override " + item.key());
    }
  }
  // For these four keys null means "not given". Removing it here keeps it from failing the type
  // checks below; a null under another key is passed on to the template.
  for (const char* key : {"enable_thinking", "preserve_thinking", "reasoning_effort", "add_vision_id"}) {
    const auto member = params.find(key);
    if (member != params.end() && member->is_null()) params.erase(member);
  }

  if (options.enable_thinking) set_template_parameter(params, "enable_thinking", *options.enable_thinking);
  if (options.preserve_thinking)
    set_template_parameter(params, "preserve_thinking", *options.preserve_thinking);
  if (options.reasoning_effort) {
    set_template_parameter(params, "reasoning_effort",
                           std::string(reasoning_effort_word(*options.reasoning_effort)));
  }
  // When the option is off nothing is set, so a value from the caller's JSON stands.
  if (options.add_vision_id) set_template_parameter(params, "add_vision_id", true);

  // The typed options supply booleans already; this catches values that came in through the JSON,
  // such as the string "true".
  for (const char* key : {"enable_thinking", "preserve_thinking", "add_vision_id"}) {
    const auto member = params.find(key);
    if (member != params.end() && !member->is_boolean())
      throw std::invalid_argument(std::string(key) + " must be a boolean");
  }

  const auto effort = params.find("reasoning_effort");
  if (effort != params.end()) {
    bool known = false;
    if (effort->is_string()) {
      const auto& word = effort->get_ref<const std::string&>();
      for (const auto candidate : kReasoningEffortWords) known = known || word == candidate;
    }
    if (!known) throw std::invalid_argument("invalid reasoning_effort template parameter");
    // The word "none" requires thinking to be off and any other accepted word requires it to be
    // on. So "none" with enable_thinking true is refused, and so is another word with
    // enable_thinking false. If enable_thinking is absent, "none" sets it to false, while the
    // other words leave it absent.
    const bool off = *effort == "none";
    const auto thinking = params.find("enable_thinking");
    if (thinking != params.end() && *thinking != nlohmann::ordered_json(!off)) {
      throw std::invalid_argument("reasoning_effort conflicts with enable_thinking");
    }
    if (off) params["enable_thinking"] = false;
  }

  // This cannot overwrite a key from the caller's JSON, because the special-token names were
  // refused there.
  for (const auto& item : special_tokens.items()) params[item.key()] = item.value();
  return params;
}

// source_name is read for template_ and then moved into source_name_. Members are initialised in
// declaration order, so template_ has to be declared before source_name_. The special tokens are
// held as a shared constant object, so copies of the pointer refer to the same tokens.
CompiledChatTemplate::CompiledChatTemplate(std::string_view source, std::string source_name,
                                           nlohmann::ordered_json special_tokens)
    : template_(std::string(source), source_name),
      source_name_(std::move(source_name)),
      special_tokens_(std::make_shared<const nlohmann::ordered_json>(std::move(special_tokens))) {}

}  // namespace drelix::models::qwen3_5::frontend
