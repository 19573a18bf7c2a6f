#include "models/qwen3_5/program/planning/private_admission.h"

#include <algorithm>
#include <stdexcept>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/planning/retained_admission.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_space_truncation.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "runtime/planning/checked_arithmetic.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

std::uint32_t floor_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The Backend KV tokens that go with `frontier` tokens of Main KV: one fewer
// for the MTP head (its last entry needs the token after the frontier), all
// of them for the DFlash draft's Full KV.
std::uint32_t backend_frontier_at(const AssessmentContext& program, std::uint32_t frontier) {
  if (program.speculative_backend == 1) return frontier == 0 ? 0 : frontier - 1;
  return program.speculative_backend == 2 ? frontier : 0;
}

// The long-anchor images a consumed continuation brings along: those at or
// before the resume frontier (later ones are dropped when the source is cut
// back), counted once per distinct live image: Device replicas as
// StateImages, Host replicas as Host StateImages. Resumed at its endpoint,
// the continuation cannot be consumed when the endpoint's image is among
// them (empty result); resumed at its rewrite checkpoint, only the images
// the continuation alone references come along, and an anchor on the
// resumed image keeps it while the lane runs on a copy.
std::optional<ContextResources> optional_states(const SequenceStorage& storage, const PrivateContinuation& c,
                                                const StateImageHandle& resumed, std::uint32_t resume,
                                                bool endpoint, bool keeps_rewrite) {
  const StateImageStore& images = *storage.stores().state_images;
  ContextResources out;
  std::vector<StateImageHandle> candidates;
  // A rewrite checkpoint that serves the request's own stays with the
  // continuation, and so comes along.
  if (keeps_rewrite && c.rewrite_present) candidates.push_back(c.rewrite);
  for (const LongAnchor& anchor : c.long_anchors) {
    if (anchor.frontier <= resume) candidates.push_back(anchor.image);
  }
  std::vector<StateImageHandle> seen;
  for (const StateImageHandle& image : candidates) {
    if (endpoint && image == resumed) return std::nullopt;
    if (!images.is_live(image) || std::find(seen.begin(), seen.end(), image) != seen.end()) continue;
    if (!endpoint && !storage.owns_state_image(c, image)) continue;
    seen.push_back(image);
    const std::uint8_t r = images.replica_state(image);
    if (r == 1 || r == 3) ++out.state_images;
    if (r == 2 || r == 3) ++out.host_state_images;
  }
  return out;
}

bool anchors_image(const PrivateContinuation& c, const StateImageHandle& image) {
  return std::any_of(c.long_anchors.begin(), c.long_anchors.end(),
                     [&](const LongAnchor& a) { return a.image == image; });
}

// The reuse path of a private checkpoint selector, after checking it against
// the continuation.
ReusePath selected_path(const PrivateContinuation& c, const CheckpointSelector& checkpoint) {
  if (checkpoint.kind == 0) {
    if (checkpoint.ordinal != 0) throw std::logic_error("private endpoint checkpoint ordinal is invalid");
    if (checkpoint.frontier == 0 || !c.endpoint_present || checkpoint.frontier != c.committed_frontier) {
      throw std::logic_error("catalog endpoint summary disagrees with Program state");
    }
    return ReusePath::PrivateEndpoint;
  }
  if (checkpoint.kind == 4) {
    const bool held = std::any_of(c.long_anchors.begin(), c.long_anchors.end(), [&](const LongAnchor& a) {
      return a.frontier == checkpoint.frontier && a.ordinal == checkpoint.ordinal;
    });
    if (checkpoint.ordinal == 0 || checkpoint.frontier == 0 || !held)
      throw std::logic_error("catalog long-anchor summary disagrees with Program state");
    return ReusePath::PrivateLongAnchor;
  }
  if (checkpoint.ordinal != 0) throw std::logic_error("private rewrite checkpoint ordinal is invalid");
  const std::uint8_t kind = c.rewrite_checkpoint.rewrite_kind ? 2 : 1;
  if (!c.rewrite_present || !c.rewrite_checkpoint.rewrite || checkpoint.kind != kind ||
      checkpoint.frontier == 0 || checkpoint.frontier != c.rewrite_checkpoint.frontier) {
    throw std::logic_error("catalog rewrite summary disagrees with Program state");
  }
  return kind == 1 ? ReusePath::PrivateTurnClosure : ReusePath::PrivateResponseReplay;
}

