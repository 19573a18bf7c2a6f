// Partitioning Host KV extents: released runs of members give their arena
// bytes back, kept runs become extents of their own. Validation (phase 1)
// throws and changes nothing but the run scratch list; the commit (phase 2)
// cannot fail.
#include <exception>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/program/host_kv_extents.h"

namespace drelix::models::qwen3_5 {

// Walks the chain once, checks each member against its page and groups neighbours with the same
// fate into runs. Members kept, kept, released, released, released, kept give three runs of 2, 3
// and 1 pages, two of them kept. An exception may leave some runs in partitions_; the next plan
// clears them first.
std::uint64_t HostKvExtentStore::plan_partition(std::uint32_t extent, bool unprotected) {
  partitions_.clear();
  if (extent >= descriptors_.size()) throw std::logic_error("Host KV partition extent index is out of range");
  const HostKvExtentDescriptor& d = descriptors_[extent];
  if (d.state != 2 || d.page_store == nullptr || !d.allocation_present || d.page_count == 0 ||
      d.allocation.pages() != d.page_count) {
    throw std::logic_error("Host KV extent is not partitionable");
  }
  const LogicalKvPageStore& pages = *d.page_store;
  const HostKvExtentHandle identity{this, extent, d.generation};
  std::uint64_t released_pages = 0;
  std::uint32_t kept_runs = 0;
  std::uint32_t m = d.first_membership;
  for (std::uint32_t k = 0; k < d.page_count; ++k) {
    if (m == kNoMembership || m >= memberships_.size())
      throw std::logic_error("Host KV extent membership is truncated");
    const HostKvMembership& member = memberships_[m];
    if (member.page.owner != &pages || !pages.is_live(member.page) ||
        !pages.slot_at(member.page.slot).host_present) {
      throw std::logic_error("Host KV extent membership is stale");
    }
    const LogicalKvPageSlot& s = pages.slot_at(member.page.slot);
    const LogicalKvHostReplica& r = s.host_replica;
    // k is the position reached in the walk, so ordinals must count 0, 1, 2 along the chain. The
    // arena splits in the commit rely on that order.
    if (r.extent != identity || r.page_ordinal != k || r.membership != m ||
        r.content_version != member.content_version || r.committed_coverage != member.committed_coverage ||
        member.descriptor != extent || member.page_ordinal != k) {
      throw std::logic_error("Host KV extent membership disagrees with its replica");
    }
    // Unprotected mode decides from the page's present counts and ignores the marks; the other
    // mode releases exactly the members stamped in the current visit.
    const bool released =
        unprotected ? (s.reference_count == 0 && s.pin_count == 0) : membership_marks_[m] == visit_mark_;
    // A page can change between marking and this point. One marked with its sole references and no
    // Device replica passes only once those references are gone.
    if (released && (s.pin_count != 0 || (!s.device_present && s.reference_count != 0))) {
      throw std::logic_error("Host KV partition contains an unreleasable page");
    }
    if (partitions_.empty() || partitions_.back().released != released) {
      partitions_.push_back(HostKvPartition{k, m, m, 1, released});
      if (!released) ++kept_runs;
    } else {
      partitions_.back().last_membership = m;
      ++partitions_.back().page_count;
    }
    if (released) ++released_pages;
    m = member.next;
  }
  if (m != kNoMembership) throw std::logic_error("Host KV extent membership exceeds its page count");
  // An empty run list tells partition_with that there is nothing to commit.
  if (released_pages == 0) {
    partitions_.clear();
    return 0;
  }
  // The first kept run reuses the extent's own descriptor, so only the others need a free one: two
  // kept runs need 1. The test for more than one also keeps 0 - 1 from wrapping when everything is
  // released.
  if (kept_runs > 1 && kept_runs - 1 > free_descriptors_.count()) {
    partitions_.clear();
    throw std::logic_error("Host KV partition descriptor capacity is exhausted");
  }
  const std::uint64_t stride = arena_layout(pages).page_stride;
  if (stride != 0 && released_pages > std::numeric_limits<std::uint64_t>::max() / stride) {
    partitions_.clear();
    throw std::overflow_error("Host KV released byte count overflow");
  }
  return released_pages * stride;
}

// Consumes the runs left by plan_partition for the same extent, with nothing changed in between.
// For runs of 2 kept, 3 released and 1 kept, the 6-page allocation is split into 2 and 4, then 3
// and 1; the last run takes what remains without a split.
void HostKvExtentStore::commit_partition(std::uint32_t extent) noexcept {
  HostKvExtentDescriptor& d = descriptors_[extent];
  LogicalKvPageStore& pages = *d.page_store;
  // The old identity is captured before the generation advances, because the pages' replicas still
  // carry it and drop_host_replica is given it to match.
  const HostKvExtentHandle old_identity{this, extent, d.generation};
  HostKVAllocation remaining = std::move(d.allocation);
  d.allocation_present = false;
  d.generation = next_generation(d.generation);
  bool kept_any = false;
  for (std::size_t run_index = 0; run_index < partitions_.size(); ++run_index) {
    const HostKvPartition& run = partitions_[run_index];
    HostKVAllocation run_allocation;
    if (run_index + 1 == partitions_.size()) {
      run_allocation = std::move(remaining);
    } else {
      auto [head, tail] = arena_->split(std::move(remaining), run.page_count);  // noexcept: ends on failure
      run_allocation = std::move(head);
      remaining = std::move(tail);
    }
    // Cutting the link here turns the run into a chain of its own. The next run is not lost, since
    // its first membership is stored in its entry.
    memberships_[run.last_membership].next = kNoMembership;
    if (run.released) {
      for (std::uint32_t m = run.first_membership; m != kNoMembership;) {
        const std::uint32_t next = memberships_[m].next;
        if (!pages.drop_host_replica(memberships_[m].page, old_identity)) std::terminate();
        memberships_[m] = HostKvMembership{};
        membership_marks_[m] = 0;  // a later extent's member starts unselected
        free_memberships_.push(m);
        m = next;
      }
      if (!run_allocation.release()) std::terminate();
      continue;
    }
    // The pop cannot run dry, because the plan compared the kept runs with the free descriptors.
    const std::uint32_t index = kept_any ? free_descriptors_.pop() : extent;
    kept_any = true;
    HostKvExtentDescriptor& kept = descriptors_[index];
    kept.state = 2;
    kept.page_store = &pages;
    kept.allocation = std::move(run_allocation);
    kept.allocation_present = true;
    kept.first_membership = run.first_membership;
    kept.last_membership = run.last_membership;
    kept.page_count = run.page_count;
    const HostKvExtentHandle identity{this, index, kept.generation};
    std::uint32_t position = 0;
    for (std::uint32_t m = run.first_membership; m != kNoMembership; m = memberships_[m].next, ++position) {
      HostKvMembership& member = memberships_[m];
      // Taken by value, since the slot's replica is about to be replaced and its version and
      // coverage carry over. Membership indices stay the same while ordinals restart at 0, so in
      // the example above the page at ordinal 5 moves to ordinal 0 of the new extent.
      const LogicalKvHostReplica from = pages.slot(member.page).host_replica;
      member.descriptor = index;
      member.page_ordinal = position;
      pages.retarget_host_replica(
          member.page, from,
          LogicalKvHostReplica{identity, position, m, from.content_version, from.committed_coverage});
    }
  }
  // With no kept run the descriptor itself is freed. Its generation has already advanced and its
  // allocation has been moved out, so neither is handled again here.
  if (!kept_any) {
    d.state = 0;
    d.page_store = nullptr;
    d.first_membership = kNoMembership;
    d.last_membership = kNoMembership;
    d.page_count = 0;
    free_descriptors_.push(extent);
  }
  partitions_.clear();
}

std::uint64_t HostKvExtentStore::partition_with(std::uint32_t extent, bool unprotected) {
  const std::uint64_t bytes = plan_partition(extent, unprotected);
  // The run list is tested rather than the byte count, because a stride of 0 would give 0 bytes
  // even with members to release.
  if (!partitions_.empty()) commit_partition(extent);
  return bytes;
}

std::uint64_t HostKvExtentStore::partition(std::uint32_t extent) { return partition_with(extent, false); }

std::uint64_t HostKvExtentStore::partition_unprotected(std::uint32_t extent) {
  return partition_with(extent, true);
}

std::uint64_t HostKvExtentStore::partition_pending() {
  // Every touched extent is validated before any is changed, so that a
  // refusal leaves the whole selection in place rather than half released.
  std::uint32_t new_descriptors = 0;
  for (const std::uint32_t extent : touched_) {
    plan_partition(extent, false);
    std::uint32_t kept_runs = 0;
    for (const HostKvPartition& run : partitions_) kept_runs += run.released ? 0 : 1;
    // The needs are added up across extents, as each plan sees only its own: two extents wanting
    // one descriptor each both pass alone with one free, but together they are refused.
    // Descriptors that fully released extents would hand back are not counted.
    if (kept_runs > 1) new_descriptors += kept_runs - 1;
  }
  partitions_.clear();
  if (new_descriptors > free_descriptors_.count())
    throw std::logic_error("Host KV partition descriptor capacity is exhausted");
  std::uint64_t total = 0;
  for (const std::uint32_t extent : touched_) {
    const std::uint64_t bytes = partition(extent);
    // Earlier extents are already changed by now, so an overflowing total cannot be reported as a
    // clean refusal and ends the process.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total) std::terminate();
    total += bytes;
  }
  touched_.clear();
  return total;
}

// The live extents are listed before any is partitioned, because a commit can publish kept runs
// under descriptors further along the array. Those hold only pages just found protected and need
// no visit. Each extent is validated right before its own commit, so if one throws, the extents
// before it stay partitioned.
std::uint64_t HostKvExtentStore::release_unprotected() {
  scratch_extents_.clear();
  for (std::uint32_t i = 0; i < descriptors_.size(); ++i) {
    const HostKvExtentDescriptor& d = descriptors_[i];
    if (d.state == 2 && d.allocation_present && d.page_store != nullptr) scratch_extents_.push_back(i);
  }
  std::uint64_t total = 0;
  for (const std::uint32_t extent : scratch_extents_) {
    const std::uint64_t bytes = partition_unprotected(extent);
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total) std::terminate();
    total += bytes;
  }
  return total;
}

}  // namespace drelix::models::qwen3_5
