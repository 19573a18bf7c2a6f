/*
 * Checks the bearer token, path and header-list helpers, then the error responses built on top of
 * them. The helpers are compared with fixed inputs, while the writers fill an httplib response
 * whose status, headers and body are read back. Paths accepted by is_anthropic_path get their own
 * error types and id header, so the last test uses that same helper to choose its expectations. It
 * also captures the log, to tie a response to its log line.
 */
#include "serve/http/http_errors.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace drelix::serve {
namespace {

TEST(HttpErrors, BearerTokenCheck) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // The scheme matches in any case and blanks around the token are dropped, but the token itself
  // must match whole: against "sk-1", both "sk-12" and "sk-" fail.
  const Case cases[] = {
      {"Bearer sk-1", true},
      {"bearer \t sk-1 \t", true},
      {" \tBEARER sk-1", true},
      {"Bearersk-1", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer sk-12", false},
      {"Bearer sk-", false},
      {"Basic sk-1", false},
      {"Bearer sk-1 extra", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bearer_token(c.value, "sk-1"), c.accepted) << c.value;
  // An empty token is refused even though it would equal the empty key.
  EXPECT_FALSE(parse_bearer_token("Bearer ", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(HttpErrors, ProtectedPaths) {
  for (const char* path :
       {"/v1", "/v1/", "/v1/models", "/v1/messages", "/props", "/slots", "/tools", "/v1/streams/lookup"}) {
    EXPECT_TRUE(is_protected_path(path)) << path;
  }
  // A shared prefix is not enough: "/v1x" and "/v12/models" begin with "/v1" but do not continue
  // with a slash.
  for (const char* path : {"/health", "/", "/index.html", "/props2", "/v1x", "/v12/models", "/slots/1"}) {
    EXPECT_FALSE(is_protected_path(path)) << path;
  }
  EXPECT_TRUE(is_anthropic_path("/v1/messages/count_tokens"));
  // Unlike the protected paths, this is a plain prefix match without a segment boundary.
  EXPECT_TRUE(is_anthropic_path("/v1/messagesX"));
  EXPECT_FALSE(is_anthropic_path("/v1/message"));
}

TEST(HttpErrors, PreflightHeaderListIsTrimmedAndDeduplicated) {
  // Splitting at commas gives content-type, Content-Type, an empty entry and x-api-key. The second
  // repeats the first apart from case and the third is dropped, leaving two.
  EXPECT_EQ(merge_requested_headers("content-type, Content-Type, ,\tx-api-key "), "content-type, x-api-key");
  EXPECT_EQ(merge_requested_headers(" , "), "");
}

TEST(HttpErrors, AnthropicErrorsReplaceTheRequestIdHeader) {
  httplib::Response response;
  // httplib compares header names without case and can hold several values, so adding the new id
  // without removing this one would give a count of 2.
  response.set_header("Request-Id", "old");
  write_anthropic_error(response,
                        ApiError{401, "invalid_request_error", "missing or invalid API key", "", "x"},
                        "req_0123456789abcdef");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.get_header_value_count("request-id"), 1u);
  EXPECT_EQ(response.get_header_value("request-id"), "req_0123456789abcdef");
  // The type passed in was invalid_request_error, so for this family the 401 status decides the
  // type.
  EXPECT_NE(response.body.find("\"authentication_error\""), std::string::npos);
  EXPECT_NE(response.body.find("\"request_id\":\"req_0123456789abcdef\""), std::string::npos);
}

}  // namespace
}  // namespace drelix::serve

namespace drelix::serve {
namespace {

struct ExceptionCase {
  const char* path;
  // An exception_ptr lets one table hold unrelated thrown types, including the plain int 42.
  std::exception_ptr error;
  int status;
  const char* type;
  bool logged;
};

TEST(HttpErrors, RouteExceptionsBecomeFamilyErrorsAndServerFaultsAreLogged) {
  const ExceptionCase cases[] = {
      {"/v1/responses/x",
       std::make_exception_ptr(ApiException(ApiError{400, "invalid_request_error", "bad", "p", "c"})), 400,
       "invalid_request_error", false},
      {"/v1/responses/x",
       std::make_exception_ptr(ApiException(ApiError{503, "unavailable", "down", "", "u"})), 503,
       "unavailable", true},
      {"/v1/responses/x", std::make_exception_ptr(std::runtime_error("boom")), 500, "internal_error", true},
      {"/v1/responses/x", std::make_exception_ptr(42), 500, "internal_error", true},
      {"/v1/messages", std::make_exception_ptr(std::runtime_error("boom")), 500, "api_error", true},
  };
  for (const ExceptionCase& c : cases) {
    // A fresh stream for each case means that any text in it was logged by that case. It is
    // declared before the logger because the sink keeps a reference to it.
    std::ostringstream console;
    auto logger = std::make_shared<spdlog::logger>("exceptions",
                                                   std::make_shared<spdlog::sinks::ostream_sink_st>(console));
    httplib::Request request;
    request.path = c.path;
    httplib::Response response;
    write_exception_response(request, response, c.error, logger);
    EXPECT_EQ(response.status, c.status) << c.type;
    const auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["error"]["type"], c.type);
    EXPECT_EQ(!console.str().empty(), c.logged) << c.type;
    if (is_anthropic_path(c.path)) {
      EXPECT_EQ(body["request_id"], response.get_header_value("request-id"));
      EXPECT_FALSE(response.has_header("x-request-id"));
    } else {
      EXPECT_TRUE(response.has_header("x-request-id"));
      // The id sent to the client must also be in the log text, so that a reported failure can be
      // looked up.
      if (c.logged) {
        EXPECT_NE(console.str().find(response.get_header_value("x-request-id")), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace drelix::serve
