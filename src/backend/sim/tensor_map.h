#pragma once
// Emulated tensor maps and bulk tensor copies (cp.async.bulk.tensor): the
// 128-byte map holds our own record of a tiled global tensor, checked on
// encoding with the rules the driver's tiled encoding documents; a copy of
// one box into shared memory is queued on its transaction barrier and lands
// at a wait on that barrier at the latest (backend/sim/block_run.h), with zeros for
// elements outside the tensor and the 128- or 64-byte swizzle applied to the
// absolute shared address bits, as the hardware does.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/sim/block_run.h"
#include "backend/sim/device_primitives.h"
#include "backend/sim/thread_context.h"
#if defined(DRELIX_MEMORY_ACCOUNTING)
#include <algorithm>
#include <vector>

#include "backend/sim/memory_accounting.h"
#endif

namespace drelix::sim {

struct TensorMapRecord {
  std::uint64_t tag = 0;
  std::uint64_t address = 0;
  std::uint32_t rank = 0;
  std::uint32_t element_bytes = 0;
  std::uint32_t swizzle_bytes = 0;  // 0, 64 or 128
  std::uint32_t unused = 0;
  std::uint64_t dims[5] = {};
  std::uint64_t strides[4] = {};  // bytes, of dimensions 1 .. rank - 1
  std::uint32_t box[5] = {};
};
static_assert(sizeof(TensorMapRecord) <= 128);
inline constexpr std::uint64_t kTensorMapTag = 0x70616d726f736e65ull;

// Checks and stores a tiled map into the 128 bytes at `map`; returns false
// (the driver's invalid-value outcome) for a request the driver refuses.
inline bool encode_tiled_tensor_map(void* map, const TensorMapRecord& r) {
  if (r.rank < 1 || r.rank > 5 || r.address == 0 || r.address % 16 != 0) return false;
  if (r.swizzle_bytes != 0 && r.swizzle_bytes != 128 && r.swizzle_bytes != 64) return false;
  for (std::uint32_t i = 0; i < r.rank; ++i) {
    if (r.dims[i] == 0 || r.dims[i] > (1ull << 32) || r.box[i] == 0 || r.box[i] > 256) return false;
  }
  for (std::uint32_t i = 0; i + 1 < r.rank; ++i) {
    if (r.strides[i] % 16 != 0 || r.strides[i] >= (1ull << 40)) return false;
  }
  const std::uint64_t inner = static_cast<std::uint64_t>(r.box[0]) * r.element_bytes;
  if (inner % 16 != 0 || (r.swizzle_bytes != 0 && inner > r.swizzle_bytes)) return false;
  TensorMapRecord stored = r;
  stored.tag = kTensorMapTag;
  std::memset(map, 0, 128);
  std::memcpy(map, &stored, sizeof stored);
  return true;
}

// Copies the box of `map` at `coords` into shared `destination` and counts
// its bytes on `barrier` when it lands.
inline void bulk_tensor_copy(void* destination, const void* map, const void* barrier, const int* coords,
                             std::uint32_t rank) {
  TensorMapRecord r;
  std::memcpy(&r, map, sizeof r);
  if (r.tag != kTensorMapTag) device_fault("bulk tensor copy through a map that was never encoded");
  if (r.rank != rank) device_fault("bulk tensor copy with the wrong number of coordinates");
  check_alignment(destination,
                  r.swizzle_bytes == 128  ? 1024
                  : r.swizzle_bytes == 64 ? 512
                                          : 128,
                  "a bulk tensor copy's destination");
  BlockRun& block = *current().block;
  BlockRun::Mbarrier& b = block.initialised_mbarrier(barrier);
  std::int64_t at[5] = {};
  for (std::uint32_t i = 0; i < rank; ++i) at[i] = coords[i];
#if defined(DRELIX_MEMORY_ACCOUNTING)
  {
    // The global ranges the box reads: per line of the box inside the
    // tensor, its elements inside the tensor.
    std::uint64_t lines = 1;
    for (std::uint32_t d = 1; d < r.rank; ++d) lines *= r.box[d];
    const std::int64_t lo = std::max<std::int64_t>(at[0], 0);
    const std::int64_t hi = std::min<std::int64_t>(at[0] + r.box[0], static_cast<std::int64_t>(r.dims[0]));
    std::vector<std::uint64_t> starts, lengths;
    for (std::uint64_t line = 0; line < lines && lo < hi; ++line) {
      std::uint64_t rest = line, offset = 0;
      bool inside = true;
      for (std::uint32_t d = 1; d < r.rank; ++d) {
        const std::int64_t c = at[d] + static_cast<std::int64_t>(rest % r.box[d]);
        rest /= r.box[d];
        if (c < 0 || static_cast<std::uint64_t>(c) >= r.dims[d]) inside = false;
        offset += static_cast<std::uint64_t>(c < 0 ? 0 : c) * r.strides[d - 1];
      }
      if (!inside) continue;
      starts.push_back(r.address + offset + static_cast<std::uint64_t>(lo) * r.element_bytes);
      lengths.push_back(static_cast<std::uint64_t>(hi - lo) * r.element_bytes);
    }
    accounting::record_bulk_copy(lines * r.box[0] * r.element_bytes, starts.data(), lengths.data(),
                                 starts.size());
  }
#endif
  b.transfers.push_back([r, at, destination]() -> std::uint32_t {
#if defined(DRELIX_MEMORY_ACCOUNTING)
    accounting::Unseen counted_at_issue;
#endif
    auto* shared = static_cast<unsigned char*>(destination);
    std::uint64_t lines = 1;
    for (std::uint32_t d = 1; d < r.rank; ++d) lines *= r.box[d];
    const std::uint64_t line_bytes = static_cast<std::uint64_t>(r.box[0]) * r.element_bytes;
    std::uint32_t box_index[5] = {};
    for (std::uint64_t line = 0; line < lines; ++line) {
      std::uint64_t rest = line;
      bool inside_line = true;
      std::uint64_t offset = 0;
      for (std::uint32_t d = 1; d < 5; ++d) {
        const std::uint32_t extent = d < r.rank ? r.box[d] : 1;
        box_index[d] = static_cast<std::uint32_t>(rest % extent);
        rest /= extent;
        if (d >= r.rank) continue;
        const std::int64_t c = at[d] + box_index[d];
        if (c < 0 || static_cast<std::uint64_t>(c) >= r.dims[d]) inside_line = false;
        offset += static_cast<std::uint64_t>(c < 0 ? 0 : c) * r.strides[d - 1];
      }
      for (std::uint32_t e = 0; e < r.box[0]; ++e) {
        const std::int64_t c0 = at[0] + e;
        const bool inside = inside_line && c0 >= 0 && static_cast<std::uint64_t>(c0) < r.dims[0];
        std::uint64_t linear = line * line_bytes + static_cast<std::uint64_t>(e) * r.element_bytes;
        if (r.swizzle_bytes == 128) {
          const std::uintptr_t absolute = reinterpret_cast<std::uintptr_t>(shared) + linear;
          linear ^= ((absolute >> 7) & 7u) << 4;
        } else if (r.swizzle_bytes == 64) {
          const std::uintptr_t absolute = reinterpret_cast<std::uintptr_t>(shared) + linear;
          linear ^= ((absolute >> 7) & 3u) << 4;
        }
        unsigned char* to = shared + linear;
        if (inside) {
          std::memcpy(to, reinterpret_cast<const unsigned char*>(r.address) + offset + c0 * r.element_bytes,
                      r.element_bytes);
        } else {
          std::memset(to, 0, r.element_bytes);
        }
      }
    }
    return static_cast<std::uint32_t>(lines * line_bytes);
  });
  block.bulk_copy_issued(b);
}

}  // namespace drelix::sim
