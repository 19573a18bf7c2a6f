/*
 * Compiles a template once and renders it against a JSON context. Construction checks the
 * encoding, then lexes and parses into an Impl that is not changed afterwards. A render converts
 * each context member into engine values, marking input text and tagged pointers on the way,
 * executes the program's nodes in order, gathers their results into one string and turns its parts
 * into text plus spans. Errors leave with the template's name in front, except those of the
 * interrupt check, which travel in a wrapper and are unwrapped at the end.
 */
#include "jinja/template.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "jinja/context.h"
#include "jinja/lexer.h"
#include "jinja/limits.h"
#include "jinja/nodes.h"
#include "jinja/parser.h"
#include "text/utf8.h"

namespace drelix::text {
namespace {

// Carries interrupt_check's exception through the executor undecorated: it
// derives from nothing, so no std::exception handler catches it.
struct Interrupted {
  std::exception_ptr error;
};

jinja::value convert(const nlohmann::ordered_json& json, const std::string& path,
                     const std::unordered_map<std::string, std::int32_t>& tags, bool input, int depth) {
  // Depth starts at 0 for the value passed to json_to_value and grows by one per container, which
  // bounds this recursion.
  if (depth > jinja::kMaxValueDepth) {
    throw std::invalid_argument("Template context nesting exceeds " + std::to_string(jinja::kMaxValueDepth) +
                                " levels");
  }
  jinja::value v;
  switch (json.type()) {
    // Fresh instances: a tagged value must not be a shared constant.
    case nlohmann::ordered_json::value_t::null: v = std::make_shared<jinja::value_none_t>(); break;
    case nlohmann::ordered_json::value_t::boolean:
      v = std::make_shared<jinja::value_bool_t>(json.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      v = std::make_shared<jinja::value_int_t>(json.get<std::int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // Engine integers are signed, so a larger number is refused here; the cast would turn it
      // negative.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::invalid_argument("Template integer exceeds int64");
      v = std::make_shared<jinja::value_int_t>(static_cast<std::int64_t>(u));
      break;
    }
    case nlohmann::ordered_json::value_t::number_float: v = jinja::make_float(json.get<double>()); break;
    case nlohmann::ordered_json::value_t::string:
      v = std::make_shared<jinja::value_string_t>(jinja::string::from_text(json.get_ref<const std::string&>(), 0, input));
      break;
    case nlohmann::ordered_json::value_t::array: {
      v = jinja::make_array();
      v->array_val.reserve(json.size());
      std::size_t i = 0;
      for (const auto& element : json) {
        // Child paths are needed for the tag lookup alone, so with no tags their strings are not
        // built.
        v->array_val.push_back(
            convert(element, tags.empty() ? path : path + "/" + std::to_string(i), tags, input, depth + 1));
        ++i;
      }
      break;
    }
    case nlohmann::ordered_json::value_t::object: {
      auto object = std::make_shared<jinja::value_object_t>();
      object->object_val.reserve(json.size());
      for (const auto& [key, member] : json.items()) {
        auto converted = convert(member, tags.empty() ? path : path + "/" + escape_json_pointer_segment(key), tags,
                                 input, depth + 1);
        // JSON object keys are unique, so every member is a new entry.
        object->object_val.emplace_back(
            std::make_shared<jinja::value_string_t>(jinja::string::from_text(key, 0, input)), std::move(converted));
      }
      // The entries went into object_val directly, past insert, which would have maintained the
      // index. Without this call lookups in a large object would scan all its entries.
      object->reindex();
      v = std::move(object);
      break;
    }
    default: throw std::invalid_argument("Unsupported template JSON value");
  }
  const auto found = tags.empty() ? tags.end() : tags.find(path);
  if (found != tags.end()) {
    v->tag = found->second;
    // The tag on the value does not reach its text; the parts carry their own, and those become
    // the tagged spans of the output.
    if (jinja::is_string(v)) v->str_val.retag(found->second, true);
  }
  return v;
}

TemplateOutput assemble(const jinja::string& collected) {
  TemplateOutput output;
  for (const auto& part : collected.parts()) {
    const std::uint64_t begin = output.text.size();
    output.text += part.text;
    const std::uint64_t end = output.text.size();
    if (part.input && !part.text.empty()) {
      // Touching input parts become one span: "ab" and "cd" at bytes 0 and 2 give [0, 4). Empty
      // parts are skipped and leave end equal to the next begin, so they do not break a run.
      if (!output.input_spans.empty() && output.input_spans.back().end == begin) {
        output.input_spans.back().end = end;
      } else {
        output.input_spans.push_back({begin, end});
      }
    }
    // Tagged spans are not joined, because each has its own tag and offset; string::append_part
    // has already merged the parts that continue one another.
    if (part.tag != 0) {
      output.tagged_spans.push_back(
          {part.tag, begin, end, part.has_offset ? std::optional<std::uint64_t>(part.offset) : std::nullopt});
    }
  }
  return output;
}

}  // namespace

struct JinjaTemplate::Impl {
  std::string name;
  std::string source;
  std::unique_ptr<jinja::program> program;
};

JinjaTemplate::JinjaTemplate(std::string source, std::string name) {
  auto impl = std::make_shared<Impl>();
  impl->name = std::move(name);
  try {
    // The result is dropped; the call stands here so that a failure in it ends the compile before
    // lexing.
    text::decode_utf8(source, "chat template");
    jinja::lexer lexer;
    jinja::lexer_result lexed = lexer.tokenize(source);
    impl->program = jinja::parse(lexed);
    // Moved out after parse, which still reads lexed. source() and the render context use this
    // text, not the constructor's argument.
    impl->source = std::move(lexed.source);
  } catch (const std::exception& e) {
    throw std::invalid_argument(impl->name + ": " + e.what());
  }
  impl_ = std::move(impl);
}

const std::string& JinjaTemplate::source() const { return impl_->source; }

TemplateOutput JinjaTemplate::render(const nlohmann::ordered_json& context,
                                     const TemplateRenderOptions& options) const {
  if (!context.is_object()) throw std::invalid_argument("Template context must be an object");
  // Outside the try block, so its exception needs no wrapper to leave unchanged.
  if (options.interrupt_check) options.interrupt_check();
  try {
    // Opened before any value of the render exists and closed after all are
    // gone, so it frees exactly the values that contain themselves.
    const jinja::mutation_scope mutations;
    jinja::context ctx(impl_->source);
    ctx.now = options.now;
    const auto checked = [&options] {
      try {
        options.interrupt_check();
      } catch (...) {
        throw Interrupted{std::current_exception()};
      }
    };
    if (options.interrupt_check) {
      // Copies of the hook share this counter through the pointer, so copying the std::function
      // does not restart the count. The check runs on calls 256, 512 and so on.
      auto counter = std::make_shared<std::uint64_t>(0);
      ctx.execute_hook = [counter, checked] {
        if ((++*counter & 0xFF) == 0) checked();
      };
    }
    std::unordered_map<std::string, std::int32_t> tags;
    for (std::size_t i = 0; i < options.tagged_path_count; ++i) {
      // emplace keeps the first tag when a pointer is listed twice.
      tags.emplace(options.tagged_paths[i].pointer, options.tagged_paths[i].tag);
    }
    for (const auto& [key, member] : context.items()) {
      // Each top-level member counts as input unless its key is listed; the flag then applies to
      // all strings and object keys below it.
      bool input = true;
      for (std::size_t i = 0; i < options.trusted_key_count; ++i) {
        if (options.trusted_keys[i] == key) input = false;
      }
      ctx.set(key, json_to_value(member, "/" + escape_json_pointer_segment(key), tags, input));
    }
    auto results = jinja::make_array();
    for (const auto& node : impl_->program->body) results->array_val.push_back(node->execute(ctx));
    const jinja::value collected = jinja::collect_output(results);
    TemplateOutput output = assemble(collected->str_val);
    if (options.interrupt_check) checked();
    return output;
  } catch (const Interrupted& interrupted) {
    // Rethrows the stored exception itself, with its type and message intact and without the
    // template name.
    std::rethrow_exception(interrupted.error);
  } catch (const std::exception& e) {
    throw std::invalid_argument(impl_->name + ": " + e.what());
  }
}

jinja::value json_to_value(const nlohmann::ordered_json& json, const std::string& path,
                           const std::unordered_map<std::string, std::int32_t>& tags, bool input) {
  return convert(json, path, tags, input, 0);
}

std::string escape_json_pointer_segment(std::string segment) {
  // "~" must go first: "a/b~c" becomes "a/b~0c" and then "a~1b~0c". In the other order the "~" of
  // a fresh "~1" would be escaped again.
  replace_all(segment, "~", "~0");
  replace_all(segment, "/", "~1");
  return segment;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern matches at each position without advancing, so the loop would never end.
  if (from.empty()) return;
  std::string result;
  std::size_t position = 0;
  while (true) {
    const auto found = text.find(from, position);
    if (found == std::string::npos) break;
    result.append(text, position, found - position);
    result += to;
    // Continues after the match in the untouched input, so replacement text is not searched again
    // and turning "~" into "~0" terminates.
    position = found + from.size();
  }
  result.append(text, position, std::string::npos);
  text = std::move(result);
}

}  // namespace drelix::text
