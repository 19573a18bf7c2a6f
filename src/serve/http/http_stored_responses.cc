/*
 * Keeps finished responses for later retrieval and answers queries about them. store_response
 * turns the context a handler collected into one record and hands it to the store;
 * list_input_items later reads such a record and builds one page of its input. The query checks
 * signal a refusal by throwing, so a caller that gets a value back can use it without testing for
 * errors. The functions hold no state of their own: what they work on arrives through their
 * arguments.
 */
#include "serve/http/http_stored_responses.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "serve/http/http_errors.h"

namespace drelix::serve {
namespace {

constexpr const char* kImageUrlInclude = "message.input_image.image_url";

// Drops only the image_url member and keeps the part itself, so the count and order of parts stay
// as stored. Content that is not an array, such as a plain string, is left alone.
void strip_image_urls(SortedJson& parts) {
  if (!parts.is_array()) return;
  for (SortedJson& part : parts) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "input_image") {
      part.erase("image_url");
    }
  }
}

// The returned pointer refers into the item, so it is valid only while that item is alive and
// unchanged. Null stands for a non-object, a missing id or an id that is not a string.
const std::string* item_id(const SortedJson& item) {
  if (!item.is_object()) return nullptr;
  const auto id = item.find("id");
  return id != item.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

SortedJson id_or_null(const SortedJson& item) {
  const std::string* id = item_id(item);
  return id != nullptr ? SortedJson(*id) : SortedJson(nullptr);
}

}  // namespace

void store_response(ResponseStoreInterface& store, ResponseStoreContext context, std::string response_id,
                    const SortedJson& rendered_response, std::vector<RequestMessage> output_messages,
                    std::optional<bool> preserve_thinking) {
  if (!context.store) return;
  // Checked after the opt-out, so a response that is not to be stored may lack a key, and before
  // the moves below start to empty the context.
  if (context.session_key.empty()) throw std::logic_error("stored Response has no Engine session key");
  ContextNodePtr output_node = make_response_context(
      std::move(context.previous_context), std::move(context.input_messages), std::move(output_messages));
  StoredOpenAIResponse stored;
  stored.id = std::move(response_id);
  stored.session_key = std::move(context.session_key);
  stored.body = rendered_response;
  stored.input_items = std::move(context.input_items);
  stored.context = std::move(output_node);
  stored.preserve_thinking = preserve_thinking;
  store.put(std::move(stored));
}

std::string path_parameter(const httplib::Request& request) {
  // matches[0] is the whole matched path and matches[1] the first capture group, so fewer than two
  // entries means that nothing was captured.
  return request.matches.size() < 2 ? std::string() : request.matches[1].str();
}

ApiError response_not_found(const std::string& id) {
  return ApiError{404, "invalid_request_error", "response '" + lossy_utf8(id) + "' not found", "response_id",
                  "response_not_found"};
}

// Declared [[noreturn]], which lets query_bool end on this call without a return statement.
void throw_invalid_request_copy(const std::string& message, const std::string& param,
                                const std::string& code) {
  throw_invalid_request(message, param, code);
}

void reject_unknown_query_parameters(const httplib::Request& request,
                                     std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : request.params) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(name)) == allowed.end()) {
      const std::string shown = lossy_utf8(name);
      throw_invalid_request_copy("unknown query parameter: " + shown, shown, "unknown_parameter");
    }
  }
}

std::int32_t query_limit(const httplib::Request& request) {
  if (!request.has_param("limit")) return 20;
  const std::string value = request.get_param_value("limit");
  const bool digits =
      !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t limit = 0;
  if (digits) {
    for (char c : value) {
      limit = limit * 10 + (c - '0');
      // Stopping once the value passes 100 keeps a long digit string from overflowing: for 99999
      // the loop goes 9, 99, 999 and breaks, and the range test below refuses it. Leading zeros
      // are accepted, so 007 means 7.
      if (limit > 100) break;
    }
  }
  if (!digits || limit < 1 || limit > 100) {
    throw_invalid_request_copy("limit must be an integer in [1,100]", "limit", "invalid_pagination");
  }
  return static_cast<std::int32_t>(limit);
}

bool query_bool(const httplib::Request& request, const std::string& name, bool default_value) {
  if (!request.has_param(name)) return default_value;
  // A parameter that is present but empty, or spelled True, is refused; the default applies only
  // when the name is absent.
  const std::string value = request.get_param_value(name);
  if (value == "true") return true;
  if (value == "false") return false;
  throw_invalid_request_copy(name + " must be 'true' or 'false'", name, "invalid_value");
}

