#pragma once
// Kernels of the speculative round's id and position operations: proposal
// remapping, verify inputs and the accepted hidden-state selection.

#include <cstdint>

namespace ops::kernel {

__global__ void proposal_remap_token_ids_kernel(std::int32_t* __restrict__ tokens, std::int64_t count,
                                                const std::int32_t* __restrict__ id_map, int map_size) {
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const std::int32_t t = tokens[i];
  if (t >= 0 && t < map_size) tokens[i] = id_map[t];
}

__device__ __forceinline__ int clamp_valid(std::int32_t extent, int drafts) {
  return extent < 0 ? 0 : (extent > drafts ? drafts : extent);
}

__global__ void speculative_prepare_verify_inputs_kernel(const std::int32_t* __restrict__ anchors,
                                                         const std::int32_t* __restrict__ drafts,
                                                         const std::int32_t* __restrict__ base_positions,
                                                         const std::int32_t* __restrict__ current_extents,
                                                         std::int32_t* __restrict__ verify_ids,
                                                         std::int32_t* __restrict__ positions, int k) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int b = blockIdx.y;
  if (i > k) return;
  const int valid = clamp_valid(current_extents[b], k);
  const std::int64_t at = static_cast<std::int64_t>(b) * (k + 1) + i;
  verify_ids[at] = (i == 0 || i > valid) ? anchors[b] : drafts[static_cast<std::int64_t>(b) * k + i - 1];
  positions[at] = base_positions[b] + (i < valid ? i : valid);
}

__global__ void speculative_select_accepted_hidden_kernel(const std::uint16_t* __restrict__ hidden,
                                                          const std::int32_t* __restrict__ selectors,
                                                          std::uint16_t* __restrict__ out, int width,
                                                          int window) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int b = blockIdx.y;
  const std::int32_t s = selectors[b];
  if (i >= width || s < 0 || s >= window) return;
  out[static_cast<std::int64_t>(b) * width + i] =
      hidden[(static_cast<std::int64_t>(b) * window + s) * width + i];
}

}  // namespace ops::kernel
