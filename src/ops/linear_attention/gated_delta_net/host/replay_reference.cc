// Host backend of the GDN replay record and fold: reference implementations
// enqueued on the stream, with the token recurrence of recurrence_step.h.
// Slots and valid-column counts read from device memory are bounds-checked
// and abort naming the operation.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear_attention/gated_delta_net/head_map.h"
#include "ops/linear_attention/gated_delta_net/host/recurrence_step.h"
#include "ops/linear_attention/gated_delta_net/replay_plan.h"

namespace ops::detail::gated_delta_net {

namespace {

using host_step::kD;
using host_step::kHeadState;

template <typename T>
T* plane(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace

void run_replay_record(const KernelLaunch& launch, const RecordAccess& access, std::int32_t rows,
                       std::int32_t slots, cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(launch, stream, [a = access, rows, slots] {
    constexpr const char* kOp = "gated_delta_net_replay_record";
    const HeadMap heads{a.qk_heads, a.value_heads, a.multiplier, a.shift, a.group};
    const std::int64_t width = a.width;
    std::vector<float> state(kHeadState);
    float q[kD], k[kD], v[kD];
    for (std::int64_t b = 0; b < rows; ++b) {
      const std::int32_t slot = plane<const std::int32_t>(a.initial_state_slots)[b];
      host::check_device_index(kOp, "initial state slot", slot, slots);
      std::int64_t valid = width;
      if (a.valid_columns != 0) {
        valid = plane<const std::int32_t>(a.valid_columns)[b];
        host::check_device_index(kOp, "valid columns", valid, width + 1);
      }
      for (std::int64_t h = 0; h < a.value_heads; ++h) {
        const std::int64_t qk_head = qk_head_of(heads, static_cast<std::uint32_t>(h));
        const float* source =
            plane<const float>(a.states) + slot * static_cast<std::int64_t>(a.slot_stride) + h * kHeadState;
        state.assign(source, source + kHeadState);
        for (std::int64_t w = 0; w < width; ++w) {
          const std::int64_t column = b * width + w;
          const std::int64_t vh = (column * a.value_heads + h) * kD;
          auto* out = plane<std::uint16_t>(a.out) + vh;
          if (w >= valid) {
            std::fill(out, out + kD, std::uint16_t{0});
            continue;
          }
          const std::int64_t qh = (column * a.qk_heads + qk_head) * kD;
          host_step::load_bf16(plane<const std::uint16_t>(a.q) + qh, q);
          host_step::load_bf16(plane<const std::uint16_t>(a.k) + qh, k);
          host_step::normalize(q);
          host_step::normalize(k);
          host_step::load_bf16(plane<const std::uint16_t>(a.v) + vh, v);
          const std::int64_t gh = column * a.value_heads + h;
          const float g = plane<const float>(a.g)[gh];
          const float beta = plane<const float>(a.beta)[gh];
          host_step::recurrence_step(state.data(), q, k, v, g, beta, a.scale, out);
          std::memcpy(plane<std::uint16_t>(a.value_record) + vh, plane<const std::uint16_t>(a.v) + vh,
                      kD * 2);
          plane<float>(a.gate_record)[gh * 2] = g;
          plane<float>(a.gate_record)[gh * 2 + 1] = beta;
          if (h % a.group == 0) {
            std::memcpy(plane<std::uint16_t>(a.key_record) + qh, plane<const std::uint16_t>(a.k) + qh,
                        kD * 2);
          }
        }
      }
    }
  }));
}

void run_replay_fold(const FoldShape& shape, const FoldAccess& access, std::int32_t rows,
                     cudaStream_t stream) {
  bool registered = false;
  for (const FoldShape& s : kFoldShapes) {
    registered = registered || (s.layers == shape.layers && s.qk_heads == shape.qk_heads &&
                                s.value_heads == shape.value_heads && s.conv_channels == shape.conv_channels);
  }
  if (!drelix::admits_kernel_shape(registered)) {
    throw std::invalid_argument("GDN replay fold launcher received an unregistered geometry");
  }
  CUDA_CHECK(host::launch_reference(fold_launch(shape, rows), stream, [shape, a = access, rows] {
    const HeadMap heads = [&] {
      HeadMap m;
      m.qk_heads = shape.qk_heads;
      m.value_heads = shape.value_heads;
      m.group = static_cast<std::uint32_t>(shape.value_heads / shape.qk_heads);
      const FastDivision d = init_fastdiv_values(m.group);
      m.multiplier = d.multiplier;
      m.shift = d.shift;
      return m;
    }();
    const std::int64_t width = a.width;
    const std::int64_t channels = shape.conv_channels;
    const std::int64_t hv = shape.value_heads;
    std::vector<float> state(kHeadState);
    float k[kD], v[kD];
    for (std::int64_t l = 0; l < shape.layers; ++l) {
      float* recurrent =
          plane<float>(a.recurrent_state) + l * static_cast<std::int64_t>(a.recurrent_layer_stride);
      std::uint16_t* conv =
          plane<std::uint16_t>(a.conv_state) + l * static_cast<std::int64_t>(a.conv_layer_stride);
      for (std::int64_t r = 0; r < rows; ++r) {
        const FoldRow& row = a.rows[r];
        const std::int64_t extent = row.commit_extent;
        if (extent == 0) continue;
        const std::int64_t record = l * a.record_capacity + r;
        for (std::int64_t h = 0; h < hv; ++h) {
          const std::int64_t qk_head = qk_head_of(heads, static_cast<std::uint32_t>(h));
          const float* source = recurrent + (row.source_slot * hv + h) * kHeadState;
          state.assign(source, source + kHeadState);
          for (std::int64_t w = 0; w < extent; ++w) {
            const std::int64_t column = record * width + w;
            host_step::load_bf16(
                plane<const std::uint16_t>(a.key_records) + (column * shape.qk_heads + qk_head) * kD, k);
            host_step::normalize(k);
            host_step::load_bf16(plane<const std::uint16_t>(a.value_records) + (column * hv + h) * kD, v);
            const float* gate = plane<const float>(a.gate_records) + (column * hv + h) * 2;
            host_step::recurrence_step(state.data(), nullptr, k, v, gate[0], gate[1], 0.0f, nullptr);
          }
          std::copy(state.begin(), state.end(), recurrent + (row.destination_slot * hv + h) * kHeadState);
        }
        // The new window is the last three columns of (old window, the first
        // `extent` recorded columns).
        for (std::int64_t ch = 0; ch < channels; ++ch) {
          std::uint16_t sequence[3 + 16];
          for (int c = 0; c < 3; ++c) sequence[c] = conv[(row.source_slot * 3 + c) * channels + ch];
          for (std::int64_t w = 0; w < extent; ++w) {
            sequence[3 + w] =
                plane<const std::uint16_t>(a.conv_records)[(record * width + w) * channels + ch];
          }
          for (int c = 0; c < 3; ++c) {
            conv[(row.destination_slot * 3 + c) * channels + ch] = sequence[extent + c];
          }
        }
      }
    }
  }));
}

}  // namespace ops::detail::gated_delta_net
