/*
 * Draws random bits from the kernel and writes them as fixed-width hex behind a caller's prefix.
 * The id makers keep no state, and a failed draw throws, so no id is built from partly filled
 * bytes.
 */
#include "serve/identifiers.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace drelix::serve {
namespace {

// The buffer holds 16 digits and snprintf's terminator, which the append leaves out. Zero padding
// keeps the width: 255 becomes 00000000000000ff.
void append_hex(std::string& out, std::uint64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  out.append(digits, 16);
}

}  // namespace

std::uint64_t secure_random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
  // for the rest at the current offset.
  while (filled < sizeof value) {
    const ssize_t got = getrandom(out + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source is unavailable");
    }
    filled += static_cast<std::size_t>(got);
  }
  return value;
}

std::string make_random_id(std::string_view prefix) {
  std::string id(prefix);
  append_hex(id, secure_random_u64());
  return id;
}

std::string make_prefixed_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  append_hex(id, secure_random_u64());
  append_hex(id, secure_random_u64());
  return id;
}

std::string make_request_id() { return make_prefixed_id("req"); }
std::string make_response_id() { return make_prefixed_id("resp"); }
std::string make_chat_completion_id() { return make_random_id("chatcmpl-"); }
std::string make_tool_call_id() { return make_random_id("call_"); }
std::string make_anthropic_request_id() { return make_random_id("req_"); }

std::int64_t unix_time_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace drelix::serve
