// Host backend of the MTP packing operations: the references, enqueued on
// the stream (token slices checked as launched).
#include <cstdint>
#include <cstring>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/mtp_pack_plan.h"

namespace ops::detail {

void run_mtp_pack_fc_input(const MtpPackFcPlan& plan, const drelix::Tensor& embedding_norm,
                           const drelix::Tensor& hidden_norm, const drelix::Tensor& out,
                           cudaStream_t stream) {
  KernelLaunch launch = plan.launch;
  for (std::int32_t s = 0; s < plan.slices; ++s) {
    launch.grid.y = static_cast<std::uint32_t>(token_slice(plan.tokens, s).count);
    CUDA_CHECK(host::check_launch_limits(launch));
  }
  const auto* e = reinterpret_cast<const std::uint16_t*>(embedding_norm.data);
  const auto* h = reinterpret_cast<const std::uint16_t*>(hidden_norm.data);
  auto* o = reinterpret_cast<std::uint16_t*>(out.data);
  const std::int64_t d = plan.d;
  const std::int64_t tokens = plan.tokens;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [e, h, o, d, tokens] {
    for (std::int64_t t = 0; t < tokens; ++t) {
      std::memcpy(o + t * 2 * d, e + t * d, 2 * d);
      std::memcpy(o + t * 2 * d + d, h + t * d, 2 * d);
    }
  }));
}

void run_mtp_split_attn_in(const MtpSplitAttnPlan& plan, const drelix::Tensor& attn_in,
                           const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& gate,
                           const drelix::Tensor& v, cudaStream_t stream) {
  const auto* in = reinterpret_cast<const std::uint16_t*>(attn_in.data);
  auto* qs = reinterpret_cast<std::uint16_t*>(q.data);
  auto* ks = reinterpret_cast<std::uint16_t*>(k.data);
  auto* gs = reinterpret_cast<std::uint16_t*>(gate.data);
  auto* vs = reinterpret_cast<std::uint16_t*>(v.data);
  const std::int64_t tokens = plan.tokens;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [in, qs, ks, gs, vs, tokens] {
    for (std::int64_t t = 0; t < tokens; ++t) {
      const std::uint16_t* column = in + t * kMtpAttnInRows;
      std::memcpy(qs + t * 6144, column, 2 * 6144);
      std::memcpy(ks + t * 1024, column + 6144, 2 * 1024);
      std::memcpy(gs + t * 6144, column + 7168, 2 * 6144);
      std::memcpy(vs + t * 1024, column + 13312, 2 * 1024);
    }
  }));
}

}  // namespace ops::detail
