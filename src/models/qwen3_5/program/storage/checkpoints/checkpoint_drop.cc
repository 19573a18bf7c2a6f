/*
 * Measures and performs the removal of checkpoints from one private continuation. Both entry
 * points summarize the continuation, ask summarize_owner_pressure_actions how much KV the
 * remaining checkpoints need, and use used_by_remaining to decide whether an image is still
 * wanted. The projection takes a whole list and only counts; the drop takes one key and changes
 * the continuation, its image store and its KV spaces. The drop runs in a fixed order: checks,
 * unlinking, image release, KV cut, frontiers, hidden binding.
 */
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop_list.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_space_truncation.h"

namespace drelix::models::qwen3_5 {
namespace {

// The StateImage a checkpoint of `c` keeps under `key`; empty when `c` has no
// such checkpoint.
std::optional<StateImageHandle> checkpoint_image(const ContinuationSummary& summary,
                                                 const PrivateContinuation& c, const CheckpointKey& key) {
  // Endpoint and rewrite keys must equal the summary's key as a whole, so a key with an outdated
  // frontier finds no image here. Only kind 4 goes on to the anchors, where frontier and ordinal
  // must both match.
  if (summary.endpoint && summary.endpoint->key == key) return c.primary;
  if (summary.rewrite && summary.rewrite->key == key && c.rewrite_present) return c.rewrite;
  if (key.kind != 4) return std::nullopt;
  for (const LongAnchor& anchor : c.long_anchors) {
    if (anchor.frontier == key.frontier && anchor.ordinal == key.ordinal) return anchor.image;
  }
  return std::nullopt;
}

// Whether a checkpoint of `c` outside `dropped` still uses the image.
bool used_by_remaining(const PrivateContinuation& c, const StateImageHandle& h,
                       std::span<const CheckpointKey> dropped) {
  // The endpoint's key is rebuilt as kind 0 at the verified frontier with ordinal 0. The lookup is
  // a binary search, so `dropped` has to be sorted; the one-key span that drop_private_checkpoint
  // passes is so trivially.
  if (c.endpoint_present && c.primary == h && !checkpoint_key_listed(dropped, {0, c.verified_frontier, 0}))
    return true;
  if (c.rewrite_present && c.rewrite == h && c.rewrite_checkpoint.rewrite) {
    // A set rewrite_kind means key kind 2 and a clear one kind 1, the same mapping that
    // drop_private_checkpoint checks.
    const CheckpointKey key{static_cast<std::uint8_t>(c.rewrite_checkpoint.rewrite_kind ? 2 : 1),
                            c.rewrite_checkpoint.frontier, 0};
    if (!checkpoint_key_listed(dropped, key)) return true;
  }
  return std::any_of(c.long_anchors.begin(), c.long_anchors.end(), [&](const LongAnchor& a) {
    return a.image == h && !checkpoint_key_listed(dropped, {4, a.frontier, a.ordinal});
  });
}

bool prefix_truncatable(const SequenceStorage& storage, const PrivateContinuation& c,
                        const RetainedKvExtent& remaining) {
  const SequenceStorageStores& stores = storage.stores();
  if (!is_prefix_truncatable(*stores.main_kv, c.bundle.main, remaining.main_kv_tokens)) return false;
  // A Backend space without a Backend store counts as not truncatable, which keeps the later
  // dereference of backend_kv in the drop valid.
  return !c.bundle.has_backend ||
         (stores.backend_kv != nullptr &&
          is_prefix_truncatable(*stores.backend_kv, c.bundle.backend, remaining.backend_kv_tokens));
}

}  // namespace

std::optional<CheckpointDropProjection> project_checkpoint_drop(const SequenceStorage& storage,
                                                                const PrivateContinuation& c,
                                                                std::span<const CheckpointKey> keys,
                                                                const HostKvPageBytes& page_bytes) {
  if (!c.bundle.present || keys.empty()) return std::nullopt;
  const ContinuationSummary summary = storage.summarize_continuation(c);
  // used_by_remaining and the fingerprint below rely on this order.
  std::optional<std::vector<CheckpointKey>> sorted = sorted_drop_list(keys);
  if (!sorted) return std::nullopt;
  const StateImageStore& images = *storage.stores().state_images;
  std::vector<StateImageHandle> resolved;
  for (const CheckpointKey& key : *sorted) {
    const std::optional<StateImageHandle> image = checkpoint_image(summary, c, key);
    if (!image || !images.is_live(*image)) return std::nullopt;
    // Two keys can name one image, for example an endpoint and a long anchor. It is kept once
    // here, so the totals below do not count it twice.
    if (std::find(resolved.begin(), resolved.end(), *image) == resolved.end()) resolved.push_back(*image);
  }
  const std::optional<RetainedKvExtent> remaining = summarize_owner_pressure_actions(summary, *sorted);
  if (!remaining) return std::nullopt;

  CheckpointDropProjection out;
  for (const StateImageHandle& image : resolved) {
    // An image is counted only if no checkpoint outside the list uses it and the storage reports
    // that `c` owns it.
    if (used_by_remaining(c, image, *sorted) || !storage.owns_state_image(c, image)) continue;
    const std::uint8_t replicas = images.replica_state(image);
    // Bit 0 of the replica state stands for the Device replica and bit 1 for the Host replica: a
    // value of 3 adds one to both totals, a value of 2 only to the Host total.
    out.freed.state_images += (replicas & 1) != 0 ? 1 : 0;
    out.freed.host_state_images += (replicas & 2) != 0 ? 1 : 0;
  }
  const SequenceStorageStores& stores = storage.stores();
  if (!count_truncation_release(*stores.main_kv, c.bundle.main, remaining->main_kv_tokens, page_bytes.main,
                                out.freed.main_kv_pages, out.freed.host_kv_bytes)) {
    return std::nullopt;
  }
  if (c.bundle.has_backend &&
      (stores.backend_kv == nullptr ||
       !count_truncation_release(*stores.backend_kv, c.bundle.backend, remaining->backend_kv_tokens,
                                 page_bytes.backend, out.freed.backend_kv_pages, out.freed.host_kv_bytes))) {
    return std::nullopt;
  }
  // Rounds up without adding to `tokens` first, so large counts cannot wrap. With 64-token pages,
  // 0 gives 0, 64 gives 63 / 64 + 1 = 1, and 65 gives 2.
  const auto pages_of = [](std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kKvPageTokens + 1; };
  out.main_pages_kept = pages_of(remaining->main_kv_tokens);
  out.backend_pages_kept = c.bundle.has_backend ? pages_of(remaining->backend_kv_tokens) : 0;
  out.target_id = drop_list_fingerprint(*sorted);
  out.checkpoint_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sorted->size(), std::numeric_limits<std::uint32_t>::max()));
  // The list is moved out last, because the fingerprint and the count above still read it.
  out.drops = std::move(*sorted);
  return out;
}

