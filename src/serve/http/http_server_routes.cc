// The informational and stored-response routes of HttpServer.
#include "serve/http/http_errors.h"
#include "serve/http/http_props.h"
#include "serve/http/http_server.h"
#include "serve/http/http_stored_responses.h"
#include "serve/identifiers.h"
#include "serve/model_list.h"

namespace drelix::serve {
namespace {

void set_json(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

}  // namespace

// A null engine_ is tested before ready() is called, so a server without an engine answers 503
// just like one whose engine is not ready.
void HttpServer::handle_health(const httplib::Request&, httplib::Response& response) {
  const bool ready = engine_ != nullptr && engine_->ready();
  set_json(response, ready ? 200 : 503, ready ? R"({"status":"ok"})" : R"({"status":"unavailable"})");
}

void HttpServer::handle_models(const httplib::Request&, httplib::Response& response) {
  // The time handed to the renderer is read during the request, not remembered from startup.
  set_json(response, 200, render_model_list(public_model_id_, unix_time_seconds(), options_.max_context));
}

void HttpServer::handle_model(const httplib::Request& request, httplib::Response& response) {
  const std::string id = path_parameter(request);
  // The comparison is exact and case-sensitive. The id comes from the URL and may hold bytes that
  // are not valid UTF-8, so it passes through lossy_utf8 before it enters the JSON error.
  if (id != public_model_id_) {
    write_openai_error(response, ApiError{404, "invalid_request_error",
                                          "model '" + lossy_utf8(id) + "' not found", "", "model_not_found"});
    return;
  }
  set_json(response, 200, render_model_object(public_model_id_, unix_time_seconds(), options_.max_context));
}

void HttpServer::handle_props(const httplib::Request&, httplib::Response& response) {
  set_json(response, 200, dump_compact(render_props(options_, public_model_id_)));
}

void HttpServer::handle_response_compact(const httplib::Request&, httplib::Response& response) {
  write_openai_error(response, ApiError{400, "invalid_request_error", "Responses compaction is not supported",
                                        "context_management", "compaction_not_supported"});
}

void HttpServer::handle_response_cancel(const httplib::Request& request, httplib::Response& response) {
  const std::string id = path_parameter(request);
  // The lookup serves only to choose the error: an unknown id gets 404, a stored one gets 400. No
  // path through here cancels anything or reports success.
  if (!response_store_.find(id)) {
    write_openai_error(response, response_not_found(id));
    return;
  }
  write_openai_error(
      response,
      ApiError{400, "invalid_request_error",
               "only background responses can be cancelled; Drelix does not support background execution", "",
               "background_not_supported"});
}

void HttpServer::handle_response_input_items(const httplib::Request& request, httplib::Response& response) {
  const std::string id = path_parameter(request);
  const StoredResponsePtr stored = response_store_.find(id);
  if (!stored) {
    write_openai_error(response, response_not_found(id));
    return;
  }
  // The query is checked only now, after the lookup, so an unknown id combined with a bad limit
  // answers 404. An ApiException from the check is not caught here and leaves the handler.
  set_json(response, 200, dump_compact(list_input_items(request, *stored)));
}

void HttpServer::handle_response_get(const httplib::Request& request, httplib::Response& response) {
  // Runs before the lookup, unlike the checks of the input-item listing: a refused query such as
  // stream=true throws even when the id is unknown.
  check_retrieve_query(request);
  const std::string id = path_parameter(request);
  const StoredResponsePtr stored = response_store_.find(id);
  if (!stored) {
    write_openai_error(response, response_not_found(id));
    return;
  }
  set_json(response, 200, dump_compact(stored->body));
}

void HttpServer::handle_response_delete(const httplib::Request& request, httplib::Response& response) {
  const std::string id = path_parameter(request);
  // The result of remove decides the answer, so there is no separate find that another worker
  // could make outdated before the deletion.
  if (!response_store_.remove(id)) {
    write_openai_error(response, response_not_found(id));
    return;
  }
  SortedJson body = SortedJson::object();
  body["id"] = id;
  body["object"] = "response.deleted";
  body["deleted"] = true;
  set_json(response, 200, dump_compact(body));
}

}  // namespace drelix::serve
