/*
 * Runs a causal convolution over x [C,T] with four weights per channel and three columns of
 * carried state, and splits the result by rows into three destinations. causal_conv1d checks
 * types, shapes, addresses and overlaps, then asks one of two planners for a launch: one for the
 * listed splits, one for other widths where those are admitted. Up to 32 tokens a single launch is
 * planned; longer inputs get one for the output and a second for the state. Nothing is enqueued
 * until the checks and the planning have passed.
 */
#include "ops/launcher/causal_conv1d.h"

#include <stdexcept>
#include <utility>

#include "core/shape_admission.h"
#include "ops/launcher/causal_conv1d_plan.h"
#include "ops/launcher/entry_checks.h"
#include "ops/launcher/named_checks.h"

namespace ops {

namespace detail {

// Plans a listed split. A grid beyond CUDA's x limit throws instead of being capped, so the
// planned blocks cover the whole output without the kernel having to loop.
CausalConvPlan plan_causal_conv1d(std::int32_t profile, std::int64_t channels, std::int64_t tokens) {
  // Guards the table lookup that follows; an index other than 0 or 1 would read outside the two
  // profiles.
  if (profile != 0 && profile != 1) {
    throw std::logic_error("causal_conv1d: unhandled split geometry");
  }
  if (channels != kCausalConvProfiles[profile].channels) {
    throw std::logic_error("causal_conv1d: split geometry does not cover the channels");
  }
  CausalConvPlan plan;
  plan.profile = profile;
  plan.channels = channels;
  plan.tokens = tokens;
  plan.widths[0] = 2048;
  plan.widths[1] = 2048;
  plan.widths[2] = kCausalConvProfiles[profile].third_width;
  if (tokens <= 32) {
    plan.route = CausalConvRoute::SmallT;
    const std::int64_t blocks = (channels + 31) / 32;
    if (blocks > kMaxGridX) throw std::overflow_error("causal_conv1d: small-T grid exceeds CUDA limit");
    plan.launch.kernel = profile == 0 ? "causal_conv1d_smallt_kernel<CausalConvSplitOutput3<__nv_bfloat16, "
                                        "2048, 2048, 4096>>"
                                      : "causal_conv1d_smallt_kernel<CausalConvSplitOutput3<__nv_bfloat16, "
                                        "2048, 2048, 6144>>";
    plan.launch.grid.x = static_cast<std::uint32_t>(blocks);
    // The token count becomes the block's y extent. The limit of 32 tokens thus keeps a block
    // within 32 x 32 = 1024 threads, the most CUDA allows.
    plan.launch.block = LaunchDim{32, static_cast<std::uint32_t>(tokens), 1};
    return plan;
  }
  plan.route = CausalConvRoute::Prefill;
  // A block of 256 threads writes pairs, so it covers 512 channels of one token: 8192 channels and
  // 100 tokens take 16 x 100 = 1600 blocks. The division drops a remainder, so the channel count
  // must be a multiple of 512.
  const std::int64_t pair_blocks = channels / 512;
  if (tokens * pair_blocks > kMaxGridX) {
    throw std::overflow_error("causal_conv1d: prefill output grid exceeds CUDA limit");
  }
  plan.launch.kernel = profile == 0 ? "causal_conv1d_prefill_pairs_kernel<CausalConvSplitOutput3<__nv_"
                                      "bfloat162, 1024, 1024, 2048>>"
                                    : "causal_conv1d_prefill_pairs_kernel<CausalConvSplitOutput3<__nv_"
                                      "bfloat162, 1024, 1024, 3072>>";
  plan.launch.grid.x = static_cast<std::uint32_t>(tokens * pair_blocks);
  plan.launch.block.x = 256;
  const std::int64_t state_blocks = (channels + 255) / 256;
  if (state_blocks > kMaxGridX) {
    throw std::overflow_error("causal_conv1d: prefill state grid exceeds CUDA limit");
  }
  // This second launch is filled in on the prefill route alone; on the small-T route state_launch
  // keeps its defaults. It is sized by channels and not by tokens: 8192 channels take 32 blocks.
  plan.state_launch.kernel = "causal_conv1d_prefill_state_kernel";
  plan.state_launch.grid.x = static_cast<std::uint32_t>(state_blocks);
  plan.state_launch.block.x = 256;
  return plan;
}

// Same routes for widths outside the table. Channel counts are rounded up, since they need not
// divide evenly, and grids are capped instead of throwing. The kernel names carry no template
// arguments because no split type exists for these widths.
CausalConvPlan plan_causal_conv1d_unlisted(std::int64_t channels, std::int64_t tokens, std::int64_t width0,
                                           std::int64_t width1, std::int64_t width2) {
  CausalConvPlan plan;
  plan.profile = kUnlistedCausalConvProfile;
  plan.channels = channels;
  plan.tokens = tokens;
  plan.widths[0] = width0;
  plan.widths[1] = width1;
  plan.widths[2] = width2;
  if (tokens <= 32) {
    plan.route = CausalConvRoute::SmallT;
    plan.launch.kernel = "causal_conv1d_smallt_kernel";
    plan.launch.grid.x = capped_blocks(channels, 32, kMaxGridX);
    plan.launch.block = LaunchDim{32, static_cast<std::uint32_t>(tokens), 1};
    return plan;
  }
  plan.route = CausalConvRoute::Prefill;
  plan.launch.kernel = "causal_conv1d_prefill_pairs_kernel";
  // Rounds channels up before multiplying: 700 channels and 40 tokens give 2 x 40 = 80 blocks. The
  // block size of 1 makes capped_blocks apply just the cap.
  plan.launch.grid.x = capped_blocks(tokens * ((channels + 511) / 512), 1, kMaxGridX);
  plan.launch.block.x = 256;
  plan.state_launch.kernel = "causal_conv1d_prefill_state_kernel";
  plan.state_launch.grid.x = capped_blocks(channels, 256, kMaxGridX);
  plan.state_launch.block.x = 256;
  return plan;
}

}  // namespace detail

void causal_conv1d(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor& conv_state_in,
                   const drelix::Tensor& conv_state_out, const drelix::Tensor& out0,
                   const drelix::Tensor& out1, const drelix::Tensor& out2, cudaStream_t stream) {
  using drelix::DType;
  using drelix::Tensor;
  constexpr const char* kOp = "causal_conv1d: ";
  detail::require(x.dtype == DType::BF16 && weight.dtype == DType::BF16 &&
                      conv_state_in.dtype == DType::BF16 && conv_state_out.dtype == DType::BF16,
                  "causal_conv1d: x/weight/conv_state must be BF16");
  detail::require(x.ne[2] == 1 && x.ne[3] == 1, "causal_conv1d: x must have shape [C,T]");
  const std::int32_t c = x.ne[0];
  const std::int32_t t = x.ne[1];
  detail::require(c > 0, "causal_conv1d: C must be positive");
  const auto is_matrix = [](const Tensor& m, std::int32_t rows, std::int32_t columns) {
    return m.ne[0] == rows && m.ne[1] == columns && m.ne[2] == 1 && m.ne[3] == 1;
  };
  detail::require(is_matrix(weight, c, 4), "causal_conv1d: weight must have shape [C,4]");
  detail::require(is_matrix(conv_state_in, c, 3) && is_matrix(conv_state_out, c, 3),
                  "causal_conv1d: conv_state must have shape [C,3]");
  const Tensor* outs[3] = {&out0, &out1, &out2};
  for (const Tensor* o : outs) {
    detail::require(o->dtype == DType::BF16, "causal_conv1d: split destinations must be BF16");
  }
  // Separate loops fix which error comes first: a wrong type in out2 is reported before a wrong
  // rank in out0.
  for (const Tensor* o : outs) {
    detail::require(o->ne[2] == 1 && o->ne[3] == 1, "causal_conv1d: split destinations must be rank-2");
  }
  for (const Tensor* o : outs) {
    detail::require(o->ne[1] == t, "causal_conv1d: split destinations must match the x column count");
  }
  std::int32_t profile = -1;
  for (std::int32_t p = 0; p < 2; ++p) {
    if (c == detail::kCausalConvProfiles[p].channels) profile = p;
  }
  // profile is still -1 when C matches no table entry. The first test stops the evaluation there,
  // before profile is used as an index.
  const bool listed = profile >= 0 && out0.ne[0] == 2048 && out1.ne[0] == 2048 &&
                      out2.ne[0] == detail::kCausalConvProfiles[profile].third_width;
  // Other splits have no kernels; structural admission (host references)
  // takes any three positive widths that cover the channels.
  const bool structural = out0.ne[0] > 0 && out1.ne[0] > 0 && out2.ne[0] > 0 &&
                          static_cast<std::int64_t>(out0.ne[0]) + out1.ne[0] + out2.ne[0] == c;
  // Two conditions have to hold: admits_kernel_shape decides whether an unlisted split may pass at
  // all, and even then its positive widths must add up to C.
  detail::require(drelix::admits_kernel_shape(listed) && (listed || structural),
                  "causal_conv1d: split received an unregistered row profile");
  using Named = std::pair<const Tensor&, const char*>;
  // The order is a contract: counts, overlap and the loops below address operands by number, with
  // 2 and 3 the state pair and 4 to 6 the destinations. The pairs hold references, so no tensor is
  // copied.
  const Named operands[7] = {{x, "x"},
                             {weight, "weight"},
                             {conv_state_in, "conv_state_in"},
                             {conv_state_out, "conv_state_out"},
                             {out0, "out0"},
                             {out1, "out1"},
                             {out2, "out2"}};
  std::int64_t counts[7] = {};
  for (int i = 0; i < 7; ++i) {
    const auto& [tensor, name] = operands[i];
    // Tested here so that the message can name the operand; element_count therefore gets an empty
    // text for the negative case.
    if (tensor.ne[0] < 0 || tensor.ne[1] < 0 || tensor.ne[2] < 0 || tensor.ne[3] < 0) {
      detail::require_named(false, kOp, name, " dimensions must be nonnegative");
    }
    counts[i] = detail::element_count(tensor, "", "causal_conv1d: tensor size overflows int64");
  }
  // C is positive, so this means T = 0. The return comes before the pointer checks, and
  // conv_state_out is not written, even when it is separate from conv_state_in.
  if (counts[0] == 0) return;
  for (const auto& [tensor, name] : operands) {
    detail::require_named(tensor.is_contiguous(), kOp, name, " must be contiguous");
    detail::require_named(tensor.data != 0, kOp, name, " data pointer must be non-null");
    // Stricter than the two bytes of a BF16 element, because the prefill kernels work on pairs of
    // them.
    detail::require_named(tensor.data % 4 == 0, kOp, name, " must be four-byte aligned");
  }
  const auto overlap = [&](int a, int b) {
    return detail::overlaps(operands[a].first, counts[a], operands[b].first, counts[b]);
  };
  // An in-place state update is allowed when both tensors start at the same address. A partial
  // overlap is refused, such as an output state starting one column into the input state.
  detail::require(conv_state_in.data == conv_state_out.data || !overlap(2, 3),
                  "causal_conv1d: conv_state_in and conv_state_out must be disjoint or exactly the "
                  "same storage");
  detail::require(!overlap(4, 5) && !overlap(4, 6) && !overlap(5, 6),
                  "causal_conv1d: split destinations must not overlap each other");
  // Destinations (out0, out1, out2, conv_state_out) against the sources (x,
  // weight, conv_state_in, conv_state_out), the state pair and self excepted.
  for (const int destination : {4, 5, 6, 3}) {
    for (const int source : {0, 1, 2, 3}) {
      // The state pair was settled above, where sharing is legal, and conv_state_out compared with
      // itself would always overlap.
      if (destination == 3 && (source == 2 || source == 3)) continue;
      detail::require(!overlap(destination, source),
                      "causal_conv1d: split destinations must not overlap x, weight, or the state");
    }
  }
  const detail::CausalConvPlan plan =
      listed ? detail::plan_causal_conv1d(profile, c, t)
             : detail::plan_causal_conv1d_unlisted(c, t, out0.ne[0], out1.ne[0], out2.ne[0]);
  detail::run_causal_conv1d(plan, x, weight, conv_state_in, conv_state_out, out0, out1, out2, stream);
}

}  // namespace ops
