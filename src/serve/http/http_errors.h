// The cross-cutting request checks and error writers of drelix-serve's HTTP
// layer: API family and protected-path tests, the bearer-token check, request
// ids and the two families' error bodies. Called by the HTTP server's
// pre-routing, error and exception handlers and by every route handler, on
// the HTTP worker threads. No state, no locks.
#pragma once

#include <httplib.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "serve/api_error.h"

namespace spdlog {
class logger;
}

namespace drelix::serve {

// The Anthropic family: every path that begins with "/v1/messages".
bool is_anthropic_path(std::string_view path);

// Exactly "/v1", "/props", "/slots", "/tools", or a path that begins with
// "/v1/" or "/v1/streams/lookup".
bool is_protected_path(std::string_view path);

// True when `value` is "Bearer" (any ASCII case) after optional blanks, then
// at least one blank, then exactly `key` with optional trailing blanks. The
// key comparison takes time independent of where the bytes differ. False for
// an empty key.
bool parse_bearer_token(std::string_view value, std::string_view key);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, so that
// a client's bytes echoed in an error message can always be serialised.
std::string lossy_utf8(std::string_view text);

// The error with every text field passed through lossy_utf8: a failure's
// message may quote bytes that are not UTF-8, and its body must still render.
ApiError with_valid_utf8(const ApiError& error);

// Byte-for-byte equality whose time depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Gives an OpenAI-family response under "/v1/" an x-request-id unless it has
// one; leaves every other response alone.
void assign_request_id(const httplib::Request& request, httplib::Response& response);

// x-request-id, else request-id, else "".
std::string response_request_id(const httplib::Response& response);

// The request header's first value, names compared without regard to case;
// "" when absent.
std::string header_value(const httplib::Headers& headers, std::string_view name);

// Removes every header of that name (any case).
void remove_header(httplib::Headers& headers, std::string_view name);

void write_openai_error(httplib::Response& response, const ApiError& error);
// Maps the error to the Anthropic table, replaces the request-id header and
// writes the Anthropic body carrying the same id.
void write_anthropic_error(httplib::Response& response, const ApiError& error, const std::string& request_id);
// 500 "internal_error" with the exception's message, OpenAI shape.
void write_internal_error(httplib::Response& response, const std::exception& exception);
// Anthropic shape with a new Anthropic request id on Anthropic paths, else
// the OpenAI shape.
void write_error_by_family(const httplib::Request& request, httplib::Response& response,
                           const ApiError& error);

// The exception handler of the routes: assigns the request id, logs server
// faults (ApiExceptions of status 500 or more, every other exception) with
// the route name and request id, and writes the error by family: an
// ApiException as it is, a std::exception as a 500 with its message, anything
// else as a 500 "unknown error".
void write_exception_response(const httplib::Request& request, httplib::Response& response,
                              std::exception_ptr error, const std::shared_ptr<spdlog::logger>& console);

// The Access-Control-Allow-Headers value answering a preflight's
// Access-Control-Request-Headers: pieces trimmed of blanks, empty ones
// skipped, case-insensitive duplicates dropped, joined with ", ".
std::string merge_requested_headers(std::string_view requested);

}  // namespace drelix::serve
