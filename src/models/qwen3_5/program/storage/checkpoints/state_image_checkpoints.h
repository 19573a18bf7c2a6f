// Checkpoint-level StateImage operations the context cache rests on: the
// recyclability test of a checkpoint, the split of a checkpoint's Device
// replica into a fresh Active image, publication of a finished replica copy
// and the drop of one checkpoint reference that frees an image nobody holds.
//
// Free functions over the StateImageStore; every handle is checked first
// (std::invalid_argument "StateImage handle is stale") and every refusal
// happens before any change. Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/state/host_state_pool.h"
#include "models/qwen3_5/state/state_image_slots.h"
#include "runtime/planning/context_resources.h"

namespace drelix::models::qwen3_5 {

// True for a live Checkpoint with a Device replica and no Host replica,
// exactly one checkpoint reference, no reader, not bound, nothing pending.
// Never throws (false for a stale handle).
bool is_recyclable_checkpoint(const StateImageStore& store, const StateImageHandle& h) noexcept;

// True for a live Checkpoint with both replicas that nothing reads, binds or
// copies: the image whose Device replica a fork may take over
// (split_replica_identity). The planner prices a fork by this test and the
// reservation makes it, so both agree. Never throws (false when stale).
bool is_splittable_checkpoint(const StateImageStore& store, const StateImageHandle& h) noexcept;

// The destination (a recycled image with no replica, nothing pending, unread
// and unbound) takes the checkpoint's Device replica and identity and becomes
// Active; the checkpoint (both replicas, unread, unbound, nothing pending)
// keeps only its Host replica. Else std::logic_error "StateImage replica
// identity split is invalid".
void split_replica_identity(StateImageStore& store, const StateImageHandle& checkpoint,
                            const StateImageHandle& destination);

// Publishes the copy of a live binding once it has completed: the pending
// replica becomes the published one, the source loses its reader and the
// bound image is unbound. Unless keep_source is set, a Host binding gives the
// source's Device slot back and a Device binding releases the image's Host
// replica (std::logic_error "StateImage Host replica release failed at
// publication" when the pool is absent or refuses, before any change). A
// binding onto a recycled image keeps the source's replicas. The binding is
// emptied. std::logic_error "StateImage transfer capability is stale" for a
// binding that is not live.
void publish_binding(StateImageStore& store, StateImageBinding& binding, bool keep_source);

// Opens the Device-to-Host copy of a Checkpoint that has a Device replica
// and no Host replica, nothing pending, no open copy and fewer than 2^32 - 1
// readers: takes a Host slot as its pending Host replica, binds and pins the
// image and enqueues the copy on `stream`. Empty (and no change) when the
// image is not eligible, there is no pool or the pool is full.
std::optional<StateImageBinding> begin_device_to_host(StateImageStore& store, HostStatePool* pool,
                                                      const StateImageSlots& slots,
                                                      const StateImageHandle& checkpoint,
                                                      cudaStream_t stream);

// Opens the Host-to-Device copy of a Checkpoint that has a Host replica and
// no Device replica, nothing pending and no open copy: takes a free Device
// slot as its pending Device replica, binds and pins the image and enqueues
// the copy on `stream`. Publish it as a device binding of the image onto
// itself. Empty (and no change) when the image is not eligible, there is no
// pool or no Device slot is free.
std::optional<StateImageBinding> begin_host_to_device(StateImageStore& store, const HostStatePool* pool,
                                                      const StateImageSlots& slots,
                                                      const StateImageHandle& checkpoint,
                                                      cudaStream_t stream);

// Opens the restore of a Checkpoint's Host replica into a destination: a
// recycled image with no replica, nothing pending, unread and unbound takes
// a free Device slot as its pending Device replica, becomes Active and
// bound with the source's identity, and pins the source; the copy is
// enqueued on `stream`. The binding is labelled a Device copy onto a
// recycled image: publishing it makes the pending slot the destination's
// Device replica and unpins the source, which keeps its replicas; releasing
// it gives the Device slot back and the destination is recycled again.
// Empty (and no change) without a pool, for an ineligible pair or without a
// free Device slot.
std::optional<StateImageBinding> restore_host_checkpoint_into(StateImageStore& store, const HostStatePool* pool,
                                                              const StateImageSlots& slots,
                                                              const StateImageHandle& source,
                                                              const StateImageHandle& destination,
                                                              cudaStream_t stream);

// True for a Checkpoint with a Device replica and no checkpoint reference,
// reader, binding, pending replica or open copy. Never throws.
bool is_thawable_checkpoint(const StateImageStore& store, const StateImageHandle& h) noexcept;
// Makes such a Checkpoint Active again; std::logic_error "StateImage
// checkpoint is not thawable" otherwise.
void thaw_checkpoint(StateImageStore& store, const StateImageHandle& h);

// Drops one checkpoint reference (when there is one) and frees the image once
// nothing references, reads or binds it. Returns the StateImage and Host
// StateImage it freed (one each for the replicas it had), all zero when
// nothing was freed or the handle is stale. Never throws for a stale handle.
ContextResources drop_checkpoint_reference(StateImageStore& store, const StateImageHandle& h);

}  // namespace drelix::models::qwen3_5
