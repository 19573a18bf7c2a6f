/*
 * Turns the model's JSON configuration and chat template into a compiled template and processor
 * limits, refusing settings that differ from what the program has built in. The small json_*
 * readers fetch one member, check its type and name it in the error; the check_* functions compare
 * values with fixed expectations. build_chat_template checks the tokenizer configuration before it
 * collects special tokens and picks the template source. read_processor_limits checks the image
 * and video documents before it reads a size from either. Nothing is kept between calls.
 */
#include "models/qwen3_5/frontend/frontend_config.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {

namespace {

std::string member_name(std::string_view label, std::string_view key) {
  return std::string(label) + "." + std::string(key);
}

std::string read_template_file(const std::filesystem::path& path, const std::string& name) {
  // Opened at the end so that tellg gives the size, which is checked before memory is allocated
  // for it. A failed tellg returns -1 and is refused by the same test as an empty file.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::invalid_argument("cannot read chat template: " + name);
  const std::streamoff size = file.tellg();
  if (size < 1 || static_cast<std::uint64_t>(size) > kMaxChatTemplateFileBytes) {
    throw std::invalid_argument("chat template must be a nonempty UTF-8 source file up to 16 MiB: " + name);
  }
  std::string source(static_cast<std::size_t>(size), '\0');
  // Goes back to the start, since the stream was opened at its end. A file that has shrunk since
  // it was measured fails the read below instead of yielding a source padded with zero bytes.
  file.seekg(0);
  if (!file.read(source.data(), size)) throw std::invalid_argument("cannot read chat template: " + name);
  return source;
}

}  // namespace

nlohmann::json parse_json_object(std::string_view bytes, std::string_view label) {
  try {
    // The last two arguments make parse errors throw and make comments in the JSON an error.
    nlohmann::json document = nlohmann::json::parse(bytes, nullptr, true, false);
    // This throw is caught just below and wrapped, so an array gives "malformed
    // tokenizer_config.json: tokenizer_config.json must contain a JSON object".
    if (!document.is_object())
      throw std::invalid_argument(std::string(label) + " must contain a JSON object");
    return document;
  } catch (const std::exception& error) {
    throw std::invalid_argument("malformed " + std::string(label) + ": " + error.what());
  }
}

std::int64_t json_integer(const nlohmann::json& object, std::string_view key, std::string_view label) {
  const auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_number_integer()) {
    throw std::invalid_argument(member_name(label, key) + " must be an integer");
  }
  // The library stores a parsed 16 as unsigned and -16 as signed. The unsigned case is compared
  // with INT64_MAX first, so 9223372036854775808 is refused instead of turning negative. A float
  // such as 16.0 has already failed the integer test.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      throw std::invalid_argument(member_name(label, key) + " must be an integer");
    }
    return static_cast<std::int64_t>(value);
  }
  return member->get<std::int64_t>();
}

// Integers are accepted as well, so "fps": 2 reads as 2.0.
double json_number(const nlohmann::json& object, std::string_view key, std::string_view label) {
  const auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_number()) {
    throw std::invalid_argument(member_name(label, key) + " must be a number");
  }
  return member->get<double>();
}

// Returns a reference into the given document, which the caller must keep alive while using it.
const nlohmann::json& json_object(const nlohmann::json& object, std::string_view key,
                                  std::string_view label) {
  const auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_object()) {
    throw std::invalid_argument(member_name(label, key) + " must be an object");
  }
  return *member;
}

// Takes label before key, the reverse of json_integer; both are string views, so the compiler will
// not notice a swap. The fallback applies only when the key is absent: a present null or string
// still throws.
std::int64_t json_integer_or(const nlohmann::json& object, std::string_view label, std::string_view key,
                             std::int64_t fallback) {
  return object.contains(std::string(key)) ? json_integer(object, key, label) : fallback;
}

double json_number_or(const nlohmann::json& object, std::string_view label, std::string_view key,
                      double fallback) {
  return object.contains(std::string(key)) ? json_number(object, key, label) : fallback;
}

