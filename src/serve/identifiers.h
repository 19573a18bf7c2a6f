// Random identifiers and the wall clock of API objects. Identifiers name
// stored responses, messages and tool calls, so they come from the operating
// system's cryptographically secure source and cannot be predicted from
// earlier ones. Any thread; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drelix::serve {

// 64 random bits from the operating system's secure source. Throws
// std::runtime_error only when that source is unavailable.
std::uint64_t secure_random_u64();

// prefix + 16 lower-case hex digits (one 64-bit draw).
std::string make_random_id(std::string_view prefix);
// prefix + "_" + 32 lower-case hex digits (two draws).
std::string make_prefixed_id(std::string_view prefix);
// "req_" + 32 hex digits: the x-request-id of the OpenAI routes.
std::string make_request_id();
// "resp_" + 32 hex digits.
std::string make_response_id();
// "chatcmpl-" + 16 hex digits.
std::string make_chat_completion_id();
// "call_" + 16 hex digits.
std::string make_tool_call_id();
// "req_" + 16 hex digits: the request-id of the Anthropic routes.
std::string make_anthropic_request_id();

// Whole seconds since 1970-01-01 UTC, truncated.
std::int64_t unix_time_seconds();

}  // namespace drelix::serve
