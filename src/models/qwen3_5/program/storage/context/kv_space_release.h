// Two operations on a KV address space that only sequence storage uses:
// destructive truncation of an active space back to a shorter committed
// frontier (the pages beyond it are freed, the last kept page loses the
// coverage beyond it), and the release test with its conditional release.
//
// Scheduler thread only. truncate_active checks every page it will touch
// before it changes anything.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/kv_address_spaces.h"

namespace drelix::models::qwen3_5 {

// Truncates an active space to `tokens` (at most its committed frontier).
// std::invalid_argument "KV address-space handle is stale" or "KV
// destructive truncate extends the frontier"; std::logic_error "KV address
// space is not active", "KV truncate would partially release a protected
// page" (a released page that is shared, pinned, in flight, Host-resident or
// without a Device replica), "KV truncate would overwrite protected coverage"
// (the last kept page likewise, or its protection above the kept coverage).
void truncate_active(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens);
// The refusals of truncate_active alone; changes nothing.
void check_truncate_active(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens);

// An inactive space is releasable when it is activatable; an active one when
// it has an execution row and every member is live with references >= active
// references >= 1, no pins and not in flight. False for a stale handle.
bool is_releasable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h) noexcept;

// Deactivates (when active) and releases a releasable space; false when it is
// not releasable.
bool release_if_releasable(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h) noexcept;

}  // namespace drelix::models::qwen3_5
