// Bodies of GET /v1/models and GET /v1/models/<id>. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drelix::serve {

// {"created","id","max_model_len","meta":{"n_ctx"},"object":"model",
//  "owned_by":"drelix","status":{"value":"loaded"}}, compact.
std::string render_model_object(std::string_view model_id, std::int64_t created, std::uint64_t max_model_len);

// {"data":[the model object],"object":"list"}, compact.
std::string render_model_list(std::string_view model_id, std::int64_t created, std::uint64_t max_model_len);

}  // namespace drelix::serve
