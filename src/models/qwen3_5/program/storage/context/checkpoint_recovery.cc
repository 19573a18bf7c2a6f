/*
 * Builds the list of ways to reach a cached checkpoint, each a sum of transfer work per direction
 * plus the prefill that remains. The two SequenceStorage methods at the end check the owner,
 * summarize its checkpoints and put the rebuild from the root first, which needs no transfers. For
 * a restorable source, checkpoint_restore_requirement turns missing Device replicas into
 * Host-to-Device items, and make_recovery_alternative folds these into totals. No data moves here:
 * the figures describe the stores as they stand at the call and go stale once pages or images
 * move.
 */
#include "models/qwen3_5/program/storage/context/checkpoint_recovery.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping, so a huge cost can't come out looking cheap. Bytes are tested before
// the addition; operations are 32-bit, so they are summed in 64 bits and then cut to the 32-bit
// maximum.
TransferWork saturating_add(TransferWork a, const TransferWork& b) {
  a.bytes = a.bytes > kMax - b.bytes ? kMax : a.bytes + b.bytes;
  const std::uint64_t ops = std::uint64_t{a.operations} + b.operations;
  a.operations =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(ops, std::numeric_limits<std::uint32_t>::max()));
  return a;
}

// The division tests for overflow without causing it: a * b exceeds kMax exactly when b > kMax /
// a. A zero a is sorted out first because it can't be a divisor.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

RecoveryAlternative make_recovery_alternative(const std::vector<ContextTransfer>& items,
                                              const PrefillWork& recovery) {
  RecoveryAlternative out;
  for (const ContextTransfer& item : items) {
    switch (item.direction) {
      case TransferDirection::DeviceToHost:
        out.d2h = saturating_add(out.d2h, item.work);
        break;
      case TransferDirection::HostToDevice:
        out.h2d = saturating_add(out.h2d, item.work);
        break;
      case TransferDirection::DeviceToDevice:
        out.d2d = saturating_add(out.d2d, item.work);
        break;
      // A direction outside the three cases must not be skipped: its work would be missing from
      // the totals and the alternative would seem cheaper than it is.
      default:
        throw std::logic_error("materialization transfer direction is invalid");
    }
  }
  out.prefill = recovery;
  return out;
}

PrefillWork checkpoint_rebuild_interval(std::uint32_t a, const PrefillWork& work_a, std::uint32_t b,
                                        const PrefillWork& work_b, std::uint32_t chunk) {
  // Must come before the subtractions below: the token positions are unsigned, and a b smaller
  // than a would wrap to a huge interval.
  if (b < a || work_b.vision_items < work_a.vision_items || work_b.vision_patches < work_a.vision_patches)
    throw std::logic_error("checkpoint rebuild interval is not monotonic");
  PrefillWork out;
  const std::uint64_t n = b - a;
  out.tokens = n;
  // Rounds up, so a partly filled last chunk counts as one: 130 tokens in chunks of 64 give (130 +
  // 63) / 64 = 3. n is 64 bits wide, which keeps the sum from overflowing.
  out.chunks = n == 0 || chunk == 0 ? 0 : (n + chunk - 1) / chunk;
  out.vision_items = work_b.vision_items - work_a.vision_items;
  out.vision_patches = work_b.vision_patches - work_a.vision_patches;
  // The pairs are the sum of p + 1 over positions p in [a, b), that is a * n + n * (n + 1) / 2.
  // For a = 100 and b = 103, n is 3, the triangle 6 and the part before it 300, so 306 = 101 + 102
  // + 103. Halving whichever factor is even keeps the division exact and the product small.
  const std::uint64_t triangle = n % 2 == 0 ? saturating_mul(n / 2, n + 1) : saturating_mul((n + 1) / 2, n);
  const std::uint64_t before = saturating_mul(a, n);
  out.attention_pairs = before > kMax - triangle ? kMax : before + triangle;
  return out;
}

void append_kv_restore_requirement(std::vector<ContextTransfer>& items, const KvAddressSpaceTable& table,
                                   const KvAddressSpaceHandle& space, std::uint32_t pages,
                                   ContextResourceClass resource_class) {
  // With no pages required the handle isn't looked at, so a stale one passes here.
  if (pages == 0) return;
  if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
  if (table.mapped_pages(space) < pages)
    throw std::logic_error("checkpoint KV requirement exceeds its address space");
  const LogicalKvPageStore& store = table.page_store();
  std::uint32_t restored = 0;
  std::uint32_t runs = 0;
  const LogicalKvHostReplica* previous = nullptr;
  // A page on the Device is skipped without resetting `previous`, so it doesn't split a run. Host
  // ordinals 3, 4, (on Device), 5, 9 in one extent give 4 restored pages in 2 runs: 3 to 5, then
  // 9.
  for (std::uint32_t i = 0; i < pages; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    if (!store.is_live(page)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = store.slot_at(page.slot);
    if (p.device_present) continue;
    if (!p.host_present) throw std::logic_error("checkpoint KV page has no restorable replica");
    const LogicalKvHostReplica& replica = p.host_replica;
    const bool continues = previous != nullptr && previous->extent == replica.extent &&
                           previous->page_ordinal + 1 == replica.page_ordinal;
    if (!continues) ++runs;
    ++restored;
    previous = &replica;
  }
  if (restored == 0) return;
  items.push_back(make_kv_transfer_work(resource_class, TransferDirection::HostToDevice,
                                        make_host_kv_page_layout(store.cache().geometry()), restored, runs));
}

std::vector<ContextTransfer> SequenceStorage::checkpoint_restore_requirement(
    const KvAddressBundle& bundle, std::uint32_t main_pages, std::uint32_t backend_pages,
    const StateImageHandle& h) const {
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || !store->is_live(h))
    throw std::logic_error("checkpoint restore requirement source is incomplete");
  std::vector<ContextTransfer> items;
  if (store->replica_state(h) == 2) {
    if (stores_.host_states == nullptr || stores_.state_slots == nullptr)
      throw std::logic_error("Host-only checkpoint has no Host StateImage pool");
    items.push_back(
        make_state_transfer_work(stores_.state_slots->host_layout_, TransferDirection::HostToDevice, false));
  }
  if (stores_.main_kv == nullptr)
    throw std::logic_error("checkpoint restore requirement source is incomplete");
  append_kv_restore_requirement(items, *stores_.main_kv, bundle.main, main_pages,
                                ContextResourceClass::MainKv);
  // A count of zero passes even when the bundle has a Backend space; that space then adds no item.
  if (backend_pages != 0) {
    if (!bundle.has_backend || stores_.backend_kv == nullptr)
      throw std::logic_error("checkpoint Backend KV requirement has no typed store");
    append_kv_restore_requirement(items, *stores_.backend_kv, bundle.backend, backend_pages,
                                  ContextResourceClass::BackendKv);
  }
  return items;
}

