// Recurrent state of the gated-delta-net (GDN) layers: per sequence slot a
// short convolution window and one square recurrent matrix per value head,
// for every GDN layer, in one device block planned with a WorkspaceLayout.
// The model program plans the pool with its state-image slots and binds it to
// its persistent block; model execution reads slots per layer, snapshots copy
// slots and new sequences clear them.
//
// Used only from the scheduler thread; no locks. The pool does not own its
// memory. Copies and memsets are asynchronous on the caller's stream.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/device_span.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"

namespace drelix {

struct LinearAttentionStateSpec {
  std::uint32_t layers = 0;
  std::int32_t conv_channels = 0;  // query + key + value widths
  std::int32_t conv_width = 0;     // window kept per channel (kernel width - 1)
  std::int32_t value_heads = 0;
  std::int32_t value_head_dim = 0;
  std::int32_t key_head_dim = 0;
  std::int32_t slot_count = 0;
  DType conv_dtype = DType::BF16;  // BF16 or FP32
};

struct LinearAttentionStatePoolLayout {
  LinearAttentionStateSpec spec;
  std::vector<LayoutRegion> conv;       // one per layer
  std::vector<LayoutRegion> recurrent;  // one per layer
};

// Uniform-stride description for kernels that address all layers at once.
struct LinearAttentionStateLayout {
  Tensor conv;                          // layer 0
  Tensor recurrent;                     // layer 0
  std::uint64_t conv_layer_stride = 0;  // bytes; 0 with one layer
  std::uint64_t recurrent_layer_stride = 0;
  LinearAttentionStateSpec spec;
};

struct LinearAttentionLayerState {
  Tensor conv;       // [conv_channels, conv_width, slot_count]
  Tensor recurrent;  // [key_head_dim, value_head_dim, value_heads, slot_count] FP32
};

class LinearAttentionStatePool {
 public:
  // Validates the spec and reserves, per layer, the conv region
  // "Linear Attention layer <i> conv" then the recurrent region
  // "Linear Attention layer <i> recurrent", both 256-aligned.
  static LinearAttentionStatePoolLayout plan(WorkspaceLayout& layout, const LinearAttentionStateSpec& spec);

  // Binds the planned regions over the backing span.
  LinearAttentionStatePool(DeviceSpan backing, const LinearAttentionStatePoolLayout& layout);

  std::uint32_t layer_count() const { return spec_.layers; }
  std::int32_t slot_count() const { return spec_.slot_count; }
  const LinearAttentionStateSpec& spec() const { return spec_; }

  // [conv_channels, conv_width] of one slot.
  Tensor conv_slot(std::uint32_t layer, std::int32_t slot) const;
  // [key_head_dim, value_head_dim, value_heads] of one slot.
  Tensor recurrent_slot(std::uint32_t layer, std::int32_t slot) const;
  LinearAttentionLayerState layer_view(std::uint32_t layer) const;

  // Copies every layer's conv and recurrent state of one slot to another.
  void copy_slot(std::int32_t source, std::int32_t destination, cudaStream_t stream) const;
  void zero_slot(std::int32_t slot, cudaStream_t stream) const;
  void zero_state(cudaStream_t stream) const;

  // Checks that the layers are evenly spaced and returns the layer-0 tensors
  // with the strides; std::logic_error when the inventory is inconsistent.
  LinearAttentionStateLayout state_layout() const;

 private:
  void check_slot(std::uint32_t layer, std::int32_t slot, const char* label) const;

  std::vector<Tensor> conv_;
  std::vector<Tensor> recurrent_;
  LinearAttentionStateSpec spec_;
};

}  // namespace drelix
