// Linear top-k at the full 248320-row head (248077 valid rows) under
// emulation, on sampled producer blocks: the producers run only on a few
// row groups (the first, one in the middle, the one the valid rows end in
// and the last), whose weight rows are random, as are the rows past the
// valid ones in their group and the rows of the groups beside them (with
// larger scales, so a producer reading outside its group would rank them);
// every other row of the reserved weight is zero. The groups that do not run leave empty
// keys, which rank below every candidate; so do the blocks of the first
// merge level that take none of the sampled groups. Every block of the final
// level runs (the last of a column writes its result). The reference is the host entry on
// a head of just the sampled groups' rows, its ids mapped back to head rows;
// ids and scores compare bit for bit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/weight_view.h"
#include "device/runtime.h"
#include "emulation/band_parity.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/linear_topk/linear_topk_run.h"

namespace drelix::emulation {
namespace {

constexpr std::int32_t kRows = ops::kTopkFullHeadRows;
constexpr std::int32_t kValid = ops::kTopkFullHeadValidRows;
constexpr std::int32_t kK = ops::kTopkHiddenSize;

// A Q8 or FP8 head of `rows` x 5120 in its resident encoding, at reserved
// address space: one code byte per value, then the scale plane (FP16 per 32
// values, or one BF16 per row).
class NativeHead {
 public:
  static std::uint64_t bytes(QType qtype, std::int32_t rows) {
    return encoding(qtype, rows).encoded_bytes + 256;
  }
  NativeHead(QType qtype, std::int32_t rows, Reservation& planes) {
    object_.encoding = encoding(qtype, rows);
    object_.device_address = planes.take(object_.encoding.encoded_bytes);
    WeightView view;
    view.shape = {static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(kK)};
    view.regions.push_back({&object_, 0, object_.encoding.elements});
    weight_ = make_native_weight(view, 1.0f);
  }
  const Weight& weight() const { return weight_; }
  std::uint64_t scale_row_bytes() const {
    return weight_.qtype == QType::FP8 ? 2 : object_.encoding.scale_row_bytes;
  }
  // Rows [r0, r0 + count) as a plain view for `Format::fill`.
  Weight rows(const Format& format, std::int64_t r0, std::int32_t count) const {
    if (format.scale_bytes(kK) != static_cast<std::int64_t>(scale_row_bytes()))
      throw std::logic_error("scale rows differ");
    return format.weight(weight_.qdata + r0 * kK, weight_.scales + r0 * scale_row_bytes(), count, kK);
  }
  void scale_rows(std::int64_t r0, std::int64_t count, float factor) const {
    auto* scales = reinterpret_cast<std::uint16_t*>(weight_.scales + r0 * scale_row_bytes());
    for (std::uint64_t i = 0; i < count * scale_row_bytes() / 2; ++i) {
      scales[i] = weight_.qtype == QType::FP8 ? float_to_bf16(bf16_to_float(scales[i]) * factor)
                                              : float_to_fp16(fp16_to_float(scales[i]) * factor);
    }
  }
  void copy_rows(const NativeHead& from, std::int64_t from_row, std::int64_t to_row,
                 std::int64_t count) const {
    std::memcpy(reinterpret_cast<void*>(weight_.qdata + to_row * kK),
                reinterpret_cast<const void*>(from.weight_.qdata + from_row * kK), count * kK);
    std::memcpy(reinterpret_cast<void*>(weight_.scales + to_row * scale_row_bytes()),
                reinterpret_cast<const void*>(from.weight_.scales + from_row * scale_row_bytes()),
                count * scale_row_bytes());
  }

 private:
  static WeightEncoding encoding(QType qtype, std::int32_t rows) {
    const std::uint64_t shape[] = {static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(kK)};
    return WeightEncoding(qtype, qtype == QType::FP8 ? WeightLayout::RowScale : WeightLayout::RowSplit,
                          shape);
  }
  ResidentWeightObject object_;
  Weight weight_;
};

void expect_full_head(QType qtype, std::int32_t n, std::mt19937& rng) {
  SCOPED_TRACE("format " + std::to_string(static_cast<int>(qtype)) + ", n " + std::to_string(n));
  const Format format{qtype};
  const ops::TopkHead head = ops::resolve_topk_head(qtype, kRows, kK);
  const std::int32_t per_group = ops::topk_tile_config(head.profile, n).rows_per_group;
  const std::int32_t groups = (kRows + per_group - 1) / per_group;
  const std::vector<std::int32_t> sampled = {0, groups / 2, (kValid - 1) / per_group, groups - 1};
  ASSERT_LT(sampled[2], sampled[3]);

  // The head: reserved, random in the sampled groups only. The compact head
  // holds those groups' rows one after another.
  const auto compact_rows = static_cast<std::int32_t>(sampled.size()) * per_group;
  Reservation planes(NativeHead::bytes(qtype, kRows) + NativeHead::bytes(qtype, compact_rows) + (1u << 20));
  const NativeHead full(qtype, kRows, planes), compact(qtype, compact_rows, planes);
  std::int32_t compact_valid = 0;
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    const std::int64_t r0 = static_cast<std::int64_t>(sampled[i]) * per_group;
    format.fill(full.rows(format, r0, per_group), 0, rng);
    // The 13 valid rows of the group the valid rows end in get doubled
    // scales, so that every sampled group with valid rows ranks.
    if (sampled[i] == sampled[2]) full.scale_rows(r0, per_group, 2.0f);
    compact.copy_rows(full, r0, static_cast<std::int64_t>(i) * per_group, per_group);
    compact_valid += static_cast<std::int32_t>(std::clamp<std::int64_t>(kValid - r0, 0, per_group));
  }
  // The groups beside the sampled ones hold random rows with larger scales
  // than any sampled row: a producer that read a row outside its own group
  // would rank one of them. They draw from their own generator, so the
  // sampled rows and the activations are those of a head without them.
  std::mt19937 side_rng(static_cast<unsigned>(n) * 131u + static_cast<unsigned>(qtype));
  for (const std::int32_t g : sampled) {
    for (const std::int32_t side : {g - 1, g + 1}) {
      if (side < 0 || side >= groups || std::find(sampled.begin(), sampled.end(), side) != sampled.end()) continue;
      const std::int64_t r0 = static_cast<std::int64_t>(side) * per_group;
      const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(per_group, kRows - r0));
      format.fill(full.rows(format, r0, count), 0, side_rng);
      full.scale_rows(r0, count, 4.0f);
    }
  }
  const Weight& weight = full.weight();

