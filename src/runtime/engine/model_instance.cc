/*
 * Start-up happens once, in the constructor, as a chain in which each phase consumes the result of
 * the one before: the options yield a load plan, the plan yields the loaded model, and the memory
 * left on the device after that decides the KV capacity and the program's plan. The bindings, the
 * frontend, the planner and the program are all made from the loaded model, so the phases cannot
 * be reordered freely. The figures gathered on the way are copied into the model info at the end,
 * once nothing can change them any more.
 */
#include "runtime/engine/model_instance.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "artifact/format_names.h"
#include "core/cuda_check.h"
#include "runtime/engine/public/startup.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using Clock = std::chrono::steady_clock;

q::FrontendResources load_frontend(artifact::LoadSession& session, const q::ModelConfig& config) {
  return q::load_frontend_resources(session, config);
}

q::LoadOptions load_options(const EngineOptions& options) {
  q::LoadOptions load;
  load.purpose = static_cast<std::uint8_t>(options.purpose);
  load.vision = options.vision ? 1 : 0;
  load.speculative_backend = options.speculative_backend;
  load.proposal_head = options.lm_head_draft ? 1 : 0;
  return load;
}

// The model variant chooses the sampling preset: a mixture-of-experts model's
// thinking preset carries a presence penalty.
q::FrontendOptions frontend_options(const EngineOptions& options, q::ModelVariant variant) {
  q::FrontendOptions frontend;
  frontend.chat_template_path = options.chat_template_path;
  frontend.sampling_preset = variant == q::ModelVariant::kMoe ? 1 : 0;
  frontend.vision_enabled = options.vision;
  frontend.max_context = options.max_context;
  frontend.media_cache_bytes = options.media_cache_bytes;
  frontend.media_live_bytes = options.media_live_bytes;
  frontend.media_preprocess_threads = options.media_preprocess_threads;
  return frontend;
}

}  // namespace

std::uint64_t query_free_device_memory() {
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  CUDA_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
  return free_bytes;
}

// The set does both the sorting and the removal of duplicates, so regions in formats b, a, b give
// {a, b}. Regions without a parent tensor and formats without a name add nothing, and the result
// can be empty.
std::vector<std::string> weight_format_names(const q::LoadedModel& model) {
  std::set<std::string> names;
  for (const q::MaterializedParameter& parameter : model.parameters) {
    for (const WeightRegion& region : parameter.view.regions) {
      if (region.parent == nullptr) continue;
      const std::string_view name = artifact::qtype_name(region.parent->encoding.qtype);
      if (!name.empty()) names.emplace(name);
    }
  }
  return {names.begin(), names.end()};
}

ModelInstance::ModelInstance(const EngineOptions& options, const CudaDevice& device)
    : max_context_(options.max_context) {
  validate_engine_options(options);
  const Clock::time_point start = Clock::now();
  // Borrowed from the caller's options, so it is used only while the constructor runs and is not
  // stored in a member.
  const StartupObserver* observer = &options.startup_observer;

  std::unique_ptr<artifact::ArtifactReader> reader;
  {
    StartupPhaseScope phase(observer, StartupPhase::ArtifactInspection, StartupUnit::None, 0);
    reader = artifact::open_artifact(options.artifact_path);
    // finish is the last statement of each phase block. An exception leaves the block before
    // reaching it, which is how the scope tells a failed phase from a completed one.
    phase.finish(0, 0);
  }
  std::unique_ptr<q::ModelLoadPlan> load_plan;
  {
    StartupPhaseScope phase(observer, StartupPhase::RuntimePlanning, StartupUnit::None, 0);
    load_plan = q::plan_model_load(*reader, load_options(options), load_frontend);
    phase.finish(0, 0);
  }
  // No phase scope is opened around this call because the loading gets the observer itself and
  // reports its own phases.
  loaded_ = q::execute_load_plan(load_plan, device, observer);
  device.synchronize();
  {
    StartupPhaseScope phase(observer, StartupPhase::FrontendInit, StartupUnit::None, 0);
    weights_.emplace(q::bind_model_weights(*loaded_));
    frontend_.emplace(loaded_->frontend, frontend_options(options, loaded_->config.text.variant));
    phase.finish(0, 0);
  }
  std::string identity;
  {
    StartupPhaseScope phase(observer, StartupPhase::TargetFinalization, StartupUnit::None, 0);
    identity = q::make_model_identity_digest(*loaded_);
    const cudaDeviceProp& properties = device.properties();
    const std::string hardware_class =
        hardware_class_for_device(properties.name, properties.major, properties.minor);
    cost_profile_ = resolve_context_cost_profile(hardware_class, identity, options.context_cost_presets);
    q::SequencePlanner planner =
        q::SequencePlanner::create(*loaded_, device, options, loaded_->frontend.public_token_count);
    // The free memory is read after the weights are on the device, so the capacity is sized from
    // what they leave over and not from the card's total.
    kv_capacity_ =
        resolve_kv_capacity(options.kv_capacity, planner.capacity_curve(), query_free_device_memory());
    plan_ = planner.plan(kv_capacity_.kv_capacity_page_groups);
    // The same size is worked out twice, by the resolver from the capacity curve and by the
    // planner from the page groups. If they differed, the program would take another amount of
    // memory than the one accounted for, so start-up stops before the program is created.
    if (plan_.device_bytes() != kv_capacity_.runtime_reservation_bytes ||
        plan_.kv_capacity_tokens() != kv_capacity_.kv_capacity_tokens) {
      throw std::logic_error("resolved KV capacity does not match the finalized Program plan");
    }
    phase.finish(0, 0);
  }
  {
    StartupPhaseScope phase(observer, StartupPhase::RuntimeInit, StartupUnit::None, 0);
    // This moves out of plan_, so whatever needs the plan's figures, such as the comparison above,
    // has to come earlier.
    program_ = q::Program::create(*loaded_, std::move(plan_), device, options.startup_observer);
    device.synchronize();
    phase.finish(0, 0);
  }
  // A second reading, taken once the program exists, so it shows what remains after the runtime's
  // own reservation too.
  kv_capacity_.available_after_startup_bytes = query_free_device_memory();

  info_.architecture = std::string(q::architecture_name(loaded_->config.text.variant));
  info_.name = loaded_->model_name;
  info_.formats = weight_format_names(*loaded_);
  info_.prefill_signature = identity;
  // Covers everything since the options were validated, planning and program creation included;
  // the upload alone is reported as upload_seconds.
  info_.load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const q::LoadStatistics& statistics = loaded_->statistics;
  info_.upload_seconds = statistics.upload_seconds;
  info_.bytes_read = statistics.bytes_read;
  info_.host_to_device_bytes = statistics.host_to_device_bytes;
  info_.peak_staging_bytes = statistics.peak_staging_bytes;
  info_.device_object_count = statistics.device_object_count;
  info_.host_object_count = statistics.host_object_count;
  info_.transfer_source = cost_profile_.transfer_source;
  info_.prefill_source = cost_profile_.prefill_source;
  info_.hardware_class = cost_profile_.hardware_class;
  info_.context_cost_signature = cost_profile_.prefill_identity;
  info_.preset_path = cost_profile_.preset_path;
}

// Members are destroyed in reverse order of declaration, so the program goes before the frontend,
// the bound weights and the loaded model it was created from. Reordering the fields in the header
// would change that.
ModelInstance::~ModelInstance() = default;

}  // namespace drelix::runtime