// The speculative decoder's state must be resumable at `resume`: the MTP KV
// up to the position before it (the MTP bridge writes that one again), the
// DFlash draft context up to it.
void check_speculative_source(const AssessmentContext& program, const PrivateContinuation& c, ReusePath path,
                              std::uint32_t resume, bool backend_cache) {
  if (program.speculative_backend == 1) {
    const std::uint32_t bridge = resume == 0 ? 0 : resume - 1;
    const bool endpoint = path == ReusePath::PrivateEndpoint;
    if (!backend_cache || (!endpoint && resume == 0) || bridge > c.mtp_frontier)
      throw std::logic_error("published MTP checkpoint is not materializable");
  } else if ((program.speculative_backend == 2 || program.speculative_backend == 3) &&
             path != ReusePath::PrivateEndpoint) {
    if (!c.bundle.present || (backend_cache && !c.bundle.has_backend) || c.dflash_frontier < resume)
      throw std::logic_error("published DFlash checkpoint is not materializable");
  }
}

// An endpoint resumes a DFlash draft context only where the context stands.
bool dflash_endpoint_resumable(const AssessmentContext& program, const PrivateContinuation& c, ReusePath path,
                               std::uint32_t resume) {
  const bool dflash = program.speculative_backend == 2 || program.speculative_backend == 3;
  return !dflash || path != ReusePath::PrivateEndpoint || c.dflash_frontier == resume;
}

// Device pages a resumed KV space brings along and what the request must
// add to its entitlement. A partial tail page the space shares with other
// owners is copied into a page of the lane's own: the lane then runs on a
// fork of the space's prefix (`tail_cow`), which the take-over gives up.
struct ResumedKv {
  std::uint32_t entitled = 0;  // the entitlement less the shared pages
  std::uint32_t transferred = 0;
  std::uint32_t fresh = 0;
  std::uint64_t host_bytes = 0;
  std::uint32_t shared_host = 0;
  bool tail_cow = false;
  std::uint32_t restored = 0;  // resumed pages that come back from Host
};