  DeviceBuffers b;
  auto* hidden = b.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * n, "hidden");
  fill_bf16(hidden, static_cast<std::size_t>(kK) * n, rng, -2.0f, 2.0f);
  const auto candidates = static_cast<std::size_t>(ops::kTopkCandidates) * n;
  auto* expected_ids = b.allocate<std::int32_t>(candidates, "expected ids");
  auto* expected_scores = b.allocate<float>(candidates, "expected scores");
  auto* ids = b.allocate<std::int32_t>(candidates, "ids");
  auto* scores = b.allocate<float>(candidates, "scores");
  const Tensor h = tensor(hidden, DType::BF16, {kK, n});

  DeviceArena compact_arena(ops::linear_topk_workspace(qtype, compact_rows, kK, n, n));
  ops::linear_topk_full_head(h, compact.weight(), compact_valid, tensor(expected_ids, DType::I32, {16, n}),
                             tensor(expected_scores, DType::FP32, {16, n}), compact_arena, b.stream());

  DeviceArena arena(ops::linear_topk_workspace(qtype, kRows, kK, n, n));
  const ops::detail::LinearTopkChunk chunk =
      ops::detail::plan_linear_topk_chunk(head, weight, h, kValid, Tensor(), tensor(ids, DType::I32, {16, n}),
                                          tensor(scores, DType::FP32, {16, n}), 0, arena);
  ASSERT_EQ(chunk.workspace.groups, groups);
  ASSERT_EQ(chunk.merge.launches, 2);
  for (const Tensor* level : {&chunk.workspace.partial, &chunk.workspace.level1}) {
    ASSERT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(level->data), 0, level->bytes(), b.stream()),
              cudaSuccess);
  }
  // Producers on the sampled groups, the first merge level on the blocks
  // that take them, every block of the final level.
  const auto runs = [](const std::vector<std::int32_t>& blocks, unsigned x) {
    return std::find(blocks.begin(), blocks.end(), static_cast<std::int32_t>(x)) != blocks.end();
  };
  std::vector<std::int32_t> first_merge;
  for (const std::int32_t g : sampled) first_merge.push_back(g / ops::kTopkMergeFanIn);
  sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
    if (kernel.find("linear_topk_merge_kernel<true>") != std::string::npos) return true;
    if (kernel.find("linear_topk_merge_kernel<false>") != std::string::npos)
      return runs(first_merge, block.x);
    return runs(sampled, block.x);
  });
  ops::detail::run_linear_topk_chunk(chunk, b.stream());
  ASSERT_EQ(cudaStreamSynchronize(b.stream()), cudaSuccess);
  sim::set_block_sample({});

  std::vector<bool> ranks(sampled.size(), false);
  for (std::int32_t j = 0; j < ops::kTopkCandidates; ++j) ranks[expected_ids[j] / per_group] = true;
  for (std::size_t i = 0; i + 1 < sampled.size(); ++i) EXPECT_TRUE(ranks[i]) << "group " << sampled[i];
  for (std::size_t i = 0; i < candidates; ++i) {
    ASSERT_GT(expected_scores[i], 0.0f) << "a zero row could rank at " << i;
    const std::int32_t c = expected_ids[i];
    const std::int64_t row = static_cast<std::int64_t>(sampled[c / per_group]) * per_group + c % per_group;
    EXPECT_EQ(ids[i], row) << "candidate " << i % 16 << " of column " << i / 16;
    EXPECT_EQ(std::memcmp(&scores[i], &expected_scores[i], 4), 0)
        << "candidate " << i % 16 << " of column " << i / 16 << ": " << scores[i] << " vs "
        << expected_scores[i];
  }
}

// The k-split producer (to 24 columns) and an M64 tile of each format.
TEST(LinearTopkFullHeadParity, Q8SampledGroupsThroughBothMergeLevels) {
  std::mt19937 rng(34);
  for (const std::int32_t n : {1, 25}) expect_full_head(QType::Q8_G32_FP16, n, rng);
}

TEST(LinearTopkFullHeadParity, Fp8SampledGroupsThroughBothMergeLevels) {
  std::mt19937 rng(35);
  for (const std::int32_t n : {9, 40}) expect_full_head(QType::FP8, n, rng);
}

}  // namespace
}  // namespace drelix::emulation
