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
#include <span>
#include <vector>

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
