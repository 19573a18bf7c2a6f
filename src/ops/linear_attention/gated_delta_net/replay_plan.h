#pragma once
// Kernel records, launches and backend runs of the GDN replay record and
// fold. Pure host declarations; the runs come from the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail::gated_delta_net {

// Kernel parameter record of the replay record, fields in order.
struct RecordAccess {
  std::uint64_t q, k, v, g, beta, states, valid_columns, initial_state_slots;
  std::uint64_t key_record, value_record, gate_record, out;
  std::int32_t qk_heads;
  std::int32_t value_heads;
  std::uint32_t multiplier;
  std::uint32_t shift;
  std::uint32_t group;
  std::int32_t width;         // W
  std::uint64_t slot_stride;  // floats: Hv * 16384
  float scale;
};

// recurrent_record_kernel: grid (Hv, B, 8), block (32, 4).
KernelLaunch record_launch(std::int32_t value_heads, std::int32_t rows);

// `rows` is B; `slots` the pool's S (bound of the initial slots).
void run_replay_record(const KernelLaunch& launch, const RecordAccess& access, std::int32_t rows,
                       std::int32_t slots, cudaStream_t stream);

struct FoldRow {
  std::int32_t source_slot;
  std::int32_t destination_slot;
  std::int32_t commit_extent;
};

// Kernel parameter record of one fold geometry, fields in order.
struct FoldAccess {
  std::uint64_t key_records, value_records, gate_records, conv_records;
  std::uint64_t recurrent_state, conv_state;  // layer 0
  std::uint64_t recurrent_layer_stride;       // floats
  std::uint64_t conv_layer_stride;            // BF16 elements
  std::int32_t record_capacity;
  std::int32_t width;
  FoldRow rows[8];
};

// The registered fold geometries.
struct FoldShape {
  std::int32_t layers;
  std::int32_t qk_heads;
  std::int32_t value_heads;
  std::int32_t conv_channels;
};
inline constexpr FoldShape kFoldShapes[] = {{30, 16, 32, 8192}, {48, 16, 48, 10240}};

// recurrent_fold_kernel: grid (value_heads, rows, layers * 8), block (32, 4).
KernelLaunch fold_launch(const FoldShape& shape, std::int32_t rows);

// std::invalid_argument "GDN replay fold launcher received an unregistered
// geometry" for any other shape.
void run_replay_fold(const FoldShape& shape, const FoldAccess& access, std::int32_t rows,
                     cudaStream_t stream);

}  // namespace ops::detail::gated_delta_net
