/*
 * Answers small state queries and forwards request planning for the Program implementation. The
 * three transaction methods accept a Program without rounds: the queries answer false and the
 * release does nothing.
 */
#include "models/qwen3_5/program/facade/program_impl.h"

#include <stdexcept>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/sequence_planner.h"

namespace drelix::models::qwen3_5 {

bool ProgramImpl::has_context_transaction() const noexcept {
  return rounds_ != nullptr && rounds_->has_context_transaction();
}

bool ProgramImpl::is_claimed_by_materialization(std::uint32_t slot, std::uint64_t generation) const noexcept {
  return rounds_ != nullptr && rounds_->is_claimed_by_materialization(slot, generation);
}

void ProgramImpl::release_context_transaction() {
  if (rounds_) rounds_->release_context_transaction();
}

RequestPlan ProgramImpl::plan_request(const frontend::FrontendPrompt& prompt,
                                      const ResolvedRequestOptions& options) {
  // The qualified name selects the namespace function, since an unqualified call would find this
  // member first.
  return qwen3_5::plan_request(planning_context_, prompt.impl(), options);
}

bool ProgramImpl::request_fits_capacity(const RequestPlan& plan) const {
  // Compares against total capacity, not against what is free now.
  return qwen3_5::request_fits_capacity(plan, capacity_totals());
}

ProgramResourceUsage ProgramImpl::resource_usage() const {
  // Usage is read from storage at call time and paired with the current epoch.
  const ContextResources used = storage_->resource_usage();
  return {epoch_,
          used.state_images,
          used.host_state_images,
          used.main_kv_pages,
          used.backend_kv_pages,
          used.host_kv_bytes};
}

}  // namespace drelix::models::qwen3_5
