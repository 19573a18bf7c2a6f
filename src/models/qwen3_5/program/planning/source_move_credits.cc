/*
 * Finds which planned copies of a consumed source's tail pages or resumed image become needless
 * once the chosen victims go, and rewrites the assessment to match. The decision is reference
 * counting: a copy is credited when the victims hold exactly the references that are not the
 * source's own. Other functions here price the credited pages and images and the states left to
 * the source alone, and the last one edits the record. Each entry point that needs the source
 * looks it up afresh by slot and generation, so a source that has changed since the assessment
 * yields no credit or a refusal.
 */
#include "models/qwen3_5/program/planning/source_move_credits.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/context/owner_resources.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace move_credits {

// Page index and fill both come from this size: a frontier of 200 tokens ends in page 3 (200 / 64)
// with 8 entries used (200 % 64).
constexpr std::uint32_t kPageTokens = 64;

// The consumed source of `r`, when `r` still names it as it is now.
const PrivateContinuation* consumed_source(const SequenceStorage& storage,
                                           const AdmissionAssessmentRecord& r) {
  // The slot is range-checked here, before it is used to index the private headers below.
  if (r.has_source_continuation == 0 || r.consumes_source != 1 ||
      r.source_slot >= storage.config().private_capacity)
    return nullptr;
  // A matching slot number is not enough: the slot must still be retained under the generation the
  // assessment recorded, otherwise credits would be computed for a different continuation.
  if (storage.private_header(r.source_slot).state != SlotState::retained ||
      storage.private_header(r.source_slot).generation != r.source_generation)
    return nullptr;
  const PrivateContinuation& c = storage.continuation(r.source_slot);
  return c.bundle.present ? &c : nullptr;
}

// The Backend KV entries resumed with the Main KV's first `tokens`: one
// fewer for the MTP head, all of them for the DFlash draft's Full KV.
std::uint32_t backend_tokens_of(const SequenceStorage& storage, std::uint32_t tokens) {
  // The two planes can disagree about having a partial tail. With MTP, 65 Main tokens leave 64
  // Backend entries, so Main has a partial page and the Backend has none. The zero test keeps the
  // unsigned subtraction from wrapping, and other decoders get 0, hence no Backend tail.
  const DecodeBackend d = storage.config().decode_backend;
  if (d == DecodeBackend::mtp) return tokens == 0 ? 0 : tokens - 1;
  return d == DecodeBackend::dflash ? tokens : 0;
}

std::optional<SelectedCheckpoint> selected_of(const AdmissionAssessmentRecord& r) {
  if (!r.checkpoint) return std::nullopt;
  return SelectedCheckpoint{r.checkpoint->kind, r.resume_frontier, r.checkpoint->ordinal};
}

// What each victim gives up as planned, the private ones first: 1 it goes
// whole, 2 its checkpoint drops, 0 neither.
std::vector<std::uint8_t> planned_removal(std::span<const PressureVictim> victims,
                                          std::span<const SharedPressureVictim> shared_victims) {
  // Positions must line up with the per-victim counts in each SourcePageShare, which are indexed
  // by the same k: private victims first, then shared ones. A victim that goes whole is marked 1
  // even if it also lists checkpoint drops, so its references are not added twice.
  std::vector<std::uint8_t> removal;
  removal.reserve(victims.size() + shared_victims.size());
  for (const PressureVictim& v : victims)
    removal.push_back(v.disposition == 1 ? 1 : (v.checkpoint_drops.empty() ? 0 : 2));
  for (const SharedPressureVictim& v : shared_victims) removal.push_back(v.disposition == 1 ? 1 : 0);
  return removal;
}

// Whether every reference on the source's page `index` of a plane but the
// source's own goes with the victims.
bool left_to_source(std::span<const SourcePageShare> shares, std::span<const std::uint8_t> removal,
                    bool backend, std::uint32_t index) {
  // The added 1 is the source's own reference. With 3 references, one victim going whole with 1
  // and another dropping 1 gives 2 + 1 == 3, so the page is left to the source; with 4 references
  // somebody else still holds it. A page without a share record counts as not left to the source.
  for (const SourcePageShare& share : shares) {
    if (share.backend != backend || share.index != index) continue;
    std::uint64_t removed = 0;
    for (std::size_t k = 0; k < removal.size() && k < share.whole.size(); ++k) {
      if (removal[k] == 1) removed += share.whole[k];
      if (removal[k] == 2) removed += share.dropped[k];
    }
    return removed + 1 == share.references;
  }
  return false;
}

