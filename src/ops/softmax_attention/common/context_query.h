#pragma once
// The split-partial context-query attention shared by the DFlash draft
// attentions: a block of T query rows (32 query heads over 8 KV heads, head
// dimension 128) attends over a context supplied by a policy (the ring of a
// sliding window, or the paged draft context) and, bidirectionally, over the
// block's own valid K/V rows. A single pass writes the output directly; the
// split pass writes partials that a reduce merges. The entries build one run
// record; the device backend runs it (host: references on the stream).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class ContextQueryPolicy : std::uint8_t { SlidingWindow = 0, Context = 1 };

struct ContextQueryRun {
  const char* op = "";
  ContextQueryPolicy policy = ContextQueryPolicy::SlidingWindow;
  std::int32_t rows = 0;   // T
  std::int32_t batch = 0;  // B
  std::int32_t kv_tile = 32;
  std::int32_t splits = 1;  // S
  bool direct = false;      // single pass, no partials
  bool bf16_partials = false;
  float scale = 0.0f;
  KernelLaunch partial;
  KernelLaunch reduce;  // unused when direct
  // Tensors of both policies.
  std::uint64_t q = 0, query_k = 0, query_v = 0, valid_columns = 0, out = 0;
  std::uint64_t partial_acc = 0, partial_max = 0, partial_sum = 0;
  std::uint64_t context_k = 0, context_v = 0;
  // Sliding window: positions [T, B], ring lanes [B].
  std::uint64_t positions = 0, lanes = 0;
  std::int32_t padded_capacity = 0, max_lookback = 0, max_context = 0, slots = 0;
  // Context: lengths [B], table rows [B], block tables [width, rows].
  std::uint64_t context_lengths = 0, table_rows = 0, block_tables = 0;
  std::int32_t physical_pages = 0, table_stride = 0, table_height = 0, context_capacity = 0;
};

void run_context_query_attention(const ContextQueryRun& run, cudaStream_t stream);

// The merge alone: reads the split partials already in `run`'s buffers and
// writes the output (requires !run.direct).
void run_context_query_merge(const ContextQueryRun& run, cudaStream_t stream);

// Throws std::logic_error naming `op` when the device backend has no kernels
// for the draft attentions; called after the entry checks, before anything is
// carved or enqueued.
void require_context_query_backend(const char* op);

}  // namespace ops::detail
