// linear_topk entry checks: their order and messages, the workspace and
// weight-plane overlap refusals, and exact kernel-shape admission. Nothing
// is written and the arena is rewound when a call is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/linear_topk/topk_fixture.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// 16-byte aligned host storage.
struct Buffer {
  explicit Buffer(std::size_t bytes) : storage(bytes + 256) {}
  std::uint64_t at(std::size_t offset = 0) const { return (addr(storage.data()) + 255) / 256 * 256 + offset; }
  std::vector<std::uint8_t> storage;
};

class LinearTopkChecks : public ::testing::Test {
 public:
  static constexpr int kK = 128, kRows = 96, kN = 3;

  void SetUp() override {
    drelix::host::reset_controls();
    std::mt19937 rng(3);
    q8_ = topk_test::exact_head(QType::Q8_G32_FP16, kRows, kK, rng);
    fp8_ = topk_test::exact_head(QType::FP8, kRows, kK, rng);
    q4_ = topk_test::exact_head(QType::Q4_G64_FP16, kRows, kK, rng);
    hidden = Tensor(io_.at(0), DType::BF16, {kK, kN});
    ids = Tensor(io_.at(4096), DType::I32, {16, kN});
    scores = Tensor(io_.at(8192), DType::FP32, {16, kN});
    map = Tensor(io_.at(12288), DType::I32, {kRows});
    std::fill(io_.storage.begin(), io_.storage.end(), 0x5a);
  }
  void TearDown() override { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }

  std::string full(const Weight& w, int valid_rows) {
    return message([&] { ops::linear_topk_full_head(hidden, w, valid_rows, ids, scores, arena_, nullptr); });
  }
  std::string optimized(const Weight& w) {
    return message([&] { ops::linear_topk_optimized_head(hidden, w, map, ids, scores, arena_, nullptr); });
  }
  std::string message(const std::function<void()>& call) {
    const std::vector<std::uint8_t> before = io_.storage;
    try {
      call();
    } catch (const std::exception& e) {
      EXPECT_EQ(arena_.offset(), 0u);
      EXPECT_EQ(io_.storage, before) << "a refused call wrote its outputs";
      return e.what();
    }
    return "no throw";
  }

  Buffer io_{16384 + 512};
  drelix::DeviceArena arena_{1 << 20};
  std::unique_ptr<linear_test::HostWeight> q8_, fp8_, q4_;
  Tensor hidden, ids, scores, map;
};

