/*
 * Turns a model name and a few varied options into the loaded model, normalised engine options and
 * sequence plan that the Program tests start from. The same EngineOptions must go to
 * load_test_model and plan_minimum, since the first picks the components to load from them and the
 * second plans for those components.
 */
#include "program_fixture.h"

#include "models/qwen3_5/frontend/frontend_resources.h"
#include "support/test_model_cache.h"

namespace drelix::models::qwen3_5::testing {

LoadedTestModel load_test_model(const std::string& name, const CudaDevice& device,
                                const EngineOptions& options, QType format) {
  tools::TestModelOptions model_options;
  model_options.model = name;
  model_options.matrix_format = format;
  // The matrix format reaches only the cached models; "real-geometry" has its own file and ignores
  // it.
  const std::filesystem::path path = name == "real-geometry"
                                         ? drelix::testing::real_geometry_model()
                                         : drelix::testing::cached_test_model(model_options);
  LoadedTestModel loaded;
  // The reader stays beside the model. As the first member of LoadedTestModel it is destroyed
  // last.
  loaded.reader = artifact::open_artifact(path);
  LoadOptions load;
  // Copies the choices that decide which components are loaded, so that the model fits the options
  // it is later planned with.
  load.purpose = static_cast<std::uint8_t>(options.purpose);
  load.vision = options.vision ? 1 : 0;
  load.speculative_backend = options.speculative_backend;
  load.proposal_head = options.lm_head_draft ? 1 : 0;
  auto plan =
      plan_model_load(*loaded.reader, load, [](artifact::LoadSession& session, const ModelConfig& config) {
        return load_frontend_resources(session, config);
      });
  loaded.model = execute_load_plan(plan, device, nullptr);
  return loaded;
}

EngineOptions small_options(const ProgramOptions& variation) {
  EngineOptions options;
  options.purpose = variation.purpose;
  options.speculative_backend = variation.speculative_backend;
  options.draft_tokens = variation.draft_tokens;
  options.artifact_path = "model.drelix";
  options.max_context = variation.max_context;
  options.max_concurrency = 2;
  options.prefill_chunk = 128;
  options.kv_capacity = {KvCapacityMode::Explicit, variation.kv_tokens, 0};
  options.cuda_graph = false;
  options.kv_dtype = variation.kv_dtype;
  options.context_cache.host_state_slots = variation.host_state_slots;
  options.context_cache.host_kv_capacity_bytes = variation.host_kv_bytes;
  options.context_cache.device_state_slots = variation.device_state_slots;
  options.context_cache.max_private_continuations = variation.private_continuations;
  // Normalising comes last, after the variations are in, so optional fields left empty here, such
  // as device_state_slots, can get their defaults.
  return normalize_engine_options(options);
}

SequencePlan plan_minimum(const LoadedModel& model, const CudaDevice& device, const EngineOptions& options) {
  SequencePlanner planner =
      SequencePlanner::create(model, device, options, model.frontend.public_token_count);
  // Uses the smallest page count on the curve instead of the requested one: small_options asks for
  // 512 tokens, yet the tiny model is planned with 4 pages of 64.
  return planner.plan(planner.capacity_curve().min_pages);
}

std::vector<StartupEventKind> EventLog::kinds(StartupPhase phase) const {
  std::vector<StartupEventKind> out;
  for (const StartupEvent& e : events)
    if (e.phase == phase) out.push_back(e.kind);
  return out;
}

}  // namespace drelix::models::qwen3_5::testing
