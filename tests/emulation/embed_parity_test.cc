// Parity of the embedding gather kernels with their host references, bit for
// bit, for every table format and route: dense BF16, Q6 (grouped and
// generic), Q8 (the 2048 row and grouped forms, the packed 5120 form, the
// generic one) and FP8.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/launcher/embed_gather/embed_gather_plan.h"
#include "ops/launcher/embed_gather/embedding.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

TEST(EmbedParity, EveryTableFormat) {
  struct Case {
    QType qtype;
    int k;
  };
  const std::vector<Case> cases = {{QType::BF16, 200},         {QType::Q6_G64_FP16, 256},
                                   {QType::Q6_G64_FP16, 320},  {QType::Q8_G32_FP16, 2048},
                                   {QType::Q8_G32_FP16, 5120}, {QType::Q8_G32_FP16, 320},
                                   {QType::FP8, 5120}};
  std::mt19937 rng(101);
  for (const Case& c : cases) {
    constexpr int kRows = 40;
    constexpr int kTokens = 6;
    SCOPED_TRACE(::testing::Message() << "qtype " << static_cast<int>(c.qtype) << " k " << c.k);
    const auto weight = linear_test::random_weight(c.qtype, kRows, c.k, rng);
    DeviceBuffers b;
    auto* ids = b.allocate<std::int32_t>(kTokens, "ids");
    auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(c.k) * kTokens, "out");
    const std::int32_t picks[kTokens] = {3, 39, 0, 17, 3, 22};
    for (int t = 0; t < kTokens; ++t) ids[t] = picks[t];
    const Tensor it = tensor(ids, DType::I32, {kTokens});
    const Tensor ot = tensor(out, DType::BF16, {c.k, kTokens});
    // The entry's table form, planned the way the entry plans it.
    ops::detail::EmbedGatherPlan plan;
    b.expect_parity([&] { ops::embedding(it, weight->weight, ot, b.stream()); },
                    [&] {
                      const Weight& w = weight->weight;
                      ops::kernel::EmbedTable table;
                      switch (c.qtype) {
                        case QType::BF16:
                          table = {ops::kernel::EmbedTableKind::Bf16, kRows, c.k, c.k, w.qdata, 0, 0};
                          break;
                        case QType::FP8:
                          table = {ops::kernel::EmbedTableKind::Fp8, w.rows, w.k, w.k, w.qdata, 0, w.scales};
                          break;
                        default:
                          table = {c.qtype == QType::Q6_G64_FP16 ? ops::kernel::EmbedTableKind::Q6
                                                                 : ops::kernel::EmbedTableKind::Q8,
                                   kRows,
                                   c.k,
                                   (c.k + 127) / 128 * 128,
                                   w.qdata,
                                   w.high,
                                   w.scales};
                          break;
                      }
                      plan = ops::detail::plan_embedding(table, kTokens, ot.data);
                      ops::detail::run_embedding(plan, it, ot, b.stream());
                    });
  }
}

}  // namespace
}  // namespace drelix::emulation
