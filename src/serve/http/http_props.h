// The /props document: the server's generation defaults and capabilities as
// chat front ends read them. Built from the options alone. Pure; any thread.
#pragma once

#include <string>

#include "serve/json_text.h"
#include "serve/serve_options.h"

namespace drelix::serve {

// `public_model_id` is accepted for symmetry with the model bodies and not
// used: the document names the artifact path instead.
SortedJson render_props(const ServeOptions& options, const std::string& public_model_id = {});

}  // namespace drelix::serve
