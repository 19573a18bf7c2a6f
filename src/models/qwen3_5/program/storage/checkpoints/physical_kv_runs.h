// Physical runs of a range of logical KV pages: the number of maximal
// stretches of consecutive Device pages, which is the number of copy
// operations a transfer of those pages costs. Read-only; scheduler thread.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/kv_address_spaces.h"

namespace drelix::models::qwen3_5 {

// 0 for an empty range (without any check). std::invalid_argument "KV
// address-space handle is stale", "logical KV page handle is stale";
// std::logic_error "physical KV run range is outside its address space",
// "logical KV page has no Device replica".
std::uint32_t count_physical_runs(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                                  std::uint32_t first, std::uint32_t count);

}  // namespace drelix::models::qwen3_5
