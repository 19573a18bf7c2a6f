#pragma once
// Weight views and native weights. A model parameter is a logical view onto
// ranges of resident encoded objects (`WeightView`); GPU operations take one
// of two native forms built from a view that reduces to one contiguous range
// of one parent: the `Weight` operand of the linear-type operations, or a plain
// `Tensor` for directly stored weights. Built once at start-up by weight
// binding; the results are read-only values. No state, no locks.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tensor.h"
#include "core/weight_encoding.h"

namespace drelix {

// One artifact object as it lies in device (or host) memory.
struct ResidentWeightObject {
  WeightEncoding encoding;
  std::uint64_t device_address = 0;  // 0 while not resident
  float weight_divisor = 0.0f;       // NVFP4 only
};

// The half-open range [begin_element, end_element) of the parent's logical
// elements in row-major order.
struct WeightRegion {
  const ResidentWeightObject* parent = nullptr;
  std::uint64_t begin_element = 0;
  std::uint64_t end_element = 0;
};

struct WeightView {
  std::vector<std::uint64_t> shape;
  std::vector<WeightRegion> regions;

  // Merges the regions into one contiguous range of one parent; throws
  // std::invalid_argument when they do not form one.
  WeightRegion resolve_region() const;
  // True when the view covers exactly its one parent, with the parent's shape.
  bool is_complete_parent() const;
};

// The native operand of the linear-type operations.
struct Weight {
  std::uint64_t payload = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t high_bytes = 0;
  QType qtype = QType::Q4_G64_FP16;
  std::int32_t group = 0;
  std::array<std::int32_t, 4> shape{1, 1, 1, 1};
  std::array<std::int32_t, 4> padded_shape{1, 1, 1, 1};
  std::int32_t rank = 0;
  std::uint64_t qdata = 0;
  std::uint64_t high = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t group_size = 0;
  WeightLayout layout = WeightLayout::RowSplit;
  DType scale_dtype = DType::FP32;
  std::array<std::int32_t, 4> scale_ne{1, 1, 1, 1};
  std::array<std::int64_t, 4> scale_nb{0, 0, 0, 0};
  float weight_divisor = 0.0f;
  float activation_divisor = 0.0f;
};

// Builds the `Weight` of a rank-2 view over a resident parent. Throws
// std::invalid_argument for views the kernels cannot address.
Weight make_native_weight(const WeightView& view, float activation_divisor);

// Builds a tensor (shape in `ne` order) over a resident Direct parent.
Tensor make_direct_tensor(const WeightView& view, std::span<const std::int32_t> shape);

}  // namespace drelix
