// Model loading in two calls, both made by the model instance on the engine's
// constructing thread. plan_model_load decides everything without GPU work:
// it parses the configuration of the selected components, has the frontend
// build its resources, declares every parameter and fixes where every
// artifact object will live. execute_load_plan uploads the weights (start-up
// phases WeightLoading and StagingPinning), materializes the declared
// parameters over the resident objects and returns the LoadedModel that the
// weight binding, the model identity and the engine read.
//
// The reader is a local of the model instance's construction: the plan holds
// a pointer to it and must be executed before it is destroyed; the LoadedModel
// does not need it. Failures are artifact::ArtifactError (and the runtime
// errors of device and pinned allocation).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifact/artifact_reader.h"
#include "artifact/load_session.h"
#include "core/device.h"
#include "models/qwen3_5/loading/draft_declarations.h"
#include "models/qwen3_5/loading/frontend_resources.h"
#include "models/qwen3_5/loading/model_config.h"
#include "models/qwen3_5/loading/parameter_declarations.h"
#include "models/qwen3_5/loading/weight_upload.h"
#include "runtime/engine/public/startup.h"

namespace drelix::models::qwen3_5 {

// One matrix with the Use through which it is read.
struct ProjectionInput {
  const WeightView* view = nullptr;  // not owned
  ActivationPolicy policy = ActivationPolicy::A16Only;
  std::optional<float> activation_divisor;
};

struct ModelLoadPlan {
  ModelConfig config;
  LoadOptions options;
  TextDeclarations text;
  std::optional<VisionDeclarations> vision;
  std::optional<MtpDeclarations> mtp;
  std::optional<DFlashDeclarations> draft;
  std::optional<ProposalHeadDeclarations> proposal;
  std::vector<ParameterDeclaration> declarations;
  artifact::MaterializationPlan materialization;
  FrontendResources frontend;
  std::string model_name;
  std::string metadata_json;
  std::string provenance_json;
  artifact::EntryId entry_id{};
};

struct LoadedModel {
  std::unique_ptr<DeviceArena> arena;
  std::vector<artifact::ObjectBacking> objects;
  LoadStatistics statistics;
  ModelConfig config;
  LoadOptions options;
  TextDeclarations text;
  std::optional<VisionDeclarations> vision;
  std::optional<MtpDeclarations> mtp;
  std::optional<DFlashDeclarations> draft;
  std::optional<ProposalHeadDeclarations> proposal;
  std::vector<MaterializedParameter> parameters;
  FrontendResources frontend;
  std::string model_name;
  std::string metadata_json;
  std::string provenance_json;
  artifact::EntryId entry_id{};

  LoadedModel() = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  // The input of a parameter with exactly one Use; std::invalid_argument
  // "weight input requires an explicit mathematical use" otherwise.
  ProjectionInput weight_input(ParameterIndex parameter) const;
  // The given Use; std::out_of_range outside the parameters or their Uses.
  ProjectionInput weight_input(UseRef use) const;
};

std::unique_ptr<ModelLoadPlan> plan_model_load(artifact::ArtifactReader& reader, LoadOptions options,
                                               const FrontendResourcesLoader& load_frontend_resources);

// Takes the plan out of `plan` (empty afterwards, also on failure); an empty
// pointer fails with "load plan was already consumed".
std::unique_ptr<LoadedModel> execute_load_plan(std::unique_ptr<ModelLoadPlan>& plan, const CudaDevice& device,
                                               const StartupObserver* observer);

}  // namespace drelix::models::qwen3_5