TEST_F(LinearTopkChecks, OperandsAreCheckedInOrder) {
  struct Case {
    const char* what;
    std::function<void(LinearTopkChecks&, Weight&)> spoil;
    bool optimized;
    std::string message;
  };
  const Case cases[] = {
      {"hidden dtype, ids too",
       [](auto& t, Weight&) {
         t.hidden.dtype = DType::FP32;
         t.ids.ne[0] = 8;
       },
       false, "linear_topk: invalid hidden"},
      {"hidden K",
       [](auto& t, Weight&) {
         t.hidden = Tensor(t.hidden.data, DType::BF16, {kK + 32, kN});
       },
       false, "linear_topk: invalid hidden"},
      {"hidden alignment", [](auto& t, Weight&) { t.hidden.data += 2; }, true, "linear_topk: invalid hidden"},
      {"ids extent",
       [](auto& t, Weight&) {
         t.ids = Tensor(t.ids.data, DType::I32, {8, 2 * kN});
       },
       false, "linear_topk: invalid candidate_ids"},
      {"scores dtype", [](auto& t, Weight&) { t.scores.dtype = DType::I32; }, false,
       "linear_topk: invalid candidate_scores"},
      {"scores over ids", [](auto& t, Weight&) { t.scores.data = t.ids.data; }, true,
       "linear_topk: input and outputs must not overlap"},
      {"q6 head", [](auto&, Weight& w) { w.qtype = QType::Q6_G64_FP16; }, false,
       "linear_topk: unsupported head profile"},
      {"bf16 label on row-split codes", [](auto&, Weight& w) { w.qtype = QType::BF16; }, false,
       "linear_topk: invalid BF16 full head"},
      {"Q8 group", [](auto&, Weight& w) { w.group = 64; }, false, "linear_topk: invalid Q8 full head"},
      {"Q8 scales", [](auto&, Weight& w) { w.scales += 8; }, false, "linear_topk: invalid Q8 full head"},
      {"Q8 to the optimized entry", [](auto&, Weight&) {}, true,
       "linear_topk: invalid optimized-head profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Weight w = q8_->weight;
    c.spoil(*this, w);
    EXPECT_EQ(c.optimized ? optimized(w) : full(w, kRows), c.message);
  }
}

TEST_F(LinearTopkChecks, HeadSpecificChecks) {
  EXPECT_EQ(full(q4_->weight, kRows), "linear_topk: invalid full-head profile or valid_rows");
  EXPECT_EQ(full(q8_->weight, 0), "linear_topk: invalid full-head profile or valid_rows");
  EXPECT_EQ(full(q8_->weight, kRows + 1), "linear_topk: invalid full-head profile or valid_rows");
  Weight fp8 = fp8_->weight;
  fp8.scale_dtype = DType::FP16;
  EXPECT_EQ(full(fp8, kRows), "linear_topk FP8 full head: invalid FP8 weight");
  Weight q4 = q4_->weight;
  q4.high = 16;
  EXPECT_EQ(optimized(q4), "linear_topk: invalid Q4 optimized head");
  map = Tensor(map.data, DType::I32, {kRows - 1});
  EXPECT_EQ(optimized(q4_->weight), "linear_topk: invalid row_to_global_ids");
  map = Tensor(scores.data + 4, DType::I32, {kRows});
  EXPECT_EQ(optimized(q4_->weight), "linear_topk: id map overlaps input or output");
}

TEST_F(LinearTopkChecks, ScratchMustNotOverlapLiveMemory) {
  // An arena whose block holds the hidden matrix hands out overlapping scratch.
  Buffer block(1 << 20);
  hidden = Tensor(block.at(0), DType::BF16, {kK, kN});
  drelix::DeviceArena over_hidden(drelix::DeviceSpan{block.at(0), 1 << 19});
  EXPECT_EQ(message([&] {
              ops::linear_topk_full_head(hidden, q8_->weight, kRows, ids, scores, over_hidden, nullptr);
            }),
            "linear_topk: workspace overlaps a live tensor");
  EXPECT_EQ(over_hidden.offset(), 0u);

  // A weight whose planes lie inside the arena's block.
  hidden = Tensor(io_.at(0), DType::BF16, {kK, kN});
  drelix::DeviceArena over_weight(drelix::DeviceSpan{q8_->weight.qdata, kRows * kK});
  EXPECT_EQ(message([&] {
              ops::linear_topk_full_head(hidden, q8_->weight, kRows, ids, scores, over_weight, nullptr);
            }),
            "linear_topk: weight plane overlaps a live tensor");
  EXPECT_EQ(over_weight.offset(), 0u);
}

TEST_F(LinearTopkChecks, ExactAdmissionRefusesUntabledHeads) {
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  // Only the tabled hidden size exists.
  EXPECT_EQ(full(q8_->weight, kRows), "linear_topk: invalid hidden");
  Buffer wide(5120 * 2 * kN);
  hidden = Tensor(wide.at(0), DType::BF16, {5120, kN});
  EXPECT_EQ(full(q8_->weight, kRows), "linear_topk: unsupported head profile");
  // The tabled Q8 head takes exactly 248077 valid rows (refused before any
  // plane is read, so a header without storage suffices).
  Weight tabled = q8_->weight;
  tabled.rows = tabled.shape[0] = tabled.padded_shape[0] = 248320;
  tabled.k = tabled.shape[1] = tabled.padded_shape[1] = 5120;
  EXPECT_EQ(full(tabled, 248000), "linear_topk: invalid full-head profile or valid_rows");
}

}  // namespace
