/*
 * Turns JSON text into checked values for the artifact code and does u64 arithmetic on sizes.
 * parse_json refuses repeated names and deep nesting while the tree is being built; the readers
 * then check one value at a time, and the arithmetic helpers throw where a result would wrap. The
 * caller's label starts each message, so a failure tells which value it concerns.
 */
#include "artifact/json_checks.h"

#include <set>
#include <vector>

#include "artifact/artifact_error.h"

namespace drelix::artifact {

namespace {

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

}  // namespace

nlohmann::json parse_json(std::string_view text, std::string_view label) {
  // One entry per open array or object; objects carry the names seen so far.
  std::vector<std::set<std::string>> open;
  // Names have to be checked during the parse, because the finished object holds one value per key
  // and a repeat would no longer show.
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // Tested before the push, so 64 open containers are accepted and the 65th throws.
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
          throw ArtifactError(join(label, ": JSON nesting exceeds 64 levels"));
        }
        open.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        // The set belongs to the innermost open object, so the same name may occur again in a
        // nested or neighbouring object.
        if (!open.empty() && !open.back().insert(name).second) {
          throw ArtifactError(join(label, ": duplicate JSON member ") + name);
        }
        break;
      }
      case Event::value:
        break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    throw ArtifactError(join(label, ": ") + error.what());
  }
}

std::string json_string(const nlohmann::json& value, std::string_view label) {
  if (!value.is_string()) throw ArtifactError(join(label, " must be a string"));
  const auto& text = value.get_ref<const std::string&>();
  // A JSON escape can put a NUL inside the string, so the whole text is searched.
  if (text.empty() || text.find('\0') != std::string::npos) {
    throw ArtifactError(join(label, " must be nonempty without NUL"));
  }
  return text;
}

void require_members(const nlohmann::json& value, std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional, std::string_view label) {
  if (!value.is_object()) throw ArtifactError(join(label, " must be an object"));
  for (std::string_view name : required) {
    if (!value.contains(name)) throw ArtifactError(join(label, ": missing ") + std::string(name));
  }
  for (const auto& member : value.items()) {
    const std::string& name = member.key();
    bool known = false;
    for (std::string_view n : required) known = known || n == name;
    for (std::string_view n : optional) known = known || n == name;
    if (!known) throw ArtifactError(join(label, ": unknown member ") + name);
  }
}

std::uint64_t json_u64(const nlohmann::json& value, std::string_view label, bool positive) {
  std::uint64_t result = 0;
  // Parsed text such as 5 is stored as unsigned. The second branch takes nonnegative values that
  // are stored as signed, while -1 and the float 5.0 throw.
  if (value.is_number_unsigned()) {
    result = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    result = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    throw ArtifactError(join(label, " must be a nonnegative integer"));
  }
  if (positive && result == 0) throw ArtifactError(join(label, " must be positive"));
  return result;
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, std::string_view label) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw ArtifactError(join(label, " overflows u64"));
  return out;
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, std::string_view label) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw ArtifactError(join(label, " overflows u64"));
  return out;
}

std::uint64_t align_up(std::uint64_t a, std::uint64_t alignment, std::string_view label) {
  if (alignment == 0) throw ArtifactError(join(label, ": zero alignment"));
  std::uint64_t top = 0;
  if (__builtin_add_overflow(a, alignment - 1, &top)) throw ArtifactError(join(label, " overflows u64"));
  // The truncating division drops the excess: 100 with alignment 64 gives 163 / 64 * 64 = 128, and
  // 128 itself stays 128. The alignment need not be a power of two.
  return top / alignment * alignment;
}

}  // namespace drelix::artifact