void check_retrieve_query(const httplib::Request& request) {
  reject_unknown_query_parameters(request, {"include", "include_obfuscation", "starting_after", "stream"});
  if (!request.get_param_value("include").empty()) {
    throw_invalid_request_copy("additional stored Response fields are not available", "include",
                               "include_not_supported");
  }
  // Called for its check alone: a malformed value throws, while true and false are both accepted
  // and change nothing.
  query_bool(request, "include_obfuscation", true);
  if (!request.get_param_value("starting_after").empty()) {
    throw_invalid_request_copy("stream event recovery is not available for stored Responses",
                               "starting_after", "stream_recovery_not_supported");
  }
  if (query_bool(request, "stream", false)) {
    throw_invalid_request_copy("stored Response event streams are not retained", "stream",
                               "retrieve_stream_not_supported");
  }
}

SortedJson list_input_items(const httplib::Request& request, const StoredOpenAIResponse& stored) {
  reject_unknown_query_parameters(request, {"after", "include", "limit", "order"});
  const std::string include = request.get_param_value("include");
  if (!include.empty() && include != kImageUrlInclude) {
    throw_invalid_request_copy("only include=message.input_image.image_url is available", "include",
                               "include_not_supported");
  }
  const bool keep_image_urls = !include.empty();
  const std::size_t limit = static_cast<std::size_t>(query_limit(request));
  bool descending = true;
  if (request.has_param("order")) {
    const std::string order = request.get_param_value("order");
    if (order != "asc" && order != "desc") {
      throw_invalid_request_copy("order must be 'asc' or 'desc'", "order", "invalid_pagination");
    }
    descending = order == "desc";
  }
  // Pointers into stored.input_items allow reversing and searching without copying an Item; only
  // those on the page are copied below.
  std::vector<const SortedJson*> ordered;
  ordered.reserve(stored.input_items.size());
  for (const SortedJson& item : stored.input_items) ordered.push_back(&item);
  if (descending) std::reverse(ordered.begin(), ordered.end());

  std::size_t start = 0;
  if (request.has_param("after")) {
    const std::string after = request.get_param_value("after");
    // The cursor is looked up in the order being served, so paging goes on in the same direction.
    // Items a, b, c, d in descending order are d, c, b, a; after=c with limit=1 gives start 2 and
    // end 3, so the page holds b and has_more is true, as 3 < 4.
    const auto match = std::find_if(ordered.begin(), ordered.end(), [&](const SortedJson* item) {
      const std::string* id = item_id(*item);
      return id != nullptr && *id == after;
    });
    if (match == ordered.end()) {
      throw_invalid_request_copy("after does not identify an input Item in this response", "after",
                                 "invalid_pagination");
    }
    // A cursor on the last Item makes start equal to the size of the list; the loop then runs zero
    // times and the reply has empty data, null ids and has_more false.
    start = static_cast<std::size_t>(match - ordered.begin()) + 1;
  }
  const std::size_t end = std::min(start + limit, ordered.size());

  SortedJson data = SortedJson::array();
  for (std::size_t i = start; i < end; ++i) {
    // Copied because stripping must not alter the stored Item, which a later request may ask for
    // with its image URLs.
    SortedJson item = *ordered[i];
    if (!keep_image_urls && item.is_object()) {
      if (const auto content = item.find("content"); content != item.end()) strip_image_urls(*content);
      const auto type = item.find("type");
      if (type != item.end() && type->is_string() &&
          type->get_ref<const std::string&>() == "function_call_output") {
        if (const auto output = item.find("output"); output != item.end()) strip_image_urls(*output);
      }
    }
    data.push_back(std::move(item));
  }
  SortedJson body = SortedJson::object();
  body["object"] = "list";
  // Both ids are read before data is moved into the body; afterwards it would no longer hold the
  // page.
  body["first_id"] = data.empty() ? SortedJson(nullptr) : id_or_null(data.front());
  body["last_id"] = data.empty() ? SortedJson(nullptr) : id_or_null(data.back());
  body["has_more"] = end < ordered.size();
  body["data"] = std::move(data);
  return body;
}

ApiError make_server_error(const std::exception& error) {
  return ApiError{500, "server_error", error.what(), "", ""};
}

ApiException to_responses_error(ApiError error) {
  // Only the param is rewritten; the message keeps its wording, and other params pass through
  // unchanged.
  if (error.param == "messages") {
    error.param = "input";
  } else if (error.param == "reasoning_effort") {
    error.param = "reasoning.effort";
  }
  return ApiException(std::move(error));
}

}  // namespace drelix::serve
