// Entries of linear_topk: argument checks in their fixed order, then the core
// runner that plans, carves and runs the columns chunk by chunk.
#include "ops/linear_topk/linear_topk.h"

#include <algorithm>
#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/launcher/workspace.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear_topk/linear_topk_run.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

// A half-open span of device addresses. A zero begin or zero bytes stands for an absent tensor or
// plane, so an optional operand can go through the same overlap checks as a real one.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t bytes = 0;
};

// A tensor with null data becomes an empty range whatever its extents say.
ByteRange range_of(const Tensor& t) { return {t.data, t.data == 0 ? 0 : t.bytes()}; }

// Both non-null and non-empty, and the ranges intersect.
bool intersects(const ByteRange& a, const ByteRange& b) {
  // Empty ranges have to be dropped first: {10, 0} against {5, 10} would pass both comparisons
  // below although it covers no byte.
  if (a.begin == 0 || b.begin == 0 || a.bytes == 0 || b.bytes == 0) return false;
  // The ends are exclusive, so neighbours may touch: [256, 512) and [512, 768) do not intersect.
  return a.begin < b.begin + b.bytes && b.begin < a.begin + a.bytes;
}

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

// dtype, extents [ne0, ne1, 1, 1], contiguous, non-null data aligned to
// `alignment`.
bool is_matrix(const Tensor& t, DType dtype, std::int32_t ne0, std::int32_t ne1, std::uint64_t alignment) {
  // Contiguity matters beyond this check: the plan rebuilds each chunk's tensors from a data
  // pointer and extents alone, which would lose any gap between columns.
  return t.dtype == dtype && t.ne[0] == ne0 && t.ne[1] == ne1 && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0 && t.data % alignment == 0;
}

// The row-split head formats: one FP16 scale per `group` values of a row.
bool is_row_split_head(const Weight& w, QType qtype, std::int32_t group, const TopkHead& head) {
  // Requiring the padded extents to equal the logical ones is what lets weight_planes derive both
  // plane sizes from rows and k alone.
  return w.qtype == qtype && w.layout == drelix::WeightLayout::RowSplit && w.scale_dtype == DType::FP16 &&
         w.group == group && w.group_size == group && w.rank == 2 && w.rows == head.rows &&
         w.shape[0] == head.rows && w.padded_shape[0] == head.rows && w.k == head.k && w.shape[1] == head.k &&
         w.padded_shape[1] == head.k && w.high_bytes == 0 && w.high == 0 && w.qdata != 0 &&
         w.qdata % 16 == 0 && w.scales != 0 && w.scales % 16 == 0;
}

// A plain BF16 full head (resolved only under structural admission).
bool is_bf16_head(const Weight& w, const TopkHead& head) {
  // The product is formed in 64 bits; at 248320 x 5120 it is 2542796800, past the int32 range. A
  // larger payload is accepted.
  const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(head.rows) * static_cast<std::uint64_t>(head.k);
  return w.qtype == QType::BF16 && w.layout == drelix::WeightLayout::Direct && w.rank == 2 &&
         w.rows == head.rows && w.shape[0] == head.rows && w.padded_shape[0] == head.rows && w.k == head.k &&
         w.shape[1] == head.k && w.padded_shape[1] == head.k && w.payload_bytes >= bytes && w.qdata != 0 &&
         w.qdata % 16 == 0;
}

// Hidden and both outputs; returns the column count.
std::int32_t check_columns(const Tensor& hidden, const Weight& weight, const Tensor& ids,
                           const Tensor& scores) {
  // Under exact admission only the tabled hidden size exists; otherwise the
  // head's own K (the profile check follows).
  const std::int32_t k = drelix::admits_kernel_shape(false) ? weight.k : kTopkHiddenSize;
  // The count comes from hidden itself, so is_matrix cannot reject it and n >= 1 is tested
  // separately; both outputs must then match it.
  const std::int32_t n = hidden.ne[1];
  require(n >= 1 && is_matrix(hidden, DType::BF16, k, n, 16), "linear_topk: invalid hidden");
  require(is_matrix(ids, DType::I32, kTopkCandidates, n, 16), "linear_topk: invalid candidate_ids");
  require(is_matrix(scores, DType::FP32, kTopkCandidates, n, 16), "linear_topk: invalid candidate_scores");
  // Chunks run one after another, so an output lying over hidden could be written by the first
  // chunk before a later chunk had read its columns.
  require(!intersects(range_of(hidden), range_of(ids)) && !intersects(range_of(hidden), range_of(scores)) &&
              !intersects(range_of(ids), range_of(scores)),
          "linear_topk: input and outputs must not overlap");
  return n;
}

