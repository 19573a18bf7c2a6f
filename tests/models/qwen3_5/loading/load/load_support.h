// Shared pieces of the model-loading tests: the frontend-resource loader the
// load plan is given (the engine's own tokenizer over the artifact's
// resources), loading a written model in one call, and a host-runtime
// settings guard.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "artifact/artifact_reader.h"
#include "core/device.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "runtime/engine/public/startup.h"

namespace drelix::models::qwen3_5::testing {

// Builds the tokenizer from the "text" component's resources; the public
// token count is the tokenizer's dense id count.
FrontendResources load_test_frontend(artifact::LoadSession& session, const ModelConfig& config);

struct Loaded {
  std::unique_ptr<artifact::ArtifactReader> reader;
  std::unique_ptr<LoadedModel> model;
  std::vector<StartupEvent> events;
};

// Opens, plans and executes the load of a written model.
Loaded load_model(const std::filesystem::path& path, const CudaDevice& device, LoadOptions options = {});

}  // namespace drelix::models::qwen3_5::testing