void drop_private_checkpoint(SequenceStorage& storage, PrivateContinuation& c, const CheckpointKey& key) {
  if (!c.bundle.present) throw std::logic_error("checkpoint drop owner has no KV bundle");
  const ContinuationSummary summary = storage.summarize_continuation(c);
  const std::optional<RetainedKvExtent> remaining =
      summarize_owner_pressure_actions(summary, std::span(&key, 1));
  // Truncation is tested now because the real cut comes after the checkpoint has been unlinked and
  // its image perhaps released, when a refusal could no longer leave the continuation as it was.
  if (!remaining || !prefix_truncatable(storage, c, *remaining))
    throw std::logic_error("checkpoint drop release dependencies changed");

  // Find the checkpoint and its image; nothing changes until all checks pass.
  StateImageHandle image;
  // Stays valid until the erase below, since nothing in between alters long_anchors.
  std::vector<LongAnchor>::iterator anchor = c.long_anchors.end();
  switch (key.kind) {
    case 0:
      if (!c.endpoint_present || c.verified_frontier != key.frontier)
        throw std::logic_error("endpoint checkpoint changed before drop");
      image = c.primary;
      break;
    case 1:
    case 2:
      if (!c.rewrite_present || !c.rewrite_checkpoint.rewrite ||
          c.rewrite_checkpoint.rewrite_kind != (key.kind == 2) ||
          c.rewrite_checkpoint.frontier != key.frontier)
        throw std::logic_error("rewrite checkpoint changed before drop");
      image = c.rewrite;
      break;
    case 4:
      anchor = std::find_if(c.long_anchors.begin(), c.long_anchors.end(), [&](const LongAnchor& a) {
        return a.frontier == key.frontier && a.ordinal == key.ordinal;
      });
      if (anchor == c.long_anchors.end())
        throw std::logic_error("long-anchor checkpoint changed before drop");
      image = anchor->image;
      break;
    // Kinds other than 0, 1, 2 and 4 end here, so the default branch of the second switch can only
    // mean a long anchor.
    default:
      throw std::logic_error("shared checkpoint cannot be dropped from a private owner");
  }
  StateImageStore& images = *storage.stores().state_images;
  // Rewrite and long-anchor checkpoints each hold one checkpoint reference on their image; the
  // endpoint holds none, so dropping it must not lower the count.
  const bool counted = key.kind != 0;
  // If the endpoint and an anchor share an image, dropping the anchor leaves `kept` true: the
  // reference count falls by one but the image stays.
  const bool kept = used_by_remaining(c, image, std::span(&key, 1));
  if (counted || !kept) {
    // The release is decided here, before the checkpoint is unlinked.
    const StateImageSlot& s = images.slot(image);
    // Guards the decrement below, which would otherwise wrap from zero.
    if (counted && s.checkpoint_references == 0)
      throw std::logic_error("dropped checkpoint StateImage remained pinned");
    const std::uint32_t references_after = s.checkpoint_references - (counted ? 1 : 0);
    // Bindings and pending replicas matter only when this drop would release the image. With a
    // count of 1 and no other user in `c`, references_after is 0 and one source binding is enough
    // to refuse; with a count of 2 the image stays, so the test is skipped.
    if (!kept && references_after == 0 &&
        (s.source_bindings != 0 || s.binding || s.pending_device_present || s.pending_host_present ||
         s.binding_id != 0)) {
      throw std::logic_error("dropped checkpoint StateImage remained pinned");
    }
  }

  switch (key.kind) {
    case 0:
      // The execution handle, pending fork and hidden tensors go together with the endpoint, so
      // nothing in `c` goes on describing a state to resume from there.
      c.tail_hidden_present = false;
      c.endpoint_present = false;
      c.primary = StateImageHandle{};
      c.execution = StateImageHandle{};
      c.fork_pending = false;
      c.fork_source = ForkSource::none;
      c.execution_hidden = Tensor{};
      break;
    case 1:
    case 2:
      --images.slot(image).checkpoint_references;
      c.rewrite = StateImageHandle{};
      c.rewrite_present = false;
      c.rewrite_checkpoint = RewriteCheckpoint{};
      c.rewrite_hidden = Tensor{};
      break;
    default:
      --images.slot(image).checkpoint_references;
      // Erasing invalidates `anchor`; the release below works from the handle copied into `image`.
      c.long_anchors.erase(anchor);
      break;
  }
  // The count is read after the decrement, so an image still referenced from elsewhere is left
  // alone, and release is called only for one with no references left.
  if (!kept && images.checkpoint_references(image) == 0 && !images.release(image))
    throw std::logic_error("dropped checkpoint StateImage remained pinned");

  const SequenceStorageStores& stores = storage.stores();
  // Uses the extent computed before the unlink, the same one that passed the truncation check.
  truncate_checkpoint_prefix(*stores.main_kv, c.bundle.main, remaining->main_kv_tokens);
  set_checkpoint_requirement(*stores.main_kv, c.bundle.main, remaining->main_kv_tokens);
  c.committed_frontier = remaining->main_kv_tokens;
  if (c.bundle.has_backend) {
    truncate_checkpoint_prefix(*stores.backend_kv, c.bundle.backend, remaining->backend_kv_tokens);
    set_checkpoint_requirement(*stores.backend_kv, c.bundle.backend, remaining->backend_kv_tokens);
  }
  // The draft frontier follows a different space for each backend. If 640 Main and 600 Backend
  // tokens remain, committed_frontier becomes 640 and mtp_frontier 600, whereas dflash_frontier
  // would become 640.
  const DecodeBackend backend = storage.config().decode_backend;
  if (backend == DecodeBackend::mtp) {
    c.mtp_frontier = remaining->backend_kv_tokens;
    c.mtp_draft_count = 0;
  } else if (backend == DecodeBackend::dflash || backend == DecodeBackend::dflash2) {
    c.dflash_frontier = remaining->main_kv_tokens;
  }
  // Comes last, when the handles and frontiers in `c` have their final values.
  storage.bind_continuation_hidden(c);
}

}  // namespace drelix::models::qwen3_5
