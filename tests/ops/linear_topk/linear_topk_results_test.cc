// linear_topk on the host backend against the brute-force oracle: every
// producer family, one- and two-level merges, chunking beyond 128 columns,
// excluded rows and equal logits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/arena.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/linear_topk/topk_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using topk_test::Candidate;

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

struct Result {
  std::vector<std::int32_t> ids;
  std::vector<float> scores;
};

class LinearTopkResults : public drelix::testing::StreamTest {
 protected:
  // Runs the full head (row_map empty) or the optimized head.
  Result run(const linear_test::HostWeight& hw, const std::vector<std::uint16_t>& hidden, int n,
             int valid_rows, const std::vector<std::int32_t>* row_map) {
    const int k = hw.weight.k;
    Result r{std::vector<std::int32_t>(16u * n, -5), std::vector<float>(16u * n, -5.0f)};
    const Tensor h(address_of(hidden.data()), DType::BF16, {k, n});
    const Tensor ids(address_of(r.ids.data()), DType::I32, {16, n});
    const Tensor scores(address_of(r.scores.data()), DType::FP32, {16, n});
    const std::uint64_t bytes = ops::linear_topk_workspace(hw.weight.qtype, hw.weight.rows, k, n, n);
    drelix::DeviceArena arena(bytes);
    if (row_map != nullptr) {
      const Tensor map(address_of(row_map->data()), DType::I32, {hw.weight.rows});
      ops::linear_topk_optimized_head(h, hw.weight, map, ids, scores, arena, stream_);
    } else {
      ops::linear_topk_full_head(h, hw.weight, valid_rows, ids, scores, arena, stream_);
    }
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    return r;
  }

  // Every column against the oracle; slots beyond the qualifying rows hold
  // the empty candidate (id 2147483647, NaN).
  template <class IdOf>
  void expect_oracle(const linear_test::HostWeight& hw, const std::vector<std::uint16_t>& hidden, int n,
                     const Result& r, IdOf id_of) {
    for (int c = 0; c < n; ++c) {
      const std::vector<Candidate> want = topk_test::brute_force_top16(hw, hidden, c, id_of);
      for (int j = 0; j < 16; ++j) {
        SCOPED_TRACE("column " + std::to_string(c) + " slot " + std::to_string(j));
        const std::size_t i = static_cast<std::size_t>(c) * 16 + j;
        if (j < static_cast<int>(want.size())) {
          ASSERT_EQ(r.ids[i], want[j].id);
          ASSERT_EQ(r.scores[i], static_cast<float>(want[j].score));
        } else {
          ASSERT_EQ(r.ids[i], 2147483647);
          ASSERT_TRUE(std::isnan(r.scores[i]));
        }
      }
    }
  }
};

TEST_F(LinearTopkResults, FullHeadsMatchTheBruteForceTop16) {
  std::mt19937 rng(11);
  for (QType q : {QType::Q8_G32_FP16, QType::FP8}) {
    auto hw = topk_test::exact_head(q, 700, 128, rng);
    const int valid = 650;
    // 1..24 columns use the k-split producers, 25.. the M64 tiles.
    for (int n : {1, 9, 24, 30, 40, 97}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(q)) + " n=" + std::to_string(n));
      const auto hidden = topk_test::exact_hidden(128, n, rng);
      const Result r = run(*hw, hidden, n, valid, nullptr);
      expect_oracle(*hw, hidden, n, r,
                    [&](std::int64_t row) { return row < valid ? static_cast<int>(row) : -1; });
    }
  }
}

// A BF16 head (small draft models): no kernel unit reads it, so only the
// permissive host takes it, on the reference producer.
TEST_F(LinearTopkResults, Bf16FullHeadRunsOnlyUnderStructuralAdmission) {
  std::mt19937 rng(16);
  auto hw = topk_test::exact_head(QType::BF16, 700, 128, rng);
  const int valid = 650;
  for (int n : {1, 24, 30, 130}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    const auto hidden = topk_test::exact_hidden(128, n, rng);
    const Result r = run(*hw, hidden, n, valid, nullptr);
    expect_oracle(*hw, hidden, n, r,
                  [&](std::int64_t row) { return row < valid ? static_cast<int>(row) : -1; });
  }
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  EXPECT_THROW(ops::linear_topk_workspace(QType::BF16, 700, 128, 1, 1), std::invalid_argument);
  std::vector<std::int32_t> ids(16, -5);
  std::vector<float> scores(16, -5.0f);
  const auto hidden = topk_test::exact_hidden(128, 1, rng);
  drelix::DeviceArena arena(1 << 20);
  EXPECT_THROW(ops::linear_topk_full_head(Tensor(address_of(hidden.data()), DType::BF16, {128, 1}), hw->weight,
                                          valid, Tensor(address_of(ids.data()), DType::I32, {16, 1}),
                                          Tensor(address_of(scores.data()), DType::FP32, {16, 1}), arena, stream_),
               std::invalid_argument);
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  EXPECT_EQ(ids, std::vector<std::int32_t>(16, -5));
}

