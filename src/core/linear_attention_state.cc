/*
 * Carves per-layer convolution and recurrent tensors out of a caller's device memory and hands out
 * views by layer and slot. plan() reserves the regions, the constructor resolves them against the
 * backing span, and state_layout() proves that each kind repeats at one fixed byte distance. Slot
 * views feed copy_slot and zero_slot, which queue CUDA work on the given stream and return without
 * waiting for it, so later users of that memory must be ordered after that stream.
 */
#include "core/linear_attention_state.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "core/device_block.h"

namespace drelix {
namespace {

constexpr std::uint64_t kAlignment = 256;

// The slot index is the last dimension, here and in recurrent_shape, which lets conv_slot and
// recurrent_slot cut out one slot as a single block. An address of 0 gives a shape used only for
// its size and type.
Tensor conv_shape(const LinearAttentionStateSpec& spec, std::uint64_t data) {
  return Tensor(data, spec.conv_dtype, {spec.conv_channels, spec.conv_width, spec.slot_count});
}

Tensor recurrent_shape(const LinearAttentionStateSpec& spec, std::uint64_t data) {
  return Tensor(data, DType::FP32,
                {spec.key_head_dim, spec.value_head_dim, spec.value_heads, spec.slot_count});
}

void require_positive(std::int32_t value, const char* message) {
  if (value < 1) throw std::invalid_argument(message);
}

// Byte size alone would accept swapped dimensions, since 4 x 8 and 8 x 4 hold the same amount, so
// each of the four extents is compared as well.
void check_tensor(const Tensor& tensor, const Tensor& expected, const std::string& kind) {
  if (tensor.data == 0 || tensor.dtype != expected.dtype || !tensor.is_contiguous() ||
      tensor.bytes() != expected.bytes()) {
    throw std::logic_error("LinearAttentionStatePool " + kind + " tensor is inconsistent");
  }
  for (int d = 0; d < 4; ++d) {
    if (tensor.ne[d] != expected.ne[d]) {
      throw std::logic_error("LinearAttentionStatePool " + kind + " shape is inconsistent");
    }
  }
}

// Takes the distance between the first two layers and demands it of the later pairs. Addresses
// 10240, 14336 and 18432 give 4096; a fourth layer at 22784 lies 4352 further on and throws.
// Addresses must rise, which is tested before subtracting because an unsigned difference would
// wrap.
std::uint64_t layer_stride(const std::vector<Tensor>& tensors, const std::string& kind) {
  if (tensors.empty()) throw std::logic_error("LinearAttentionStatePool has no " + kind + " layers");
  if (tensors.size() == 1) return 0;
  if (tensors[1].data <= tensors[0].data) {
    throw std::logic_error("LinearAttentionStatePool " + kind + " layer stride is invalid");
  }
  const std::uint64_t stride = tensors[1].data - tensors[0].data;
  if (stride < tensors[0].bytes()) {
    throw std::logic_error("LinearAttentionStatePool " + kind + " layers overlap");
  }
  for (std::size_t i = 2; i < tensors.size(); ++i) {
    if (tensors[i].data <= tensors[i - 1].data || tensors[i].data - tensors[i - 1].data != stride) {
      throw std::logic_error("LinearAttentionStatePool " + kind + " layer stride is not constant");
    }
  }
  return stride;
}

}  // namespace

LinearAttentionStatePoolLayout LinearAttentionStatePool::plan(WorkspaceLayout& layout,
                                                              const LinearAttentionStateSpec& spec) {
  if (spec.layers == 0) throw std::invalid_argument("LinearAttentionStatePool layers must be nonzero");
  if (spec.layers > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::overflow_error("LinearAttentionStatePool layer count exceeds int32");
  }
  require_positive(spec.conv_channels, "LinearAttentionStatePool conv_channels must be positive");
  require_positive(spec.conv_width, "LinearAttentionStatePool conv_width must be positive");
  require_positive(spec.value_heads, "LinearAttentionStatePool value_heads must be positive");
  require_positive(spec.value_head_dim, "LinearAttentionStatePool value_head_dim must be positive");
  require_positive(spec.key_head_dim, "LinearAttentionStatePool key_head_dim must be positive");
  require_positive(spec.slot_count, "LinearAttentionStatePool slot_count must be positive");
  if (spec.conv_dtype != DType::BF16 && spec.conv_dtype != DType::FP32) {
    throw std::invalid_argument("LinearAttentionStatePool conv_dtype must be BF16 or FP32");
  }
  const std::uint64_t conv_bytes = conv_shape(spec, 0).bytes();
  const std::uint64_t recurrent_bytes = recurrent_shape(spec, 0).bytes();
  LinearAttentionStatePoolLayout result;
  result.spec = spec;
  // Each layer asks for the same two sizes in the same order, so a conv region and the next one
  // are separated by the same amounts every time. state_layout() depends on that spacing; a
  // reservation added for some layers only would break it.
  for (std::uint32_t i = 0; i < spec.layers; ++i) {
    const std::string name = "Linear Attention layer " + std::to_string(i);
    result.conv.push_back(layout.reserve_bytes(name + " conv", conv_bytes, kAlignment));
    result.recurrent.push_back(layout.reserve_bytes(name + " recurrent", recurrent_bytes, kAlignment));
  }
  return result;
}

LinearAttentionStatePool::LinearAttentionStatePool(DeviceSpan backing,
                                                   const LinearAttentionStatePoolLayout& layout)
    : spec_(layout.spec) {
  if (layout.conv.size() != layout.recurrent.size() || layout.conv.empty() ||
      layout.conv.size() != spec_.layers) {
    throw std::invalid_argument("LinearAttentionStatePool layout layer counts are inconsistent");
  }
  const Tensor conv = conv_shape(spec_, 0);
  const Tensor recurrent = recurrent_shape(spec_, 0);
  for (std::size_t i = 0; i < layout.conv.size(); ++i) {
    // The spec and the regions are separate fields of the layout, so a spec changed after planning
    // is caught here before a view is built over a region of another size.
    if (layout.conv[i].bytes != conv.bytes() || layout.recurrent[i].bytes != recurrent.bytes()) {
      throw std::logic_error("LinearAttentionStatePool layout tensor byte size is inconsistent");
    }
    conv_.push_back(conv_shape(spec_, layout.conv[i].resolve(backing).address));
    recurrent_.push_back(recurrent_shape(spec_, layout.recurrent[i].resolve(backing).address));
  }
  // Called for its checks, with the result dropped: uneven or overlapping layers fail at
  // construction, not when a kernel first asks for strides.
  state_layout();
}

LinearAttentionStateLayout LinearAttentionStatePool::state_layout() const {
  if (conv_.size() != spec_.layers || recurrent_.size() != spec_.layers) {
    throw std::logic_error("LinearAttentionStatePool layer inventory is inconsistent");
  }
  const Tensor conv = conv_shape(spec_, 0);
  const Tensor recurrent = recurrent_shape(spec_, 0);
  for (const Tensor& tensor : conv_) check_tensor(tensor, conv, "conv");
  for (const Tensor& tensor : recurrent_) check_tensor(tensor, recurrent, "recurrent");
  LinearAttentionStateLayout result;
  result.conv_layer_stride = layer_stride(conv_, "conv");
  result.recurrent_layer_stride = layer_stride(recurrent_, "recurrent");
  result.conv = conv_.front();
  result.recurrent = recurrent_.front();
  result.spec = spec_;
  return result;
}

// `label` names the calling operation in the message. Slots are signed, so negative values are
// refused separately; with slot_count 4 the valid ones are 0 to 3.
void LinearAttentionStatePool::check_slot(std::uint32_t layer, std::int32_t slot, const char* label) const {
  if (layer >= conv_.size()) throw std::out_of_range(std::string(label) + " layer out of range");
  if (slot < 0 || slot >= spec_.slot_count) {
    throw std::out_of_range(std::string(label) + " slot out of range");
  }
}

Tensor LinearAttentionStatePool::conv_slot(std::uint32_t layer, std::int32_t slot) const {
  check_slot(layer, slot, "LinearAttentionStatePool conv_slot");
  // The slice keeps a slot dimension of length 1; the view drops it.
  return conv_[layer].slice(2, slot, 1).view({spec_.conv_channels, spec_.conv_width});
}

Tensor LinearAttentionStatePool::recurrent_slot(std::uint32_t layer, std::int32_t slot) const {
  check_slot(layer, slot, "LinearAttentionStatePool recurrent_slot");
  return recurrent_[layer]
      .slice(3, slot, 1)
      .view({spec_.key_head_dim, spec_.value_head_dim, spec_.value_heads});
}

LinearAttentionLayerState LinearAttentionStatePool::layer_view(std::uint32_t layer) const {
  if (layer >= conv_.size()) {
    throw std::out_of_range("LinearAttentionStatePool layer_view layer out of range");
  }
  return LinearAttentionLayerState{conv_[layer], recurrent_[layer]};
}

void LinearAttentionStatePool::copy_slot(std::int32_t source_slot, std::int32_t destination_slot,
                                         cudaStream_t stream) const {
  // Layer 0 exists in every constructed pool, so these calls effectively test just the slots. Both
  // run before the first copy is queued, so a bad destination leaves the source and destination
  // untouched.
  check_slot(0, source_slot, "LinearAttentionStatePool copy_slot source");
  check_slot(0, destination_slot, "LinearAttentionStatePool copy_slot destination");
  if (source_slot == destination_slot) return;
  for (std::uint32_t layer = 0; layer < spec_.layers; ++layer) {
    const DeviceBlock source = device_block(conv_slot(layer, source_slot));
    const DeviceBlock destination = device_block(conv_slot(layer, destination_slot));
    CUDA_CHECK(
        cudaMemcpyAsync(destination.data, source.data, source.bytes(), cudaMemcpyDeviceToDevice, stream));
  }
  for (std::uint32_t layer = 0; layer < spec_.layers; ++layer) {
    const DeviceBlock source = device_block(recurrent_slot(layer, source_slot));
    const DeviceBlock destination = device_block(recurrent_slot(layer, destination_slot));
    CUDA_CHECK(
        cudaMemcpyAsync(destination.data, source.data, source.bytes(), cudaMemcpyDeviceToDevice, stream));
  }
}

// All-zero bytes are 0.0 in BF16 and FP32 alike, so a byte-wise memset works for either
// conv_dtype.
void LinearAttentionStatePool::zero_slot(std::int32_t slot, cudaStream_t stream) const {
  check_slot(0, slot, "LinearAttentionStatePool zero_slot");
  for (std::uint32_t layer = 0; layer < spec_.layers; ++layer) {
    const DeviceBlock state = device_block(conv_slot(layer, slot));
    CUDA_CHECK(cudaMemsetAsync(state.data, 0, state.bytes(), stream));
  }
  for (std::uint32_t layer = 0; layer < spec_.layers; ++layer) {
    const DeviceBlock state = device_block(recurrent_slot(layer, slot));
    CUDA_CHECK(cudaMemsetAsync(state.data, 0, state.bytes(), stream));
  }
}

// Clears whole layer tensors, all slots at once, with two memsets per layer; calling zero_slot for
// 8 slots would queue sixteen per layer. Padding between regions is left as it was.
void LinearAttentionStatePool::zero_state(cudaStream_t stream) const {
  for (const Tensor& tensor : conv_) {
    const DeviceBlock state = device_block(tensor);
    CUDA_CHECK(cudaMemsetAsync(state.data, 0, state.bytes(), stream));
  }
  for (const Tensor& tensor : recurrent_) {
    const DeviceBlock state = device_block(tensor);
    CUDA_CHECK(cudaMemsetAsync(state.data, 0, state.bytes(), stream));
  }
}

}  // namespace drelix
