#pragma once
// Replay of the gated delta net for speculative decoding. While the target
// model verifies 1 + d columns per sequence, gated_delta_net_replay_record
// runs them from the pooled state without changing it, writes every column's
// output and records keys, values and gates; after acceptance,
// gdn_replay_fold advances each sequence's recurrent state (every GDN layer
// in one launch) by its accepted columns and shifts its convolution window,
// from a source slot to a destination slot of the state pool.
// Called on the scheduler thread by the model execution (record, fold) and
// the program at construction (prepare); enqueues on the given stream.

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "core/tensor.h"

namespace ops {

// q, k BF16 [128, 16, W, B]; v BF16 [128, Hv, W, B] (Hv 32 or 48, W 2..16,
// B 1..8); g, beta FP32 [Hv, W, B]; states FP32 [128, 128, Hv, S] (read
// only); initial_state_slots I32 [B]; valid_columns I32 [B] or data 0 (all W
// columns); the layer's record rows (key BF16 [128, 16, W, B], value BF16
// [128, Hv, W, B], gate FP32 [2, Hv, W, B]); out BF16 [128, Hv, W, B].
// q and k are always L2-normalised. Throws std::invalid_argument (overflow:
// std::overflow_error) before anything is enqueued.
void gated_delta_net_replay_record(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                                   const drelix::Tensor& g, const drelix::Tensor& beta, float scale,
                                   const drelix::Tensor& states, const drelix::Tensor& valid_columns,
                                   const drelix::Tensor& initial_state_slots,
                                   const drelix::Tensor& key_record, const drelix::Tensor& value_record,
                                   const drelix::Tensor& gate_record, const drelix::Tensor& out,
                                   cudaStream_t stream);

struct GdnReplayFoldRow {
  std::int32_t source_slot = 0;
  std::int32_t destination_slot = 0;
  std::int32_t commit_extent = 0;  // accepted columns to apply, 0..width
};

struct GdnReplayFoldPlan;

// Validates once that the records and the state pool have a geometry with a
// fold kernel: (48 layers, 16 q/k heads, 48 value heads, 10240 conv channels)
// or (30, 16, 32, 8192).
GdnReplayFoldPlan prepare_gdn_replay_fold(const drelix::GdnReplayRecords& records,
                                          const drelix::LinearAttentionStateLayout& state);

// Folds rows[i] (record row i of every layer). Rows may not write a slot that
// another row reads or writes; a row may fold in place.
void gdn_replay_fold(const GdnReplayFoldPlan& plan, std::span<const GdnReplayFoldRow> rows,
                     cudaStream_t stream);

struct GdnReplayFoldPlan {
  drelix::GdnReplayRecords records;
  drelix::LinearAttentionStateLayout state;

  void fold(std::span<const GdnReplayFoldRow> rows, cudaStream_t stream) const {
    gdn_replay_fold(*this, rows, stream);
  }
};

}  // namespace ops
