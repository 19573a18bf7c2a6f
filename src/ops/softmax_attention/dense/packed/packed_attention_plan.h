#pragma once
// The launch plan of ops::packed_softmax_attention and its backend run. The
// plan is pure host code; `run_packed_attention` is provided by the device
// backend (the flash kernel, or the host reference enqueued on the stream).

#include <cmath>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "ops/launcher/launch_plan.h"

namespace ops {

// Segment descriptor of one block of the flash kernel (four int32, 16 bytes):
// the first query token of the block's tile, the segment's token range
// [seg_start, seg_end), and a reserved zero. A negative q_start marks a block
// that does nothing. The entry passes no table; blocks derive it from S.
struct PackedAttentionTile {
  std::int32_t q_start = 0;
  std::int32_t seg_start = 0;
  std::int32_t seg_end = 0;
  std::int32_t reserved = 0;
};
static_assert(sizeof(PackedAttentionTile) == 16);

}  // namespace ops

namespace ops::detail {

// The score scale 1/sqrt(head_dim) in single precision (0.11785113 for the
// kernels' 72 dims).
inline float packed_attention_scale(std::uint32_t head_dim) {
  return head_dim == 72 ? 0.11785113f : static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
}

struct PackedAttentionPlan {
  std::int32_t tile = 16;    // query-tile rows = KV-tile columns
  std::int32_t tokens = 0;   // T
  std::int32_t segment = 0;  // S
  std::int32_t head_dim = 72;
  std::int32_t q_heads = 16;
  std::int32_t kv_heads = 16;
  float exp2_factor = 0.0f;  // score scale times log2(e), single precision
  KernelLaunch launch;
};

// Element addresses and element strides (dim, head, token) of the operands;
// out is contiguous.
struct PackedAttentionArgs {
  std::uint64_t q = 0, k = 0, v = 0, out = 0;
  std::int64_t q_stride[3] = {0, 0, 0};
  std::int64_t k_stride[3] = {0, 0, 0};
  std::int64_t v_stride[3] = {0, 0, 0};
};

// Requires T >= 1, S >= 1 dividing T and a checked head geometry. Throws
// std::invalid_argument "packed_softmax_attention: invalid uniform tile size"
// when `tile` is not 16, 32 or 64.
PackedAttentionPlan plan_packed_attention(std::int32_t tokens, std::int32_t segment, std::int32_t tile,
                                          std::int32_t head_dim, std::int32_t q_heads, std::int32_t kv_heads);

// Enqueues the planned work on `stream`. Defined by the device backend.
void run_packed_attention(const PackedAttentionPlan& plan, const PackedAttentionArgs& args,
                          cudaStream_t stream);

}  // namespace ops::detail
