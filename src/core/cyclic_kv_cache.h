// Small fixed-capacity key/value rings, one per slot and layer: the local
// attention context of the DFlash draft heads, one component of a sequence's
// state image. Dimension 1 of each tensor holds ring positions (the writer
// decides how positions map to ring indices); dimension 3 selects the slot.
// Planned with a WorkspaceLayout and bound to the program's persistent block;
// slots are copied when state images are taken or restored.
//
// Used only from the scheduler thread; no locks; owns no memory.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/device_span.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"

namespace drelix {

struct CyclicKVGeometry {
  std::uint32_t capacity = 0;        // positions the ring must hold
  std::int32_t padded_capacity = 0;  // capacity rounded up to a multiple of 128
  std::int32_t heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t slots = 0;
};

struct CyclicKVCacheLayout {
  CyclicKVGeometry geometry;
  std::vector<TensorRegion> k;  // BF16 [head_dim, padded_capacity, heads, slots] per layer
  std::vector<TensorRegion> v;  // FP16, same shape
};

struct CyclicKVLayer {
  Tensor k;
  Tensor v;
  CyclicKVGeometry geometry;
};

class CyclicKVCache {
 public:
  // Reserves per layer "Cyclic KV layer <i> K" then "Cyclic KV layer <i> V".
  static CyclicKVCacheLayout plan(WorkspaceLayout& layout, std::uint32_t layers, std::int32_t capacity,
                                  std::int32_t heads, std::int32_t head_dim, std::int32_t slots);
  // Checks the planned layout and binds its tensors over the backing span.
  static CyclicKVCache validate_layout(DeviceSpan backing, const CyclicKVCacheLayout& layout);

  std::uint32_t layer_count() const { return static_cast<std::uint32_t>(k_.size()); }
  const CyclicKVGeometry& geometry() const { return geometry_; }
  CyclicKVLayer layer(std::uint32_t index) const;

  // Copies K and V of every layer from a slot of `source` (which may be this
  // cache) to a slot of this cache. The slot counts of the two may differ.
  void copy_slot(const CyclicKVCache& source, std::int32_t source_slot, std::int32_t destination_slot,
                 cudaStream_t stream) const;

 private:
  CyclicKVCache() = default;

  std::vector<Tensor> k_;
  std::vector<Tensor> v_;
  CyclicKVGeometry geometry_;
};

}  // namespace drelix
