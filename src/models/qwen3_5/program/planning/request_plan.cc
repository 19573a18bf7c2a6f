/*
 * Read-only lookups on the plan's record, each testing for a null record before touching it:
 * reference getters fall back to a function-local static, optional ones to nullopt.
 */
#include "models/qwen3_5/program/planning/request_plan.h"

namespace drelix::models::qwen3_5 {

const frontend::PromptCachePlan& RequestPlan::cache_plan() const noexcept {
  // Static because the caller gets a reference, which must outlive this call.
  static const frontend::PromptCachePlan kEmpty{};
  return record_ ? record_->cache_plan : kEmpty;
}

std::optional<ShortlistEntry> RequestPlan::shortlist_entry(std::uint32_t position) const {
  // With three entries, only positions 1 and 2 answer.
  if (!record_ || position == 0 || position >= record_->shortlist.entries.size()) return std::nullopt;
  return ShortlistEntry{record_->shortlist.entries[position], position, record_->identity_flags};
}

const AdmissionView& RequestPlan::admission_view() const noexcept {
  static const AdmissionView kDefault{};
  return record_ ? record_->view : kDefault;
}

std::optional<PrefillWork> RequestPlan::capture_opportunity_at(std::uint32_t frontier) const {
  if (!record_) return std::nullopt;
  for (const CaptureOpportunity& c : record_->shared_captures) {
    // A match without an identity doesn't end the search; a later capture at the same frontier can
    // still answer.
    if (c.frontier == frontier && c.identity) return c.identity->rebuild_work;
  }
  return std::nullopt;
}

}  // namespace drelix::models::qwen3_5
