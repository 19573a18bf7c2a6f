// Host backend of ops::causal_conv1d: the reference, enqueued on the stream
// (for the prefill route, as two work items in the kernels' order). Each
// channel's old state is read before its new state is written, so the
// in-place form is exact.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/causal_conv1d_plan.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {

namespace {

// Computes a four-tap causal convolution per channel with a SiLU on the result, and carries the
// last three inputs of each channel over to the next call. The run function packs raw pointers and
// sizes into one struct, which the enqueued work captures by value, so the tensors' memory must
// stay alive until the stream has run it. The convolution has to come before the state update,
// because the two states may share memory. Both steps read x, so the outputs must not overlap it.
struct ConvData {
  std::int64_t widths[3];
  const std::uint16_t* x;
  const std::uint16_t* weight;
  const std::uint16_t* state_in;
  std::uint16_t* state_out;
  std::uint16_t* out[3];
  std::int64_t channels;
  std::int64_t tokens;
};

// Channels are split over three outputs, each with its own row width. With widths 4, 2 and 2,
// channel 5 at token 3 lands in out[1] at 3 * 2 + 1 = 7.
std::uint16_t* destination(const ConvData& d, std::int64_t c, std::int64_t t) {
  const std::int64_t w0 = d.widths[0];
  const std::int64_t w1 = d.widths[1];
  if (c < w0) return d.out[0] + t * w0 + c;
  if (c < w0 + w1) return d.out[1] + t * w1 + (c - w0);
  return d.out[2] + t * d.widths[2] + (c - w0 - w1);
}

void convolve(const ConvData& d) {
  const std::int64_t n = d.channels;
  for (std::int64_t c = 0; c < n; ++c) {
    for (std::int64_t t = 0; t < d.tokens; ++t) {
      float acc = 0.0f;
      for (std::int64_t k = 0; k < 4; ++k) {
        // Tap 3 is the current token and tap 0 the one three back. A negative source falls into
        // the old state at source + 3, which equals t + k: for t = 1, k = 0 the source is -2 and
        // the state column is 1.
        const std::int64_t source = t - 3 + k;
        const float u =
            drelix::bf16_to_float(source >= 0 ? d.x[c + n * source] : d.state_in[c + n * (t + k)]);
        acc = std::fma(drelix::bf16_to_float(d.weight[c + n * k]), u, acc);
      }
      *destination(d, c, t) = drelix::float_to_bf16(acc / (1.0f + std::exp(-acc)));
    }
  }
}

void update_state(const ConvData& d) {
  const std::int64_t n = d.channels;
  for (std::int64_t c = 0; c < n; ++c) {
    // All three values are gathered before the first write. With one token the new state is old
    // columns 1 and 2 followed by x[0], so writing directly in place would depend on the order.
    std::uint16_t next[3];
    for (std::int64_t j = 0; j < 3; ++j) {
      const std::int64_t source = d.tokens - 3 + j;
      next[j] = source >= 0 ? d.x[c + n * source] : d.state_in[c + n * (d.tokens + j)];
    }
    for (std::int64_t j = 0; j < 3; ++j) d.state_out[c + n * j] = next[j];
  }
}

}  // namespace

void run_causal_conv1d(const CausalConvPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                       const drelix::Tensor& conv_state_in, const drelix::Tensor& conv_state_out,
                       const drelix::Tensor& out0, const drelix::Tensor& out1, const drelix::Tensor& out2,
                       cudaStream_t stream) {
  const ConvData d{{plan.widths[0], plan.widths[1], plan.widths[2]},
                   reinterpret_cast<const std::uint16_t*>(x.data),
                   reinterpret_cast<const std::uint16_t*>(weight.data),
                   reinterpret_cast<const std::uint16_t*>(conv_state_in.data),
                   reinterpret_cast<std::uint16_t*>(conv_state_out.data),
                   {reinterpret_cast<std::uint16_t*>(out0.data), reinterpret_cast<std::uint16_t*>(out1.data),
                    reinterpret_cast<std::uint16_t*>(out2.data)},
                   plan.channels,
                   plan.tokens};
  if (plan.route == CausalConvRoute::SmallT) {
    CUDA_CHECK(host::launch_reference(plan.launch, stream, [d] {
      convolve(d);
      update_state(d);
    }));
    return;
  }
  // Two work items on the same stream, so the state update starts after the convolution has read
  // the old state.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [d] { convolve(d); }));
  CUDA_CHECK(host::launch_reference(plan.state_launch, stream, [d] { update_state(d); }));
}

}  // namespace ops::detail
