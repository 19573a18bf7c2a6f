/*
 * Parses tokenizer documents, reads typed members with errors that name the field and the
 * document, and refuses settings that the fixed encoding steps do not implement. Lookups go
 * through find_member, which returns null both for an absent member and for a value that is not an
 * object. The require functions turn that null or a wrong type into std::invalid_argument. The
 * support check is more lenient: it lets absent top-level sections pass and judges those that are
 * present.
 */
#include "models/qwen3_5/frontend/tokenizer_json.h"

#include <stdexcept>

namespace drelix::models::qwen3_5::frontend {
namespace {

using nlohmann::json;

// Being noreturn, it can end a function that returns a value, as in read_token_id.
[[noreturn]] void fail(std::string_view a, std::string_view b, std::string_view c,
                       std::string_view label) {
  std::string message;
  message.append(a).append(b).append(c).append(label);
  throw std::invalid_argument(message);
}

const json* find_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  // The pointer refers into the document, so it is valid while the document lives and is not
  // modified.
  return it == value.end() ? nullptr : &*it;
}

[[noreturn]] void unsupported(std::string_view what) {
  throw std::invalid_argument("tokenizer.json " + std::string(what) +
                              " is not supported by the Qwen tokenizer");
}

// A member read as a string, with a default when absent; a present non-string
// is the JSON library's own type error.
std::string string_or(const json& object, std::string_view name, std::string fallback) {
  const json* member = find_member(object, name);
  return member == nullptr ? fallback : member->get<std::string>();
}

json member_or(const json& object, std::string_view name, json fallback) {
  const json* member = find_member(object, name);
  return member == nullptr ? fallback : *member;
}

void check_pre_tokenizer(const json& pre) {
  if (!has_type(pre, "Sequence")) unsupported("pre_tokenizer");
  const json* list = find_member(pre, "pretokenizers");
  // Exactly two steps in a fixed order are accepted, because they are read by index below: the
  // split first, then the byte-level step.
  if (list == nullptr || !list->is_array() || list->size() != 2) unsupported("pre_tokenizer");

  const json& split = (*list)[0];
  if (!has_type(split, "Split")) unsupported("pre_tokenizer.Split");
  const json* pattern = find_member(split, "pattern");
  if (pattern == nullptr || !pattern->is_object()) unsupported("pre_tokenizer.Split");
  // The pattern is compared as text and never run here, so even an equivalent regex written
  // differently is refused. An absent invert counts as false.
  if (string_or(*pattern, "Regex", "") != kQwenPretokenizerPattern ||
      string_or(split, "behavior", "") != "Isolated" ||
      member_or(split, "invert", false) != json(false)) {
    unsupported("pre_tokenizer.Split");
  }

  const json& byte_level = (*list)[1];
  // Both defaults are true, the refused value, so a document must state false explicitly for the
  // two options.
  if (!has_type(byte_level, "ByteLevel") ||
      member_or(byte_level, "add_prefix_space", true) != json(false) ||
      member_or(byte_level, "use_regex", true) != json(false)) {
    unsupported("pre_tokenizer.ByteLevel");
  }
}

}  // namespace

json parse_tokenizer_document(std::string_view text, std::string_view label) {
  try {
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const json::parse_error& error) {
    fail("malformed ", label, ": ", error.what());
  }
}

const json& require_object(const json& value, std::string_view name, std::string_view label) {
  const json* member = find_member(value, name);
  // A missing member and one of the wrong type get separate messages here and in require_array;
  // require_string and require_bool report both cases as a wrong type.
  if (member == nullptr) fail("missing field ", name, " in ", label);
  if (!member->is_object()) fail("field ", name, " must be object in ", label);
  return *member;
}

const json& require_array(const json& value, std::string_view name, std::string_view label) {
  const json* member = find_member(value, name);
  if (member == nullptr) fail("missing field ", name, " in ", label);
  if (!member->is_array()) fail("field ", name, " must be array in ", label);
  return *member;
}

std::string require_string(const json& value, std::string_view name, std::string_view label) {
  const json* member = find_member(value, name);
  if (member == nullptr || !member->is_string()) fail("field ", name, " must be string in ", label);
  return member->get<std::string>();
}

bool require_bool(const json& value, std::string_view name, std::string_view label) {
  const json* member = find_member(value, name);
  if (member == nullptr || !member->is_boolean()) {
    fail("field ", name, " must be boolean in ", label);
  }
  return member->get<bool>();
}

TokenId read_token_id(const json& value, std::string_view name, std::string_view label) {
  // Unsigned values must be handled first, since is_number_integer is also true for them and a
  // value above the signed 64-bit range would turn negative in the second branch. The parser
  // stores nonnegative integers as unsigned, so from parsed text the second branch sees negative
  // ones. A float such as 1.0 is refused as not an integer.
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(kMaxTokenId)) fail("field ", name, " id is out of range in ", label);
    return static_cast<TokenId>(id);
  }
  if (value.is_number_integer()) {
    const auto id = value.get<std::int64_t>();
    if (id < 0) fail("field ", name, " has negative id in ", label);
    if (id > kMaxTokenId) fail("field ", name, " id is out of range in ", label);
    return static_cast<TokenId>(id);
  }
  fail("field ", name, " must be integer in ", label);
}

bool has_type(const json& value, std::string_view type_name) noexcept {
  // Works for JSON of every kind, because find_member yields null for a non-object. The string
  // test before get_ref keeps it from throwing, which noexcept requires.
  const json* type = find_member(value, "type");
  return type != nullptr && type->is_string() &&
         type->get_ref<const std::string&>() == type_name;
}

void check_supported_tokenizer_json(const json& root, const json& model) {
  if (const json* normalizer = find_member(root, "normalizer")) {
    // A normalizer that is present but null is refused, unlike a null post_processor below,
    // because has_type is false for null.
    if (!has_type(*normalizer, "NFC")) unsupported("normalizer");
  }
  if (const json* pre = find_member(root, "pre_tokenizer")) check_pre_tokenizer(*pre);
  if (const json* decoder = find_member(root, "decoder")) {
    if (!has_type(*decoder, "ByteLevel")) unsupported("decoder");
  }
  if (const json* post = find_member(root, "post_processor")) {
    if (!post->is_null() && !has_type(*post, "ByteLevel")) unsupported("post_processor");
  }
  if (const json* dropout = find_member(model, "dropout")) {
    // Numbers compare by value, so 0 and 0.0 both pass. Merging in the encoder is deterministic
    // and has no step that drops merges.
    if (!dropout->is_null() && (!dropout->is_number() || *dropout != json(0))) {
      unsupported("model.dropout");
    }
  }
  for (const std::string_view name : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (const json* member = find_member(model, name)) {
      // Null counts as not set. The merge loop works on ids and has no step that would add a
      // prefix or suffix.
      if (!member->is_null() && *member != json("")) unsupported(name);
    }
  }
  // An absent option counts as false; a value of another type differs from false and is refused.
  if (member_or(model, "ignore_merges", false) != json(false)) unsupported("model.ignore_merges");
}

}  // namespace drelix::models::qwen3_5::frontend
