#pragma once
// Host backend of the linear band launchers: one token slice of a planned
// launch, computed by the reference linear algebra in the band's rounding
// and enqueued on the stream like the kernel it stands for (the plan is
// checked against the device's launch limits first).

#include <cstdint>
#include <functional>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/bf16/bf16_band_plan.h"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

// Tokens [offset, offset + count) of x (K values each) into out, whose
// tokens lie `output_rows` elements apart; with `add_residual` the old value
// of out is added before the one rounding (residual-add epilogue). Reports a
// launch the device would refuse through CUDA_CHECK. With `a8` the
// activations are its codes and token scales (A8 arithmetic) instead of x.
void enqueue_linear_slice_reference(const KernelLaunch& launch, const drelix::Weight& weight,
                                    const drelix::Tensor& x, const drelix::Tensor& out,
                                    std::int64_t output_rows, std::int64_t offset, std::int64_t count,
                                    reference::LinearArithmetic arithmetic, cudaStream_t stream,
                                    bool add_residual = false, const Fp8A8Workspace* a8 = nullptr,
                                    reference::WarpLaneOrder lanes = {});

// A band launcher: the band's checks, then every slice of its plan.
void run_q8_band_reference(const Q8Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& out, cudaStream_t stream, bool add_residual = false);
// Q4, Q5 and Q6 bands; a pair band takes its schedule for the call's T.
void run_nibble_band_reference(const NibbleBand& band, const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& out, cudaStream_t stream, bool add_residual = false);
// The checks of an FP8 band, then `slice`(launch, offset, count) for every
// token slice of its plan; an A8 band quantises x into the workspace first.
void for_each_fp8_band_slice(
    const Fp8Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
    const Fp8A8Workspace* workspace, cudaStream_t stream,
    const std::function<void(const KernelLaunch&, std::int64_t, std::int64_t)>& slice);
// FP8 bands; an A8 band quantises x into the workspace first.
void run_fp8_band_reference(const Fp8Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& out, const Fp8A8Workspace* workspace, cudaStream_t stream,
                            bool add_residual = false);
// The reference problems of an NVFP4 instance's launches, each passed to
// `each`(launch, problem) with its activations, token count and output set:
// A16 GEMV and SIMT run all tokens in one launch with the FP32 weight chain,
// other A16 kinds one launch per token slice with BF16 weights; A4 kinds
// one launch per token slice over the row-major A4 activations.
using Nvfp4ProblemVisitor = std::function<void(const KernelLaunch&, reference::LinearProblem&)>;
void for_each_nvfp4_a16_problem(const Nvfp4LaunchShape& shape, const Nvfp4A16Operands& o,
                                const drelix::Tensor& x, const drelix::Tensor& out,
                                const Nvfp4ProblemVisitor& each);
void for_each_nvfp4_a4_problem(const Nvfp4LaunchShape& shape, const Nvfp4A4Operands& o,
                               const drelix::Tensor& out, const Nvfp4ProblemVisitor& each);
void run_bf16_band_reference(const Bf16Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
                             const drelix::Tensor& out, cudaStream_t stream, bool add_residual = false);

}  // namespace ops::detail
