/*
 * Binds the device components to one persistent buffer and copies, moves or zeroes slots across
 * them. The constructor establishes that the host layout and the device components describe the
 * same geometry, so later calls take device addresses from the component views and host offsets
 * from host_layout_ without comparing shapes again. Whole-slot operations range-check first, then
 * visit the linear pool, the hidden row and, when dflash_local_ is engaged, the rings. Both host
 * directions run through transfer, so an image is read back from the offsets it was written to.
 */
#include "models/qwen3_5/state/state_image_slots.h"

#include <stdexcept>

#include "core/cuda_check.h"

namespace drelix::models::qwen3_5 {
namespace {

void* pointer(std::uint64_t address) { return reinterpret_cast<void*>(address); }

// The geometry the bound device components describe.
StateImageGeometry device_geometry(const LinearAttentionStatePool& pool, const Tensor& hidden,
                                   const StateImageDeviceLayout& layout) {
  const LinearAttentionStateSpec& spec = pool.spec();
  StateImageGeometry g;
  g.layers = spec.layers;
  g.conv_channels = spec.conv_channels;
  g.conv_width = spec.conv_width;
  g.value_heads = spec.value_heads;
  g.value_head_dim = spec.value_head_dim;
  g.key_head_dim = spec.key_head_dim;
  g.slot_count = spec.slot_count;
  g.conv_dtype = spec.conv_dtype;
  g.hidden_width = hidden.ne[0];
  // Without rings the DFlash fields keep their defaults. The rings' own slot count is not part of
  // this geometry, so the constructor compares it separately.
  if (layout.dflash_local.has_value()) {
    const CyclicKVCacheLayout& rings = *layout.dflash_local;
    g.has_dflash = true;
    g.dflash_layers = static_cast<std::uint32_t>(rings.k.size());
    g.dflash_capacity = rings.geometry.capacity;
    g.dflash_kv_heads = rings.geometry.heads;
    g.dflash_head_dim = rings.geometry.head_dim;
  }
  return g;
}

}  // namespace

StateImageSlots::StateImageSlots(DeviceSpan persistent, const StateImageDeviceLayout& layout)
    : host_layout_(layout.host_layout),
      pool_(persistent, layout.linear_state),
      continuation_hidden_(layout.continuation_hidden.resolve(persistent)) {
  const Tensor& hidden = continuation_hidden_;
  // Each slot must be one unbroken run of BF16 values, because hidden_row and the flat copies and
  // memsets depend on it.
  if (hidden.dtype != DType::BF16 || !hidden.is_contiguous() ||
      hidden.ne[0] != host_layout_.geometry.hidden_width || hidden.ne[1] != pool_.slot_count() ||
      hidden.ne[2] != 1 || hidden.ne[3] != 1) {
    throw std::invalid_argument("StateImage continuation hidden layout is inconsistent");
  }
  // Three statements of ring presence have to agree, since later code tests only dflash_local_
  // before it reads the rings' host offsets.
  if (layout.has_dflash != host_layout_.geometry.has_dflash ||
      layout.has_dflash != layout.dflash_local.has_value()) {
    throw std::invalid_argument("StateImage DFlash layout is inconsistent");
  }
  // The host layout is rebuilt from the device side and compared whole. A geometry the builder
  // refuses by throwing counts as a mismatch, so the caller gets the same invalid_argument either
  // way.
  bool matches = false;
  try {
    matches = make_state_image_host_layout(device_geometry(pool_, hidden, layout)) == host_layout_;
  } catch (const std::exception&) {
    matches = false;
  }
  if (!matches) throw std::invalid_argument("StateImage host layout does not match its device components");
  if (layout.dflash_local.has_value()) {
    if (layout.dflash_local->geometry.slots != pool_.slot_count()) {
      throw std::invalid_argument("StateImage components do not share one slot geometry");
    }
    dflash_local_ = CyclicKVCache::validate_layout(persistent, *layout.dflash_local);
  }
}

void StateImageSlots::check_slot(std::int32_t slot, const char* message) const {
  if (slot < 0 || slot >= pool_.slot_count()) throw std::out_of_range(message);
}

Tensor StateImageSlots::hidden_row(std::int32_t slot) const {
  check_slot(slot, "StateImage slot is out of range");
  // The slice leaves dimension 1 at length one and the view drops it, so one memcpy or memset of
  // bytes() covers the row.
  return continuation_hidden_.slice(1, slot, 1).view({continuation_hidden_.ne[0]});
}

void StateImageSlots::copy_slot(std::int32_t source, std::int32_t destination, cudaStream_t stream) const {
  check_slot(source, "StateImage copy source is out of range");
  check_slot(destination, "StateImage copy destination is out of range");
  // Tested after the range checks, so an equal but invalid pair still throws.
  if (source == destination) return;
  pool_.copy_slot(source, destination, stream);
  const Tensor from = hidden_row(source);
  const Tensor to = hidden_row(destination);
  CUDA_CHECK(cudaMemcpyAsync(pointer(to.data), pointer(from.data), to.bytes(), cudaMemcpyDeviceToDevice, stream));
  if (dflash_local_) dflash_local_->copy_slot(*dflash_local_, source, destination, stream);
}

void StateImageSlots::copy_dflash_local(std::int32_t source, std::int32_t destination,
                                        cudaStream_t stream) const {
  check_slot(source, "StateImage DFlash copy source is out of range");
  check_slot(destination, "StateImage DFlash copy destination is out of range");
  // A bad slot is reported before missing rings, and missing rings before the equal-slot shortcut:
  // slot 0 to slot 0 without rings still throws.
  if (!dflash_local_) throw std::logic_error("StateImage has no DFlash local component");
  if (source == destination) return;
  dflash_local_->copy_slot(*dflash_local_, source, destination, stream);
}

void StateImageSlots::check_host_image(const HostStateImage& image) const {
  // Layouts are compared by value, not by pointer. transfer takes its offsets from host_layout_
  // rather than from the image, which is right only when the two are equal.
  if (image.data == nullptr || image.layout == nullptr || !(*image.layout == host_layout_)) {
    throw std::invalid_argument("Host and device StateImage layouts do not match");
  }
}

void StateImageSlots::copy_from_host(const HostStateImage& image, std::int32_t destination,
                                     cudaStream_t stream) const {
  check_slot(destination, "StateImage copy-from-host destination is out of range");
  check_host_image(image);
  transfer(destination, image, Direction::kToDevice, stream);
}

void StateImageSlots::copy_to_host(std::int32_t source, const HostStateImage& image, cudaStream_t stream) const {
  check_slot(source, "StateImage copy-to-host source is out of range");
  check_host_image(image);
  transfer(source, image, Direction::kToHost, stream);
}

void StateImageSlots::transfer(std::int32_t slot, const HostStateImage& image, Direction direction,
                               cudaStream_t stream) const {
  const StateImageHostLayout& h = host_layout_;
  // The byte count comes from the device view in both directions; only source and destination
  // trade places.
  const auto move = [&](const Tensor& device, std::uint64_t offset) {
    void* host = image.data + offset;
    if (direction == Direction::kToDevice) {
      CUDA_CHECK(cudaMemcpyAsync(pointer(device.data), host, device.bytes(), cudaMemcpyHostToDevice, stream));
    } else {
      CUDA_CHECK(cudaMemcpyAsync(host, pointer(device.data), device.bytes(), cudaMemcpyDeviceToHost, stream));
    }
  };
  // Layers sit at a fixed stride within a component: layer 2 of the convolution state starts at
  // linear_conv.offset + 2 * linear_conv_layer_bytes.
  for (std::uint32_t layer = 0; layer < h.geometry.layers; ++layer) {
    move(pool_.conv_slot(layer, slot), h.linear_conv.offset + layer * h.linear_conv_layer_bytes);
    move(pool_.recurrent_slot(layer, slot), h.linear_recurrent.offset + layer * h.linear_recurrent_layer_bytes);
  }
  move(hidden_row(slot), h.continuation_hidden.offset);
  if (!dflash_local_) return;
  for (std::uint32_t layer = 0; layer < dflash_local_->layer_count(); ++layer) {
    const CyclicKVLayer rings = dflash_local_->layer(layer);
    const std::uint64_t within = layer * h.dflash_local_layer_bytes;
    // Dimension 3 of a ring tensor is the slot. The host K and V offsets are dereferenced
    // untested, relying on the constructor's match of ring presence on both sides.
    move(rings.k.slice(3, slot, 1), h.dflash_local_k->offset + within);
    move(rings.v.slice(3, slot, 1), h.dflash_local_v->offset + within);
  }
}

void StateImageSlots::zero_slot(std::uint32_t slot, cudaStream_t stream) {
  // Checked before the cast, since 4294967295 would become -1 as a signed index.
  if (slot >= slot_count()) throw std::out_of_range("StateImage zero slot is out of range");
  const auto index = static_cast<std::int32_t>(slot);
  pool_.zero_slot(index, stream);
  const Tensor hidden = hidden_row(index);
  CUDA_CHECK(cudaMemsetAsync(pointer(hidden.data), 0, hidden.bytes(), stream));
  if (!dflash_local_) return;
  for (std::uint32_t layer = 0; layer < dflash_local_->layer_count(); ++layer) {
    const CyclicKVLayer rings = dflash_local_->layer(layer);
    const Tensor k = rings.k.slice(3, index, 1);
    const Tensor v = rings.v.slice(3, index, 1);
    CUDA_CHECK(cudaMemsetAsync(pointer(k.data), 0, k.bytes(), stream));
    CUDA_CHECK(cudaMemsetAsync(pointer(v.data), 0, v.bytes(), stream));
  }
}

void StateImageSlots::zero_all(cudaStream_t stream) const {
  pool_.zero_state(stream);
  // One memset per tensor reaches every slot at once. The method can be const because only device
  // memory changes, not the views.
  CUDA_CHECK(cudaMemsetAsync(pointer(continuation_hidden_.data), 0, continuation_hidden_.bytes(), stream));
  if (!dflash_local_) return;
  for (std::uint32_t layer = 0; layer < dflash_local_->layer_count(); ++layer) {
    const CyclicKVLayer rings = dflash_local_->layer(layer);
    CUDA_CHECK(cudaMemsetAsync(pointer(rings.k.data), 0, rings.k.bytes(), stream));
    CUDA_CHECK(cudaMemsetAsync(pointer(rings.v.data), 0, rings.v.bytes(), stream));
  }
}

}  // namespace drelix::models::qwen3_5
