/*
 * Picks a route from codec profile and token count, builds its launch plan and lays out its
 * workspace. Each layout is a template run over two carvers: SizingPass, which only counts bytes,
 * and the device arena, which hands out storage. Sharing one function keeps the planned size and
 * the carved tensors in step, so a tensor added to a layout is counted as well. The normal order
 * is profile, route, plan, then carve with the token count the plan was sized for.
 */
#include "ops/sparse_moe/sparse_moe_plan.h"

#include <algorithm>
#include <stdexcept>

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;

// The sizing pass: tensors laid out from offset 0, each at the next multiple
// of its alignment; the data fields are offsets.
class SizingPass {
 public:
  // Rounds the offset up before placing the tensor. In the decode layout shared_scale ends at byte
  // 68, so act starts at 256, takes 9 * 512 * 4 = 18432 bytes and ends at 18688.
  Tensor allocate_tensor(DType dtype, std::initializer_list<std::int32_t> shape, std::uint64_t alignment) {
    Tensor t(0, dtype, shape);
    offset_ = (offset_ + alignment - 1) / alignment * alignment;
    t.data = offset_;
    offset_ += t.bytes();
    return t;
  }
  std::uint64_t bytes() const { return (offset_ + 255) / 256 * 256; }

 private:
  std::uint64_t offset_ = 0;
};

template <typename Carver>
SparseMoeDecodeWorkspace lay_out_decode(Carver& c) {
  SparseMoeDecodeWorkspace w;
  w.ids = c.allocate_tensor(DType::I32, {kMoeExpertsPerToken}, 16);
  w.alpha = c.allocate_tensor(DType::FP32, {kMoeExpertsPerToken}, 16);
  w.shared_scale = c.allocate_tensor(DType::FP32, {1}, 4);
  w.act = c.allocate_tensor(DType::FP32, {kMoePaths, kMoeIntermediate}, 256);
  return w;
}

template <typename Carver>
SparseMoeSmallTWorkspace lay_out_small_t(Carver& c, std::int32_t t) {
  SparseMoeSmallTWorkspace w;
  w.token_ids = c.allocate_tensor(DType::I32, {kMoeExpertsPerToken * t}, 16);
  w.token_alpha = c.allocate_tensor(DType::FP32, {kMoeExpertsPerToken * t}, 16);
  w.shared_scale = c.allocate_tensor(DType::FP32, {t}, 16);
  w.act = c.allocate_tensor(DType::FP32, {kMoeIntermediate, kMoePaths * t}, 256);
  return w;
}

// Takes nothing from the carver, so views add no bytes to the workspace. In a sizing pass
// base.data is an offset and the same addition holds.
Tensor view_at(const Tensor& base, std::uint64_t byte_offset, DType dtype,
               std::initializer_list<std::int32_t> shape) {
  return Tensor(base.data + byte_offset, dtype, shape);
}

template <typename Carver>
SparseMoePrefillWorkspace lay_out_prefill(Carver& c, std::int32_t m) {
  const std::int32_t slots = kMoeExpertsPerToken * m;
  const std::int32_t blocks = (m + 7) / 8;
  // Bounds the number of 32-slot pieces when the slots are divided among 256 experts, as each
  // expert adds at most one partial piece. For m = 4096 this gives 32768 / 32 + 256 = 1280.
  const std::int32_t tiles = slots / 32 + kMoeExperts;
  SparseMoePrefillWorkspace w;
  w.ids = c.allocate_tensor(DType::I32, {slots}, 256);
  w.alpha = c.allocate_tensor(DType::FP32, {slots}, 256);
  w.slot_rank = c.allocate_tensor(DType::I32, {slots}, 256);
  w.shared_scale = c.allocate_tensor(DType::FP32, {m}, 256);
  w.block_counts = c.allocate_tensor(DType::I32, {kMoeExperts, blocks}, 256);
  // Both views reuse the block_counts storage, so the counts must be finished with before either
  // is written. They need 64 * m bytes together, and block_counts has at least 128 * m: for m =
  // 20, 1280 of 3072 bytes.
  w.slot_position = view_at(w.block_counts, 0, DType::I32, {slots});
  w.position_token = view_at(w.block_counts, 32ull * static_cast<std::uint64_t>(m), DType::I32, {slots});
  w.block_bases = c.allocate_tensor(DType::I32, {kMoeExperts, blocks}, 256);
  w.expert_offsets = c.allocate_tensor(DType::I32, {kMoeExperts + 1}, 256);
  w.tile_experts = c.allocate_tensor(DType::I32, {tiles}, 256);
  w.tile_rows = c.allocate_tensor(DType::I32, {tiles}, 256);
  w.control = c.allocate_tensor(DType::I32, {2}, 256);
  w.logits = c.allocate_tensor(DType::FP32, {260, m}, 256);
  // Fits because a token has 260 * 4 = 1040 bytes of logits and needs 512 * 2 = 1024 here. Writing
  // it destroys the logits.
  w.shared_act = view_at(w.logits, 0, DType::BF16, {kMoeIntermediate, m});
  w.expert_rows = c.allocate_tensor(DType::BF16, {kMoeHidden, slots}, 256);
  w.routed_act = c.allocate_tensor(DType::BF16, {kMoeIntermediate, slots}, 256);
  // An exact fit: 2048 * 4 bytes per token equals 8 slots of 512 * 2 bytes. Changing either width
  // or element type breaks the overlay.
  w.accum = view_at(w.routed_act, 0, DType::FP32, {kMoeHidden, m});
  return w;
}

void check_prefill_max_tokens(std::int32_t max_tokens) {
  if (max_tokens < 20) throw std::invalid_argument("sparse_moe prefill: max_tokens must be at least 20");
}

}  // namespace