// The checkpoint references on `image` the victims give up: a continuation
// that goes whole those of its rewrite checkpoint and long anchors, one that
// drops checkpoints those of the rewrite checkpoints and long anchors it
// drops, a publication that goes whole its checkpoint's.
std::uint64_t removed_state_references(const SequenceStorage& storage, const StateImageHandle& image,
                                       std::span<const PressureVictim> victims,
                                       std::span<const SharedPressureVictim> shared_victims) {
  std::uint64_t removed = 0;
  for (const PressureVictim& v : victims) {
    // A victim that is no longer live has no references to give up and adds nothing, so the totals
    // in the callers then fall short and no exclusivity is claimed on its account.
    if (!storage.is_live_private_continuation(v.owner)) continue;
    const PrivateContinuation& c = storage.continuation(v.owner.slot);
    if (v.disposition == 1) {
      removed += storage.references_state_image(c, image);
      continue;
    }
    for (const CheckpointKey& key : v.checkpoint_drops) {
      // Kinds 1 and 2 both refer to the single rewrite checkpoint, and kind 4 to a long anchor. An
      // anchor counts only when frontier, ordinal and image all match, since anchors of one
      // continuation may hold different images.
      if ((key.kind == 1 || key.kind == 2) && c.rewrite_present && c.rewrite == image) ++removed;
      if (key.kind != 4) continue;
      for (const LongAnchor& a : c.long_anchors) {
        if (a.frontier == key.frontier && a.ordinal == key.ordinal && a.image == image) ++removed;
      }
    }
  }
  for (const SharedPressureVictim& v : shared_victims) {
    if (v.disposition == 1 && storage.is_live_shared_prefix(v.owner) &&
        storage.shared_prefix(v.owner.slot).checkpoint == image)
      ++removed;
  }
  return removed;
}

// Gives the page that holds entry `tokens`, or null when the plane is absent, its address space is
// dead or the page is not mapped. For 200 tokens that is page 3, so at least 4 pages must be
// mapped. The result points into the page store and is only borrowed.
const LogicalKvPageSlot* tail_page(const SequenceStorage& storage, const PrivateContinuation& c, bool backend,
                                   std::uint32_t tokens) {
  const KvAddressSpaceTable* table = backend ? storage.stores().backend_kv : storage.stores().main_kv;
  const KvAddressSpaceHandle& space = backend ? c.bundle.backend : c.bundle.main;
  if (table == nullptr || (backend && !c.bundle.has_backend) || !table->is_live(space) ||
      table->mapped_pages(space) <= tokens / kPageTokens)
    return nullptr;
  return &table->page_store().slot(table->page_at(space, tokens / kPageTokens));
}

// Whether `t` copies `resource_class` Device to Device (one page, for a KV
// plane): the copy a credit takes off.
bool is_device_copy(const ContextTransfer& t, ContextResourceClass resource_class) {
  return t.resource_class == resource_class && t.direction == TransferDirection::DeviceToDevice &&
         (resource_class == ContextResourceClass::StateImage || t.pages == 1);
}

// The first such transfer record of `r`.
std::vector<ContextTransfer>::iterator device_copy(std::vector<ContextTransfer>& transfers,
                                                   ContextResourceClass resource_class) {
  return std::find_if(transfers.begin(), transfers.end(),
                      [&](const ContextTransfer& t) { return is_device_copy(t, resource_class); });
}

// Both DFlash variants count here, although backend_tokens_of gives entries only to the first:
// this test is about the extra copy of a StateImage, not about a Backend KV tail.
bool dflash(const SequenceStorage& storage) {
  const DecodeBackend d = storage.config().decode_backend;
  return d == DecodeBackend::dflash || d == DecodeBackend::dflash2;
}

}  // namespace move_credits
}  // namespace

SourceMoveCredits source_move_credits(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                                      std::span<const PressureVictim> victims,
                                      std::span<const SharedPressureVictim> shared_victims) {
  SourceMoveCredits out;
  // Without victims no reference goes away, and without a planned copy there is nothing to turn
  // into a move, so the page and image tables are not consulted.
  if ((victims.empty() && shared_victims.empty()) ||
      (r.copy_source_state == 0 && r.main_tail_cow == 0 && r.backend_tail_cow == 0))
    return out;
  const PrivateContinuation* c = move_credits::consumed_source(storage, r);
  if (c == nullptr) return out;
  const std::uint32_t t = r.resume_frontier;
  const std::uint32_t backend_tokens =
      c->bundle.has_backend ? move_credits::backend_tokens_of(storage, t) : 0;
  // A frontier on a page boundary has no partial page to take over: at 128 tokens the remainder is
  // 0 and the credit stays off even if the copy flag is set. The share scan below runs only when
  // at least one plane passes this test.
  const bool main_tail = r.main_tail_cow != 0 && t % move_credits::kPageTokens != 0;
  const bool backend_tail = r.backend_tail_cow != 0 && backend_tokens % move_credits::kPageTokens != 0;
  if (main_tail || backend_tail) {
    const std::vector<SourcePageShare> shares =
        source_page_shares(storage, *c, t, backend_tokens, victims, shared_victims);
    const std::vector<std::uint8_t> removal = move_credits::planned_removal(victims, shared_victims);
    out.main_tail =
        main_tail && move_credits::left_to_source(shares, removal, false, t / move_credits::kPageTokens);
    out.backend_tail = backend_tail && move_credits::left_to_source(
                                           shares, removal, true, backend_tokens / move_credits::kPageTokens);
  }
  if (r.copy_source_state != 0 && storage.stores().state_images != nullptr) {
    const std::optional<SelectedCheckpoint> selected = move_credits::selected_of(r);
    const StateImageHandle image = storage.materialization_path_state(*c, r.view.reuse_path, selected);
    const std::uint64_t references = storage.stores().state_images->checkpoint_references(image);
    const std::uint64_t consumed = storage.consume_state_references(*c, r.view.reuse_path, true, selected, t);
    // The first comparison keeps the unsigned subtraction from wrapping and rules out an image
    // with no outside holder. With 4 references of which 2 are consumed, victims must give up
    // exactly 2; if they give up 1, another holder remains and the copy is still needed.
    out.state = references > consumed &&
                references - consumed ==
                    move_credits::removed_state_references(storage, image, victims, shared_victims);
  }
  return out;
}

