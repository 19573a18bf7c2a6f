// Parity of the linear_topk producer and merge kernels with the host
// reference (the entries), on small heads with every block running (the
// two-level merge's head of 1100 groups runs a sample of its groups): every
// producer family and every M64 tile of the three heads (column counts at
// the tile table's edges), the optimized head's 16-row producer (the Q4
// sliced-K linear at its static K) at whole and partial row and column
// tiles, one- and two-level merges, columns beyond one chunk, rows excluded
// by valid_rows and by the row map, and ties (equal logits rank by token
// id). The producers keep the reference's FMA chains and sums, so ids and
// scores compare bit for bit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/arena.h"
#include "core/device_span.h"
#include "emulation/linear_topk_call.h"
#include "emulation/parity.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/linear_topk/linear_topk_plan.h"
#include "ops/linear_topk/linear_topk_run.h"
#include "ops/linear_topk/topk_select.cuh"

namespace drelix::emulation {

// Each warp sorts its 32 x PerLane keys (position lane * PerLane + slot).
template <int PerLane>
__global__ void warp_sort_keys(std::uint64_t* keys) {
  std::uint64_t mine[PerLane];
  std::uint64_t* base = keys + (threadIdx.x / 32) * 32 * PerLane + (threadIdx.x % 32) * PerLane;
  for (int s = 0; s < PerLane; ++s) mine[s] = base[s];
  ops::kernel::topk::warp_sort_descending(mine);
  for (int s = 0; s < PerLane; ++s) base[s] = mine[s];
}

__global__ void block_sort_keys(std::uint64_t* keys) {
  __shared__ std::uint64_t buffers[2][ops::kernel::topk::kMergeKeys];
  for (int i = static_cast<int>(threadIdx.x); i < ops::kernel::topk::kMergeKeys;
       i += static_cast<int>(blockDim.x))
    buffers[0][i] = keys[i];
  __syncthreads();
  const std::uint64_t* sorted = ops::kernel::topk::block_merge_sort(buffers[0], buffers[1]);
  for (int i = static_cast<int>(threadIdx.x); i < ops::kernel::topk::kMergeKeys;
       i += static_cast<int>(blockDim.x))
    keys[i] = sorted[i];
}

namespace {

constexpr std::int32_t kK = 256;
// The K of the optimized head's 16-row producer (chunks of up to 16 columns).
constexpr std::int32_t kSlicedK = 5120;

// The chunks of one call, planned and carved as the entry does, each run by
// the kernels.
void run_kernels(const ops::TopkHead& head, const Weight& weight, const Tensor& hidden,
                 std::int32_t valid_rows, const Tensor& row_map, const Tensor& ids, const Tensor& scores,
                 DeviceArena& arena, cudaStream_t stream) {
  for (std::int32_t e = 0; e < hidden.ne[1]; e += ops::kTopkChunkColumns) {
    const ArenaMark mark = arena.mark();
    ops::detail::run_linear_topk_chunk(
        ops::detail::plan_linear_topk_chunk(head, weight, hidden, valid_rows, row_map, ids, scores, e, arena),
        stream);
  }
}

// One call of either entry against the kernels; the row map (optimized head)
// or valid_rows (full heads) excludes rows.
void expect_call(const linear_test::HostWeight& hw, std::int32_t n, std::int32_t valid_rows,
                 const std::vector<std::int32_t>* map, std::mt19937& rng) {
  const Weight& w = hw.weight;
  SCOPED_TRACE("format " + std::to_string(static_cast<int>(w.qtype)) + ", rows " + std::to_string(w.rows) +
               ", n " + std::to_string(n));
  TopkCall call(w, n, valid_rows, map, rng);
  call.buffers.expect_parity([&] { call.run_entry(); },
                             [&] {
                               run_kernels(call.head, w, call.hidden, valid_rows, call.row_map, call.ids,
                                           call.scores, *call.arena, call.buffers.stream());
                             });
}

TEST(LinearTopkParity, FullHeadsAtEveryProducerTile) {
  std::mt19937 rng(31);
  // 700 rows, 650 valid: partial last groups of 64 and 128 rows. Column
  // counts: the k-split producers (8, 16 and 24 columns), the M64 tiles of
  // 128 rows (Q8 at 25) and of 64, the Q8 96-column tile with its raised
  // shared-memory limit, FP8's (96, 64) tile at 89, two chunks at 131 (the
  // first with eight column tiles per warp), and 24 warps at 48. Each tile
  // width is a kernel instance of its own.
  const struct {
    QType format;
    std::vector<std::int32_t> columns;
  } cases[] = {{QType::Q8_G32_FP16, {1, 24, 25, 48, 96, 131}}, {QType::FP8, {9, 40, 89}}};
  for (const auto& c : cases) {
    auto hw = linear_test::random_weight(c.format, 700, kK, rng);
    for (const std::int32_t n : c.columns) expect_call(*hw, n, 650, nullptr, rng);
  }
  // K 1024: each k-split warp walks four staged chunks.
  for (const QType format : {QType::Q8_G32_FP16, QType::FP8}) {
    auto hw = linear_test::random_weight(format, 200, 1024, rng);
    expect_call(*hw, 20, 190, nullptr, rng);
  }
}

std::vector<std::int32_t> sparse_map(std::int32_t rows) {
  std::vector<std::int32_t> map(rows);
  for (std::int32_t r = 0; r < rows; ++r) map[r] = r % 5 == 3 ? 2147483647 : (r * 7919) % 200003;
  return map;
}

// Every producer instance of the three heads' launch tables runs once: the
// widest column count the tile table gives each kernel (the k-split widths
// 8, 16 and 24 and every M64 tile, FP8's 96-column tile over both block K),
// on heads of 200 rows: whole row groups and a partial last one, cut by
// valid_rows on the full heads.
TEST(LinearTopkParity, EveryProducerInstanceAtItsWidestChunk) {
  std::mt19937 rng(36);
  const struct {
    QType format;
    std::int32_t rows;
  } heads[] = {{QType::Q8_G32_FP16, 200}, {QType::FP8, 200}, {QType::Q4_G64_FP16, 200}};
  for (const auto& h : heads) {
    auto hw = linear_test::random_weight(h.format, h.rows, kK, rng);
    const ops::TopkHead head = ops::resolve_topk_head(h.format, h.rows, kK);
    std::map<std::string, std::int32_t> widest;
    for (std::int32_t n = 1; n <= ops::kTopkChunkColumns; ++n) {
      const ops::TopkTileConfig tile = ops::topk_tile_config(head.profile, n);
      // The optimized head's 16-row producer runs at its static K above.
      if (h.format == QType::Q4_G64_FP16 && tile.rows_per_group == 16) continue;
      widest[ops::plan_topk_producer(head, tile, n).launch.kernel] = n;
    }
    const std::vector<std::int32_t> map = sparse_map(h.rows);
    for (const auto& [kernel, n] : widest) {
      SCOPED_TRACE(kernel);
      expect_call(*hw, n, h.format == QType::Q4_G64_FP16 ? 0 : h.rows - 7,
                  h.format == QType::Q4_G64_FP16 ? &map : nullptr, rng);
    }
  }
}

// The two-level merge of the 16-row producer over a head of 1100 groups: the
// producer runs only the blocks of `groups` (its block x is the group), and
// the other groups' partial keys start as the reference's, computed once
// beforehand; the merges run whole over every group. The workspace, ids and
// scores are compared whole, so a sampled block that stores a key at another
// group's slot still fails.
void expect_sampled_groups(const linear_test::HostWeight& hw, std::int32_t n,
                           const std::vector<std::int32_t>& map, const std::vector<std::uint32_t>& groups,
                           std::mt19937& rng) {
  const Weight& w = hw.weight;
  TopkCall call(w, n, 0, &map, rng);
  ops::detail::LinearTopkChunk chunk;
  {
    // The entry carves the same workspace again from the rewound arena.
    const ArenaMark mark = call.arena->mark();
    chunk = ops::detail::plan_linear_topk_chunk(call.head, w, call.hidden, 0, call.row_map, call.ids,
                                                call.scores, 0, *call.arena);
  }
  const ops::LinearTopkWorkspace& ws = chunk.workspace;
  ASSERT_GT(ws.level2_groups, 0);
  // The outputs' initial contents, restored after the reference's pass.
  std::vector<std::vector<unsigned char>> saved;
  const Tensor* outputs[] = {&call.ids, &call.scores, &ws.partial, &ws.level1, &ws.level2, &ws.group_done};
  for (const Tensor* t : outputs) {
    const auto* p = reinterpret_cast<const unsigned char*>(t->data);
    saved.emplace_back(p, p + t->bytes());
  }
  call.run_entry();
  ASSERT_EQ(cudaStreamSynchronize(call.buffers.stream()), cudaSuccess);
  const auto* keys = reinterpret_cast<const unsigned char*>(ws.partial.data);
  const std::vector<unsigned char> reference_keys(keys, keys + ws.partial.bytes());
  for (std::size_t i = 0; i < saved.size(); ++i)
    std::memcpy(reinterpret_cast<void*>(outputs[i]->data), saved[i].data(), saved[i].size());
  std::memcpy(reinterpret_cast<void*>(ws.partial.data), reference_keys.data(), reference_keys.size());
  sim::set_block_sample([&groups](const std::string& kernel, const dim3& block) {
    return kernel.find("linear_topk_merge") != std::string::npos ||
           std::find(groups.begin(), groups.end(), block.x) != groups.end();
  });
  call.buffers.expect_parity([&] { call.run_entry(); },
                             [&] { ops::detail::run_linear_topk_chunk(chunk, call.buffers.stream()); });
  sim::set_block_sample({});
}

TEST(LinearTopkParity, OptimizedHeadMapsRowsAndMergesTwoLevels) {
  std::mt19937 rng(32);
  // 1100 groups of 16 rows give two merge levels for the 16-row producer;
  // it runs the groups at both ends, at the level-1 blocks' edges and at the
  // level-2 edge (1024), and a spread between.
  const std::int32_t rows = 1100 * 16;
  auto hw = linear_test::random_weight(QType::Q4_G64_FP16, rows, kSlicedK, rng);
  std::vector<std::int32_t> map = sparse_map(rows);
  std::vector<std::uint32_t> groups{0, 1, 31, 32, 63, 64, 1023, 1024, 1025, 1087, 1088, 1098, 1099};
  for (std::uint32_t g = 97; g < 1100; g += 97) groups.push_back(g);
  {
    SCOPED_TRACE("1100 groups, sampled");
    expect_sampled_groups(*hw, 3, map, groups, rng);
  }
  // The M64 tiles: 32 and 48 columns over 128-value K blocks, 120 columns
  // over 64-value blocks (half a scale group per stage) on fewer rows.
  auto small = linear_test::random_weight(QType::Q4_G64_FP16, 900, kK, rng);
  map = sparse_map(900);
  for (const std::int32_t n : {17, 41}) expect_call(*small, n, 0, &map, rng);
  auto few = linear_test::random_weight(QType::Q4_G64_FP16, 150, kK, rng);
  map.resize(150);
  expect_call(*few, 113, 0, &map, rng);
}

// The 16-row producer's tiles: 8 and 16 columns per block, whole and
// partial column tiles, and a head of whole row tiles (every slot of every
// group stored by its row) or with a partial last one (its slots beyond the
// head read as empty). Each width runs on both heads, at a whole column tile
// on one and a partial one on the other (the row and column bounds are
// separate guards).
TEST(LinearTopkParity, OptimizedHeadSlicedKTiles) {
  std::mt19937 rng(35);
  const struct {
    std::int32_t rows;
    std::int32_t columns[2];
  } heads[] = {{40 * 16, {8, 11}}, {40 * 16 + 9, {1, 16}}};
  for (const auto& h : heads) {
    auto hw = linear_test::random_weight(QType::Q4_G64_FP16, h.rows, kSlicedK, rng);
    const std::vector<std::int32_t> map = sparse_map(h.rows);
    for (const std::int32_t n : h.columns) expect_call(*hw, n, 0, &map, rng);
  }
}

// The selections' sorts against std::sort on keys with many repeats (empty
// slots, one logit under several ids, one key several times) and keys on
// both sides of the sign bit.
TEST(LinearTopkParity, SortsOrderKeysAsTheHostSort) {
  std::mt19937 rng(34);
  const float logits[] = {-0.0f, 0.0f, 1.5f, -1.5f, 3.0f};
  auto random_key = [&] {
    const std::uint32_t pick = rng() % 8;
    if (pick == 0) return std::uint64_t{0};
    return ops::score_id_order_key(logits[rng() % 5], static_cast<std::int32_t>(rng() % 6));
  };
  DeviceBuffers buffers;
  auto expect_sorted = [&](std::size_t count, auto launch) {
    auto* keys = buffers.allocate<std::uint64_t>(count, "keys");
    std::vector<std::uint64_t> want(count);
    for (std::size_t i = 0; i < count; ++i) keys[i] = want[i] = random_key();
    launch(keys);
    ASSERT_EQ(cudaStreamSynchronize(buffers.stream()), cudaSuccess);
    const std::size_t run = count == 512 ? 512 : count / 2;  // two warps
    for (std::size_t first = 0; first < count; first += run)
      std::sort(want.begin() + static_cast<std::ptrdiff_t>(first),
                want.begin() + static_cast<std::ptrdiff_t>(first + run), std::greater<>());
    EXPECT_EQ(std::vector<std::uint64_t>(keys, keys + count), want);
  };
  const cudaStream_t stream = buffers.stream();
  expect_sorted(64, [&](std::uint64_t* k) {
    ops::cuda::launch_kernel(warp_sort_keys<1>, dim3(1), dim3(64), 0, stream, k);
  });
  expect_sorted(128, [&](std::uint64_t* k) {
    ops::cuda::launch_kernel(warp_sort_keys<2>, dim3(1), dim3(64), 0, stream, k);
  });
  expect_sorted(256, [&](std::uint64_t* k) {
    ops::cuda::launch_kernel(warp_sort_keys<4>, dim3(1), dim3(64), 0, stream, k);
  });
  for (int round = 0; round < 3; ++round)
    expect_sorted(512, [&](std::uint64_t* k) {
      ops::cuda::launch_kernel(block_sort_keys, dim3(1), dim3(256), 0, stream, k);
    });
}

TEST(LinearTopkParity, EqualLogitsRankByTokenId) {
  std::mt19937 rng(33);
  // Every row the same, so every logit of a column ties; the row map gives
  // the last rows the lowest ids. K is the 16-row producer's.
  const std::int32_t rows = 300, k = kSlicedK;
  std::vector<int> codes(static_cast<std::size_t>(rows) * k);
  for (std::int32_t e = 0; e < k; ++e) codes[e] = static_cast<int>(rng() % 9) - 4;
  for (std::int32_t r = 1; r < rows; ++r) std::copy_n(codes.begin(), k, codes.begin() + r * k);
  auto q4 = linear_test::encode_weight(QType::Q4_G64_FP16, rows, k, codes,
                                       std::vector<std::uint16_t>(rows * k / 64, float_to_fp16(0.5f)));
  auto q8 = linear_test::encode_weight(QType::Q8_G32_FP16, rows, k, codes,
                                       std::vector<std::uint16_t>(rows * k / 32, float_to_fp16(0.5f)));
  std::vector<std::int32_t> map(rows);
  for (std::int32_t r = 0; r < rows; ++r) map[r] = 1000 - r;
  for (const std::int32_t n : {2, 40}) {
    expect_call(*q4, n, 0, &map, rng);
    expect_call(*q8, n, rows, nullptr, rng);
  }
}

}  // namespace
}  // namespace drelix::emulation
