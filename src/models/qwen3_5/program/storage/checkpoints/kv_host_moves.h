// KV Host moves: a cached owner's KV pages give up their Device copies to the
// Host KV arena under memory pressure, so that the owner stays resumable
// while its Device pages serve other requests. The pages come back through
// the KV Device restores when the owner is resumed.
//
// Free functions over the stores. Scheduler thread only, no locks.
#pragma once

#include <cstdint>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"

namespace drelix::models::qwen3_5 {

// Whether the page's Device copy may move to Host: live, mapped, with a
// Device copy, and nothing reads, writes or restores it. Other inactive
// spaces may map it too: its Device copy then goes for all of them, and
// they restore it from its Host copy as its mover does.
bool is_host_movable(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page) noexcept;

// `device_pages` counts Main KV pages; a move of an owner's Backend space
// too counts its pages in `backend_device_pages` and adds its bytes.
struct KvHostMoveSize {
  std::uint32_t device_pages = 0;
  std::uint64_t host_bytes = 0;
  std::uint64_t host_release_bytes = 0;
  std::uint64_t restore_bytes = 0;
  std::uint32_t backend_device_pages = 0;
};

// What moving `space` to Host would give back and take: its movable pages'
// Device copies, and the Host bytes of those still without a current Host
// copy; the bytes a later restore copies back to the Device (every moved
// page, whether its Host copy is new or was already there); and the Host
// bytes that releasing the Host copies of its pages that keep their Device
// copy would give back. Zero for a stale handle. Never throws.
KvHostMoveSize size_kv_host_move(const KvAddressSpaceTable& table, const HostKvExtentStore& extents,
                                 const KvAddressSpaceHandle& space) noexcept;

// Moves every movable page of the inactive `space` to Host: the pages
// without a current Host copy are reserved as one extent and copied Device
// to Host on `transfer` once the work on `compute` is done, and the copy is
// waited for; then the extent is published and every movable page drops its
// Device copy. Returns the Device pages given back; 0 and nothing changed
// when no page can move or the Host arena cannot hold the copies.
// std::invalid_argument "KV address-space handle is stale"; std::logic_error
// "KV Host move source is active".
std::uint32_t move_kv_space_to_host(KvAddressSpaceTable& table, HostKvExtentStore& extents,
                                    const KvAddressSpaceHandle& space, cudaStream_t compute,
                                    cudaStream_t transfer);

}  // namespace drelix::models::qwen3_5