TEST_F(LinearTopkResults, OptimizedHeadMapsRowsAndMergesTwoLevels) {
  std::mt19937 rng(12);
  // 1100 groups of 16 rows: 35 level-1 groups, so two merge levels.
  const int rows = 1100 * 16;
  auto hw = topk_test::exact_head(QType::Q4_G64_FP16, rows, 128, rng);
  std::vector<std::int32_t> map(rows);
  for (int r = 0; r < rows; ++r) map[r] = r % 5 == 3 ? 2147483647 : (r * 7919) % 200003;
  for (int n : {3, 16, 17, 50}) {
    SCOPED_TRACE(n);
    const auto hidden = topk_test::exact_hidden(128, n, rng);
    const Result r = run(*hw, hidden, n, 0, &map);
    expect_oracle(*hw, hidden, n, r,
                  [&](std::int64_t row) { return map[row] == 2147483647 ? -1 : map[row]; });
  }
}

TEST_F(LinearTopkResults, EqualLogitsRankByTokenIdNotByRow) {
  std::mt19937 rng(13);
  // Every row the same: all logits tie.
  const int rows = 200, k = 128;
  std::vector<int> codes(rows * k);
  for (int e = 0; e < k; ++e) codes[e] = static_cast<int>(rng() % 9) - 4;
  for (int r = 1; r < rows; ++r) std::copy_n(codes.begin(), k, codes.begin() + r * k);
  const auto hidden = topk_test::exact_hidden(k, 2, rng);

  auto q4 = linear_test::encode_weight(QType::Q4_G64_FP16, rows, k, codes,
                                       std::vector<std::uint16_t>(rows * 2, drelix::float_to_fp16(1.0f)));
  std::vector<std::int32_t> map(rows);
  for (int r = 0; r < rows; ++r) map[r] = 1000 - r;  // the last rows carry the lowest ids
  const Result opt = run(*q4, hidden, 2, 0, &map);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(opt.ids[j], 1000 - (rows - 1) + j);

  auto q8 = linear_test::encode_weight(QType::Q8_G32_FP16, rows, k, codes,
                                       std::vector<std::uint16_t>(rows * 4, drelix::float_to_fp16(1.0f)));
  const Result full = run(*q8, hidden, 2, rows, nullptr);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(full.ids[16 + j], j);
    EXPECT_EQ(full.scores[16 + j], full.scores[16]);
  }
}

TEST_F(LinearTopkResults, FewQualifyingRowsLeaveEmptySlots) {
  std::mt19937 rng(14);
  auto q4 = topk_test::exact_head(QType::Q4_G64_FP16, 64, 128, rng);
  std::vector<std::int32_t> map(64, 2147483647);
  for (int r : {3, 17, 40, 41, 63}) map[r] = r + 100;
  const auto hidden = topk_test::exact_hidden(128, 4, rng);
  const Result opt = run(*q4, hidden, 4, 0, &map);
  expect_oracle(*q4, hidden, 4, opt,
                [&](std::int64_t row) { return map[row] == 2147483647 ? -1 : map[row]; });

  auto q8 = topk_test::exact_head(QType::Q8_G32_FP16, 64, 128, rng);
  const Result full = run(*q8, hidden, 4, 3, nullptr);
  expect_oracle(*q8, hidden, 4, full, [](std::int64_t row) { return row < 3 ? static_cast<int>(row) : -1; });
}

TEST_F(LinearTopkResults, ColumnsBeyond128RunInChunks) {
  std::mt19937 rng(15);
  auto hw = topk_test::exact_head(QType::FP8, 300, 32, rng);
  const int n = 257;  // chunks of 128, 128 and 1
  const auto hidden = topk_test::exact_hidden(32, n, rng);
  const Result r = run(*hw, hidden, n, 290, nullptr);
  expect_oracle(*hw, hidden, n, r, [](std::int64_t row) { return row < 290 ? static_cast<int>(row) : -1; });
}

}  // namespace
