#pragma once
// The launch plan of ops::add_bias and its backend run (defined by the device
// backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class AddBiasRoute : std::uint8_t {
  Bf16x8OneRow = 0,    // add_bias_bf16x8_kernel<256, 1>: one row per block
  Bf16x8FourRows = 1,  // add_bias_bf16x8_kernel<256, 4>: four rows per block
  Bf16x2 = 2,          // add_bias_bf16x2_kernel<256>: rows in steps of grid.y
  Scalar = 3,          // add_bias_kernel: flat grid-stride loop
};

struct AddBiasPlan {
  AddBiasRoute route = AddBiasRoute::Scalar;
  std::int64_t elements = 0;
  std::int64_t d = 0;
  std::int64_t rows = 0;
  KernelLaunch launch;
};

// Requires d >= 1 and rows >= 1.
AddBiasPlan plan_add_bias(std::int64_t d, std::int64_t rows, std::uint64_t bias_data, std::uint64_t x_data);

void run_add_bias(const AddBiasPlan& plan, const drelix::Tensor& bias, const drelix::Tensor& x,
                  cudaStream_t stream);

}  // namespace ops::detail