// The weight's code and scale planes.
void weight_planes(const Weight& w, const TopkHead& head, ByteRange& codes, ByteRange& scales) {
  const std::uint64_t nk = static_cast<std::uint64_t>(head.rows) * static_cast<std::uint64_t>(head.k);
  // For 248320 x 5120, nk is 1271398400: Q8 takes one byte per code and an FP16 scale per 32
  // codes, 79462400 bytes of scales, while FP8 has one scale per row, 496640 bytes. Q4 packs two
  // codes in a byte.
  switch (head.profile) {
    case TopkHeadProfile::Q8Full:
      codes = {w.qdata, nk};
      scales = {w.scales, nk / 32 * 2};
      break;
    case TopkHeadProfile::Fp8Full:
      codes = {w.qdata, nk};
      scales = {w.scales, static_cast<std::uint64_t>(head.rows) * 2};
      break;
    case TopkHeadProfile::Q4Optimized:
      codes = {w.qdata, nk / 2};
      scales = {w.scales, nk / 64 * 2};
      break;
    case TopkHeadProfile::Bf16Full:
      codes = {w.qdata, nk * 2};
      // No scale plane; the empty range intersects nothing.
      scales = {};
      break;
  }
}

// Expects arguments the entry has already checked. Each turn plans and carves one chunk, tests the
// carved memory against what the chunk reads and writes, and only then enqueues it.
void run_core(const TopkHead& head, const Tensor& hidden, const Weight& weight, std::int32_t valid_rows,
              const Tensor& row_map, const Tensor& ids, const Tensor& scores, drelix::DeviceArena& arena,
              cudaStream_t stream) {
  // Comes before the arena is touched, so a backend that has no kernels for this profile refuses
  // with nothing carved.
  detail::require_linear_topk_units(head.profile);
  const std::int32_t columns = hidden.ne[1];
  ByteRange codes, scale_plane;
  weight_planes(weight, head, codes, scale_plane);
  // 300 columns give chunks starting at 0, 128 and 256, the last one 44 wide.
  for (std::int32_t e = 0; e < columns; e += kTopkChunkColumns) {
    // Taken before the plan carves and held for one turn of the loop, so it covers just this
    // chunk's workspace.
    const drelix::ArenaMark mark = arena.mark();
    const detail::LinearTopkChunk chunk =
        detail::plan_linear_topk_chunk(head, weight, hidden, valid_rows, row_map, ids, scores, e, arena);
    const LinearTopkWorkspace& ws = chunk.workspace;

    const ByteRange live[] = {range_of(hidden), range_of(ids), range_of(scores), range_of(row_map)};
    const ByteRange work[] = {range_of(ws.partial), range_of(ws.level1), range_of(ws.level2),
                              range_of(ws.group_done)};
    // The workspace addresses exist only after carving, so the entries cannot test them. A
    // producer writes partial keys while it still reads hidden and the id map; shared bytes would
    // corrupt its own input. A null row_map counts as empty here.
    for (const ByteRange& w : work) {
      for (const ByteRange& l : live)
        require(!intersects(w, l), "linear_topk: workspace overlaps a live tensor");
    }
    // The head is read again by each chunk, so a write into its codes or scales would spoil later
    // chunks and later calls.
    for (const ByteRange& plane : {codes, scale_plane}) {
      for (const ByteRange& l : live)
        require(!intersects(plane, l), "linear_topk: weight plane overlaps a live tensor");
      for (const ByteRange& w : work)
        require(!intersects(plane, w), "linear_topk: weight plane overlaps a live tensor");
    }
    // Work on one stream executes in submission order, so a later chunk can use the same scratch
    // bytes while an earlier one is still queued.
    detail::run_linear_topk_chunk(chunk, stream);
  }
}

}  // namespace

