/*
 * Admits a replay of recorded conv, key, value and gate planes into layered conv and recurrent
 * state, then launches it per batch of rows. The work is split in two: prepare_gdn_replay_fold
 * checks geometry, shapes, alignment and memory overlap once and returns a plan, and
 * gdn_replay_fold checks only what varies per call, namely the row count, slots and commit
 * extents. The launch step relies on the plan's guarantees, such as strides divisible by the
 * element size, and does not test them again. Failed checks throw before anything is launched.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shape_admission.h"
#include "ops/launcher/entry_checks.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"
#include "ops/linear_attention/gated_delta_net/replay_plan.h"

namespace ops {

namespace {

using detail::gated_delta_net::FoldShape;
using detail::gated_delta_net::kFoldShapes;
using drelix::DType;
using drelix::Tensor;

const std::string kOp = "gdn_replay_fold";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Half-open byte range, so ranges that merely touch do not overlap: [0, 256) and [256, 512) give
// 256 < 256, which is false.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
  bool overlaps(const Range& o) const { return begin < o.end && o.begin < end; }
};

// The byte range of `bytes` at `address`, or the labelled failure.
Range checked_range(std::uint64_t address, std::uint64_t bytes, const std::string& label) {
  if (bytes == 0) throw std::invalid_argument(label + " has an empty memory range");
  // Compares against kMax - bytes because address + bytes could wrap to a small end and make a
  // later overlap test pass wrongly.
  if (address > kMax - bytes) throw std::overflow_error(label + " address range overflows");
  return {address, address + bytes};
}

bool has_shape(const Tensor& t, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return t.ne[0] == a && t.ne[1] == b && t.ne[2] == c && t.ne[3] == d;
}

void require_plane(const Tensor& t, DType dtype, std::int32_t a, std::int32_t b, std::int32_t c,
                   std::int32_t d, const char* name) {
  // The null test is needed beside the alignment test, since an address of 0 is also a multiple of
  // 256.
  if (t.dtype != dtype || !has_shape(t, a, b, c, d) || !t.is_contiguous() || t.data == 0 ||
      t.data % 256 != 0) {
    throw std::invalid_argument(kOp + ": invalid " + name);
  }
}

// Exact match on all four fields. The result points into the kFoldShapes table, so it needs no
// freeing, and nullptr means the geometry is not registered.
const FoldShape* registered_shape(const drelix::GdnReplayGeometry& g) {
  for (const FoldShape& s : kFoldShapes) {
    if (s.layers == g.layer_count && s.qk_heads == g.qk_heads && s.value_heads == g.value_heads &&
        s.conv_channels == g.conv_channels) {
      return &s;
    }
  }
  return nullptr;
}

// Layer regions of one state plane: base + l * stride for every layer.
std::vector<Range> layer_regions(std::uint64_t base, std::uint64_t stride, std::uint64_t bytes,
                                 std::int32_t layers, const std::string& label) {
  std::vector<Range> regions;
  for (std::int32_t l = 0; l < layers; ++l) {
    const auto layer = static_cast<std::uint64_t>(l);
    // Tests layer * stride before it is computed. Layer 0 is skipped because it would divide by
    // zero, and its offset is 0 for any stride.
    if (layer != 0 && stride > kMax / layer) throw std::overflow_error(label + " layer offset overflows");
    const std::uint64_t offset = layer * stride;
    if (base > kMax - offset) throw std::overflow_error(label + " layer address overflows");
    regions.push_back(checked_range(base + offset, bytes, label));
  }
  return regions;
}

}  // namespace

GdnReplayFoldPlan prepare_gdn_replay_fold(const drelix::GdnReplayRecords& records,
                                          const drelix::LinearAttentionStateLayout& state) {
  // The order of the terms below matters: qk_heads >= 1 is tested before value_heads % qk_heads,
  // so the remainder never divides by zero. The record capacity bound of 8 also limits how many
  // rows one fold can carry.
  const drelix::GdnReplayGeometry& g = records.geometry;
  // The kernels fold the registered geometries; the host reference any head
  // relation (structural admission).
  detail::require(drelix::admits_kernel_shape(registered_shape(g) != nullptr) && g.layer_count >= 1 &&
                      g.qk_heads >= 1 && g.value_heads >= g.qk_heads && g.value_heads % g.qk_heads == 0 &&
                      g.conv_channels >= 1 && g.record_capacity >= 1 && g.record_capacity <= 8 &&
                      g.width >= 2 && g.width <= 16 && g.key_dim == 128 && g.value_dim == 128,
                  "gdn_replay_fold: unsupported record geometry");
  // Multiplied in 64 bits so that the product can be tested before it is narrowed to a tensor
  // extent. With 48 layers and a capacity of 8 the outer extent is 384.
  const std::int64_t outer = static_cast<std::int64_t>(g.layer_count) * g.record_capacity;
  if (outer > std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("gdn_replay_fold: record outer extent overflows");
  }
  const auto lr = static_cast<std::int32_t>(outer);
  // Layers and record rows share the outermost extent in all four planes. The conv plane has one
  // dimension fewer than the others, so its fourth extent is 1.
  require_plane(records.conv, DType::BF16, g.conv_channels, g.width, lr, 1, "conv records");
  require_plane(records.key, DType::BF16, 128, g.qk_heads, g.width, lr, "key records");
  require_plane(records.value, DType::BF16, 128, g.value_heads, g.width, lr, "value records");
  require_plane(records.gate, DType::FP32, 2, g.value_heads, g.width, lr, "gate records");
  const Range record_ranges[] = {
      checked_range(records.conv.data, records.conv.bytes(), kOp + ": conv records"),
      checked_range(records.key.data, records.key.bytes(), kOp + ": key records"),
      checked_range(records.value.data, records.value.bytes(), kOp + ": value records"),
      checked_range(records.gate.data, records.gate.bytes(), kOp + ": gate records"),
  };
  // Visits each unordered pair once, six tests for the four planes.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      detail::require(!record_ranges[i].overlaps(record_ranges[j]), "gdn_replay_fold: record planes overlap");
    }
  }

  const drelix::LinearAttentionStateSpec& spec = state.spec;
  // The cast to unsigned keeps the value, because layer_count >= 1 was required above.
  detail::require(spec.layers == static_cast<std::uint32_t>(g.layer_count) &&
                      spec.conv_channels == g.conv_channels && spec.conv_width == 3 &&
                      spec.value_heads == g.value_heads && spec.value_head_dim == 128 &&
                      spec.key_head_dim == 128 && spec.slot_count >= 1 && spec.conv_dtype == DType::BF16,
                  "gdn_replay_fold: state geometry does not match records");
  const std::int32_t slots = spec.slot_count;
  // The tensors describe layer 0 only. Later layers are reached through the strides, so shape and
  // alignment are checked here on layer 0, and the regions of all layers are derived below.
  require_plane(state.conv, DType::BF16, g.conv_channels, 3, slots, 1, "conv state layer 0");
  require_plane(state.recurrent, DType::FP32, 128, 128, g.value_heads, slots, "recurrent state layer 0");
  // Strides are in bytes and must be whole elements, 2 bytes for BF16 and 4 for FP32, because the
  // launch divides them down to element counts. A stride no smaller than one layer's bytes also
  // keeps the layers of one plane apart, which is why the loops below compare only conv with
  // recurrent regions.
  detail::require(state.conv_layer_stride > 0 && state.recurrent_layer_stride > 0 &&
                      state.conv_layer_stride % 2 == 0 && state.recurrent_layer_stride % 4 == 0 &&
                      state.conv_layer_stride >= state.conv.bytes() &&
                      state.recurrent_layer_stride >= state.recurrent.bytes(),
                  "gdn_replay_fold: invalid state layer stride");
  const std::vector<Range> conv = layer_regions(state.conv.data, state.conv_layer_stride, state.conv.bytes(),
                                                g.layer_count, "gdn_replay_fold conv state");
  const std::vector<Range> recurrent =
      layer_regions(state.recurrent.data, state.recurrent_layer_stride, state.recurrent.bytes(),
                    g.layer_count, "gdn_replay_fold recurrent state");
  // Compared layer by layer and not as two whole spans, so a layout that interleaves conv and
  // recurrent layers is accepted as long as no two regions meet.
  for (const Range& c : conv) {
    for (const Range& r : recurrent) {
      detail::require(!c.overlaps(r), "gdn_replay_fold: state layer regions overlap");
    }
  }
  for (const Range& record : record_ranges) {
    for (const auto* regions : {&conv, &recurrent}) {
      for (const Range& region : *regions) {
        detail::require(!record.overlaps(region), "gdn_replay_fold: records overlap state storage");
      }
    }
  }
  return GdnReplayFoldPlan{records, state};
}

void gdn_replay_fold(const GdnReplayFoldPlan& plan, std::span<const GdnReplayFoldRow> rows,
                     cudaStream_t stream) {
  const drelix::GdnReplayGeometry& g = plan.records.geometry;
  const auto count = static_cast<std::int64_t>(rows.size());
  // The upper bound is the capacity the records were laid out for, which the plan limited to 8. An
  // empty batch is an error, not a no-op.
  detail::require(count >= 1 && count <= g.record_capacity,
                  "gdn_replay_fold: active row count is out of range");
  const std::int32_t slots = plan.state.spec.slot_count;
  for (const GdnReplayFoldRow& row : rows) {
    detail::require(row.source_slot >= 0 && row.source_slot < slots && row.destination_slot >= 0 &&
                        row.destination_slot < slots,
                    "gdn_replay_fold: linear state slot is out of range");
    // Both ends are allowed: 0 and the full width pass.
    detail::require(row.commit_extent >= 0 && row.commit_extent <= g.width,
                    "gdn_replay_fold: commit extent is out of range");
  }
  // Runs over ordered pairs because the source test is not symmetric. Rows 0 to 1 and 1 to 2 are
  // rejected, since one reads the slot the other writes. Rows 0 to 1 and 0 to 2 pass, as a shared
  // source is only read. A row may also name the same slot as its own source and destination.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (i == j) continue;
      detail::require(rows[i].destination_slot != rows[j].destination_slot &&
                          rows[i].source_slot != rows[j].destination_slot,
                      "gdn_replay_fold: active state source/destination bindings overlap");
    }
  }
  // The plan admitted the geometry: a registered one, or any under
  // structural admission (host reference).
  const FoldShape* registered = registered_shape(g);
  // Lives in this frame, so the shape pointer chosen below must not be kept after the function
  // returns.
  const FoldShape structural{g.layer_count, g.qk_heads, g.value_heads, g.conv_channels};
  const FoldShape* shape = registered != nullptr ? registered : &structural;
  detail::gated_delta_net::FoldAccess access{};
  access.key_records = plan.records.key.data;
  access.value_records = plan.records.value.data;
  access.gate_records = plan.records.gate.data;
  access.conv_records = plan.records.conv.data;
  access.recurrent_state = plan.state.recurrent.data;
  access.conv_state = plan.state.conv.data;
  // Byte strides become element strides here, FP32 for recurrent and BF16 for conv. The divisions
  // are exact because the plan required multiples of 4 and 2.
  access.recurrent_layer_stride = plan.state.recurrent_layer_stride / 4;
  access.conv_layer_stride = plan.state.conv_layer_stride / 2;
  access.record_capacity = g.record_capacity;
  access.width = g.width;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    access.rows[i] = {rows[i].source_slot, rows[i].destination_slot, rows[i].commit_extent};
  }
  detail::gated_delta_net::run_replay_fold(*shape, access, static_cast<std::int32_t>(count), stream);
}

}  // namespace ops
