#pragma once
// linear_topk: a vocabulary projection fused with a top-16 selection. For
// every column of a BF16 hidden matrix it returns the 16 best rows of one
// language-model head (token ids, best first, equal logits by lower id) with
// their FP32 logits, without materialising the logits on the device. The
// DFlash2 proposal of the model execution calls it on the scheduler thread;
// no state, no locks. Columns run in chunks of at most 128; each chunk's
// producers reduce groups of head rows to 16 keys and a merge picks the 16
// best per column.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// The optimized (indexed) head: Q4_G64_FP16 131072 x 5120, row r stands for
// token row_to_global_ids[r]; an entry of 2147483647 excludes the row.
// hidden BF16 [5120, n]; candidate_ids I32 [16, n]; candidate_scores FP32
// [16, n]. Throws std::invalid_argument with "linear_topk: ..." messages
// before a chunk is enqueued.
void linear_topk_optimized_head(const drelix::Tensor& hidden, const drelix::Weight& weight,
                                const drelix::Tensor& row_to_global_ids, const drelix::Tensor& candidate_ids,
                                const drelix::Tensor& candidate_scores, drelix::DeviceArena& arena,
                                cudaStream_t stream);

// A full head (Q8_G32_FP16 or FP8, 248320 x 5120; under structural admission
// also a plain BF16 head of any size): row index is the token id,
// rows from valid_rows (248077) on are excluded.
void linear_topk_full_head(const drelix::Tensor& hidden, const drelix::Weight& weight,
                           std::int32_t valid_rows, const drelix::Tensor& candidate_ids,
                           const drelix::Tensor& candidate_scores, drelix::DeviceArena& arena,
                           cudaStream_t stream);

// Arena bytes any call with a column count in [lo_columns, hi_columns] needs,
// a multiple of 256.
std::uint64_t linear_topk_workspace(drelix::QType qtype, std::int32_t rows, std::int32_t k,
                                    std::int32_t lo_columns, std::int32_t hi_columns);

}  // namespace ops