// `restorable`: pages moved to Host memory come back when the lane is
// materialized (with a Host KV arena).
std::optional<ResumedKv> resumed_kv(const SequenceStorage& storage, const KvAddressSpaceTable& table,
                                    const KvAddressSpaceHandle& space, std::uint32_t frontier,
                                    std::uint32_t entitlement, bool restorable, const char* resident_message,
                                    const char* shared_message) {
  ResumedKv out;
  // A partial tail the space holds alone and moved to Host comes back in
  // place; only a shared one needs a copy.
  bool host_tail = false;
  if (restorable && frontier % kPageTokens != 0 && table.mapped_pages(space) > frontier / kPageTokens) {
    const LogicalKvPageSlot& tail = table.page_store().slot(table.page_at(space, frontier / kPageTokens));
    host_tail = tail.reference_count == 1 && !tail.device_present;
    if (host_tail && !tail.host_present) throw std::logic_error("private COW tail has no restorable replica");
  }
  out.tail_cow = frontier % kPageTokens != 0 &&
                 storage.checkpoint_kv_requirement(table, space, frontier) != 0 && !host_tail;
  const std::uint32_t need = (frontier + kPageTokens - 1) / kPageTokens;
  const std::uint32_t resident = storage.checkpoint_device_pages(table, space, frontier);
  if (resident > need) throw std::logic_error(resident_message);
  const bool cut = frontier != table.slot_at(space.slot).committed_frontier;
  if (resident < need && (!restorable || !kv_prefix_restorable(table, space, frontier, true)))
    return std::nullopt;
  // An earlier checkpoint is resumed after cutting the space back in place,
  // once the pages up to it are back on the Device (the pages after it may
  // stay on Host: cutting gives their Host bytes back); a shared page in
  // the way keeps it from being reused. A space that is forked for its
  // shared tail only drops the pages after its prefix, keeping the tail.
  if (out.tail_cow) {
    if (cut && !is_prefix_truncatable(table, space, frontier)) return std::nullopt;
  } else if (cut && !(resident < need ? can_truncate_after_restore(table, space, frontier)
                                      : can_truncate(table, space, frontier, false))) {
    return std::nullopt;
  }
  const std::uint32_t shared = storage.checkpoint_shared_full_pages(table, space, frontier);
  out.shared_host = storage.checkpoint_shared_host_pages(table, space, frontier);
  if (entitlement < shared) throw std::logic_error(shared_message);
  out.entitled = entitlement - shared;
  const std::uint32_t private_resident =
      floor_sub(resident, storage.checkpoint_shared_device_pages(table, space, frontier));
  out.host_bytes = storage.checkpoint_exclusive_host_bytes(table, space, frontier);
  out.transferred = std::min(private_resident, out.entitled);
  if (std::uint64_t{out.shared_host} + (out.entitled - out.transferred) > UINT32_MAX)
    throw std::overflow_error("shared KV restore demand overflow");
  out.fresh = out.shared_host + (out.entitled - out.transferred);
  out.restored = need - resident;
  return out;
}

// The Device copy of one partial tail page into a page of the lane's own.
ContextTransfer tail_copy(const KvAddressSpaceTable& table, ContextResourceClass resource_class) {
  return make_kv_transfer_work(resource_class, TransferDirection::DeviceToDevice,
                               make_host_kv_page_layout(table.page_store().cache().geometry()), 1, 1);
}

}  // namespace

