#pragma once
// Route choice, launch plans and workspaces of ops::sparse_moe. Pure host code
// (no device, no allocation beyond the arena the caller hands in), so the
// plans are testable without a GPU; the backend runs consume them.

#include <cstdint>

#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_encoding.h"

namespace ops {

// The one geometry the operation supports.
inline constexpr std::int32_t kMoeHidden = 2048;
inline constexpr std::int32_t kMoeExperts = 256;
inline constexpr std::int32_t kMoeExpertsPerToken = 8;
inline constexpr std::int32_t kMoeIntermediate = 512;
inline constexpr std::int32_t kMoeRouterRows = kMoeExperts + 1;     // row 256: shared-expert gate
inline constexpr std::int32_t kMoePaths = kMoeExpertsPerToken + 1;  // path 8: the shared expert
inline constexpr std::int32_t kMoeSmallTMaxTokens = 46;
inline constexpr std::int32_t kMoePrefillChunk = 4096;
inline constexpr std::uint64_t kMoePrefetchLimit = 8u << 20;

// The widths of one MoE block. The kernels exist for the fixed geometry
// only; where shape admission is structural (the host backend's reference) a
// smaller model-shaped geometry taken from the weights is admitted too.
struct SparseMoeGeometry {
  std::int32_t hidden = kMoeHidden;              // multiple of 128, 128..2048
  std::int32_t experts = kMoeExperts;            // 8..256
  std::int32_t intermediate = kMoeIntermediate;  // routed and shared; multiple of 128, 128..512
  bool operator==(const SparseMoeGeometry&) const = default;
};

// (gate/up qtype, down qtype) pairs the routes accept.
enum class MoeCodecProfile : std::uint8_t { Unsupported = 0, Q4Q5 = 1, Q4Q6 = 2, Q8Q8 = 3 };

MoeCodecProfile moe_codec_profile(drelix::QType gate_up, drelix::QType down) noexcept;
// First token count of the prefill route: 47 for (Q4, Q5|Q6), 20 for (Q8, Q8).
std::int32_t moe_prefill_threshold(MoeCodecProfile profile) noexcept;

enum class SparseMoeRoute : std::uint8_t { Decode = 0, SmallT = 1, Prefill = 2 };

// Prefill at or above the profile's threshold; small-T for 2..46; decode
// otherwise (always for T = 1; an unsupported profile is never prefill).
SparseMoeRoute select_sparse_moe_route(MoeCodecProfile profile, std::int32_t tokens) noexcept;

struct SparseMoeDecodePlan {
  std::uint64_t workspace_bytes = 0;
  std::uint64_t prefetch_data = 0;
  std::uint64_t prefetch_bytes = 0;
};

struct SparseMoeSmallTPlan {
  std::int32_t T = 0;
  std::uint64_t workspace_bytes = 0;
  std::uint8_t d3_schedule = 0;  // 0, 1, 2: 1, 3 or 9 paths per gate/up block
  std::uint8_t d4_schedule = 0;  // 0, 1, 2: 1, 2 or 4 output rows per down block
};

struct SparseMoePrefillPlan {
  std::int32_t T = 0;
  std::int32_t max_tokens = 0;  // chunk size min(T, 4096)
  std::uint64_t workspace_bytes = 0;
};

// Workspaces, carved in member order.
struct SparseMoeDecodeWorkspace {
  drelix::Tensor ids;           // I32 [8]
  drelix::Tensor alpha;         // FP32 [8]
  drelix::Tensor shared_scale;  // FP32 [1]
  drelix::Tensor act;           // FP32 [9, 512]; first the 257 router scores
};

struct SparseMoeSmallTWorkspace {
  drelix::Tensor token_ids;     // I32 [8T]
  drelix::Tensor token_alpha;   // FP32 [8T]
  drelix::Tensor shared_scale;  // FP32 [T]
  drelix::Tensor act;           // FP32 [512, 9T]; first the router's partial scores
};

struct SparseMoePrefillWorkspace {
  drelix::Tensor ids;             // I32 [8M]
  drelix::Tensor alpha;           // FP32 [8M]
  drelix::Tensor slot_rank;       // I32 [8M]
  drelix::Tensor shared_scale;    // FP32 [M]
  drelix::Tensor block_counts;    // I32 [256, B]
  drelix::Tensor slot_position;   // I32 [8M], view over block_counts
  drelix::Tensor position_token;  // I32 [8M], view over block_counts at byte 32M
  drelix::Tensor block_bases;     // I32 [256, B]
  drelix::Tensor expert_offsets;  // I32 [257]
  drelix::Tensor tile_experts;    // I32 [L]
  drelix::Tensor tile_rows;       // I32 [L]
  drelix::Tensor control;         // I32 [2]
  drelix::Tensor logits;          // FP32 [260, M]
  drelix::Tensor shared_act;      // BF16 [512, M], view over logits
  drelix::Tensor expert_rows;     // BF16 [2048, 8M]
  drelix::Tensor routed_act;      // BF16 [512, 8M]
  drelix::Tensor accum;           // FP32 [2048, M], view over routed_act
};

// Workspace bytes of each route (the end of its sizing pass, every tensor at
// the next multiple of its alignment from 0).
std::uint64_t sparse_moe_decode_workspace_bytes();
std::uint64_t sparse_moe_small_t_workspace_bytes(std::int32_t tokens);
// Throws std::invalid_argument "sparse_moe prefill: max_tokens must be at
// least 20" below 20.
std::uint64_t sparse_moe_prefill_workspace_bytes(std::int32_t max_tokens);

// The plans; their messages are the operation's own.
SparseMoeDecodePlan plan_sparse_moe_decode(MoeCodecProfile profile, std::uint64_t prefetch_data,
                                           std::uint64_t prefetch_bytes);
SparseMoeSmallTPlan plan_sparse_moe_small_t(MoeCodecProfile profile, std::int32_t tokens);
SparseMoePrefillPlan plan_sparse_moe_prefill(MoeCodecProfile profile, std::int32_t tokens);

// Carve the route's tensors from the arena in member order (the caller holds
// the arena's mark). Exhaustion is the arena's std::bad_alloc.
SparseMoeDecodeWorkspace carve_sparse_moe_decode_workspace(drelix::DeviceArena& arena);
SparseMoeSmallTWorkspace carve_sparse_moe_small_t_workspace(drelix::DeviceArena& arena, std::int32_t tokens);
SparseMoePrefillWorkspace carve_sparse_moe_prefill_workspace(drelix::DeviceArena& arena,
                                                             std::int32_t max_tokens);

}  // namespace ops
