#pragma once
// ops::linear_swiglu: out[f, t] = silu(gate[f, t]) x up[f, t] where one weight
// of 2F rows holds the gate projection (rows 0 to F-1) and the up projection
// (rows F to 2F-1) of F intermediate features. The entry checks the operands
// in a fixed order, recognises the problem profile (K 5120 / F 17408, or
// K 2048 / F 6144), admits the weight's format and calls its route. FP8,
// NVFP4 and Q4 routes may carve scratch from the caller's arena; the arena is
// back at its entry offset when the call returns or throws. Under structural
// shape admission (the permissive host) a plain BF16 weight of any
// structurally valid geometry passes too and runs on the reference algebra.
//
// Called on the scheduler thread by the model execution; enqueues on `stream`
// and returns. No locks, no state; the caller serialises users of one arena.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops {

// Throws std::invalid_argument (messages "linear_swiglu: ...", or the
// route's) before anything is enqueued.
void linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                   ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

// Bytes of caller workspace any call with T in [lo, hi] needs; N is the
// weight's row count 2F. Validates both ends as a call would.
std::uint64_t linear_swiglu_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy, int lo,
                                      int hi);

}  // namespace ops
