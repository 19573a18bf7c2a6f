// Shared-capture schedule: at which cache-marker positions of its prompt a
// chosen materialization also publishes shared prefixes. Each prepared
// candidate (a marker position the request may publish) joins the cached
// portfolio as a new owner; every subset of them that the free shared slots
// allow is valued with the checkpoint portfolio, less the prefill the extra
// boundaries cost, and the subset with the largest positive gain wins.
// Pure; scheduler thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/admission_history.h"
#include "runtime/planning/context_work.h"
#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/portfolio.h"

namespace drelix::runtime {

// Subsets are enumerated whole, so the candidates are bounded; prompt cache
// planning keeps at most this many markers, so a request never prepares more.
inline constexpr std::uint32_t kMaxPreparedSharedCandidates = 7;

struct PreparedSharedCandidate {
  std::uint32_t position = 0;  // the marker's token position
  std::uint8_t flags = 0;      // the marker's evidence bits
  std::uint32_t demand_mask = 0;
  std::uint64_t value = 0;  // prefill cost of its rebuild work
  bool forced = false;      // asked for explicitly, or in demand
};

// A cache marker of the request, with the prefix key and the canonical
// rebuild work of its position (either empty when the program has none).
struct SharedCaptureMarker {
  std::uint8_t kind = 0;      // 0 shared
  std::uint8_t evidence = 0;  // 1 explicit, 2 requested automatic, 4 default automatic
  std::uint32_t position = 0;
  std::optional<PrefixKey> key;
  std::optional<models::qwen3_5::PrefillWork> rebuild_work;
};

struct SharedCandidateContext {
  std::uint32_t reused_tokens = 0;          // the prefix the admission reuses
  std::optional<PrefixKey> own_source_key;  // the key of the private checkpoint it resumes
  std::span<const PrefixKey> published;     // keys of the live published shared prefixes
  std::uint32_t free_shared_slots = 0;
};

// The markers worth weighing: shared markers at or after the reused prefix
// whose prefix is not published, nor (unless it is the admission's own
// source) one the admission reuses from elsewhere; of those, the ones asked
// for explicitly, the ones more than one requester asked for, and, while a
// shared slot is free, the automatic ones. Each carries the demand mask of
// its key and the prefill cost of rebuilding it.
// std::logic_error "prepared shared candidate has no canonical rebuild work",
// "prepared shared candidates exceeded the fixed subset bound".
std::vector<PreparedSharedCandidate> prepare_shared_candidates(std::span<const SharedCaptureMarker> markers,
                                                               const SharedCandidateContext& context,
                                                               const AdmissionIdentity& current,
                                                               const PressureHistory& history,
                                                               const ContextCostModel& model);

struct SharedCaptureScheduleInput {
  std::span<const PreparedSharedCandidate> prepared;  // in candidate order
  // The cached owners as they stand: their owner indexes count from 0.
  std::span<const PortfolioPolicy> base_policies;
  std::span<const PortfolioCheckpoint> base_checkpoints;
  std::uint32_t shared_slots = 0;
  std::uint32_t free_shared_slots = 0;
  // The prefill the materialization costs beyond its own with captures at
  // these sorted positions (projected minus base, 0 when not positive).
  std::function<std::uint64_t(std::span<const std::uint32_t>)> extra_cost;
};

// The chosen positions, ascending; empty when no subset gains. Ties go to
// fewer positions, then to the smaller sorted position list.
// std::logic_error "prepared shared candidates exceeded the fixed subset
// bound" above kMaxPreparedSharedCandidates; the portfolio's own refusals.
std::vector<std::uint32_t> choose_shared_capture_schedule(const SharedCaptureScheduleInput& input);

}  // namespace drelix::runtime