std::optional<ContextResources> source_exclusive_states(
    const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
    std::span<const PressureVictim> victims, std::span<const SharedPressureVictim> shared_victims) {
  ContextResources out;
  const PrivateContinuation* c = move_credits::consumed_source(storage, r);
  // A missing source or another reuse path yields zero resources, not an empty optional: there is
  // nothing to add, and the choice remains possible.
  if (c == nullptr || (r.view.reuse_path != 2 && r.view.reuse_path != 3)) return out;
  // The rewrite checkpoint's image it reuses, then its long anchors' at or
  // before the resumed frontier, as far as other holders share them.
  std::vector<StateImageHandle> shared;
  const StateImageStore& images = *storage.stores().state_images;
  // Skips dead images and those the source already owns alone, and lists an image once even when
  // the rewrite checkpoint and an anchor share it, so its replicas are not charged twice.
  const auto offer = [&](const StateImageHandle& image) {
    if (!images.is_live(image) || storage.owns_state_image(*c, image) ||
        std::find(shared.begin(), shared.end(), image) != shared.end())
      return;
    shared.push_back(image);
  };
  if (r.rewrite_mode == 0 && c->rewrite_present) offer(c->rewrite);
  for (const LongAnchor& a : c->long_anchors) {
    if (a.frontier <= r.resume_frontier) offer(a.image);
  }
  for (const StateImageHandle& image : shared) {
    const std::uint32_t held = storage.references_state_image(*c, image);
    const std::uint64_t references = images.checkpoint_references(image);
    const std::uint64_t removed =
        move_credits::removed_state_references(storage, image, victims, shared_victims);
    // Take 2 references held by the source out of 5. If 3 are removed, 2 remain and the image
    // becomes the source's alone; if 2 are removed, 3 remain and it is skipped as still shared. If
    // 4 are removed, only 1 remains, less than the source holds, so the counts contradict each
    // other and the whole result is refused.
    if (held == 0 || removed > references || references - removed < held) return std::nullopt;
    if (references - removed != held) continue;
    // As the two sums below show, 1 means a Device replica, 2 a Host replica and 3 both, so an
    // image in state 3 is charged in both places.
    const std::uint8_t replicas = images.replica_state(image);
    if (replicas != 1 && replicas != 2 && replicas != 3) return std::nullopt;
    out.state_images += replicas == 1 || replicas == 3 ? 1 : 0;
    out.host_state_images += replicas == 2 || replicas == 3 ? 1 : 0;
  }
  return out;
}

ContextResources credited_tail_footprint(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                                         const SourceMoveCredits& credits) {
  ContextResources out;
  const PrivateContinuation* c = move_credits::consumed_source(storage, r);
  if (c == nullptr) return out;
  // The two replicas are added independently: a tail page present on both sides contributes one
  // Device page and its Host bytes.
  const auto add = [&](bool backend, std::uint32_t tokens) {
    const LogicalKvPageSlot* tail = move_credits::tail_page(storage, *c, backend, tokens);
    if (tail == nullptr) return;
    if (tail->device_present) ++(backend ? out.backend_kv_pages : out.main_kv_pages);
    if (tail->host_present)
      out.host_kv_bytes += host_replica_page_bytes(storage.stores().host_kv_extents, tail->host_replica);
  };
  if (credits.main_tail) add(false, r.resume_frontier);
  if (credits.backend_tail) add(true, move_credits::backend_tokens_of(storage, r.resume_frontier));
  return out;
}

