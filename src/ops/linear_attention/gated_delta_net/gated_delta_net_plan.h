#pragma once
// Launch plans of the gated delta net and their backend runs. Plans are pure
// host code; the `run_*` functions are provided by the device backend (the
// CUDA kernels, or the host reference enqueued on the stream).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/workspace_layout.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear_attention/gated_delta_net/head_map.h"

namespace ops::detail {

inline constexpr std::int32_t kGdnHeadDim = 128;
inline constexpr std::int32_t kGdnChunkTokens = 16;
inline constexpr std::uint64_t kGdnQkChunkBytes = 8192;
inline constexpr std::uint64_t kGdnControlChunkBytes = 2304;

// The chunk scratch for (Hqk, Hv, T), N = ceil(T / 16): "gdn.qk" U8
// [8192, N, Hqk] and "gdn.control" U8 [2304, N, Hv], 256-byte aligned.
struct GdnChunkWorkspaceLayout {
  drelix::WorkspaceLayout layout;
  drelix::TensorRegion qk;
  drelix::TensorRegion control;
  std::int32_t chunks = 0;

  GdnChunkWorkspaceLayout(std::int32_t qk_heads, std::int32_t value_heads, std::int32_t tokens);
  // aligned_peak(256) under the name "GDN chunk workspace".
  std::uint64_t total_bytes() const;
};

enum class GdnRoute : std::uint8_t { Direct = 0, Chunked = 1 };

struct GdnPlan {
  GdnRoute route = GdnRoute::Direct;
  std::int32_t tokens = 0;
  std::int32_t chunks = 0;         // chunked route
  std::int32_t value_columns = 0;  // DV of the chunk recurrence
  gated_delta_net::HeadMap heads;
  KernelLaunch direct;      // recurrent_bf16_direct_kernel
  KernelLaunch prepare;     // prepare_kernel
  KernelLaunch recurrence;  // chunk_recurrence_kernel<DV>
};

// DV of the chunk recurrence for Hv value heads on `multiprocessors` SMs.
std::int32_t gdn_value_columns(std::int32_t value_heads, std::int32_t multiprocessors);

// Requires valid heads (Hv a multiple of Hqk), tokens >= 1, SMs >= 1.
GdnPlan plan_gated_delta_net(std::int32_t qk_heads, std::int32_t value_heads, std::int32_t tokens,
                             std::int32_t multiprocessors);

// Kernel parameter record of the sequence forms, fields in order.
namespace gated_delta_net::chunked {
struct Arguments {
  std::uint64_t q, k, v, g, beta, ssm_state_in, ssm_state, out;
  std::int32_t qk_heads;
  std::int32_t value_heads;
  std::int32_t T;
  float scale;
};
}  // namespace gated_delta_net::chunked

// Resolved chunk scratch: QkChunk and ControlChunk arrays.
struct GdnChunkWorkspace {
  std::uint64_t qk = 0;
  std::uint64_t control = 0;
};

void run_gated_delta_net_direct(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                                bool normalize_qk, cudaStream_t stream);
void run_gated_delta_net_chunked(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                                 bool normalize_qk, const GdnChunkWorkspace& workspace, cudaStream_t stream);

// ---- batch update --------------------------------------------------------

namespace gated_delta_net {
// Kernel parameter record of the batch update, fields in order.
struct BatchUpdateAccess {
  std::uint64_t q, k, v, g, beta;
  std::uint64_t states_in, states_out;  // the pooled state, read and written
  std::uint64_t source_slots, destination_slots, out;
  std::int32_t qk_heads;
  std::int32_t value_heads;
  std::uint32_t multiplier;
  std::uint32_t shift;
  std::uint32_t group;
  std::uint64_t slot_stride;  // floats: Hv * 16384
  float scale;
};
}  // namespace gated_delta_net

struct GdnBatchPlan {
  std::int32_t rows = 0;   // B
  std::int32_t slots = 0;  // S of the pool
  KernelLaunch launch;     // recurrent_batch_update_kernel
};

GdnBatchPlan plan_gated_delta_net_batch_update(std::int32_t value_heads, std::int32_t rows,
                                               std::int32_t slots);

void run_gated_delta_net_batch_update(const GdnBatchPlan& plan,
                                      const gated_delta_net::BatchUpdateAccess& access, bool normalize_qk,
                                      cudaStream_t stream);

}  // namespace ops::detail
