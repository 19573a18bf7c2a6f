#pragma once
// Device code of the GDN replay record and fold, with the thread layout and
// token step of the direct kernel (recurrent_kernels.cuh): block (32, 4) per
// (value head, row, 16 value columns).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/linear_attention/gated_delta_net/recurrent/recurrent_kernels.cuh"
#include "ops/linear_attention/gated_delta_net/replay_plan.h"

namespace ops::kernel::gdn {

template <bool HasValidColumns>
__global__ void recurrent_record_kernel(detail::gated_delta_net::RecordAccess a) {
  const int h = static_cast<int>(blockIdx.x);
  const std::int64_t b = blockIdx.y;
  const int z = static_cast<int>(blockIdx.z);
  const int lane = static_cast<int>(threadIdx.x);
  const int warp = static_cast<int>(threadIdx.y);
  const int column = 16 * z + 4 * warp;
  const detail::gated_delta_net::HeadMap heads{a.qk_heads, a.value_heads, a.multiplier, a.shift, a.group};
  const auto qk_head =
      static_cast<std::int64_t>(detail::gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h)));
  const std::int64_t slot = reinterpret_cast<const std::int32_t*>(a.initial_state_slots)[b];
  const float* in = reinterpret_cast<const float*>(a.states) +
                    slot * static_cast<std::int64_t>(a.slot_stride) + h * 16384ll;
  float state[4][4];
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) state[j][i] = in[(column + j) * 128 + lane + 32 * i];
  }
  int valid = a.width;
  if constexpr (HasValidColumns) valid = reinterpret_cast<const std::int32_t*>(a.valid_columns)[b];
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  const auto* k = reinterpret_cast<const std::uint16_t*>(a.k);
  const auto* v = reinterpret_cast<const std::uint16_t*>(a.v);
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  for (int w = 0; w < a.width; ++w) {
    const std::int64_t col = b * a.width + w;
    const std::int64_t vh = (col * a.value_heads + h) * 128 + column;
    if (w >= valid) {
      if (lane < 4) out[vh + lane] = 0;
      continue;
    }
    const std::int64_t qh = (col * a.qk_heads + qk_head) * 128;
    float qn[4], kn[4];
    load_head(q + qh, lane, true, qn);
    load_head(k + qh, lane, true, kn);
    const std::int64_t gh = col * a.value_heads + h;
    const float g = reinterpret_cast<const float*>(a.g)[gh];
    const float beta = reinterpret_cast<const float*>(a.beta)[gh];
    step(state, qn, kn, v + vh, g, beta, a.scale, out + vh, lane);
    if (lane < 4) reinterpret_cast<std::uint16_t*>(a.value_record)[vh + lane] = v[vh + lane];
    if (z == 0 && warp == 0) {
      if (lane == 0) {
        reinterpret_cast<float*>(a.gate_record)[gh * 2] = g;
        reinterpret_cast<float*>(a.gate_record)[gh * 2 + 1] = beta;
      }
      if (h % static_cast<int>(a.group) == 0) {
#pragma unroll
        for (int i = 0; i < 4; ++i) {
          reinterpret_cast<std::uint16_t*>(a.key_record)[qh + lane + 32 * i] = k[qh + lane + 32 * i];
        }
      }
    }
  }
}

template <int Layers, int QkHeads, int ValueHeads, int ConvChannels>
struct FoldGeometry {
  static constexpr int layers = Layers;
  static constexpr int qk_heads = QkHeads;
  static constexpr int value_heads = ValueHeads;
  static constexpr int conv_channels = ConvChannels;
  static constexpr int group = ValueHeads / QkHeads;
};

template <typename Geometry>
__global__ void recurrent_fold_kernel(detail::gated_delta_net::FoldAccess a) {
  constexpr int kHv = Geometry::value_heads;
  const int h = static_cast<int>(blockIdx.x);
  const int r = static_cast<int>(blockIdx.y);
  const int layer = static_cast<int>(blockIdx.z) / 8;
  const int z = static_cast<int>(blockIdx.z) % 8;
  const detail::gated_delta_net::FoldRow row = a.rows[r];
  const int extent = row.commit_extent;
  if (extent == 0) return;
  const int lane = static_cast<int>(threadIdx.x);
  const int column = 16 * z + 4 * static_cast<int>(threadIdx.y);
  const std::int64_t record = static_cast<std::int64_t>(layer) * a.record_capacity + r;
  float* recurrent = reinterpret_cast<float*>(a.recurrent_state) +
                     layer * static_cast<std::int64_t>(a.recurrent_layer_stride);
  const float* in = recurrent + (static_cast<std::int64_t>(row.source_slot) * kHv + h) * 16384;
  float state[4][4];
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) state[j][i] = in[(column + j) * 128 + lane + 32 * i];
  }
  const int qk_head = h / Geometry::group;
  for (int w = 0; w < extent; ++w) {
    const std::int64_t col = record * a.width + w;
    float kn[4];
    load_head(
        reinterpret_cast<const std::uint16_t*>(a.key_records) + (col * Geometry::qk_heads + qk_head) * 128,
        lane, true, kn);
    const std::int64_t gh = col * kHv + h;
    const float* gate = reinterpret_cast<const float*>(a.gate_records) + gh * 2;
    step(state, kn, kn, reinterpret_cast<const std::uint16_t*>(a.value_records) + gh * 128 + column, gate[0],
         gate[1], 0.0f, nullptr, lane);
  }
  float* result = recurrent + (static_cast<std::int64_t>(row.destination_slot) * kHv + h) * 16384;
#pragma unroll
  for (int j = 0; j < 4; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) result[(column + j) * 128 + lane + 32 * i] = state[j][i];
  }

  // Convolution window: the first conv_channels / 128 blocks of the layer and
  // row, 128 channels each.
  const int block_index = h * 8 + z;
  if (block_index >= Geometry::conv_channels / 128) return;
  const int thread = static_cast<int>(threadIdx.y) * 32 + lane;
  const std::int64_t channel = static_cast<std::int64_t>(block_index) * 128 + thread;
  constexpr std::int64_t kC = Geometry::conv_channels;
  auto* conv =
      reinterpret_cast<std::uint16_t*>(a.conv_state) + layer * static_cast<std::int64_t>(a.conv_layer_stride);
  const auto* records = reinterpret_cast<const std::uint16_t*>(a.conv_records);
  std::uint16_t window[3];
#pragma unroll
  for (int c = 0; c < 3; ++c) {
    const int from = extent + c;  // index into (old 0, old 1, old 2, record 0, ...)
    window[c] = from < 3 ? conv[(static_cast<std::int64_t>(row.source_slot) * 3 + from) * kC + channel]
                         : records[((record * a.width) + (from - 3)) * kC + channel];
  }
#pragma unroll
  for (int c = 0; c < 3; ++c) {
    conv[(static_cast<std::int64_t>(row.destination_slot) * 3 + c) * kC + channel] = window[c];
  }
}

}  // namespace ops::kernel::gdn