ContextResources credited_demand(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                                 const SourceMoveCredits& credits) {
  ContextResources out;
  const PrivateContinuation* c = move_credits::consumed_source(storage, r);
  if (c == nullptr || !credits.any()) return out;
  if (credits.state) {
    const StateImageHandle image =
        storage.materialization_path_state(*c, r.view.reuse_path, move_credits::selected_of(r));
    const std::uint8_t replicas = storage.stores().state_images->replica_state(image);
    // An image in replica state 2 takes nothing off the demand, in step with
    // apply_source_move_credits, which moves no StateImage count for it. A credited tail page
    // counts as one wherever its replica is.
    out.state_images = replicas == 1 || replicas == 3 ? 1 : 0;
  }
  out.main_kv_pages = credits.main_tail ? 1 : 0;
  out.backend_kv_pages = credits.backend_tail ? 1 : 0;
  return out;
}

bool apply_source_move_credits(const SequenceStorage& storage, AdmissionAssessmentRecord& r,
                               const SourceMoveCredits& credits) {
  // With no credits the record is left untouched and the answer is success. With credits but no
  // matching source the answer is failure, because the choice was built on a take-over that no
  // longer holds.
  if (!credits.any()) return true;
  const PrivateContinuation* c = move_credits::consumed_source(storage, r);
  if (c == nullptr) return false;
  ContextRequirements& q = r.requirements;
  // One fresh unit of a class becomes one transferred from the source (when
  // `transferred` is set): the fresh and the net demand each lose it, and
  // the shortfall follows the net demand. The net demand is what the
  // source's own release leaves uncovered, 0 when it covers the fresh
  // demand: then it stays 0 and the move still stands.
  const auto move = [&](std::uint32_t ContextResources::*field, bool transferred, const char* overflow) {
    // With fresh 3, net 1, shortfall 1 and transferred 0, a transferred unit leaves 2, 0, 0 and 1.
    // Both the zero test and the overflow test come before the first change, so a refusal or a
    // throw leaves this class's counts as they were.
    if (q.fresh_demand.*field == 0) return false;
    if (transferred && q.transferred.*field == UINT32_MAX) throw std::overflow_error(overflow);
    --(q.fresh_demand.*field);
    if (transferred) ++(q.transferred.*field);
    if (q.net_demand.*field != 0) {
      --(q.net_demand.*field);
      if (r.shortfall.*field != 0) --(r.shortfall.*field);
    }
    return true;
  };
  if (credits.state) {
    r.copy_source_state = 0;
    const StateImageHandle image =
        storage.materialization_path_state(*c, r.view.reuse_path, move_credits::selected_of(r));
    const std::uint8_t replicas = storage.stores().state_images->replica_state(image);
    // An image without a Device replica has no Device unit to move, so for it only the copy flag
    // changes.
    if (replicas == 1 || replicas == 3) {
      if (!move(&ContextResources::state_images, true, "source StateImage Move credit overflow"))
        return false;
      // Only under a DFlash decoder is a Device copy record expected for the image, and its
      // absence then means failure. For other decoders no record is sought, and a missing one is
      // no obstacle.
      if (move_credits::dflash(storage)) {
        const auto copy = move_credits::device_copy(r.transfers, ContextResourceClass::StateImage);
        if (copy == r.transfers.end()) return false;
        r.transfers.erase(copy);
      }
    }
  }
  // Drops one fresh page of the plane for a tail on either side, but counts it as transferred only
  // when it is on the Device; a Host-only tail just lowers the demand. The copy flag is cleared
  // last, once the page, the count and the transfer record have all been found.
  const auto credit_tail = [&](bool backend, std::uint32_t tokens, std::uint8_t& flag) {
    const LogicalKvPageSlot* tail = move_credits::tail_page(storage, *c, backend, tokens);
    if (tail == nullptr || (!tail->device_present && !tail->host_present)) return false;
    if (!move(backend ? &ContextResources::backend_kv_pages : &ContextResources::main_kv_pages,
              tail->device_present, "source KV Move credit overflow"))
      return false;
    const auto copy = move_credits::device_copy(
        r.transfers, backend ? ContextResourceClass::BackendKv : ContextResourceClass::MainKv);
    if (copy == r.transfers.end()) return false;
    r.transfers.erase(copy);
    flag = 0;
    return true;
  };
  if (credits.main_tail && !credit_tail(false, r.resume_frontier, r.main_tail_cow)) return false;
  if (credits.backend_tail &&
      !credit_tail(true, move_credits::backend_tokens_of(storage, r.resume_frontier), r.backend_tail_cow))
    return false;
  // Both values depend on the transfer list, so they are derived again after the erasures. The
  // pressure part of the old summary is passed through, as the credits do not alter it.
  r.needs_transfers = r.transfers.empty() ? 0 : 1;
  r.transfer_summary = summarize_assessment_transfers(r, r.transfer_summary.pressure);
  return true;
}

}  // namespace drelix::models::qwen3_5