std::vector<RecoveryAlternative> SequenceStorage::checkpoint_recovery_alternatives(
    const ContinuationHandle& owner, const CheckpointKey& target, std::uint32_t prefill_chunk) const {
  if (!is_live_private_continuation(owner)) throw std::logic_error("checkpoint recovery owner is stale");
  const PrivateContinuation& c = continuations_[owner.slot];
  if (!c.bundle.present) throw std::logic_error("checkpoint recovery owner has no KV bundle");
  const ContinuationSummary summary = summarize_continuation(c);
  // Holds pointers into the local `summary`, which must stay unchanged while the list is in use.
  struct Listed {
    const CheckpointSummary* summary;
    StateImageHandle image;
  };
  std::vector<Listed> listed;
  if (summary.endpoint) listed.push_back({&*summary.endpoint, c.primary});
  if (summary.rewrite) {
    if (!c.rewrite_present) throw std::logic_error("rewrite checkpoint has no StateImage");
    listed.push_back({&*summary.rewrite, c.rewrite});
  }
  // Summaries and anchors are paired by index below, so their lengths must agree.
  if (summary.long_anchors.size() != c.long_anchors.size())
    throw std::logic_error("long-anchor recovery profile is misaligned");
  for (std::size_t i = 0; i < c.long_anchors.size(); ++i)
    listed.push_back({&summary.long_anchors[i], c.long_anchors[i].image});
  const StateImageStore& store = *stores_.state_images;
  // The first match wins: endpoint, then rewrite, then anchors in their order.
  const auto found =
      std::find_if(listed.begin(), listed.end(), [&](const Listed& l) { return l.summary->key == target; });
  if (found == listed.end() || !store.is_live(found->image))
    throw std::logic_error("checkpoint recovery target is unavailable");
  const CheckpointSummary& goal = *found->summary;
  std::vector<RecoveryAlternative> out;
  out.reserve(listed.size() + 1);
  out.push_back(make_recovery_alternative({}, goal.rebuild_work));
  // The target is in this list too and yields an empty interval, a plain restore. For a target at
  // 1000 with chunks of 256, a checkpoint at 600 leaves 400 tokens in 2 chunks, and one at 1500 is
  // passed over because it lies beyond the target.
  for (const Listed& l : listed) {
    // A source whose image is gone is dropped here, since checkpoint_restore_requirement would
    // throw and lose the other alternatives.
    if (l.summary->key.frontier > goal.key.frontier || !store.is_live(l.image)) continue;
    const std::vector<ContextTransfer> items = checkpoint_restore_requirement(
        c.bundle, l.summary->main_kv_pages, l.summary->backend_kv_pages, l.image);
    out.push_back(make_recovery_alternative(
        items, checkpoint_rebuild_interval(l.summary->key.frontier, l.summary->rebuild_work,
                                           goal.key.frontier, goal.rebuild_work, prefill_chunk)));
  }
  return out;
}

std::vector<RecoveryAlternative> SequenceStorage::shared_checkpoint_recovery_alternatives(
    const SharedPrefixHandle& owner, const CheckpointKey& target) const {
  if (!is_live_shared_prefix(owner)) throw std::logic_error("shared checkpoint recovery owner is stale");
  const SharedPrefix& s = shared_[owner.slot];
  if (!s.bundle.present) throw std::logic_error("shared checkpoint recovery owner has no KV bundle");
  const SharedPrefixSummary summary = shared_prefix_summary(s);
  if (!(summary.checkpoint.key == target) || !stores_.state_images->is_live(s.checkpoint))
    throw std::logic_error("shared checkpoint recovery target is unavailable");
  std::vector<RecoveryAlternative> out;
  out.reserve(2);
  out.push_back(make_recovery_alternative({}, summary.checkpoint.rebuild_work));
  // The restored checkpoint is the target itself, so no prefill is left.
  out.push_back(make_recovery_alternative(
      checkpoint_restore_requirement(s.bundle, summary.checkpoint.main_kv_pages,
                                     summary.checkpoint.backend_kv_pages, s.checkpoint),
      PrefillWork{}));
  return out;
}

}  // namespace drelix::models::qwen3_5
