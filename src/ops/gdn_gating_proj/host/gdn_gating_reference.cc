// Host backend of the gating units: the result definition with each unit's
// rounding points, enqueued on the stream like a kernel. The split-K units
// give the unsplit unit's results (they differ only in the order of FP32
// additions).
#include <cmath>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/gdn_gating_proj/gdn_gating_math.h"
#include "ops/gdn_gating_proj/gdn_gating_units.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {
namespace {

// What the gating rows multiply.
enum class GdnGatingInput : std::uint8_t {
  Fp32Scaled = 0,  // (1 + w) x in FP32, sums times 1/rms, v = fma(sum, 1/rms, dt_bias); writes h
  Bf16Scaled = 1,  // bf16((1 + w) x), sums times 1/rms; writes h
  NormedH = 2,     // the BF16 h already written by the norm
};

const std::uint16_t* bf16(const drelix::Tensor& t) { return reinterpret_cast<const std::uint16_t*>(t.data); }
const float* f32(const drelix::Tensor& t) { return reinterpret_cast<const float*>(t.data); }

// Works one token at a time: the inverse RMS of the x row, the scaled row u, then two dot products
// per head. In NormedH mode h is an input, so the norm must have filled it before this runs; the
// other modes write it. Output rows start at t * k in h and at t * heads in g and beta.
void run(const GdnGatingOperands& o, GdnGatingInput input) {
  const std::int64_t k = o.x.ne[0], tokens = o.x.ne[1], heads = o.a_weight.rows;
  const auto* aw = reinterpret_cast<const std::uint16_t*>(o.a_weight.qdata);
  const auto* bw = reinterpret_cast<const std::uint16_t*>(o.b_weight.qdata);
  auto* h = reinterpret_cast<std::uint16_t*>(o.h.data);
  auto* g = reinterpret_cast<float*>(o.g.data);
  auto* beta = reinterpret_cast<float*>(o.beta.data);
  std::vector<float> u(static_cast<std::size_t>(k));
  for (std::int64_t t = 0; t < tokens; ++t) {
    const std::uint16_t* xt = bf16(o.x) + t * k;
    float squares = 0.0f;
    for (std::int64_t e = 0; e < k; ++e) {
      const float v = drelix::bf16_to_float(xt[e]);
      squares = std::fma(v, v, squares);
    }
    // eps sits inside the root, so with a positive eps an all-zero row gives a finite factor. Four
    // elements of 2 give squares 16 and mean 4, hence inv close to 0.5 for a tiny eps.
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(k) + o.eps);
    for (std::int64_t e = 0; e < k; ++e) {
      const float x = drelix::bf16_to_float(xt[e]);
      const float scale = 1.0f + drelix::bf16_to_float(bf16(o.norm_weight)[e]);
      // The order of the two products is part of the rounding: x = 2, inv = 0.5 and a norm weight
      // of 0.25 give (2 * 0.5) * 1.25 = 1.25, rounded to BF16 once at the end.
      if (input != GdnGatingInput::NormedH) h[t * k + e] = drelix::float_to_bf16((x * inv) * scale);
      // The two scaled modes leave inv out of u and apply it to the finished sums below; only
      // NormedH reads values that already contain it.
      u[static_cast<std::size_t>(e)] = input == GdnGatingInput::Fp32Scaled ? scale * x
                                       : input == GdnGatingInput::Bf16Scaled
                                           ? drelix::bf16_to_float(drelix::float_to_bf16(scale * x))
                                           : drelix::bf16_to_float(h[t * k + e]);
    }
    for (std::int64_t j = 0; j < heads; ++j) {
      float a = 0.0f, b = 0.0f;
      for (std::int64_t e = 0; e < k; ++e) {
        a = std::fma(drelix::bf16_to_float(aw[j * k + e]), u[static_cast<std::size_t>(e)], a);
        b = std::fma(drelix::bf16_to_float(bw[j * k + e]), u[static_cast<std::size_t>(e)], b);
      }
      const float bias = f32(o.dt_bias)[j];
      float v = 0.0f;
      if (input == GdnGatingInput::Fp32Scaled) {
        // One rounding for product and bias here, while the Bf16Scaled branch spells out a product
        // and then a sum. The b sum takes inv but no bias.
        v = std::fma(a, inv, bias);
        b *= inv;
      } else if (input == GdnGatingInput::Bf16Scaled) {
        v = a * inv + bias;
        b *= inv;
      } else {
        // h already carries the RMS factor, so multiplying by inv here would normalise twice.
        v = a + bias;
      }
      g[t * heads + j] = gdn_gating_decay(f32(o.A_log)[j], v);
      beta[t * heads + j] = gdn_gating_beta(b);
    }
  }
}

void enqueue(const GdnGatingOperands& operands, GdnGatingInput input, const KernelLaunch& plan,
             cudaStream_t stream) {
  // Copies the plan so that only the kernel name changes; grid and block stay those of the planned
  // launch.
  KernelLaunch launch = plan;
  launch.kernel = "gdn_gating_reference";
  // Operands are captured by value because the work is enqueued and may outlive this call. The
  // memory they point to must stay valid until the stream has run it.
  CUDA_CHECK(host::launch_reference(launch, stream, [operands, input] { run(operands, input); }));
}

KernelLaunch one_block_per_token(const GdnGatingOperands& operands) {
  KernelLaunch launch;
  launch.grid = LaunchDim{static_cast<std::uint32_t>(operands.x.ne[1]), 1, 1};
  launch.block = LaunchDim{256, 1, 1};
  return launch;
}

}  // namespace

void run_gdn_norm_gating_27(const GdnGatingOperands& operands, cudaStream_t stream) {
  enqueue(operands, GdnGatingInput::Fp32Scaled, plan_gdn_norm_gating_27(operands.x.ne[1]).launch, stream);
}

void run_gdn_gating_split1(const GdnGatingOperands& operands, int token_variant, cudaStream_t stream) {
  // The returned value is dropped: run takes its token count from operands.x. Standing before
  // enqueue, an exception from this call leaves nothing on the stream.
  gdn_gating_full_tokens(token_variant);
  enqueue(operands, GdnGatingInput::NormedH, one_block_per_token(operands), stream);
}

void run_gdn_gating_splitk(const GdnGatingOperands& operands, int splits,
                           std::span<const GdnGatingSlice> slices, std::uint64_t, cudaStream_t stream) {
  const GdnGatingGeometry& geometry = *gdn_gating_geometry(operands.g.ne[0], operands.x.ne[0]);
  // slices must not be empty, since front() is read. Its count only shapes the plan; run covers
  // all tokens of operands.x in one pass.
  enqueue(operands, GdnGatingInput::NormedH, plan_gdn_gating_mma(geometry, splits, slices.front().count),
          stream);
}

void run_gdn_gating_small_t(const GdnGatingOperands& operands, std::uint64_t, cudaStream_t stream) {
  gdn_gating_norm_token_capacity(static_cast<int>(operands.x.ne[1]));
  enqueue(operands, GdnGatingInput::Bf16Scaled, plan_gdn_gating_mma(kGdnGating35, 32, operands.x.ne[1]),
          stream);
}

}  // namespace ops::detail
