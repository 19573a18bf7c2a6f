/*
 * Turns cache_control members into cache breakpoints. One function reads a single member and
 * returns its ttl; the other works on the parsed request, counting the breakpoints its tools and
 * messages carry and then placing the body's own cache_control on the last boundary that can hold
 * it. Tools and messages must therefore be filled in first, or both the count and the target come
 * out wrong.
 */
#include <string>

#include "serve/anthropic_content.h"
#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {

std::optional<std::uint8_t> parse_cache_control(const Json& value, const std::string& param) {
  const Json* control = present_member(value, "cache_control");
  if (control == nullptr) return std::nullopt;
  const char* code = "invalid_cache_control";
  if (!control->is_object()) throw_invalid_request("cache_control must be an object", param, code);
  auto type = control->find("type");
  if (type == control->end() || !type->is_string() || *type != "ephemeral") {
    throw_invalid_request("cache_control.type must be 'ephemeral'", param, code);
  }
  // A marker without a ttl gets five minutes, while no marker at all gives nullopt, so callers can
  // tell the two apart.
  auto ttl = control->find("ttl");
  if (ttl == control->end()) return kTtlFiveMinutes;
  if (ttl->is_string() && *ttl == "5m") return kTtlFiveMinutes;
  if (ttl->is_string() && *ttl == "1h") return kTtlOneHour;
  throw_invalid_request("cache_control.ttl must be '5m' or '1h'", param, code);
}

void resolve_cache_breakpoints(const Json& body, GenerationRequest& request) {
  std::size_t block_level = 0;
  for (const ToolDefinition& tool : request.tools) block_level += tool.cache_breakpoint.has_value();
  for (const RequestMessage& message : request.messages) {
    for (const ContentPart& part : message.content) block_level += part.cache_breakpoint.has_value();
    block_level += message.cache_breakpoint.has_value();
  }
  const std::string param = "cache_control";
  if (block_level > 4) {
    throw_invalid_request("at most four block-level cache_control breakpoints are supported per request",
                          param, "too_many_cache_breakpoints");
  }
  const auto ttl = parse_cache_control(body, param);
  if (!ttl) return;
  request.automatic_cache_markers = false;

  std::optional<CacheBreakpoint>* target = nullptr;
  // Walks back to the last message that has something to mark. Tool calls take precedence, with
  // the boundary on the message itself; otherwise the last content part holds it. Tools serve only
  // when no message qualifies.
  for (auto it = request.messages.rbegin(); it != request.messages.rend() && target == nullptr; ++it) {
    if (!it->tool_calls.empty()) {
      target = &it->cache_breakpoint;
    } else if (!it->content.empty()) {
      target = &it->content.back().cache_breakpoint;
    }
  }
  if (target == nullptr && !request.tools.empty()) target = &request.tools.back().cache_breakpoint;
  if (target == nullptr) return;
  // The boundary is already marked, so no new breakpoint arises and the limit of four is not
  // touched. The flag is OR-ed in to keep the evidence already there.
  if (target->has_value()) {
    if ((*target)->ttl != *ttl) {
      throw_invalid_request(
          "request-level cache_control and the final block-level cache_control target the same "
          "boundary with different ttl values",
          param, "conflicting_cache_ttl");
    }
    (*target)->evidence = static_cast<std::uint8_t>((*target)->evidence | kEvidenceRequested);
    return;
  }
  // Four block markers pass if one sits on the target; four elsewhere plus this one would make
  // five.
  if (block_level == 4) {
    throw_invalid_request(
        "request-level cache_control needs a fifth distinct cache write after four block-level "
        "breakpoints",
        param, "too_many_cache_breakpoints");
  }
  *target = CacheBreakpoint{0, kEvidenceRequested, *ttl};
}

}  // namespace drelix::serve
