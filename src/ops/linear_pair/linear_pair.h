#pragma once
// ops::linear_pair: first_out = W1 x and second_out = W2 x for two Q8 weights
// of 1024 rows and the same K (5120 or 2048), the key and value projections of
// the draft heads. The entry checks the tensors and both weights in a fixed
// order, refuses any overlap among the seven memory ranges involved, and
// calls the Q8 pair route. No scratch space is needed. Under structural
// shape admission (the permissive host) two BF16 weights of any structurally
// valid geometry pass too and run on the reference algebra.
//
// Called on the scheduler thread by the model execution; enqueues on `stream`
// and returns. No locks, no state.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// Throws std::invalid_argument / std::overflow_error ("linear_pair: ...")
// before anything is enqueued.
void linear_pair(const drelix::Tensor& x, const drelix::Weight& first_weight,
                 const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                 const drelix::Tensor& second_out, cudaStream_t stream);

// Validates the weight pair for T in [lo, hi]; always 0 bytes.
std::uint64_t linear_pair_workspace(const drelix::Weight& first_weight, const drelix::Weight& second_weight,
                                    int lo, int hi);

namespace detail {

// The Q8 pair route (BF16 pairs and unlisted shapes go to the pending unit);
// the entry has admitted every operand.
void q8_linear_pair(const drelix::Tensor& x, const drelix::Weight& first_weight,
                    const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                    const drelix::Tensor& second_out, cudaStream_t stream);

// Until the pair's kernel units exist: the host backend computes both
// products with the reference linear algebra, enqueued on the stream; the
// cuda backend refuses with std::logic_error before anything is enqueued.
void launch_linear_pair_unit_pending(const drelix::Tensor& x, const drelix::Weight& first_weight,
                                     const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                                     const drelix::Tensor& second_out, cudaStream_t stream);

}  // namespace detail
}  // namespace ops
