// Parity of the speculative acceptance kernels with their host references,
// bit for bit: greedy-draft acceptance on the row route and the multi-block
// route, greedy and tempered lanes, drafts that agree with the target and
// drafts that do not, and NaN logits.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "core/workspace_layout.h"
#include "emulation/parity.h"
#include "ops/launcher/workspace.h"
#include "ops/sampling/speculative_round.h"
#include "ops/sampling/speculative_round_plan.h"
#include "ops/sampling_config.h"

namespace drelix::emulation {
namespace {

TEST(SpeculativeParity, GreedyDraftAcceptanceBothRoutes) {
  constexpr int kDrafts = 3;
  constexpr int kLanes = 2;
  constexpr int kColumns = kDrafts + 1;
  std::mt19937 rng(121);
  for (const int domain : {200, 3000}) {
    for (const bool nan_logits : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "domain " << domain << " nan " << nan_logits);
      const int rows = domain + 5;
      DeviceBuffers b;
      auto* target = b.allocate<std::int32_t>(kColumns * kLanes, "target tokens");
      auto* logits = b.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * kColumns * kLanes, "logits");
      auto* drafts = b.allocate<std::int32_t>(kDrafts * kLanes, "drafts");
      auto* extents = b.allocate<std::int32_t>(kLanes, "current extents");
      auto* lengths = b.allocate<std::int32_t>(kLanes, "lengths");
      auto* anchors = b.allocate<std::int32_t>(kLanes, "anchors");
      auto* licensed = b.allocate<std::int32_t>(kColumns * kLanes, "licensed tokens");
      auto* licensed_counts = b.allocate<std::int32_t>(kLanes, "licensed counts");
      auto* accepted = b.allocate<std::int32_t>(kLanes, "accepted");
      auto* configs = b.allocate<ops::SamplingConfig>(kLanes, "configs");
      fill_bf16(logits, static_cast<std::size_t>(rows) * kColumns * kLanes, rng, -6.0f, 6.0f);
      // Lane 0's drafts are the columns' argmax for two columns, then differ.
      for (int c = 0; c < kColumns; ++c) {
        for (int l = 0; l < kLanes; ++l) {
          std::uint16_t* column = logits + (static_cast<std::size_t>(l) * kColumns + c) * rows;
          column[(c * 31 + l * 7 + 11) % domain] = float_to_bf16(30.0f);
          if (nan_logits) column[0] = 0x7fc0;
        }
      }
      for (int l = 0; l < kLanes; ++l) {
        for (int d = 0; d < kDrafts; ++d) {
          drafts[l * kDrafts + d] = l == 0 && d < 2 ? (d * 31 + 11) % domain : (d * 13 + 40 + l) % domain;
        }
        extents[l] = 50 + l * 9;
        lengths[l] = kDrafts - l;
        anchors[l] = 17 + l;
      }
      configs[0] = ops::default_sampling_row();
      configs[1] = ops::default_sampling_row();
      configs[1].temperature = 0.7f;
      configs[1].seed = 99;
      const Tensor tt = tensor(target, DType::I32, {kColumns, kLanes});
      const Tensor lt = tensor(logits, DType::BF16, {rows, kColumns, kLanes});
      const Tensor dt = tensor(drafts, DType::I32, {kDrafts, kLanes});
      const Tensor et = tensor(extents, DType::I32, {kLanes});
      const Tensor nt = tensor(lengths, DType::I32, {kLanes});
      const Tensor at = tensor(anchors, DType::I32, {kLanes});
      const Tensor ct = tensor(licensed, DType::I32, {kColumns, kLanes});
      const Tensor cc = tensor(licensed_counts, DType::I32, {kLanes});
      const Tensor ac = tensor(accepted, DType::I32, {kLanes});
      DeviceArena arena(ops::speculative_accept_workspace(domain, kDrafts, kDrafts, kLanes, kLanes) + 4096);
      const auto plan = ops::detail::plan_speculative_accept_greedy(kDrafts, kLanes, domain, rows);
      b.expect_parity(
          [&] {
            ops::speculative_accept_greedy_drafts(tt, lt, dt, et, nt, at, ct, cc, ac, domain, configs, arena,
                                                  b.stream());
          },
          [&] {
            const ArenaMark mark = arena.mark();
            ops::SamplingWorkspace record;
            if (plan.route == ops::detail::SpeculativeAcceptRoute::MultiBlock) {
              WorkspaceLayout layout;
              layout.add_bytes(plan.copy_bytes * kLanes, 256);
              const DeviceSpan scratch = ops::detail::carve_workspace(arena, layout);
              record = ops::detail::resolve_sampling_workspace(plan.column_layout,
                                                               DeviceSpan{scratch.address, plan.copy_bytes});
            }
            ops::detail::SpeculativeAcceptArgs args;
            args.target_tokens = tt;
            args.logits = lt;
            args.drafts = dt;
            args.current_extents = et;
            args.lengths = nt;
            args.anchors = at;
            args.licensed_tokens = ct;
            args.licensed_counts = cc;
            args.accepted = ac;
            args.configs = configs;
            ops::detail::run_speculative_accept(plan, args, record, b.stream());
          });
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
