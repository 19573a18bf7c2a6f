// Host backend of the MTP packing operations: the references, enqueued on
// the stream (token slices checked as launched).
#include <cstdint>
#include <cstring>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/mtp_pack_plan.h"

namespace ops::detail {

// Joins and splits BF16 columns token by token with plain byte copies, so values pass through
// without conversion. Packing places the embedding and the hidden column of a token one after the
// other, while splitting cuts one attention input column into four parts. Pointer offsets count
// 16-bit elements, but the memcpy sizes count bytes, hence the factor 2 in both.
void run_mtp_pack_fc_input(const MtpPackFcPlan& plan, const drelix::Tensor& embedding_norm,
                           const drelix::Tensor& hidden_norm, const drelix::Tensor& out,
                           cudaStream_t stream) {
  // A copy of the launch takes each slice's token count as its grid height, so that every slice is
  // checked against the limits before any work is enqueued. The copying itself is then one work
  // item over all tokens.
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
      // With d = 4, token 1 starts at element 8: the embedding fills elements 8 to 11 and the
      // hidden column 12 to 15, 8 bytes each.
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
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, in, qs, ks, gs, vs] {
    const std::int64_t qr = plan.q_rows;
    const std::int64_t kr = plan.k_rows;
    for (std::int64_t t = 0; t < plan.tokens; ++t) {
      // A column holds q, k, gate and v in that order, where gate is as long as q and v as long as
      // k. With q_rows = 4 and k_rows = 2 the column has 12 elements and the parts start at 0, 4,
      // 6 and 10.
      const std::uint16_t* column = in + t * 2 * (qr + kr);
      std::memcpy(qs + t * qr, column, 2 * qr);
      std::memcpy(ks + t * kr, column + qr, 2 * kr);
      std::memcpy(gs + t * qr, column + qr + kr, 2 * qr);
      std::memcpy(vs + t * kr, column + 2 * qr + kr, 2 * kr);
    }
  }));
}

}  // namespace ops::detail
