// Builders of the transfer records the cost model prices: one planned move
// of KV pages (Main or Backend) or of one StateImage between Device and Host
// memory, with the copy work of its direction.
//
// Pure functions; no allocation beyond the returned value, no locks.
#pragma once

#include <cstdint>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/state/state_image_layout.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// {class, direction, payload bytes, pages, work}: a Device-to-Device move is
// priced by the Device KV copy plan of `pages` pages, the other directions by
// the Host KV transfer plan of `pages` pages in `runs` runs (1..pages). The
// plans' own geometry and overflow errors propagate.
ContextTransfer make_kv_transfer_work(ContextResourceClass resource_class, TransferDirection direction,
                                      const HostKVPageLayout& layout, std::uint32_t pages,
                                      std::uint32_t runs);

// {StateImage, direction, 1, 0, work}: the whole image's transfer work, or its
// DFlash local part alone.
ContextTransfer make_state_transfer_work(const StateImageHostLayout& layout, TransferDirection direction,
                                         bool dflash_only);

}  // namespace drelix::models::qwen3_5
