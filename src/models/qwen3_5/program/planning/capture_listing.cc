/*
 * Turns a plan's rewrite checkpoint and cache markers into two sorted capture lists, private and
 * shared, and gives each entry the identity of its prefix. Requests for the same position in one
 * list merge into one entry. Identities are made only once both lists are complete, because they
 * share one backing cut at the furthest frontier and their rebuild cost takes the whole private
 * list.
 */
#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/program/planning/prefill_work.h"
#include "models/qwen3_5/program/planning/request_planning.h"

namespace drelix::models::qwen3_5 {
namespace {

// The ordinal applies only to a new entry. The reference lasts until the next append to the same
// list, which may move its elements.
CaptureOpportunity& entry_at(std::vector<CaptureOpportunity>& list, std::uint32_t frontier,
                             std::uint32_t ordinal) {
  for (CaptureOpportunity& c : list) {
    if (c.frontier == frontier) return c;
  }
  CaptureOpportunity fresh;
  fresh.frontier = frontier;
  fresh.marker_ordinal = ordinal;
  list.push_back(std::move(fresh));
  return list.back();
}

void add_capture_opportunity(RequestPlanRecord& plan, std::uint32_t frontier, std::uint32_t ordinal,
                             std::optional<std::uint8_t> rewrite_tag, bool kind0, bool kind1,
                             std::uint8_t flags) {
  if (frontier == 0 || frontier > plan.view.prompt_tokens) {
    throw std::invalid_argument("capture opportunity frontier is invalid");
  }
  // Any kind other than 0 goes to the private list. Kind-0 markers 3 and 1 at one token, with
  // flags 1 and 2, become one shared entry with ordinal 1 and evidence 3.
  CaptureOpportunity& c = entry_at(kind0 ? plan.shared_captures : plan.private_captures, frontier, ordinal);
  c.marker_ordinal = std::min(c.marker_ordinal, ordinal);
  if (rewrite_tag) c.rewrite_tag = rewrite_tag;
  c.shared_marker = c.shared_marker || kind0;
  c.private_marker = c.private_marker || kind1;
  if (kind0) c.shared_evidence |= flags;
}

}  // namespace

void list_capture_opportunities(RequestPlanRecord& plan, const PreparedPromptContents& prompt,
                                std::uint32_t prefill_chunk) {
  if (plan.rewrite_checkpoint) {
    const std::uint32_t frontier = plan.rewrite_checkpoint->frontier;
    if (frontier == 0 || frontier > plan.view.prompt_tokens) {
      throw std::invalid_argument("capture opportunity frontier is invalid");
    }
    // Entered before the markers, so one at the same position joins this entry and the ordinal
    // stays 0. No marker flag is set, which leaves the tag as the entry's only reason to exist.
    CaptureOpportunity& c = entry_at(plan.private_captures, frontier, 0);
    c.marker_ordinal = 0;
    c.rewrite_tag = plan.rewrite_checkpoint->tag;
  }
  for (const frontend::PlannedCacheMarker& m : plan.cache_plan.markers) {
    add_capture_opportunity(plan, m.token, m.marker_index, std::nullopt, m.kind == 0, m.kind == 1,
                            m.evidence);
  }
  const auto order = [](const CaptureOpportunity& a, const CaptureOpportunity& b) {
    return a.frontier != b.frontier ? a.frontier < b.frontier : a.marker_ordinal < b.marker_ordinal;
  };
  std::sort(plan.private_captures.begin(), plan.private_captures.end(), order);
  std::sort(plan.shared_captures.begin(), plan.shared_captures.end(), order);
  if (plan.private_captures.empty() && plan.shared_captures.empty()) return;

  // Sorting has put the largest frontier at the back of each list: with 300 and 512, n is 512.
  std::uint32_t n = 0;
  if (!plan.private_captures.empty()) n = plan.private_captures.back().frontier;
  if (!plan.shared_captures.empty()) n = std::max(n, plan.shared_captures.back().frontier);
  auto backing = std::make_shared<PreparedCaptureBacking>();
  // The frontier checks keep n within the plan's prompt tokens, so `prompt` must be the one the
  // plan was made for, with at least n ids.
  backing->token_ids.assign(prompt.ids.begin(), prompt.ids.begin() + n);
  build_resident_prefix_identity(backing->identity, prompt);
  truncate_resident_prefix_identity(backing->identity, n);
  const std::shared_ptr<const PreparedCaptureBacking> shared_backing = std::move(backing);

  for (auto* list : {&plan.private_captures, &plan.shared_captures}) {
    for (CaptureOpportunity& c : *list) {
      auto identity = std::make_shared<PreparedCaptureIdentity>();
      identity->backing = shared_backing;
      // Reads the plan's shortlist, which therefore has to be filled before this function is
      // called.
      identity->prefix_hash = prefix_shortlist_entry(plan.shortlist, c.frontier);
      identity->frontier = c.frontier;
      identity->identity_flags = plan.identity_flags;
      identity->rebuild_work = prefix_rebuild_work(prompt, c.frontier, prefill_chunk,
                                                   prompt.rewrite_frontiers, plan.private_captures);
      c.identity = std::move(identity);
    }
  }
}

}  // namespace drelix::models::qwen3_5