std::optional<AdmissionAssessmentRecord> inspect_private_admission(
    const AssessmentContext& program, std::uint32_t lane, bool lane_free,
    const PreparedPromptContents& prompt, const RequestPlan& plan, const SequenceStorage& storage,
    std::uint32_t source_slot, const CheckpointSelector& checkpoint, std::uint8_t retain_source) {
  AdmissionAssessmentRecord r = inspect_root_admission(program, lane, lane_free, prompt, plan);
  const RequestPlanRecord& p = *r.plan;
  const PrivateContinuation& c = storage.continuation(source_slot);
  r.checkpoint = checkpoint;
  r.consumes_source = retain_source != 0 ? 0 : 1;
  const ReusePath path = selected_path(c, checkpoint);
  if (p.cache_participation == 0 || !prompt.capture_eligible) return std::nullopt;
  const std::uint32_t resume = checkpoint.frontier;
  // The comparison that decides reuse: every token and position of the
  // prefix, never its hash.
  if (!prompt_matches_resident_prefix(prompt, c.candidate_tokens, c.identity, resume)) return std::nullopt;
  const KvAddressSpaceTable* backend_table = storage.stores().backend_kv;
  check_speculative_source(program, c, path, resume, backend_table != nullptr);
  if (!dflash_endpoint_resumable(program, c, path, resume)) return std::nullopt;

  const StateImageStore& images = *storage.stores().state_images;
  const auto path_byte = static_cast<std::uint8_t>(path);
  const SelectedCheckpoint selected{checkpoint.kind, resume, checkpoint.ordinal};
  // A long anchor always leaves the continuation in place, whole and
  // resumable: the lane runs on a fork of the anchor's image. So does an
  // endpoint whose image is also a long anchor's, which cannot be taken
  // over.
  if (path == ReusePath::PrivateLongAnchor ||
      (path == ReusePath::PrivateEndpoint &&
       anchors_image(c, storage.materialization_path_state(c, path_byte, selected)))) {
    r.consumes_source = 0;
  }
  // A whole-prompt hit samples its first token from the hidden row of the
  // image it resumes (every checkpoint keeps the row of its last position).
  // A taken-over rewrite checkpoint is that row; an endpoint, and a source
  // kept cached, need the continuation's tail hidden state.
  if (resume == p.view.prompt_tokens &&
      (path == ReusePath::PrivateEndpoint || r.consumes_source == 0) && !c.tail_hidden_present) {
    return std::nullopt;
  }
  // The request's rewrite checkpoint: the source's serves it when the
  // request takes the source over and the source's checkpoint stands where
  // the request's does (it is kept, and no new one is captured); else one
  // is captured while the prompt prefills past the resume frontier.
  std::uint8_t rewrite_mode = 2;
  if (p.view.capture_enabled && p.rewrite_checkpoint) {
    if (r.consumes_source != 0 &&
        storage.can_reuse_rewrite_checkpoint(prompt, p.rewrite_checkpoint->frontier, c, path_byte, resume)) {
      rewrite_mode = 0;
    } else if (p.rewrite_checkpoint->frontier > resume) {
      rewrite_mode = 1;
    }
  }
  apply_resume_frontier(r, program, prompt, path, resume, rewrite_mode);
  const bool keeps_rewrite = rewrite_mode == 0;
  // A source kept for its own session is forked, never cut back.
  if (r.consumes_source == 0) {
    const bool dflash = program.speculative_backend == 2 || program.speculative_backend == 3;
    if (!complete_retained_private_admission(r, storage, source_slot, path_byte, selected,
                                             backend_frontier_at(program, resume), dflash)) {
      return std::nullopt;
    }
    return r;
  }
  const StateImageHandle source = storage.materialization_path_state(c, path_byte, selected);
  const std::optional<ContextResources> optional =
      optional_states(storage, c, source, resume, path == ReusePath::PrivateEndpoint, keeps_rewrite);
  if (!optional) return std::nullopt;
  r.optional_states = *optional;
  // A resumed image others still reference (a shared prefix, or an anchor
  // the continuation keeps) stays theirs: the lane runs on a copy of it in
  // a StateImage of its own. The rewrite checkpoint's own reference goes
  // with the take-over.
  r.copy_source_state =
      storage.materialization_state_source(c, path_byte, !keeps_rewrite, selected, resume) ? 1 : 0;
  const bool copies_state = r.copy_source_state != 0;
  // A resumed image placed on Host comes back into a fresh Device slot.
  const std::uint8_t replicas = images.replica_state(source);
  if (replicas == 0 || (replicas == 2 && (storage.stores().host_states == nullptr ||
                                          storage.stores().state_slots == nullptr))) {
    return std::nullopt;
  }
  const bool restores_state = replicas == 2;

  if (!c.bundle.present) throw std::logic_error("private checkpoint has no KV address space");
  const ContextResources& base = p.requirements.entitlement;
  const std::optional<ResumedKv> main = resumed_kv(
      storage, *storage.stores().main_kv, c.bundle.main, resume, base.main_kv_pages,
      storage.stores().host_kv_extents != nullptr, "Text KV resident prefix exceeds checkpoint requirement",
      "shared Main KV exceeds the active entitlement");
  if (!main) return std::nullopt;
  r.main_tail_cow = main->tail_cow ? 1 : 0;
  ResumedKv backend;
  if (c.bundle.has_backend) {
    if (backend_table == nullptr) throw std::logic_error("private checkpoint has no KV address space");
    const std::optional<ResumedKv> b =
        resumed_kv(storage, *backend_table, c.bundle.backend, backend_frontier_at(program, resume),
                   base.backend_kv_pages, storage.stores().host_kv_extents != nullptr,
                   "Backend KV resident prefix exceeds checkpoint requirement",
                   "shared Backend KV exceeds the active entitlement");
    if (!b) return std::nullopt;
    backend = *b;
    r.backend_tail_cow = backend.tail_cow ? 1 : 0;
  }
  // The request's Backend KV comes only from the source's Backend space.
  if ((base.backend_kv_pages != 0) != c.bundle.has_backend) return std::nullopt;

  // What the take-over restores from Host memory: the resumed image when it
  // is on the Host alone, then the Host-only Main and Backend KV pages of
  // the prefix.
  const std::uint32_t backend_tokens = c.bundle.has_backend ? backend_frontier_at(program, resume) : 0;
  r.transfers = storage.checkpoint_restore_requirement(c.bundle, (resume + kPageTokens - 1) / kPageTokens,
                                                       (backend_tokens + kPageTokens - 1) / kPageTokens, source);
  // The shared partial tails copied into pages of the lane's own.
  if (main->tail_cow) r.transfers.push_back(tail_copy(*storage.stores().main_kv, ContextResourceClass::MainKv));
  check_kv_restore_inventory(r.transfers, main->restored, backend_tokens != 0 ? backend.restored : 0);
  if (backend.tail_cow) r.transfers.push_back(tail_copy(*backend_table, ContextResourceClass::BackendKv));
  const bool dflash = program.speculative_backend == 2 || program.speculative_backend == 3;
  if (copies_state && dflash && !restores_state) {
    // The copy's first round reads the recurrent state from the source's
    // slot, but the draft's local rings are copied into its own first.
    if (storage.stores().state_slots == nullptr)
      throw std::logic_error("consumed source has no StateImage slots");
    r.transfers.insert(r.transfers.begin(),
                       make_state_transfer_work(storage.stores().state_slots->host_layout_,
                                                TransferDirection::DeviceToDevice, true));
  }
  r.needs_transfers = r.transfers.empty() ? 0 : 1;

  r.source_holdings = storage.sequence_owner_resources(c);
  if (std::uint64_t{base.state_images} + optional->state_images > UINT32_MAX)
    throw std::overflow_error("active optional StateImage entitlement overflow");
  const std::uint32_t s_prime = base.state_images + optional->state_images;
  // The resumed image becomes the lane's, after its restore when it is on
  // the Host alone; a copied one stays with its other holders.
  const std::uint32_t converted = restores_state || copies_state ? 0 : 1;
  if (optional->state_images > UINT32_MAX - converted)
    throw std::overflow_error("active StateImage conversion overflow");
  const std::uint32_t convertible = optional->state_images + converted;
  const std::uint64_t host_bytes =
      runtime::checked_add(main->host_bytes, backend.host_bytes, "active Host KV entitlement overflow");

  const std::uint32_t a = std::min(convertible, s_prime);
  const ContextResources& held = r.source_holdings;
  ContextRequirements& q = r.requirements;
  q.entitlement = {base.lanes, s_prime, main->entitled, backend.entitled, optional->host_state_images,
                   host_bytes};
  q.fresh_demand = {base.lanes, s_prime - a, main->fresh, backend.fresh, 0, 0};
  q.transferred = {0, a, main->transferred, backend.transferred, 0, 0};
  q.net_demand = {floor_sub(base.lanes, held.lanes),
                  floor_sub(s_prime - a, floor_sub(held.state_images, a)),
                  floor_sub(main->fresh, floor_sub(held.main_kv_pages, main->transferred)),
                  floor_sub(backend.fresh, floor_sub(held.backend_kv_pages, backend.transferred)),
                  0,
                  0};
  q.released = held;
  q.peak_demand = {base.lanes,
                   s_prime,
                   main->entitled + main->shared_host,
                   backend.entitled + backend.shared_host,
                   optional->host_state_images,
                   host_bytes};
  r.has_source_continuation = 1;
  r.source_slot = source_slot;
  r.source_generation = storage.private_header(source_slot).generation;
  return r;
}

}  // namespace drelix::models::qwen3_5
