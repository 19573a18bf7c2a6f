// How the load plan receives the prompt frontend's resources: the record is
// the frontend's; the plan takes its builder (normally
// frontend's load_frontend_resources) as a FrontendResourcesLoader, so the
// loading code does not link the frontend's code. The views point into bytes
// the load session holds; those bytes move unchanged into the loaded model's
// retained host bytes, so the views stay valid as long as the loaded model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "artifact/load_session.h"
#include "models/qwen3_5/frontend/frontend_resources.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5 {

// Fetches the resources through the session and builds the tokenizer; its
// failures are artifact::ArtifactError.
using FrontendResourcesLoader =
    std::function<FrontendResources(artifact::LoadSession& session, const ModelConfig& config)>;

}  // namespace drelix::models::qwen3_5
