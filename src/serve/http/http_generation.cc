/*
 * Copies the figures a request summary needs out of a prepared request and supplies small helpers
 * for the route handlers: a disconnect probe, exception text, the service reference and the
 * default token limit. The probe holds a raw pointer to the worker's current connection, so it
 * must not outlive that request.
 */
#include "serve/http/http_generation.h"

#include <algorithm>

#include "serve/http/http_connection.h"

namespace drelix::serve {

RequestPreparationFacts preparation_facts(const PreparedRequest& prepared) {
  RequestPreparationFacts facts;
  facts.prompt_thinking = prepared.thinking;
  facts.thinking_budget = prepared.thinking_budget;
  facts.thinking.enable_thinking = prepared.thinking;
  facts.thinking.reasoning_effort = prepared.reasoning_effort;
  facts.thinking.preserve_thinking = prepared.preserve_thinking;
  facts.sampling = prepared.sampling;
  facts.acquisition_seconds = prepared.media_seconds;
  facts.preparation_statistics = prepared.preparation_stats;
  return facts;
}

CancellationCheck connection_closed_check(const httplib::Request&) {
  HttpConnection* connection = HttpConnection::current();
  if (connection == nullptr) return {};
  return [connection] { return connection->peer_closed(); };
}

std::string exception_message(const std::exception& error) {
  const char* text = error.what();
  // The null test comes first because the second test reads through the pointer.
  return text == nullptr || *text == '\0' ? std::string("Unknown exception") : std::string(text);
}

GenerationService& HttpServer::generation_service() const {
  if (service_ == nullptr) throw std::logic_error("HTTP generation service is not attached");
  return *service_;
}

void HttpServer::attach(GenerationService& service) { attach(&service, service.engine()); }

}  // namespace drelix::serve

namespace drelix::serve {

std::uint32_t HttpServer::default_max_tokens() const {
  // Clamping comes before the cast, so -1 becomes 0 instead of wrapping to 4294967295.
  return static_cast<std::uint32_t>(std::max(options_.default_max_tokens, 0));
}

}  // namespace drelix::serve