MoeCodecProfile moe_codec_profile(QType gate_up, QType down) noexcept {
  if (gate_up == QType::Q4_G64_FP16 && down == QType::Q5_G64_FP16) return MoeCodecProfile::Q4Q5;
  if (gate_up == QType::Q4_G64_FP16 && down == QType::Q6_G64_FP16) return MoeCodecProfile::Q4Q6;
  if (gate_up == QType::Q8_G32_FP16 && down == QType::Q8_G32_FP16) return MoeCodecProfile::Q8Q8;
  return MoeCodecProfile::Unsupported;
}

std::int32_t moe_prefill_threshold(MoeCodecProfile profile) noexcept {
  // An unsupported profile also gets 47, so callers must test for it separately.
  return profile == MoeCodecProfile::Q8Q8 ? 20 : 47;
}

SparseMoeRoute select_sparse_moe_route(MoeCodecProfile profile, std::int32_t tokens) noexcept {
  // Tested before small-T because the ranges overlap for Q8Q8: 20 to 46 tokens go to prefill,
  // though small-T would accept them.
  if (profile != MoeCodecProfile::Unsupported && tokens >= moe_prefill_threshold(profile)) {
    return SparseMoeRoute::Prefill;
  }
  if (tokens >= 2 && tokens <= kMoeSmallTMaxTokens) return SparseMoeRoute::SmallT;
  // Also reached by an unsupported profile above 46 tokens, which plan_sparse_moe_decode then
  // rejects.
  return SparseMoeRoute::Decode;
}

std::uint64_t sparse_moe_decode_workspace_bytes() {
  SizingPass pass;
  lay_out_decode(pass);
  return pass.bytes();
}

std::uint64_t sparse_moe_small_t_workspace_bytes(std::int32_t tokens) {
  SizingPass pass;
  lay_out_small_t(pass, tokens);
  return pass.bytes();
}

std::uint64_t sparse_moe_prefill_workspace_bytes(std::int32_t max_tokens) {
  check_prefill_max_tokens(max_tokens);
  SizingPass pass;
  lay_out_prefill(pass, max_tokens);
  return pass.bytes();
}

SparseMoeDecodePlan plan_sparse_moe_decode(MoeCodecProfile profile, std::uint64_t prefetch_data,
                                           std::uint64_t prefetch_bytes) {
  if (profile == MoeCodecProfile::Unsupported) {
    throw std::invalid_argument("sparse_moe: unsupported routed codec profile");
  }
  SparseMoeDecodePlan plan;
  plan.workspace_bytes = sparse_moe_decode_workspace_bytes();
  // With a null address the byte count is dropped too, so the plan holds {0, 0}.
  if (prefetch_data != 0) {
    plan.prefetch_data = prefetch_data;
    plan.prefetch_bytes = std::min(prefetch_bytes, kMoePrefetchLimit);
  }
  return plan;
}

SparseMoeSmallTPlan plan_sparse_moe_small_t(MoeCodecProfile profile, std::int32_t tokens) {
  if (tokens < 2 || tokens > kMoeSmallTMaxTokens) {
    throw std::invalid_argument("sparse_moe small-T: unsupported token count");
  }
  if (profile == MoeCodecProfile::Unsupported) {
    throw std::invalid_argument("sparse_moe small-T: unsupported routed codec profile");
  }
  SparseMoeSmallTPlan plan;
  plan.T = tokens;
  plan.workspace_bytes = sparse_moe_small_t_workspace_bytes(tokens);
  if (profile == MoeCodecProfile::Q8Q8) {
    // The two schedules switch at different counts: T = 7 gives d3 = 2 but d4 = 0. Schedule 1 is
    // not used for Q8Q8.
    plan.d3_schedule = tokens < 6 ? 0 : 2;
    plan.d4_schedule = tokens < 9 ? 0 : 2;
  } else {
    plan.d3_schedule = 1;
    // Last token count that still uses two output rows per block. At T = 15, Q4Q5 gets schedule 1
    // and Q4Q6 gets schedule 2.
    const std::int32_t last_two_row = profile == MoeCodecProfile::Q4Q5 ? 17 : 11;
    plan.d4_schedule = tokens <= 2 ? 0 : tokens <= last_two_row ? 1 : 2;
  }
  return plan;
}

SparseMoePrefillPlan plan_sparse_moe_prefill(MoeCodecProfile profile, std::int32_t tokens) {
  if (profile == MoeCodecProfile::Unsupported) {
    throw std::invalid_argument("sparse_moe prefill: unsupported routed codec profile");
  }
  if (tokens < moe_prefill_threshold(profile)) {
    throw std::invalid_argument("sparse_moe prefill: unsupported token count");
  }
  SparseMoePrefillPlan plan;
  plan.T = tokens;
  // The workspace is sized for one chunk, not for T. With T = 10000 it holds 4096 tokens and is
  // reused for chunks of 4096, 4096 and 1808, so carving must use max_tokens.
  plan.max_tokens = std::min(tokens, kMoePrefillChunk);
  plan.workspace_bytes = sparse_moe_prefill_workspace_bytes(plan.max_tokens);
  return plan;
}

SparseMoeDecodeWorkspace carve_sparse_moe_decode_workspace(drelix::DeviceArena& arena) {
  return lay_out_decode(arena);
}

SparseMoeSmallTWorkspace carve_sparse_moe_small_t_workspace(drelix::DeviceArena& arena, std::int32_t tokens) {
  return lay_out_small_t(arena, tokens);
}

SparseMoePrefillWorkspace carve_sparse_moe_prefill_workspace(drelix::DeviceArena& arena,
                                                             std::int32_t max_tokens) {
  check_prefill_max_tokens(max_tokens);
  return lay_out_prefill(arena, max_tokens);
}

}  // namespace ops
