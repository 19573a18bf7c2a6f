#pragma once
// Device side of the GDN causal depthwise convolution that every
// gdn_input_proj convolution kernel shares: the publish policies (what a
// real column leaves behind: nothing, its window in a history slot, or its
// projected value in the conv record) and `GdnConvEpilogue`, which convolves
// one channel of one sequence row over its columns from the window of its
// source slot. Arithmetic: an FP32 fma chain over the window, SiLU in single
// precision with a correctly rounded division, one BF16 rounding per store.
//
// Slots are device data: every slot index is checked against the state's
// slot count (a launch fault under emulation; on the device an index
// outside it reads zeros and publishes nothing rather than touching memory
// outside the state). Plain records, copied into kernel parameters.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/warp.cuh"
#include "ops/linear/common/output.cuh"

namespace ops {

__device__ __forceinline__ float gdn_conv_load(std::uint64_t base, std::int64_t element) {
  return __bfloat162float(__ushort_as_bfloat16(reinterpret_cast<const std::uint16_t*>(base)[element]));
}

__device__ __forceinline__ void gdn_conv_store(std::uint64_t base, std::int64_t element, float value) {
  reinterpret_cast<std::uint16_t*>(base)[element] = linear_round_bf16(value);
}

__device__ __forceinline__ float gdn_conv_silu(float a) { return __fdiv_rn(a, 1.0f + expf(-a)); }

// A slot index read from a selector; false (and a fault under emulation)
// when it lies outside [0, slots).
__device__ __forceinline__ bool gdn_conv_slot_ok(std::int64_t slot, std::int64_t slots, const char* what) {
  checked_device_index(slot, slots, what);
  return slot >= 0 && slot < slots;
}

struct NoHistoryPublish {
  __device__ __forceinline__ void publish(int, int, int, float, float, float) const {}
};

// Writes the window after column t of row b, (h1, h2, y), into taps 0..2 of
// slot history[b] + t of the conv state [C, 3, slots].
struct SnapshotHistoryPublish {
  std::uint64_t state = 0;
  std::uint64_t history = 0;
  std::int32_t channels = 0;
  std::int64_t slots = 0;

  __device__ __forceinline__ void publish(int b, int t, int c, float h1, float h2, float y) const {
    const std::int64_t slot =
        static_cast<std::int64_t>(reinterpret_cast<const std::int32_t*>(history)[b]) + t;
    if (!gdn_conv_slot_ok(slot, slots, "gdn_input_proj history slot")) return;
    const std::int64_t base = c + static_cast<std::int64_t>(channels) * 3 * slot;
    gdn_conv_store(state, base, h1);
    gdn_conv_store(state, base + channels, h2);
    gdn_conv_store(state, base + 2 * static_cast<std::int64_t>(channels), y);
  }
};

// Writes BF16(y) of column t of row b at c + C (b W + t) of the conv record.
struct RecordColumnPublish {
  std::uint64_t record = 0;
  std::int32_t channels = 0;
  std::int32_t columns = 0;

  __device__ __forceinline__ void publish(int b, int t, int c, float, float, float y) const {
    gdn_conv_store(record,
                   c + static_cast<std::int64_t>(channels) * (static_cast<std::int64_t>(b) * columns + t), y);
  }
};

// The convolution of one channel of row b: reads the window of the source
// slot and the channel's four taps, walks the columns, stores SiLU of each
// real column to query, key or value (zero past the row's valid count) and
// publishes after every real column. Channel = channel_offset + GEMM row.
template <typename Publish>
struct GdnConvEpilogue {
  std::uint64_t conv_weight = 0;
  std::uint64_t state = 0;
  std::uint64_t selector = 0;
  std::uint64_t valid_columns = 0;  // 0: every column is real
  std::uint64_t query = 0, key = 0, value = 0;
  std::int32_t channels = 0, query_width = 0, key_width = 0, value_width = 0;
  std::int32_t channel_offset = 0;
  std::int32_t columns = 0;
  std::int32_t row = 0;
  std::int64_t slots = 0;
  Publish publish;

  __device__ __forceinline__ int valid_count(int b, int w) const {
    if (valid_columns == 0) return w;
    const int n = reinterpret_cast<const std::int32_t*>(valid_columns)[b];
    return n < 0 ? 0 : (n > w ? w : n);
  }

  // Output place of channel c at flat column `column`.
  __device__ __forceinline__ void store_output(int c, std::int64_t column, float out) const {
    if (c < query_width) {
      gdn_conv_store(query, c + query_width * column, out);
    } else if (c < query_width + key_width) {
      gdn_conv_store(key, c - query_width + key_width * column, out);
    } else {
      gdn_conv_store(value, c - query_width - key_width + value_width * column, out);
    }
  }

  // Columns of row b, W of them, y(t) given by `projected`.
  template <typename Projected>
  __device__ __forceinline__ void convolve(int c, int b, int w, Projected projected) const {
    const std::int64_t source = reinterpret_cast<const std::int32_t*>(selector)[b];
    float h0 = 0.0f, h1 = 0.0f, h2 = 0.0f;
    if (gdn_conv_slot_ok(source, slots, "gdn_input_proj state slot")) {
      const std::int64_t base = c + static_cast<std::int64_t>(channels) * 3 * source;
      h0 = gdn_conv_load(state, base);
      h1 = gdn_conv_load(state, base + channels);
      h2 = gdn_conv_load(state, base + 2 * static_cast<std::int64_t>(channels));
    }
    const float w0 = gdn_conv_load(conv_weight, c), w1 = gdn_conv_load(conv_weight, c + channels);
    const float w2 = gdn_conv_load(conv_weight, c + 2 * static_cast<std::int64_t>(channels));
    const float w3 = gdn_conv_load(conv_weight, c + 3 * static_cast<std::int64_t>(channels));
    const int n = valid_count(b, w);
    for (int t = 0; t < w; ++t) {
      const std::int64_t column = static_cast<std::int64_t>(b) * w + t;
      if (t >= n) {
        store_output(c, column, 0.0f);
        continue;
      }
      const float y = projected(t);
      const float a = __fmaf_rn(w3, y, __fmaf_rn(w2, h2, __fmaf_rn(w1, h1, __fmaf_rn(w0, h0, 0.0f))));
      store_output(c, column, gdn_conv_silu(a));
      publish.publish(b, t, c, h1, h2, y);
      h0 = h1;
      h1 = h2;
      h2 = y;
    }
  }

  // One GEMM row's T projected FP32 values (the fused forms: row index and
  // column count of the launch).
  template <int T>
  __device__ __forceinline__ void store(int gemm_row, const float (&y)[T]) const {
    convolve(channel_offset + gemm_row, row, T, [&](int t) { return y[t]; });
  }
};

}  // namespace ops
