/*
 * Builds the JSON for a single model and dumps it compactly; the list body wraps the same object
 * that the single-model body shows.
 */
#include "serve/model_list.h"

#include "serve/json_text.h"

namespace drelix::serve {
namespace {

// SortedJson writes keys in ascending order, so the order of the assignments does not affect the
// output.
SortedJson model_object(std::string_view model_id, std::int64_t created, std::uint64_t max_model_len) {
  SortedJson model = SortedJson::object();
  model["created"] = created;
  model["id"] = std::string(model_id);
  model["max_model_len"] = max_model_len;
  // The same length appears twice, here as n_ctx and above as max_model_len.
  model["meta"] = SortedJson{{"n_ctx", max_model_len}};
  model["object"] = "model";
  model["owned_by"] = "drelix";
  model["status"] = SortedJson{{"value", "loaded"}};
  return model;
}

}  // namespace

std::string render_model_object(std::string_view model_id, std::int64_t created,
                                std::uint64_t max_model_len) {
  return dump_compact(model_object(model_id, created, max_model_len));
}

std::string render_model_list(std::string_view model_id, std::int64_t created, std::uint64_t max_model_len) {
  SortedJson list = SortedJson::object();
  list["data"] = SortedJson::array({model_object(model_id, created, max_model_len)});
  list["object"] = "list";
  return dump_compact(list);
}

}  // namespace drelix::serve
