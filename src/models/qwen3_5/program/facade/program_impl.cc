#include "models/qwen3_5/program/facade/program_impl.h"

#include <stdexcept>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/sequence_planner.h"

namespace drelix::models::qwen3_5 {

ProgramImpl::ProgramImpl(const LoadedModel& model, const SequencePlanImpl& plan, const CudaDevice& device,
                         const StartupObserver&)
    : model_(&model), device_(&device), planning_context_(make_request_planning_context(plan)) {
  throw std::logic_error("Program construction: not available yet");
}

ProgramImpl::~ProgramImpl() = default;

bool ProgramImpl::has_context_transaction() const noexcept { return false; }

void ProgramImpl::release_context_transaction() {}

RequestPlan ProgramImpl::plan_request(const frontend::FrontendPrompt& prompt,
                                      const ResolvedRequestOptions& options) {
  return qwen3_5::plan_request(planning_context_, prompt.impl(), options);
}

bool ProgramImpl::request_fits_capacity(const RequestPlan& plan) const {
  return qwen3_5::request_fits_capacity(plan, capacity_totals());
}

ProgramResourceUsage ProgramImpl::resource_usage() const {
  throw std::logic_error("Program::resource_usage: not available yet");
}

EngineStatistics ProgramImpl::memory_report() const noexcept { return {}; }

ContextResources ProgramImpl::capacity_totals() const noexcept { return {}; }

}  // namespace drelix::models::qwen3_5