void check_tokenizer_config(const FrontendResources& resources) {
  const nlohmann::json config = parse_json_object(resources.tokenizer_config_json, "tokenizer_config.json");
  // An absent flag counts as true, so the file must set both to false explicitly. A value that is
  // not a boolean raises the JSON library's own type error.
  const bool add_bos = config.value("add_bos_token", true);
  const bool add_prefix_space = config.value("add_prefix_space", true);
  if (add_bos || add_prefix_space) {
    throw std::invalid_argument("tokenizer_config.json does not match Qwen3.5 tokenizer prefix semantics");
  }
  const auto pad = config.find("pad_token");
  if (pad == config.end() || !pad->is_string() || pad->get_ref<const std::string&>() != "<|endoftext|>") {
    throw std::invalid_argument("tokenizer_config.json does not use the official <|endoftext|> pad token");
  }
}

frontend::CompiledChatTemplate build_chat_template(const FrontendResources& resources,
                                                   const FrontendOptions& options) {
  // Runs first, so the second parse below works on bytes already known to hold a JSON object.
  check_tokenizer_config(resources);
  const nlohmann::ordered_json config =
      nlohmann::ordered_json::parse(resources.tokenizer_config_json, nullptr, true, false);
  nlohmann::ordered_json special = nlohmann::ordered_json::object();
  for (const char* key :
       {"bos_token", "eos_token", "pad_token", "unk_token", "sep_token", "cls_token", "mask_token"}) {
    const auto member = config.find(key);
    if (member == config.end()) continue;
    // A token may be a plain string or an object whose "content" holds the text. Other forms, such
    // as a null bos_token, are left out, so the template gets no variable of that name.
    if (member->is_string()) {
      special[key] = *member;
    } else if (member->is_object() && member->contains("content")) {
      special[key] = member->at("content");
    }
  }
  if (const auto extra = config.find("additional_special_tokens"); extra != config.end()) {
    special["additional_special_tokens"] = *extra;
  }

  if (options.chat_template_path.empty()) {
    return frontend::CompiledChatTemplate(resources.chat_template_jinja, "artifact:chat_template.jinja",
                                          std::move(special));
  }
  // The name is needed for the file reader's errors before it is moved into the compiled template
  // as its source name.
  std::string name = options.chat_template_path.string();
  const std::string source = read_template_file(options.chat_template_path, name);
  return frontend::CompiledChatTemplate(source, std::move(name), std::move(special));
}

void check_normalization(const nlohmann::json& document, std::string_view label, std::string_view key) {
  const auto member = document.find(std::string(key));
  if (member == document.end() || !member->is_array() || member->size() != 3) {
    throw std::invalid_argument(member_name(label, key) + " must contain three values");
  }
  for (const auto& value : *member) {
    // Exact comparison works because 0.5 has an exact binary form; an entry such as 0.485 is
    // refused.
    if (!value.is_number() || value.get<double>() != 0.5) {
      throw std::invalid_argument(member_name(label, key) + " does not match the compiled normalization");
    }
  }
}