void linear_topk_optimized_head(const Tensor& hidden, const Weight& weight, const Tensor& row_to_global_ids,
                                const Tensor& candidate_ids, const Tensor& candidate_scores,
                                drelix::DeviceArena& arena, cudaStream_t stream) {
  // Columns are checked before the head is resolved, so a bad hidden is reported ahead of an
  // unsupported weight.
  check_columns(hidden, weight, candidate_ids, candidate_scores);
  const TopkHead head = resolve_topk_head(weight.qtype, weight.rows, weight.k);
  // resolve_topk_head also accepts the full-head formats; they are turned away here.
  require(head.profile == TopkHeadProfile::Q4Optimized, "linear_topk: invalid optimized-head profile");
  require(is_row_split_head(weight, QType::Q4_G64_FP16, 64, head), "linear_topk: invalid Q4 optimized head");
  require(is_matrix(row_to_global_ids, DType::I32, head.rows, 1, 4),
          "linear_topk: invalid row_to_global_ids");
  const ByteRange map = range_of(row_to_global_ids);
  // Later chunks read the map after earlier ones have written ids and scores, so it must stay
  // clear of both outputs.
  require(!intersects(map, range_of(hidden)) && !intersects(map, range_of(candidate_ids)) &&
              !intersects(map, range_of(candidate_scores)),
          "linear_topk: id map overlaps input or output");
  // The 0 is a filler for valid_rows: with a map present, the host producer excludes rows by map
  // entry and does not look at the count.
  run_core(head, hidden, weight, 0, row_to_global_ids, candidate_ids, candidate_scores, arena, stream);
}

void linear_topk_full_head(const Tensor& hidden, const Weight& weight, std::int32_t valid_rows,
                           const Tensor& candidate_ids, const Tensor& candidate_scores,
                           drelix::DeviceArena& arena, cudaStream_t stream) {
  check_columns(hidden, weight, candidate_ids, candidate_scores);
  const TopkHead head = resolve_topk_head(weight.qtype, weight.rows, weight.k);
  // The tabled head excludes exactly the rows beyond the public vocabulary;
  // other heads (structural admission) take any count of leading rows.
  const bool listed_rows = valid_rows == kTopkFullHeadValidRows && head.rows == kTopkFullHeadRows;
  // At least one row must stay eligible. The tabled pair, 248077 of 248320, leaves out the last
  // 243 rows.
  const bool rows_in_head = valid_rows >= 1 && valid_rows <= head.rows;
  // The Q4 head is refused because its rows get their token ids from a map, which this entry does
  // not take.
  require(head.profile != TopkHeadProfile::Q4Optimized && rows_in_head &&
              drelix::admits_kernel_shape(listed_rows),
          "linear_topk: invalid full-head profile or valid_rows");
  if (head.profile == TopkHeadProfile::Fp8Full) {
    detail::check_fp8_weight(weight, "linear_topk FP8 full head");
  } else if (head.profile == TopkHeadProfile::Bf16Full) {
    require(is_bf16_head(weight, head), "linear_topk: invalid BF16 full head");
  } else {
    require(is_row_split_head(weight, QType::Q8_G32_FP16, 32, head), "linear_topk: invalid Q8 full head");
  }
  // The null map makes a row index its own id and puts valid_rows in charge of exclusion.
  run_core(head, hidden, weight, valid_rows, Tensor{}, candidate_ids, candidate_scores, arena, stream);
}

