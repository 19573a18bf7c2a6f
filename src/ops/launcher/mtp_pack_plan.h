#pragma once
// Launch plans of the MTP packing operations and their backend runs (defined
// by the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// The MTP attention geometry with kernels: 24 query and gate heads, 4 key
// and value heads of 256 values (14336 rows a column).
inline constexpr std::int32_t kMtpHeadDim = 256;
inline constexpr std::int32_t kMtpQueryHeads = 24;
inline constexpr std::int32_t kMtpKeyHeads = 4;

struct MtpPackFcPlan {
  std::int64_t d = 0;
  std::int64_t tokens = 0;
  std::int32_t slices = 1;  // token slices; grid.y = slice tokens
  KernelLaunch launch;      // the launch of the first slice
};

struct MtpSplitAttnPlan {
  std::int64_t tokens = 0;
  std::int64_t q_rows = 0;  // rows of q (and gate) a column: head dim x query heads
  std::int64_t k_rows = 0;  // rows of k (and v) a column
  KernelLaunch launch;      // grid capped at the CUDA limit; the kernel loops
};

// Require d >= 1 and tokens >= 1.
MtpPackFcPlan plan_mtp_pack_fc_input(std::int64_t d, std::int64_t tokens);
MtpSplitAttnPlan plan_mtp_split_attn_in(std::int64_t tokens, std::int64_t q_rows, std::int64_t k_rows);

void run_mtp_pack_fc_input(const MtpPackFcPlan& plan, const drelix::Tensor& embedding_norm,
                           const drelix::Tensor& hidden_norm, const drelix::Tensor& out, cudaStream_t stream);
void run_mtp_split_attn_in(const MtpSplitAttnPlan& plan, const drelix::Tensor& attn_in,
                           const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& gate,
                           const drelix::Tensor& v, cudaStream_t stream);

}  // namespace ops::detail
