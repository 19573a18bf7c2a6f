/*
 * Admits and launches the recording pass of speculative decoding, and builds the launch shapes of
 * both the record and the fold kernel. The geometry is read from q, v and the state pool, then a
 * table of operands is checked against it in one sweep for type, shape, contiguity and alignment.
 * A second sweep turns the operands into byte ranges and rejects any overlap. Only then are the
 * addresses packed and handed to the backend, so a throw leaves the stream untouched.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shape_admission.h"
#include "ops/launcher/entry_checks.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"
#include "ops/linear_attention/gated_delta_net/head_map.h"
#include "ops/linear_attention/gated_delta_net/replay_plan.h"

namespace ops {

namespace {

using drelix::DType;
using drelix::Tensor;

const std::string kOp = "gated_delta_net_replay_record";

// One row of the admission table: a tensor with the type, extents and address alignment in bytes
// that it must have. The tensor is borrowed from the caller's arguments, so a row must not outlive
// the call.
struct Operand {
  const Tensor* tensor;
  const char* name;
  DType dtype;
  std::int32_t ne[4];
  std::uint64_t alignment;
};

// Folds every condition into one flag, so the message names the operand but not which condition
// failed.
void check_operand(const Operand& o) {
  const Tensor& t = *o.tensor;
  bool ok = t.dtype == o.dtype && t.is_contiguous() && t.data != 0 && t.data % o.alignment == 0;
  for (int i = 0; i < 4 && ok; ++i) ok = t.ne[i] == o.ne[i];
  if (!ok) throw std::invalid_argument(kOp + ": invalid " + o.name);
}

// Half-open: end is the first byte past the tensor, so neighbours that merely touch do not count
// as overlapping.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// Multiplies the element size by each extent, testing every step before it is taken. A gate record
// of [2, 48, 16, 8] FP32 values spans 12288 * 4 = 49152 bytes. The product equals the real span
// only for contiguous tensors, which check_operand has established by then.
Range byte_range(const Operand& o) {
  const Tensor& t = *o.tensor;
  std::uint64_t bytes = drelix::dtype_size(t.dtype);
  for (int i = 0; i < 4; ++i) {
    const auto extent = static_cast<std::uint64_t>(t.ne[i]);
    // The test divides instead of multiplying because an unsigned product would wrap silently. The
    // extent != 0 part prevents a division by zero; a zero extent makes the product 0 and is
    // rejected after the loop.
    if (extent != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / extent) {
      throw std::overflow_error(kOp + ": " + o.name + " address range overflows");
    }
    bytes *= extent;
  }
  if (bytes == 0) throw std::invalid_argument(kOp + ": " + o.name + " has an empty memory range");
  // Without this the end could wrap to a small address, and the comparison of ranges would then
  // miss real overlaps.
  if (t.data > std::numeric_limits<std::uint64_t>::max() - bytes) {
    throw std::overflow_error(kOp + ": " + o.name + " address range overflows");
  }
  return {t.data, t.data + bytes};
}

}  // namespace

void gated_delta_net_replay_record(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& g,
                                   const Tensor& beta, float scale, const Tensor& states,
                                   const Tensor& valid_columns, const Tensor& initial_state_slots,
                                   const Tensor& key_record, const Tensor& value_record,
                                   const Tensor& gate_record, const Tensor& out, cudaStream_t stream) {
  const std::int32_t hqk = q.ne[1];
  const std::int32_t hv = v.ne[1];
  const std::int32_t width = q.ne[2];
  const std::int32_t rows = q.ne[3];
  // The kernels take 16 q/k heads over 32 or 48 value heads; the host
  // reference any head relation (structural admission).
  const bool listed = hqk == 16 && (hv == 32 || hv == 48);
  // hqk >= 1 stands before the modulo to keep it from dividing by zero. The limits on width and
  // rows hold for every head relation, including those outside the listed pairs.
  detail::require(drelix::admits_kernel_shape(listed) && hqk >= 1 && hv >= hqk && hv % hqk == 0 && width >= 2 &&
                      width <= 16 && rows >= 1 && rows <= 8,
                  "gated_delta_net_replay_record: unsupported geometry");
  const std::int32_t slots = states.ne[3];
  detail::require(slots >= 1, "gated_delta_net_replay_record: state slot count must be positive");

  // A null address means that all columns are valid. The operand then has to stay out of the
  // table, because check_operand rejects null data, and the 0 is still passed on in the access
  // record.
  const bool has_valid = valid_columns.data != 0;
  // The extents that define the geometry come from q, v and states themselves, so for these the
  // table checks the remaining extents, while every other operand must agree with all of them.
  // Outputs are appended below and go through the same checks as inputs.
  std::vector<Operand> operands = {
      {&q, "q", DType::BF16, {128, hqk, width, rows}, 8},
      {&k, "k", DType::BF16, {128, hqk, width, rows}, 8},
      {&v, "v", DType::BF16, {128, hv, width, rows}, 2},
      {&g, "g", DType::FP32, {hv, width, rows, 1}, 4},
      {&beta, "beta", DType::FP32, {hv, width, rows, 1}, 4},
      {&states, "states", DType::FP32, {128, 128, hv, slots}, 16},
      {&initial_state_slots, "initial state slots", DType::I32, {rows, 1, 1, 1}, 4},
  };
  if (has_valid) operands.push_back({&valid_columns, "valid columns", DType::I32, {rows, 1, 1, 1}, 4});
  operands.push_back({&key_record, "key record", DType::BF16, {128, hqk, width, rows}, 8});
  operands.push_back({&value_record, "value record", DType::BF16, {128, hv, width, rows}, 2});
  operands.push_back({&gate_record, "gate record", DType::FP32, {2, hv, width, rows}, 8});
  operands.push_back({&out, "out", DType::BF16, {128, hv, width, rows}, 2});
  // Must run before the byte ranges are computed, so that they are built from extents already
  // known to match the geometry.
  for (const Operand& o : operands) check_operand(o);

  detail::require(
      std::isfinite(scale) && scale > 0.0f && std::fabs(scale - 1.0f / std::sqrt(128.0f)) <= 1e-6f,
      "gated_delta_net_replay_record: scale must be 1/sqrt(128)");

  std::vector<Range> ranges;
  for (const Operand& o : operands) ranges.push_back(byte_range(o));
  // Compares each pair once: 12 operands with valid columns give 66 pairs, 11 without give 55.
  // Inputs are compared with each other as well, so even q and k may not share memory. Since the
  // state pool is in the list, neither the records nor the output can land on the states that this
  // pass must leave unchanged.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      detail::require(ranges[i].end <= ranges[j].begin || ranges[j].end <= ranges[i].begin,
                      "gated_delta_net_replay_record: tensors must not overlap");
    }
  }

  const auto map = detail::gated_delta_net::make_head_map(hqk, hv);
  // Filled by position with many fields of the same type, so the order must follow the record's
  // declaration. The slot stride is in floats, Hv * 128 * 128, and is widened to 64 bits before
  // the multiplication.
  const detail::gated_delta_net::RecordAccess access{q.data,
                                                     k.data,
                                                     v.data,
                                                     g.data,
                                                     beta.data,
                                                     states.data,
                                                     valid_columns.data,
                                                     initial_state_slots.data,
                                                     key_record.data,
                                                     value_record.data,
                                                     gate_record.data,
                                                     out.data,
                                                     hqk,
                                                     hv,
                                                     map.multiplier,
                                                     map.shift,
                                                     map.group,
                                                     width,
                                                     static_cast<std::uint64_t>(hv) * 16384,
                                                     scale};
  detail::gated_delta_net::run_replay_record(detail::gated_delta_net::record_launch(hv, rows), access, rows,
                                             slots, stream);
}

namespace detail::gated_delta_net {

// The column count does not appear in the grid; it reaches the kernel through the access record.
// 48 value heads and 8 rows give 48 x 8 x 8 = 3072 blocks of 128 threads, whatever the width.
KernelLaunch record_launch(std::int32_t value_heads, std::int32_t rows) {
  KernelLaunch launch;
  launch.kernel = "recurrent_record_kernel";
  launch.grid = LaunchDim{static_cast<std::uint32_t>(value_heads), static_cast<std::uint32_t>(rows), 8};
  launch.block = LaunchDim{32, 4, 1};
  return launch;
}

// Layers share the third axis with the factor of 8, which lets one launch cover every layer. For
// 48 layers that axis is 384, and with 48 value heads and 8 rows the grid holds 147456 blocks.
KernelLaunch fold_launch(const FoldShape& shape, std::int32_t rows) {
  KernelLaunch launch;
  launch.kernel = "recurrent_fold_kernel";
  launch.grid = LaunchDim{static_cast<std::uint32_t>(shape.value_heads), static_cast<std::uint32_t>(rows),
                          static_cast<std::uint32_t>(shape.layers) * 8};
  launch.block = LaunchDim{32, 4, 1};
  return launch;
}

}  // namespace detail::gated_delta_net

}  // namespace ops
