#include "models/qwen3_5/program/facade/program.h"

#include <stdexcept>
#include <utility>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/sequence_planner.h"

namespace drelix::models::qwen3_5 {
namespace {

// A candidate's epoch is usable only while it is the Program's current one.
bool is_current(ProgramEpoch candidate, ProgramEpoch current) {
  return candidate != 0 && candidate == current;
}

// The implementation of a Program that was not moved from.
template <typename Pointer>
auto* live(const Pointer& impl) {
  if (impl == nullptr) throw std::logic_error("Program is empty");
  return impl.get();
}

}  // namespace

std::unique_ptr<Program> Program::create(const LoadedModel& model, SequencePlan&& plan,
                                         const CudaDevice& device, const StartupObserver& observer) {
  const SequencePlanImpl* plan_impl = plan.impl();
  if (plan_impl == nullptr) throw std::invalid_argument("sequence plan is empty");
  if (plan_impl->model != &model)
    throw std::invalid_argument("sequence plan belongs to another model instance");
  // The Program exists first: the implementation's capability tokens name it.
  auto program = std::make_unique<Program>(nullptr);
  program->impl_ = std::make_unique<Impl>(program.get(), model, *plan_impl, device, observer);
  plan.release().reset();
  return program;
}

Program::Program(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

RequestPlan Program::plan_request(const frontend::FrontendPrompt& prompt,
                                  const ResolvedRequestOptions& options) {
  prompt.impl();  // refuses an empty prompt
  return live(impl_)->plan_request(prompt, options);
}

bool Program::request_fits_capacity(const RequestPlan& plan) const {
  return live(impl_)->request_fits_capacity(plan);
}

IdentityMaterializationAssessment Program::assess_identity_materialization(
    const frontend::FrontendPrompt& prompt, const RequestPlan& plan, std::uint32_t lane,
    const PrivateContinuationHandle* private_source, const SharedPrefixHandle* shared_source,
    const std::optional<CheckpointSelector>& checkpoint, std::uint8_t retain_source) {
  prompt.impl();
  return live(impl_)->assess_identity_materialization(prompt, plan, lane, private_source, shared_source,
                                                      checkpoint, retain_source);
}

std::vector<RecoveryAlternative> Program::checkpoint_recovery_alternatives(
    const PrivateContinuationHandle& owner, const CheckpointSelector& checkpoint) {
  return live(impl_)->checkpoint_recovery_alternatives(owner, checkpoint);
}

std::vector<RecoveryAlternative> Program::shared_checkpoint_recovery_alternatives(
    const SharedPrefixHandle& owner, const CheckpointSelector& checkpoint) {
  return live(impl_)->shared_checkpoint_recovery_alternatives(owner, checkpoint);
}

std::optional<PressurePlanningCandidate> Program::prepare_pressure_candidate(
    const IdentityMaterializationAssessment& assessment, const frontend::FrontendPrompt& prompt,
    std::span<const std::uint32_t> selection) {
  prompt.impl();
  return live(impl_)->prepare_pressure_candidate(assessment, prompt, selection);
}

PrefillWork Program::project_shared_capture(const PressurePlanningCandidate& candidate,
                                            const frontend::FrontendPrompt& prompt,
                                            std::span<const std::uint32_t> selection) {
  ProgramImpl* impl = live(impl_);
  prompt.impl();
  return impl->project_shared_capture(candidate, prompt, selection);
}

std::optional<ProgramEpoch> Program::check_persistent_backfill(
    const RequestPlan& plan, const PressurePlanningCandidate& candidate,
    std::span<const SequenceCapability> persistent) {
  if (!is_current(candidate.epoch, live(impl_)->epoch())) return std::nullopt;
  if (!live(impl_)->check_persistent_backfill(plan, candidate, persistent)) return std::nullopt;
  return candidate.epoch;
}

ProgramEpoch Program::epoch() const { return live(impl_)->epoch(); }

std::uint8_t Program::begin_materialization(const PressurePlanningCandidate& candidate,
                                            frontend::FrontendPrompt&& prompt, const bool* stop) {
  if (!is_current(candidate.epoch, live(impl_)->epoch())) return 1;
  // The body takes the prompt only when it installs the transaction.
  return live(impl_)->begin_materialization(candidate, prompt, stop);
}

bool Program::has_context_transaction() const { return live(impl_)->has_context_transaction(); }

void Program::release_context_transaction() { live(impl_)->release_context_transaction(); }

void Program::abort_all() { live(impl_)->abort_all(); }

ProgramResourceUsage Program::resource_usage() const { return live(impl_)->resource_usage(); }

EngineStatistics Program::memory_report() const { return live(impl_)->memory_report(); }

void Program::refresh_memory_peaks() { live(impl_)->refresh_memory_peaks(); }

std::vector<float> Program::score_causal(frontend::FrontendPrompt&& prompt, std::uint32_t first_target) {
  prompt.impl();
  frontend::FrontendPrompt taken = std::move(prompt);
  return live(impl_)->score_causal(taken, first_target);
}

}  // namespace drelix::models::qwen3_5
