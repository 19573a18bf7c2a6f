#pragma once
// ops::gdn_input_proj: the input projection of a gated-delta-net layer. The
// normed hidden state x [K, T] times one parent weight (FP8 or NVFP4
// [16384, 5120], Q8 [12288, 2048]) or a Q4 "qk" / Q5 "value/z" pair gives the
// unconvolved query/key/value channels `qkv` [C, T] (parent rows [0, C)) and
// the gate stream `z` (rows [C, N)). The entries check every operand in a
// fixed order and route by format, policy and T; FP8 A8 and NVFP4 A4 carve
// activation planes from the caller's arena and leave it at its entry offset.
//
// Called on the model execution thread (prefill; the caller convolves qkv);
// the sizer by sequence planning. Enqueues on the device's stream; no locks,
// no state.

#include <cstdint>

#include "core/arena.h"
#include "core/device.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops {

// Single parent. Throws std::invalid_argument before anything is enqueued.
void gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                    const drelix::Tensor& z, ActivationPolicy policy, drelix::DeviceArena* workspace,
                    const drelix::ExecutionDevice& device);

// Paired Q4 "qk weight" [4096, 5120] and Q5 "value/z weight" [12288, 5120].
void gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                    const drelix::Weight& value_z_weight, const drelix::Tensor& qkv, const drelix::Tensor& z,
                    const drelix::ExecutionDevice& device);

// Convolution forms: x [K, W, B] (B rows of W columns), the causal depthwise
// convolution of the qkv channels (conv_weight [C, 4], conv_state [C, 3, S]
// slots, oldest tap first) written to query, key and value [width, W, B] and
// z [value width, W, B]. `valid_columns` (I32 [B], data 0 when absent) bounds
// each row's real columns. The snapshot form writes the window after every
// real column t of row b into slot history_state_selector[b] + t; the record
// form writes no state and keeps every column's projection in conv_record
// [C, W, B]. The arena must be valid (it may be sized 0 by the sizers).
void gdn_input_proj_conv_snapshot(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const drelix::Tensor& conv_weight, const drelix::Tensor& conv_state,
                                  const drelix::Tensor& valid_columns,
                                  const drelix::Tensor& source_state_selector,
                                  const drelix::Tensor& history_state_selector, const drelix::Tensor& query,
                                  const drelix::Tensor& key, const drelix::Tensor& value,
                                  const drelix::Tensor& z, ActivationPolicy policy,
                                  drelix::DeviceArena* workspace, const drelix::ExecutionDevice& device);
void gdn_input_proj_conv_snapshot(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                                  const drelix::Weight& value_z_weight, const drelix::Tensor& conv_weight,
                                  const drelix::Tensor& conv_state, const drelix::Tensor& valid_columns,
                                  const drelix::Tensor& source_state_selector,
                                  const drelix::Tensor& history_state_selector, const drelix::Tensor& query,
                                  const drelix::Tensor& key, const drelix::Tensor& value,
                                  const drelix::Tensor& z, drelix::DeviceArena* workspace,
                                  const drelix::ExecutionDevice& device);
void gdn_input_proj_conv_record(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& conv_weight, const drelix::Tensor& conv_state,
                                const drelix::Tensor& valid_columns,
                                const drelix::Tensor& initial_state_selector,
                                const drelix::Tensor& conv_record, const drelix::Tensor& query,
                                const drelix::Tensor& key, const drelix::Tensor& value,
                                const drelix::Tensor& z, ActivationPolicy policy,
                                drelix::DeviceArena* workspace, const drelix::ExecutionDevice& device);
void gdn_input_proj_conv_record(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                                const drelix::Weight& value_z_weight, const drelix::Tensor& conv_weight,
                                const drelix::Tensor& conv_state, const drelix::Tensor& valid_columns,
                                const drelix::Tensor& initial_state_selector,
                                const drelix::Tensor& conv_record, const drelix::Tensor& query,
                                const drelix::Tensor& key, const drelix::Tensor& value,
                                const drelix::Tensor& z, drelix::DeviceArena* workspace,
                                const drelix::ExecutionDevice& device);

// Sizers of the convolution forms: single parent (qtype, N, K, policy, B, lo,
// hi), or the paired / Q8 problem by its widths (query, key, value, B, lo, hi).
std::uint64_t gdn_input_proj_conv_record_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy,
                                                   int b, int lo, int hi);
std::uint64_t gdn_input_proj_conv_record_workspace(int query_width, int key_width, int value_width, int b,
                                                   int lo, int hi);
std::uint64_t gdn_input_proj_conv_snapshot_workspace(drelix::QType qtype, int n, int k,
                                                     ActivationPolicy policy, int b, int lo, int hi);
std::uint64_t gdn_input_proj_conv_snapshot_workspace(int query_width, int key_width, int value_width, int b,
                                                     int lo, int hi);

// Bytes of caller workspace the single-parent plain form needs for any T in
// [lo, hi] (the paired form needs none).
std::uint64_t gdn_input_proj_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy, int lo,
                                       int hi);

// True when the byte ranges of a and b intersect (no test for null addresses).
bool workspace_overlap_bound(const drelix::Tensor& a, const drelix::Tensor& b);

namespace detail {

bool fp8_gdn_input_uses_a8(ActivationPolicy policy, int t);
bool nvfp4_gdn_input_uses_a4(ActivationPolicy policy, int t);
std::uint64_t fp8_gdn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k = 5120);
std::uint64_t nvfp4_gdn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k = 5120);

// Q8 problem {K, qkv rows, z rows, N, padded K, T}: route 0 decode, 1
// split-K, 2 MMA.
int q8_gdn_input_route(int k, int qkv_rows, int z_rows, int n, int padded_k, int t);

}  // namespace detail
}  // namespace ops
