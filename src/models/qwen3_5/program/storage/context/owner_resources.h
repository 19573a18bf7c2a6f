// Counting helpers of owner resources: the StateImages a continuation owns
// (each image once) and the KV pages and Host KV bytes a space holds alone.
// A Host replica counts one Host page stride of its extent per page: an
// extent holds a run of pages, so its whole byte size would count the run
// once for every member page.
//
// Internal to sequence storage; scheduler thread only.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "runtime/planning/context_resources.h"

namespace drelix::models::qwen3_5 {

// {decode backend, execution option 0, execution option 1, 0}, first byte low.
inline std::uint32_t config_tag(const SequenceStorageConfig& config) {
  return static_cast<std::uint32_t>(config.decode_backend) |
         (static_cast<std::uint32_t>(config.execution_options[0]) << 8) |
         (static_cast<std::uint32_t>(config.execution_options[1]) << 16);
}

// Counts each distinct image once: 1 StateImage for a Device replica, 1 Host
// StateImage for a Host replica. Remembers at most four handles plus the
// anchors it has seen, in a fixed array (no allocation).
class OwnedImageCounter {
 public:
  OwnedImageCounter(const StateImageStore& store, ContextResources& out) : store_(store), out_(out) {}
  void add(const StateImageHandle& h);

 private:
  const StateImageStore& store_;
  ContextResources& out_;
  std::array<StateImageHandle, 4> fixed_{};
  std::size_t fixed_count_ = 0;
  std::vector<StateImageHandle> more_;
};

struct KvResourceMessages {
  const char* stale_space;    // std::logic_error
  const char* host_overflow;  // std::overflow_error
  bool count_reserved;        // an active space adds its reserved pages
};

inline KvResourceMessages owner_kv_messages() {
  return {"stale KV address space", "resident Host KV byte count overflow", true};
}
inline KvResourceMessages shared_kv_messages() {
  return {"stale shared KV address", "shared Host KV byte count overflow", false};
}

// Bytes of one Host page record of the replica's extent; std::logic_error
// "missing Host KV extent store" without a store, std::invalid_argument "Host
// KV extent is stale" unless the extent is live and published.
std::uint64_t host_replica_page_bytes(const HostKvExtentStore* extents, const LogicalKvHostReplica& replica);

// Adds the pages held by this space alone (memberships 1) with a Device
// replica to `pages` and their Host page bytes to `host_bytes`.
void count_kv_resources(const KvAddressSpaceTable& table, const HostKvExtentStore* extents,
                        const KvAddressSpaceHandle& h, const KvResourceMessages& messages,
                        std::uint32_t& pages, std::uint64_t& host_bytes);

}  // namespace drelix::models::qwen3_5
