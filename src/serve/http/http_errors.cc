/*
 * Answers the questions every route shares about a request, such as its API family, its bearer
 * token and its request id, and turns failures into JSON error responses. A thrown exception
 * enters through write_exception_response, which settles the request id, logs server faults and
 * then picks the writer by path. Both writers clean the error's text to valid UTF-8 before
 * rendering it. The functions keep no state between calls, working only on their arguments and the
 * response they are given.
 */
#include "serve/http/http_errors.h"

#include <cstddef>
#include <vector>

#include "product/request_lines.h"
#include "serve/error_body.h"
#include "serve/http/http_observation.h"
#include "serve/identifiers.h"
#include "serve/json_text.h"

namespace drelix::serve {
namespace {

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's buffer, empty when the text is all blanks, so it must not
// outlive that buffer.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_anthropic_path(std::string_view path) { return starts_with(path, "/v1/messages"); }

bool is_protected_path(std::string_view path) {
  return path == "/v1" || starts_with(path, "/v1/") || path == "/props" || path == "/slots" ||
         path == "/tools" || starts_with(path, "/v1/streams/lookup");
}

std::string lossy_utf8(std::string_view text) {
  // The replace handler swaps ill-formed bytes while dumping, where the default strict one would
  // throw. Parsing the result then undoes the quotes and escapes, so well-formed text comes back
  // unchanged.
  const std::string quoted =
      SortedJson(std::string(text)).dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  return SortedJson::parse(quoted).get<std::string>();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from leaving the loop at the first mismatch. Differing bits are
  // OR-ed in and never cleared, so one unequal byte anywhere leaves a nonzero result.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

bool parse_bearer_token(std::string_view value, std::string_view key) {
  if (key.empty()) return false;
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  if (value.size() < 6 || !iequals(value.substr(0, 6), "Bearer")) return false;
  value.remove_prefix(6);
  // The scheme needs a blank after it. With key "abc", "bearer  abc " leaves "  abc " here and
  // matches once trimmed, while "Bearerabc" is refused.
  if (value.empty() || !is_blank(value.front())) return false;
  return constant_time_equal(trim_blanks(value), key);
}

std::string header_value(const httplib::Headers& headers, std::string_view name) {
  // httplib keeps headers in a case-insensitive multimap, in arrival order
  // within one name.
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

void remove_header(httplib::Headers& headers, std::string_view name) { headers.erase(std::string(name)); }

void assign_request_id(const httplib::Request& request, httplib::Response& response) {
  const std::string_view path = request.path;
  if (path.size() < 4 || !starts_with(path, "/v1/")) return;
  if (is_anthropic_path(path)) return;
  // An id already set is kept, so calling this twice for one response doesn't change it.
  if (response.has_header("x-request-id")) return;
  response.set_header("x-request-id", make_request_id());
}

std::string response_request_id(const httplib::Response& response) {
  if (response.has_header("x-request-id")) return response.get_header_value("x-request-id");
  if (response.has_header("request-id")) return response.get_header_value("request-id");
  return {};
}

ApiError with_valid_utf8(const ApiError& error) {
  return ApiError{error.status, lossy_utf8(error.type), lossy_utf8(error.message), lossy_utf8(error.param),
                  lossy_utf8(error.code)};
}

void write_openai_error(httplib::Response& response, const ApiError& error) {
  response.status = error.status;
  response.set_content(render_openai_error(with_valid_utf8(error)), "application/json");
}

void write_anthropic_error(httplib::Response& response, const ApiError& error,
                           const std::string& request_id) {
  // Status and body both come from the mapped error, since the mapping may change the status.
  const ApiError mapped = to_anthropic_error(with_valid_utf8(error));
  response.status = mapped.status;
  // set_header adds to a multimap rather than replacing, so without this the response could carry
  // two ids.
  remove_header(response.headers, "request-id");
  response.set_header("request-id", request_id);
  response.set_content(render_anthropic_error(mapped, request_id), "application/json");
}

void write_internal_error(httplib::Response& response, const std::exception& exception) {
  write_openai_error(response, ApiError{500, "internal_error", exception.what(), "", ""});
}

void write_error_by_family(const httplib::Request& request, httplib::Response& response,
                           const ApiError& error) {
  if (is_anthropic_path(request.path)) {
    write_anthropic_error(response, error, make_anthropic_request_id());
  } else {
    write_openai_error(response, error);
  }
}

void write_exception_response(const httplib::Request& request, httplib::Response& response,
                              std::exception_ptr error, const std::shared_ptr<spdlog::logger>& console) {
  // Must come before the id is read below, or the log line could lack the id the client receives.
  assign_request_id(request, response);
  // Read before the error is written: an Anthropic error brings its own id.
  const std::string request_id = response_request_id(response);
  const std::string_view route = route_name(request.path);
  try {
    // Rethrowing lets the catch clauses sort the error by type; the pointer must not be null.
    std::rethrow_exception(std::move(error));
  } catch (const ApiException& api) {
    // A 404 is answered without a log line; a 503 is logged and answered.
    if (api.error().status >= 500) {
      log_http_failure(console, route, make_request_failure(RequestStage::Http, api.error()), request_id);
    }
    write_error_by_family(request, response, api.error());
  } catch (const std::exception& other) {
    log_http_failure(console, route, internal_failure(RequestStage::Http, other.what()), request_id);
    if (is_anthropic_path(request.path)) {
      write_error_by_family(request, response, ApiError{500, "internal_error", other.what(), "", ""});
    } else {
      write_internal_error(response, other);
    }
  } catch (...) {
    log_http_failure(console, route, internal_failure(RequestStage::Http, "unknown error"), request_id);
    write_error_by_family(request, response, ApiError{500, "internal_error", "unknown error", "", ""});
  }
}

std::string merge_requested_headers(std::string_view requested) {
  // These views point into the caller's text. Advancing `requested` moves only the view, so they
  // stay valid until joined.
  std::vector<std::string_view> kept;
  while (true) {
    const std::size_t comma = requested.find(',');
    const std::string_view piece = trim_blanks(requested.substr(0, comma));
    if (!piece.empty()) {
      bool seen = false;
      // The first spelling wins: "X-A, x-a,,B" gives "X-A, B".
      for (std::string_view name : kept) seen = seen || iequals(name, piece);
      if (!seen) kept.push_back(piece);
    }
    // Must precede the advance: npos + 1 wraps to 0, so the last piece would be read again
    // forever.
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  std::string joined;
  for (std::string_view name : kept) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

}  // namespace drelix::serve
