#pragma once
// ops::linear: out[N, T] = W[N, K] x[K, T] for BF16 activations and one
// resident weight in any linear format (Q4, Q5, Q6, Q8, BF16, FP8, NVFP4),
// written as BF16. The entry checks the operands and the activation policy,
// dispatches on the weight format to that format's shape table, and the
// table's route picks the launch for the token count; FP8 and NVFP4 may first
// quantise the activations into workspace carved from the caller's arena.
//
// Called on the scheduler thread by the model execution, the model program
// and the fused linear operations; enqueues on `stream` and returns. No locks,
// no state of its own; the caller serialises users of one arena.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// Which activation precisions a call may use.
enum class ActivationPolicy : std::uint8_t {
  A16Only = 0,
  AllowA8 = 1,  // FP8 weights may quantise activations to FP8
  AllowA4 = 2,  // FP8 weights may use A8, NVFP4 weights A4
};

// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued. The arena's offset is unchanged when the call returns or throws.
void linear(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
            ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

// ops::linear with policy A16Only and no workspace.
void linear_a16(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                cudaStream_t stream);

// Bytes of caller workspace one ops::linear call of this format, shape and
// policy needs for any T in [t_lo, t_hi]. Launches nothing.
std::uint64_t linear_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy, int t_lo,
                               int t_hi);

namespace detail {

void check_linear_operands(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                           ActivationPolicy policy);
std::int64_t linear_element_count(const drelix::Tensor& t, const char* name);
void check_linear_policy(ActivationPolicy policy);
void linear_dispatch(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                     ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

}  // namespace detail
}  // namespace ops
