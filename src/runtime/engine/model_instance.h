// ModelInstance: one loaded model as the engine serves it. Its constructor
// reads the artifact, plans and uploads the weights, binds them, builds the
// prompt frontend, resolves the context-cost profile and the KV capacity and
// plans the program's device memory, reporting each step as a start-up phase
// to the options' observer. Built and destroyed on the engine's constructing
// thread; afterwards the scheduler reads it (the frontend on any thread).
// No locks of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "artifact/artifact_reader.h"
#include "core/device.h"
#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/loading/model_identity.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/sequence_planner.h"
#include "runtime/engine/engine_options.h"
#include "runtime/engine/kv_capacity.h"
#include "runtime/planning/cost_profile.h"

namespace drelix::runtime {

class ModelInstance {
 public:
  // Requires normalised options. Phases 2, 3 (and, reported by the loading,
  // 4 and 5), 7, 6 and 8 (with the program's 9 to 11), in that order; every
  // failure propagates with its own message after the open phase reported
  // Failed.
  ModelInstance(const EngineOptions& options, const CudaDevice& device);
  ~ModelInstance();
  ModelInstance(const ModelInstance&) = delete;
  ModelInstance& operator=(const ModelInstance&) = delete;

  const ModelInfo& info() const { return info_; }
  const models::qwen3_5::Frontend& frontend() const { return *frontend_; }
  const ResolvedKvCapacity& kv_capacity() const { return kv_capacity_; }
  const ContextCostProfile& cost_profile() const { return cost_profile_; }
  std::uint32_t max_context() const { return max_context_; }
  const models::qwen3_5::LoadedModel& loaded_model() const { return *loaded_; }
  models::qwen3_5::Program& program() const { return *program_; }

 private:
  std::unique_ptr<models::qwen3_5::LoadedModel> loaded_;
  std::optional<models::qwen3_5::ModelWeights> weights_;
  std::optional<models::qwen3_5::Frontend> frontend_;
  models::qwen3_5::SequencePlan plan_;
  std::unique_ptr<models::qwen3_5::Program> program_;
  ResolvedKvCapacity kv_capacity_;
  std::uint32_t max_context_ = 0;
  ContextCostProfile cost_profile_;
  ModelInfo info_;
};

// Free device memory (cudaMemGetInfo under the CUDA check).
std::uint64_t query_free_device_memory();

// The sorted, distinct names of the weight formats of the loaded tensors.
std::vector<std::string> weight_format_names(const models::qwen3_5::LoadedModel& model);

}  // namespace drelix::runtime
