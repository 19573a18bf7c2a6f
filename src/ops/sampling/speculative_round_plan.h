#pragma once
// Launch plans of the speculative round operations and their backend runs.
// Plans are pure host code; the runs are defined by the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/common/sampling_workspace.h"
#include "ops/launcher/launch_plan.h"
#include "ops/sampling/speculative_round.h"

namespace ops {

// The sparse acceptance is specialised for the Qwen3.5 vocabulary.
inline constexpr int kSparseTokenDomain = 248077;
inline constexpr int kSparseLogitRows = 248320;
inline constexpr int kSparseCandidates = 16;
inline constexpr int kSparseMaxDrafts = 15;
inline constexpr int kSparseMaxLanes = 8;

namespace detail {

struct ProposalRemapPlan {
  std::int64_t tokens = 0;
  std::int32_t map_size = 0;
  KernelLaunch launch;
};
ProposalRemapPlan plan_proposal_remap(std::int64_t tokens, int map_size);

struct PrepareVerifyPlan {
  std::int32_t drafts = 0;  // K
  std::int32_t lanes = 0;   // B
  KernelLaunch launch;
};
PrepareVerifyPlan plan_prepare_verify(int drafts, int lanes);

struct SelectHiddenPlan {
  std::int32_t width = 0;   // D
  std::int32_t window = 0;  // W
  std::int32_t lanes = 0;   // B
  KernelLaunch launch;
};
SelectHiddenPlan plan_select_hidden(int width, int window, int lanes);

enum class SpeculativeAcceptRoute : std::uint8_t {
  Row = 0,         // one 256-thread block per lane
  MultiBlock = 1,  // per-column partial and finalize blocks, the lane's last one accepts
  WarpGreedy = 2,  // sparse, all lanes greedy: one warp per lane
};

struct SpeculativeAcceptPlan {
  SpeculativeAcceptRoute route = SpeculativeAcceptRoute::Row;
  bool sparse = false;
  std::int32_t drafts = 0;  // K
  std::int32_t lanes = 0;   // B
  std::int32_t token_domain = 0;
  std::int32_t physical_rows = 0;
  // The sampling layout of one lane's copy (token domain, K + 1 columns) and
  // its size S; the workspace holds B copies S bytes apart.
  SamplingWorkspaceLayout column_layout;
  std::uint64_t copy_bytes = 0;
  KernelLaunch row;       // Row
  KernelLaunch partial;   // MultiBlock, grid (G, K + 1, B)
  KernelLaunch finalize;  // MultiBlock, grid (F, K + 1, B)
  KernelLaunch warp;      // WarpGreedy, one block of 32 x B threads
};

// Requires K, B >= 1 and 1 <= token_domain <= physical_rows.
SpeculativeAcceptPlan plan_speculative_accept_greedy(int drafts, int lanes, int token_domain,
                                                     int physical_rows);
SpeculativeAcceptPlan plan_speculative_accept_sparse(int drafts, int lanes, bool greedy,
                                                     int token_domain = kSparseTokenDomain,
                                                     int physical_rows = kSparseLogitRows);

// True for the Qwen3.5 domain (248077), and, where the backend admits every
// structurally valid shape, for any domain >= 1 whose sampled acceptance has
// a multi-block column layout for up to k_hi proposals (greedy needs none).
bool admits_sparse_token_domain(int token_domain, bool greedy, int k_hi);

// Operands of one acceptance call (sparse-only ones are empty otherwise).
struct SpeculativeAcceptArgs {
  drelix::Tensor target_tokens, logits, drafts, candidate_ids, proposal_q, current_extents, lengths, anchors,
      licensed_tokens, licensed_counts, accepted;
  const SamplingConfig* configs = nullptr;
};

void run_proposal_remap(const ProposalRemapPlan& plan, const drelix::Tensor& proposal_tokens,
                        const std::int32_t* id_map, cudaStream_t stream);
void run_prepare_verify(const PrepareVerifyPlan& plan, const drelix::Tensor& anchors,
                        const drelix::Tensor& drafts, const drelix::Tensor& base_positions,
                        const drelix::Tensor& current_extents, const drelix::Tensor& verify_ids,
                        const drelix::Tensor& positions, cudaStream_t stream);
void run_select_hidden(const SelectHiddenPlan& plan, const drelix::Tensor& hidden,
                       const drelix::Tensor& selectors, const drelix::Tensor& out, cudaStream_t stream);
// `workspace` is copy 0's record (null for Row and WarpGreedy).
void run_speculative_accept(const SpeculativeAcceptPlan& plan, const SpeculativeAcceptArgs& args,
                            const SamplingWorkspace& workspace, cudaStream_t stream);

}  // namespace detail
}  // namespace ops
