/*
 * Merges the chosen shared frontiers into the record's private capture list, then derives the step
 * count and the remaining prefill work from the merged list. Both counts read that list, so
 * merging and sorting have to come first. The projection runs the same selection on a copy of the
 * record, so a forecast and a real selection follow one path.
 */
#include "models/qwen3_5/program/planning/shared_capture_selection.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/program/planning/prefill_work.h"

namespace drelix::models::qwen3_5 {

void select_shared_capture(AdmissionAssessmentRecord& r, const PreparedPromptContents& prompt,
                           std::span<const std::uint32_t> selection, std::uint32_t prefill_chunk,
                           ProgramEpoch epoch) {
  if (epoch == 0 || r.epoch != epoch)
    throw std::logic_error("shared capture selection observes a stale admission candidate");
  // Strict increase means no frontier is merged twice: {128, 128} and {256, 128} both throw, while
  // an empty or one-entry selection passes.
  for (std::size_t i = 1; i < selection.size(); ++i) {
    if (selection[i] <= selection[i - 1])
      throw std::invalid_argument("selected shared capture frontiers must be ordered unique");
  }
  for (const std::uint32_t f : selection) {
    const auto shared = std::find_if(r.shared_captures.begin(), r.shared_captures.end(),
                                     [&](const CaptureOpportunity& c) { return c.frontier == f; });
    if (shared == r.shared_captures.end() || f < r.resume_frontier || !shared->shared_marker ||
        !shared->identity)
      throw std::invalid_argument("selected shared capture frontier is unavailable");
    const auto own = std::find_if(r.private_captures.begin(), r.private_captures.end(),
                                  [&](const CaptureOpportunity& c) { return c.frontier == f; });
    // A frontier may already be a private capture. The two are then folded into one entry, so the
    // boundary is not listed twice: evidence bits are united and the lower ordinal stays, so 5 and
    // 3 leave 3.
    if (own != r.private_captures.end()) {
      own->shared_marker = true;
      own->shared_evidence |= shared->shared_evidence;
      own->marker_ordinal = std::min(own->marker_ordinal, shared->marker_ordinal);
    } else {
      r.private_captures.push_back(*shared);
    }
  }
  // This also runs for an empty selection, which drops every shared opportunity. A later call on
  // the same record that names any frontier then throws, as none is available.
  r.shared_captures.clear();
  std::sort(r.private_captures.begin(), r.private_captures.end(),
            [](const CaptureOpportunity& a, const CaptureOpportunity& b) {
              return a.frontier != b.frontier ? a.frontier < b.frontier : a.marker_ordinal < b.marker_ordinal;
            });
  const std::uint64_t segments = r.vision_work ? r.vision_work->entries.size() : 0;
  r.view.step_count =
      count_request_steps(r.view.prompt_tokens, r.view.generated_capacity, r.resume_frontier, prefill_chunk,
                          segments, r.private_captures, prompt.rewrite_frontiers);
  // An image item is counted once however many entries use it, while `segments` counts entries.
  // Entries for items 0, 0, 1 with 100 and 40 patches give 3 segments, 2 items and 140 patches.
  std::uint64_t items = 0;
  std::uint64_t patches = 0;
  if (r.vision_work) {
    std::vector<std::uint32_t> seen;
    for (const VisionWorkEntry& e : r.vision_work->entries) {
      if (e.item >= prompt.items.size())
        throw std::logic_error("selected shared capture Vision use is invalid");
      if (std::find(seen.begin(), seen.end(), e.item) != seen.end()) continue;
      seen.push_back(e.item);
      ++items;
      const std::uint64_t n = prompt.items[e.item].patch_count;
      if (patches > std::numeric_limits<std::uint64_t>::max() - n)
        throw std::overflow_error("selected shared capture Vision work exceeds uint64");
      patches += n;
    }
  }
  r.remaining_work = compute_prefill_work(r.resume_frontier, r.view.prompt_tokens, items, patches,
                                          prefill_chunk, r.private_captures, prompt.rewrite_frontiers);
}

PrefillWork project_shared_capture(const AdmissionAssessmentRecord& record,
                                   const PreparedPromptContents& prompt,
                                   std::span<const std::uint32_t> selection, std::uint32_t prefill_chunk,
                                   ProgramEpoch epoch) {
  if (epoch == 0 || record.epoch != epoch)
    throw std::logic_error("shared capture projection observes a stale admission candidate");
  // Working on a copy keeps the caller's record intact even when the selection throws halfway.
  AdmissionAssessmentRecord copy = record;
  select_shared_capture(copy, prompt, selection, prefill_chunk, epoch);
  return copy.remaining_work;
}

}  // namespace drelix::models::qwen3_5
