// Host backend of the GDN convolutions: the convolution contract per row and
// channel, after the projection (read from its BF16 plane by
// gdn_projected_conv, or computed here in FP32 for the fused paths whose
// units are not built).
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

#include <cmath>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"
#include "ops/gdn_input_proj/host/gdn_fused_conv_finish.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {
namespace {

using drelix::bf16_to_float;
using drelix::float_to_bf16;

std::uint16_t* bf16_at(const drelix::Tensor& t) { return reinterpret_cast<std::uint16_t*>(t.data); }
const std::int32_t* i32_at(const drelix::Tensor& t) { return reinterpret_cast<const std::int32_t*>(t.data); }

// y(c, t, b) as FP32 for t < W.
template <class Projected>
void convolve(const GdnConvOperands& o, Projected y) {
  const std::int64_t c_count = o.channels, w_count = o.columns;
  const std::uint16_t* weight = bf16_at(o.conv_weight);
  std::uint16_t* state = bf16_at(o.conv_state);
  const std::int64_t slots = o.conv_state.ne[2];
  for (std::int64_t b = 0; b < o.rows; ++b) {
    std::int64_t n = w_count;
    // The valid count is clamped to 0..W; without the operand every column is real.
    if (o.valid_columns.data != 0)
      n = std::min<std::int64_t>(std::max(i32_at(o.valid_columns)[b], 0), w_count);
    const std::int64_t slot = i32_at(o.selector)[b];
    host::check_device_index("gdn_input_proj", "state slot", slot, slots);
    // Columns publish to consecutive slots, so checking both ends covers the range: base 5 with n
    // 3 checks 7 and 5. A row with no real columns publishes nothing and skips the check.
    if (o.history.data != 0 && n > 0) {
      host::check_device_index("gdn_input_proj", "history slot", i32_at(o.history)[b] + n - 1, slots);
      host::check_device_index("gdn_input_proj", "history slot", i32_at(o.history)[b], slots);
    }
    for (std::int64_t c = 0; c < c_count; ++c) {
      // State element (c, j, slot) lies at c + C (j + 3 slot), with j 0 the oldest input. The
      // window is loaded before the column loop, so publishing into the selected slot cannot
      // disturb this channel's remaining columns.
      float h0 = bf16_to_float(state[c + c_count * (0 + 3 * slot)]);
      float h1 = bf16_to_float(state[c + c_count * (1 + 3 * slot)]);
      float h2 = bf16_to_float(state[c + c_count * (2 + 3 * slot)]);
      float w[4];
      for (int j = 0; j < 4; ++j) w[j] = bf16_to_float(weight[c + c_count * j]);
      for (std::int64_t t = 0; t < w_count; ++t) {
        const std::int64_t column = b * w_count + t;
        // Columns from n onward write zero to query, key or value; y is not read for them, and
        // state and record stay untouched.
        std::uint16_t out = 0;
        float v = 0.0f;
        if (t < n) {
          v = y(c, t, b);
          // Weight 0 meets the oldest input and weight 3 the current one. The nesting fixes the
          // rounding order: weights 1, 2, 3, 4 on inputs 1, 1, 1, 2 accumulate 1, 3, 6, 14 before
          // SiLU.
          const float a = std::fma(w[3], v, std::fma(w[2], h2, std::fma(w[1], h1, std::fma(w[0], h0, 0.0f))));
          out = float_to_bf16(silu(a));
        }
        // Channels split by range into query, key and value, each with its own column stride. With
        // widths 2048, 2048 and 6144, channel 5000 becomes value row 904.
        if (c < o.query_width) {
          bf16_at(o.query)[c + o.query_width * column] = out;
        } else if (c < o.query_width + o.key_width) {
          bf16_at(o.key)[c - o.query_width + o.key_width * column] = out;
        } else {
          bf16_at(o.value)[c - o.query_width - o.key_width + o.value_width * column] = out;
        }
        if (t >= n) continue;
        if (o.history.data != 0) {
          // The slot receives the window as it stands after column t, so a later call that selects
          // it continues at column t + 1.
          const std::int64_t s = i32_at(o.history)[b] + t;
          state[c + c_count * (0 + 3 * s)] = float_to_bf16(h1);
          state[c + c_count * (1 + 3 * s)] = float_to_bf16(h2);
          state[c + c_count * (2 + 3 * s)] = float_to_bf16(v);
        }
        if (o.record.data != 0) bf16_at(o.record)[c + c_count * column] = float_to_bf16(v);
        // The window shifts in FP32; only the published copies are rounded to BF16.
        h0 = h1;
        h1 = h2;
        h2 = v;
      }
    }
  }
}

KernelLaunch conv_launch(const GdnConvOperands& o, const char* name) {
  KernelLaunch launch;
  launch.kernel = name;
  launch.grid =
      LaunchDim{static_cast<std::uint32_t>((o.channels + 255) / 256), static_cast<std::uint32_t>(o.rows), 1};
  launch.block = LaunchDim{256, 1, 1};
  return launch;
}

}  // namespace

