/*
 * Applies rotary embedding to a q/k pair or to a single tensor through one shared entry.
 * rope_entry derives the mode from the shape of positions, checks the operands against it and
 * fills a RopeGeometry; plan_rope maps that geometry to a kernel, grid and block size, and the
 * backend runs the result on the operands themselves. A specialised kernel is used only on an
 * exact match of heads, widths, mode and theta, and everything else that passes the checks goes to
 * the generic kernel.
 */
#include "ops/launcher/rope.h"

#include <cmath>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/named_checks.h"
#include "ops/launcher/rope_plan.h"

namespace ops {

namespace detail {

// Indexed by the enum value, so the entries must stay in the order of RopeInstance.
const char* rope_kernel_name(RopeInstance instance) {
  static constexpr const char* kNames[kRopeInstanceCount] = {
      "rope_generic_kernel",
      "rope_fixed_split_kernel<1, 32, 8, 5>",
      "rope_fixed_split_kernel<1, 32, 8, 8>",
      "rope_fixed_kernel<1, 32, 8>",
      "rope_fixed_kernel<0, 24, 4>",
      "rope_fixed_kernel<2, 24, 4>",
      "rope_fixed_kernel<0, 16, 2>",
      "rope_fixed_kernel<2, 16, 2>",
      "rope_fixed_kernel<3, 16, 16>",
      "rope_fixed_kernel<1, 32, 0>",
      "rope_fixed_kernel<1, 8, 0>",
      "rope_fixed_kernel<0, 24, 0>",
      "rope_fixed_kernel<2, 24, 0>",
      "rope_fixed_kernel<0, 16, 0>",
      "rope_fixed_kernel<2, 16, 0>",
      "rope_fixed_kernel<0, 4, 0>",
      "rope_fixed_kernel<2, 4, 0>",
      "rope_fixed_kernel<0, 2, 0>",
      "rope_fixed_kernel<2, 2, 0>",
      "rope_fixed_kernel<3, 16, 0>",
  };
  return kNames[static_cast<int>(instance)];
}

namespace {

using Instance = RopeInstance;

// Block size of the one-block-per-token fixed kernels: `few` threads for at
// most 6 tokens, then 256, 192 and 128 as the token count grows.
std::uint32_t threads_by_tokens(std::int64_t tokens, std::uint32_t few) {
  // The callers' `few` is 32 threads for each head of the token, for example (24 + 4) * 32 = 896
  // for a pair.
  if (tokens <= 6) return few;
  if (tokens <= 1020) return 256;
  // This band covers just the four token counts 1021 to 1024.
  if (tokens <= 1024) return 192;
  return 128;
}

// The defaults describe a geometry for which no fixed kernel was looked up; choose_fixed returns 0
// threads when it looked and found none. Both carry Generic, and plan_rope then keeps its own
// block size.
struct Choice {
  Instance instance = Instance::Generic;
  std::uint32_t threads = 128;  // 0: no fixed kernel
};

// Which specialised kernel serves the geometry, if any.
Choice choose_fixed(const RopeGeometry& g) {
  const auto& a = g.angles;
  // Theta is compared exactly, so a value that differs in the last bit gets the generic kernel.
  const bool text_table = a.theta == kernel::kDflashRopeTheta && g.head_dim == 256 && a.rotary_dim == 64 &&
                          (a.positions_mode == kernel::kRopeText || a.positions_mode == kernel::kRopeMrope);
  const bool mrope = a.positions_mode == kernel::kRopeMrope;
  const bool vision = a.positions_mode == kernel::kRopeVision && a.theta == kernel::kVisionRopeTheta;
  const std::int64_t t = g.tokens;
  // Zero k heads marks the one-tensor form. A real k always has at least one head, because
  // check_heads rejects fewer.
  if (g.k_heads > 0) {
    if (a.dflash && g.q_heads == 32 && g.k_heads == 8) return {Instance::FixedDflash, 160};
    if (text_table && g.q_heads == 24 && g.k_heads == 4) {
      return {mrope ? Instance::FixedMrope24 : Instance::FixedText24, threads_by_tokens(t, 896)};
    }
    if (text_table && g.q_heads == 16 && g.k_heads == 2) {
      return {mrope ? Instance::FixedMrope16 : Instance::FixedText16, threads_by_tokens(t, 576)};
    }
    if (vision && g.q_heads == 16 && g.k_heads == 16) return {Instance::FixedVision, 128};
    // A pair without a match must stop here: the tests below look at q alone and would pick a
    // kernel that leaves k out.
    return {Instance::Generic, 0};
  }
  if (a.dflash && g.q_heads == 32) return {Instance::TensorDflash32, threads_by_tokens(t, 1024)};
  if (a.dflash && g.q_heads == 8) return {Instance::TensorDflash8, threads_by_tokens(t, 256)};
  if (text_table) {
    switch (g.q_heads) {
      case 24:
        return {mrope ? Instance::TensorMrope24 : Instance::TensorText24, threads_by_tokens(t, 768)};
      case 16:
        return {mrope ? Instance::TensorMrope16 : Instance::TensorText16, threads_by_tokens(t, 512)};
      case 4:
        return {mrope ? Instance::TensorMrope4 : Instance::TensorText4, 128};
      case 2:
        return {mrope ? Instance::TensorMrope2 : Instance::TensorText2, 64};
      // Other head counts leave the switch and reach the generic result at the end.
      default:
        break;
    }
  }
  if (vision && g.q_heads == 16) return {Instance::TensorVision16, 128};
  return {Instance::Generic, 0};
}

}  // namespace

// Starts from one block of 128 threads per token holding all heads, then overrides that where a
// fixed kernel was chosen.
RopePlan plan_rope(const RopeGeometry& geometry) {
  RopePlan plan;
  plan.geometry = geometry;
  plan.heads_per_block = geometry.q_heads + geometry.k_heads;
  const std::int64_t t = geometry.tokens;
  plan.launch.grid.x = static_cast<std::uint32_t>(t);
  plan.launch.block.x = 128;
  Choice choice;
  // Without 4-byte alignment the lookup is skipped and the choice stays Generic.
  if (geometry.aligned4) choice = choose_fixed(geometry);
  if (choice.instance == Instance::FixedDflash && t <= 400) {
    // Short sequences: one warp per head, heads of a token spread over blocks.
    const bool few = t <= 16;
    // The 32 + 8 = 40 heads of a token are divided as 8 blocks of 5 or 5 blocks of 8. So 10 tokens
    // give 80 blocks of 160 threads and 100 tokens give 500 blocks of 256; heads per block times
    // blocks per token must remain 40.
    choice.instance = few ? Instance::SplitDflash5 : Instance::SplitDflash8;
    plan.heads_per_block = few ? 5 : 8;
    plan.launch.grid.x = static_cast<std::uint32_t>((few ? 8 : 5) * t);
    choice.threads = few ? 160 : 256;
  }
  plan.instance = choice.instance;
  // Guards against copying the 0 threads that a failed lookup returns.
  if (choice.instance != Instance::Generic) plan.launch.block.x = choice.threads;
  plan.launch.kernel = rope_kernel_name(plan.instance);
  return plan;
}

namespace {

// Checks of one head operand (q, k or tensor) against the mode's D and T.
void check_heads(const drelix::Tensor& t, const char* name, std::int32_t d, std::int32_t tokens) {
  require_named(t.ne[1] >= 1, "rope: ", name, " must have positive heads");
  require_named(t.ne[0] == d && t.ne[2] == tokens && t.ne[3] == 1, "rope: invalid ", name, " shape");
  // A BF16 element takes 2 bytes.
  const std::int64_t head_bytes = 2LL * d;
  // Elements and heads must be dense, but tokens may be spaced apart: with D = 256 and 24 heads
  // the token stride is at least 512 * 24 = 12288 bytes, and it must be even to stay on element
  // boundaries.
  require_named(t.nb[0] == 2 && t.nb[1] == head_bytes && t.nb[2] >= head_bytes * t.ne[1] && t.nb[2] % 2 == 0,
                "rope: invalid ", name, " strides");
}

// The shared entry; `k` is null for the one-tensor form, whose operand is
// named "tensor".
void rope_entry(const drelix::Tensor& positions, int rotary_dim, float theta, const drelix::Tensor& q,
                const drelix::Tensor* k, cudaStream_t stream) {
  using drelix::DType;
  const bool pair = k != nullptr;
  const char* q_name = pair ? "q" : "tensor";
  require(positions.dtype == DType::I32, "rope: positions must be I32");
  require(theta > 0.0f && std::isfinite(theta), "rope: theta must be positive and finite");
  require(rotary_dim > 0 && rotary_dim % 2 == 0, "rope: rotary_dim must be positive and even");
  require(q.dtype == DType::BF16 && (!pair || k->dtype == DType::BF16),
          pair ? "rope: q/k must be BF16" : "rope: tensor must be BF16");
  const char* overflow = "rope: tensor size overflows int64";
  element_count(positions, "rope: positions dimensions must be nonnegative", overflow);
  // Only q's count is kept. k has the same D and T and at least one head, so it is empty exactly
  // when q is.
  const std::int64_t n = element_count(
      q, pair ? "rope: q dimensions must be nonnegative" : "rope: tensor dimensions must be nonnegative",
      overflow);
  if (pair) element_count(*k, "rope: k dimensions must be nonnegative", overflow);
  const std::int32_t tokens = q.ne[2];
  // The number of position columns doubles as the mode: it is stored as positions_mode below and
  // compared there with the kernel's mode constants.
  const std::int32_t m = positions.ne[1];
  require(positions.ne[0] == tokens && m >= 1 && m <= 3 && positions.ne[2] == 1 && positions.ne[3] == 1,
          "rope: positions must have shape [T], [T,2], or [T,3]");
  // For two columns d is the required width rather than the given one, so a q of another width is
  // turned down later by check_heads.
  const std::int32_t d = m == 2 ? 72 : q.ne[0];
  if (m == 2) {
    require(rotary_dim == 72, "rope: 2-D Vision mode requires head_dim=rotary_dim=72");
  } else if (m == 1 && d == 128) {
    require(rotary_dim == 128, "rope: Text mode requires D256 or one-dimensional D128/R128");
  } else {
    // The rotary part may be narrower than the head, such as 64 of 256.
    require(d == 256 && rotary_dim <= 256, "rope: Text mode requires D256 or one-dimensional D128/R128");
  }
  if (m == 3) require(rotary_dim == 64, "rope: 3-D Text MRoPE requires rotary_dim=64");
  check_heads(q, q_name, d, tokens);
  if (pair) check_heads(*k, "k", d, tokens);
  // With D and the head count already known to be positive, this means zero tokens. Shapes and
  // strides have been checked by now, but null addresses are still allowed.
  if (n == 0) return;
  require(positions.is_contiguous(), "rope: positions must be contiguous");
  require(positions.data != 0, "rope: positions data must be non-null");
  require(q.data != 0 && (!pair || k->data != 0),
          pair ? "rope: q/k data must be non-null" : "rope: tensor data must be non-null");

  RopeGeometry geometry;
  geometry.head_dim = d;
  geometry.q_heads = q.ne[1];
  geometry.k_heads = pair ? k->ne[1] : 0;
  geometry.tokens = tokens;
  geometry.angles.positions_mode = m;
  geometry.angles.rotary_dim = rotary_dim;
  geometry.angles.theta = theta;
  // This flag needs D = 128 while the text tables in choose_fixed need D = 256, so the two never
  // compete for a kernel.
  geometry.angles.dflash =
      m == kernel::kRopeText && d == 128 && rotary_dim == 128 && theta == kernel::kDflashRopeTheta;
  // The token stride counts as well as the address: from an aligned start, a stride of 12290 would
  // put token 1 at 2 bytes past a multiple of 4. The head stride needs no test, as 2 * D is 144,
  // 256 or 512.
  geometry.aligned4 =
      q.data % 4 == 0 && q.nb[2] % 4 == 0 && (!pair || (k->data % 4 == 0 && k->nb[2] % 4 == 0));
  // The one-tensor form passes a default tensor for k, and k_heads = 0 in the plan tells the two
  // forms apart.
  run_rope(plan_rope(geometry), positions, q, pair ? *k : drelix::Tensor(), stream);
}

}  // namespace

}  // namespace detail

void rope(const drelix::Tensor& positions, int rotary_dim, float theta, const drelix::Tensor& q,
          const drelix::Tensor& k, cudaStream_t stream) {
  detail::rope_entry(positions, rotary_dim, theta, q, &k, stream);
}

// The null k selects the one-tensor checks and makes the error messages say "tensor" instead of
// "q".
void rope_tensor(const drelix::Tensor& positions, int rotary_dim, float theta, const drelix::Tensor& tensor,
                 cudaStream_t stream) {
  detail::rope_entry(positions, rotary_dim, theta, tensor, nullptr, stream);
}

}  // namespace ops