void check_vision_processor_config(const nlohmann::json& document, std::string_view label) {
  // These flags may be absent, but one that is present must be the boolean true; the number 1 is
  // refused.
  for (const char* key : {"do_resize", "do_rescale", "do_normalize", "do_convert_rgb"}) {
    const auto member = document.find(key);
    if (member != document.end() && !(member->is_boolean() && member->get<bool>())) {
      throw std::invalid_argument(member_name(label, key) +
                                  " must be enabled for the compiled pixel pipeline");
    }
  }
  if (const auto resample = document.find("resample"); resample != document.end()) {
    // Absence is accepted here too. The value is compared in its stored signedness, and a float
    // 3.0 does not pass.
    const bool bicubic = resample->is_number_integer() &&
                         (resample->is_number_unsigned() ? resample->get<std::uint64_t>() == 3
                                                         : resample->get<std::int64_t>() == 3);
    if (!bicubic)
      throw std::invalid_argument(std::string(label) + ".resample must select bicubic interpolation");
  }
  // Unlike the flags above, these three are required. A merge_size of 2 agrees with the 2 x 2 = 4
  // raw patches per vision token used to size the frontend's limits.
  if (json_integer(document, "patch_size", label) != 16 ||
      json_integer(document, "temporal_patch_size", label) != 2 ||
      json_integer(document, "merge_size", label) != 2) {
    throw std::invalid_argument(std::string(label) + " does not match the compiled Vision patch geometry");
  }
  check_normalization(document, label, "image_mean");
  check_normalization(document, label, "image_std");
  // Compared exactly: 0.00392156862745098 parses to the same double as 1.0 / 255.0, while a
  // shorter 0.0039 is refused.
  if (json_number_or(document, label, "rescale_factor", 1.0 / 255.0) != 1.0 / 255.0) {
    throw std::invalid_argument(std::string(label) +
                                ".rescale_factor does not match the compiled normalization");
  }
}

frontend::ProcessorLimits read_processor_limits(const FrontendResources& resources) {
  constexpr std::string_view kImage = "preprocessor_config.json";
  constexpr std::string_view kVideo = "video_preprocessor_config.json";
  const nlohmann::json image = parse_json_object(resources.preprocessor_config_json, kImage);
  const nlohmann::json video = parse_json_object(resources.video_preprocessor_config_json, kVideo);
  check_vision_processor_config(image, kImage);
  check_vision_processor_config(video, kVideo);
  const nlohmann::json& image_size = json_object(image, "size", kImage);
  const nlohmann::json& video_size = json_object(video, "size", kVideo);

  // A wrong type is reported under the JSON path, as in
  // "preprocessor_config.json.size.shortest_edge must be an integer", and a zero or negative value
  // under the short name. The check for 1 or more must precede the unsigned cast, which would turn
  // -1 into a huge limit.
  const auto positive = [](const nlohmann::json& size, std::string_view key, std::string_view label,
                           const char* name) {
    const std::int64_t value = json_integer(size, key, label);
    if (value < 1) throw std::invalid_argument(std::string(name) + " must be positive");
    return static_cast<std::uint64_t>(value);
  };
  frontend::ProcessorLimits limits;
  // Despite the "edge" in the keys, the values are stored as pixel counts, not side lengths. The
  // token and patch limits are not set here; the Impl constructor derives them from max_context.
  limits.image_min_pixels =
      positive(image_size, "shortest_edge", "preprocessor_config.json.size", "image shortest_edge");
  limits.image_max_pixels =
      positive(image_size, "longest_edge", "preprocessor_config.json.size", "image longest_edge");
  limits.video_min_pixels =
      positive(video_size, "shortest_edge", "video_preprocessor_config.json.size", "video shortest_edge");
  limits.video_max_pixels =
      positive(video_size, "longest_edge", "video_preprocessor_config.json.size", "video longest_edge");

  // Compared before narrowing, so a value beyond 32 bits cannot wrap onto a default.
  const double fps = json_number_or(video, kVideo, "fps", 2.0);
  const std::int64_t min_frames = json_integer_or(video, kVideo, "min_frames", 4);
  const std::int64_t max_frames = json_integer_or(video, kVideo, "max_frames", 768);
  // Absent members take the accepted defaults and pass. Narrowed first, 4294967300 would become 4
  // and slip through as min_frames.
  if (fps != 2.0 || min_frames != 4 || max_frames != 768) {
    throw std::invalid_argument("video_preprocessor_config.json does not match registered sampling defaults");
  }
  limits.fps = fps;
  limits.min_frames = static_cast<std::int32_t>(min_frames);
  limits.max_frames = static_cast<std::int32_t>(max_frames);
  return limits;
}

}  // namespace drelix::models::qwen3_5
