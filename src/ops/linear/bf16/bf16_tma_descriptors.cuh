#pragma once
// The tensor maps of the BF16 TMA MMA kernel: one for the weight [N, K] and
// one for the activations [T, K] (K contiguous), each a rank-3 map {64, K /
// 64, rows} with a box {64, K tile / 64, box rows} and the 128-byte swizzle.
// Built on the host for every call (the activation address and T change)
// and passed to the kernel by value. Included only by .cu files.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ops/common/tma.cuh"

namespace ops::detail {

// Weight map first; 256 bytes, a __grid_constant__ kernel parameter.
struct Bf16TmaDescriptors {
  TensorMap weight;
  TensorMap activations;
};
static_assert(sizeof(Bf16TmaDescriptors) == 256);

// The map of a row-major BF16 matrix of `rows` rows of `k` elements at
// `address`, read in boxes of `box_rows` x `box_k`. Throws
// std::runtime_error "BF16 TMA descriptor: " + the driver's error text.
inline TensorMap encode_bf16_tma_descriptor(std::uint64_t address, std::int64_t rows, std::int64_t k,
                                            std::int32_t box_rows, std::int32_t box_k) {
  TiledTensorMapShape shape;
  shape.element = TensorMapElement::Bf16;
  shape.rank = 3;
  shape.dims[0] = 64;
  shape.dims[1] = static_cast<std::uint64_t>(k / 64);
  shape.dims[2] = static_cast<std::uint64_t>(rows);
  shape.strides[0] = 128;
  shape.strides[1] = static_cast<std::uint64_t>(k) * 2;
  shape.box[0] = 64;
  shape.box[1] = static_cast<std::uint32_t>(box_k / 64);
  shape.box[2] = static_cast<std::uint32_t>(box_rows);
  shape.swizzle_128b = true;
  TensorMap map{};
  const std::string error = encode_tiled_tensor_map(map, reinterpret_cast<const void*>(address), shape);
  if (!error.empty()) throw std::runtime_error("BF16 TMA descriptor: " + error);
  return map;
}

}  // namespace ops::detail