std::uint64_t linear_topk_workspace(QType qtype, std::int32_t rows, std::int32_t k, std::int32_t lo_columns,
                                    std::int32_t hi_columns) {
  const TopkHead head = resolve_topk_head(qtype, rows, k);
  require(lo_columns >= 1 && hi_columns >= lo_columns, "linear_topk workspace: invalid column interval");
  drelix::WorkspaceLayout layout;
  // Uses the same group counts and reservations as plan_linear_topk_chunk, so the answer follows a
  // change in the tile table.
  auto size_chunk = [&](std::int32_t i) {
    const drelix::WorkspaceLayout::ScratchScope scope(layout);
    reserve_topk_workspace(layout,
                           topk_group_counts(head.rows, topk_tile_config(head.profile, i).rows_per_group), i);
  };
  // Each width is sized because bytes do not grow steadily with columns: Q4 at 16 columns has 8192
  // groups and 16777216 bytes of partial keys, at 17 columns 2048 groups and 4456448 bytes.
  for (std::int32_t i = lo_columns; i <= std::min(hi_columns, kTopkChunkColumns); ++i) size_chunk(i);
  // A call beyond 128 columns runs at least one full chunk and perhaps a shorter last one, whose
  // possible widths the loop covers. Remainder 0 needs no turn, as the last chunk is then full.
  if (hi_columns > kTopkChunkColumns) {
    size_chunk(kTopkChunkColumns);
    for (std::int32_t i = 1; i < kTopkChunkColumns; ++i) {
      // The smallest column count n >= lo with n mod 128 == i.
      const std::int64_t lo = lo_columns;
      // The outer modulo corrects the negative remainder C++ can give. For lo 200 and i 10: 200 %
      // 128 is 72, 10 - 72 is -62, which becomes 66, so n is 266 and 266 % 128 is 10. 64 bits keep
      // n from overflowing near the int32 limit.
      const std::int64_t n =
          lo + ((i - lo % kTopkChunkColumns) % kTopkChunkColumns + kTopkChunkColumns) % kTopkChunkColumns;
      // When even the smallest such count exceeds hi_columns, no call in the interval ends in a
      // chunk of i columns.
      if (n <= hi_columns) size_chunk(i);
    }
  }
  return layout.total_bytes(256);
}

namespace detail {

LinearTopkChunk plan_linear_topk_chunk(const TopkHead& head, const Weight& weight, const Tensor& hidden,
                                       std::int32_t valid_rows, const Tensor& row_map, const Tensor& ids,
                                       const Tensor& scores, std::int32_t first_column,
                                       drelix::DeviceArena& arena) {
  const std::int32_t e = first_column, n = std::min(hidden.ne[1] - e, kTopkChunkColumns);
  LinearTopkChunk chunk;
  chunk.head = head;
  chunk.weight = weight;
  // The column index is widened before it is multiplied by the stride; column 128 of a 5120-value
  // hidden starts at byte 1310720.
  chunk.hidden = Tensor(hidden.data + static_cast<std::uint64_t>(e) * hidden.nb[1], DType::BF16, {head.k, n});
  chunk.candidate_ids =
      Tensor(ids.data + static_cast<std::uint64_t>(e) * ids.nb[1], DType::I32, {kTopkCandidates, n});
  chunk.candidate_scores =
      Tensor(scores.data + static_cast<std::uint64_t>(e) * scores.nb[1], DType::FP32, {kTopkCandidates, n});
  chunk.valid_rows = valid_rows;
  // Passed whole, since it is indexed by head row and not by column.
  chunk.row_map = row_map;
  // Chosen from this chunk's own width, so the last chunk may be grouped differently: 140 Q8
  // columns run as 128 in groups of 64 rows, then 12 in groups of 128.
  chunk.tile = topk_tile_config(head.profile, n);
  chunk.producer = plan_topk_producer(head, chunk.tile, n);
  // One set of counts feeds the merge plan, the reservations and the workspace fields. They must
  // agree, because key positions in the partial and level tensors are computed from them.
  const TopkGroupCounts counts = topk_group_counts(head.rows, chunk.tile.rows_per_group);
  chunk.merge = plan_topk_merge(counts, n);

  drelix::WorkspaceLayout layout;
  const TopkWorkspaceRegions regions = reserve_topk_workspace(layout, counts, n);
  // Regions have no address until they are resolved against the carved span, so carving has to
  // follow the last reservation.
  const drelix::DeviceSpan scratch = carve_workspace(arena, layout);
  LinearTopkWorkspace& ws = chunk.workspace;
  ws.tile_columns = chunk.tile.tile_columns;
  ws.block_k = chunk.tile.block_k;
  ws.partial = regions.partial.resolve(scratch);
  ws.level1 = regions.level1.resolve(scratch);
  // With a single merge level this stays a default tensor, and the first merge launch already
  // writes the result.
  if (regions.has_level2) ws.level2 = regions.level2.resolve(scratch);
  ws.group_done = regions.group_done.resolve(scratch);
  ws.groups = counts.groups;
  ws.level1_groups = counts.level1_groups;
  ws.level2_groups = counts.level2_groups;
  ws.columns = n;
  ws.rows_per_group = chunk.tile.rows_per_group;
  return chunk;
}

}  // namespace detail
}  // namespace ops