// Each column of sums holds the channels first and the gate rows after them, so with 10240
// channels and value width 6144 the gate rows start at 10240 in a column of 16384. Gate rows are
// written for every column, including those past a row's valid count.
void finish_gdn_fused_conv(const float* sums, const drelix::Tensor& z, const GdnConvOperands& conv) {
  const std::int64_t tokens = static_cast<std::int64_t>(conv.columns) * conv.rows;
  const std::int64_t n = conv.channels + conv.value_width;
  for (std::int64_t t = 0; t < tokens; ++t) {
    for (std::int64_t r = 0; r < conv.value_width; ++r)
      bf16_at(z)[r + conv.value_width * t] = float_to_bf16(sums[t * n + conv.channels + r]);
  }
  const std::int64_t w_count = conv.columns;
  convolve(conv,
           [&](std::int64_t c, std::int64_t t, std::int64_t b) { return sums[(b * w_count + t) * n + c]; });
}

void run_gdn_projected_conv(const GdnProjectedConvPlan& plan, const drelix::Tensor& projected,
                            const GdnConvOperands& conv, cudaStream_t stream) {
  // The tensors are captured by value, so the body does not refer to this call's parameters.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [projected, conv] {
    const std::uint16_t* p = bf16_at(projected);
    const std::int64_t c_count = conv.channels, w_count = conv.columns;
    convolve(conv, [&](std::int64_t c, std::int64_t t, std::int64_t b) {
      return bf16_to_float(p[c + c_count * (t + w_count * b)]);
    });
  }));
}

// Computes all parent rows in FP32, then finishes them on one path for both weight layouts. A null
// second_weight means that a single parent holds channels and gate rows; otherwise the second
// parent's rows follow the first's.
void launch_gdn_fused_conv_pending(const drelix::Tensor& x, const drelix::Weight& first,
                                   const drelix::Weight* second_weight, const drelix::Tensor& z,
                                   const GdnConvOperands& conv, cudaStream_t stream) {
  // Copied so the closure does not keep the caller's pointer.
  const drelix::Weight second = second_weight != nullptr ? *second_weight : drelix::Weight{};
  const bool paired = second_weight != nullptr;
  CUDA_CHECK(host::launch_reference(
      conv_launch(conv, "gdn_fused_conv_reference"), stream, [x, first, second, paired, z, conv]() mutable {
        const std::int64_t tokens = static_cast<std::int64_t>(conv.columns) * conv.rows;
        const std::int64_t n = conv.channels + conv.value_width;
        std::vector<float> sums(static_cast<std::size_t>(n * tokens));
        reference::LinearProblem p;
        p.x = reinterpret_cast<const std::uint16_t*>(x.data);
        p.tokens = tokens;
        // The stride is the combined row count, not one parent's, which leaves room in each column
        // for the second parent.
        p.out_token_stride = n;
        p.weight = &first;
        p.arithmetic = reference::gemv_arithmetic(first.qtype);
        p.out_f32 = sums.data();
        reference::linear(p);
        if (paired) {
          // Only the weight, its arithmetic and the output offset change. With a first parent of
          // 4096 rows, the second writes from row 4096 of every column.
          p.weight = &second;
          p.arithmetic = reference::gemv_arithmetic(second.qtype);
          p.out_f32 = sums.data() + first.rows;
          reference::linear(p);
        }
        finish_gdn_fused_conv(sums.data(), z, conv);
      }));
}

}  // namespace ops::detail
