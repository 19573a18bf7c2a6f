#include "core/cyclic_kv_cache.h"

#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "core/device_block.h"

namespace drelix {
namespace {

constexpr std::int32_t kPositionAlignment = 128;
constexpr std::int32_t kMaxCapacity = 2147483520;  // 2^31 - 128
constexpr std::uint64_t kAlignment = 256;

bool has_shape(const TensorRegion& region, DType dtype, const CyclicKVGeometry& g) {
  return region.dtype == dtype && region.ne[0] == g.head_dim && region.ne[1] == g.padded_capacity &&
         region.ne[2] == g.heads && region.ne[3] == g.slots;
}

}  // namespace

CyclicKVCacheLayout CyclicKVCache::plan(WorkspaceLayout& layout, std::uint32_t layers, std::int32_t capacity,
                                        std::int32_t heads, std::int32_t head_dim, std::int32_t slots) {
  if (layers == 0 || capacity < 1 || heads < 1 || head_dim < 1 || slots < 1) {
    throw std::invalid_argument("Cyclic KV geometry is invalid");
  }
  if (capacity > kMaxCapacity) throw std::invalid_argument("Cyclic KV padded capacity is out of range");
  CyclicKVCacheLayout result;
  result.geometry.capacity = static_cast<std::uint32_t>(capacity);
  result.geometry.padded_capacity =
      (capacity + kPositionAlignment - 1) / kPositionAlignment * kPositionAlignment;
  result.geometry.heads = heads;
  result.geometry.head_dim = head_dim;
  result.geometry.slots = slots;
  const std::int32_t padded = result.geometry.padded_capacity;
  for (std::uint32_t i = 0; i < layers; ++i) {
    const std::string name = "Cyclic KV layer " + std::to_string(i);
    result.k.push_back(
        layout.reserve_tensor(name + " K", DType::BF16, {head_dim, padded, heads, slots}, kAlignment));
    result.v.push_back(
        layout.reserve_tensor(name + " V", DType::FP16, {head_dim, padded, heads, slots}, kAlignment));
  }
  return result;
}

CyclicKVCache CyclicKVCache::validate_layout(DeviceSpan backing, const CyclicKVCacheLayout& layout) {
  const CyclicKVGeometry& g = layout.geometry;
  if (layout.k.empty() || layout.k.size() != layout.v.size() || g.capacity == 0 || g.padded_capacity < 0 ||
      static_cast<std::uint32_t>(g.padded_capacity) < g.capacity || g.heads < 1 || g.head_dim < 1 ||
      g.slots < 1) {
    throw std::invalid_argument("Cyclic KV layout is inconsistent");
  }
  for (std::size_t i = 0; i < layout.k.size(); ++i) {
    if (!has_shape(layout.k[i], DType::BF16, g) || !has_shape(layout.v[i], DType::FP16, g)) {
      throw std::invalid_argument("Cyclic KV layer layout is inconsistent");
    }
  }
  CyclicKVCache cache;
  cache.geometry_ = g;
  for (std::size_t i = 0; i < layout.k.size(); ++i) {
    cache.k_.push_back(layout.k[i].resolve(backing));
    cache.v_.push_back(layout.v[i].resolve(backing));
  }
  return cache;
}

CyclicKVLayer CyclicKVCache::layer(std::uint32_t index) const {
  if (index >= k_.size()) throw std::out_of_range("Cyclic KV layer is out of range");
  return CyclicKVLayer{k_[index], v_[index], geometry_};
}

void CyclicKVCache::copy_slot(const CyclicKVCache& source, std::int32_t source_slot,
                              std::int32_t destination_slot, cudaStream_t stream) const {
  const CyclicKVGeometry& s = source.geometry_;
  const CyclicKVGeometry& d = geometry_;
  if (source.k_.size() != k_.size() || s.capacity != d.capacity || s.padded_capacity != d.padded_capacity ||
      s.heads != d.heads || s.head_dim != d.head_dim) {
    throw std::invalid_argument("Cyclic KV copy requires identical component geometry");
  }
  if (source_slot < 0 || source_slot >= s.slots) {
    throw std::out_of_range("Cyclic KV source slot is out of range");
  }
  if (destination_slot < 0 || destination_slot >= d.slots) {
    throw std::out_of_range("Cyclic KV destination slot is out of range");
  }
  if (&source == this && source_slot == destination_slot) return;
  for (std::size_t i = 0; i < k_.size(); ++i) {
    const DeviceBlock source_k = device_block(source.k_[i].slice(3, source_slot, 1));
    const DeviceBlock source_v = device_block(source.v_[i].slice(3, source_slot, 1));
    const DeviceBlock destination_k = device_block(k_[i].slice(3, destination_slot, 1));
    const DeviceBlock destination_v = device_block(v_[i].slice(3, destination_slot, 1));
    CUDA_CHECK(cudaMemcpyAsync(destination_k.data, source_k.data, destination_k.bytes(),
                               cudaMemcpyDeviceToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(destination_v.data, source_v.data, destination_v.bytes(),
                               cudaMemcpyDeviceToDevice, stream));
  }
}

}  // namespace drelix
