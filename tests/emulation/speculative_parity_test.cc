// Parity of the speculative acceptance kernels with their host references,
// bit for bit: greedy-draft acceptance on the row route and the multi-block
// route, the sparse acceptance on its warp and multi-block routes, greedy and tempered lanes, drafts that
// agree with the target and drafts that do not, and NaN logits; the round's id and position kernels (proposal
// remap, verify inputs, accepted hidden selection), the token count increments and the MTP next-round
// preparation.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "core/workspace_layout.h"
#include "emulation/parity.h"
#include "ops/launcher/mtp_round.h"
#include "ops/launcher/mtp_round_plan.h"
#include "ops/launcher/workspace.h"
#include "ops/sampling/sample.h"
#include "ops/sampling/sample_plan.h"
#include "ops/sampling/speculative_round.h"
#include "ops/sampling/speculative_round_plan.h"
#include "ops/sampling_config.h"

namespace drelix::emulation {
namespace {

// Carves the plan's per-lane copies from `arena` (under the caller's mark)
// and returns copy 0's record; routes without copies need none.
ops::SamplingWorkspace carve_copies(const ops::detail::SpeculativeAcceptPlan& plan, DeviceArena& arena) {
  // The empty record is the valid answer here: callers pass it on to run_speculative_accept
  // whatever route the plan picked, so they need no branch of their own.
  if (plan.route != ops::detail::SpeculativeAcceptRoute::MultiBlock) return {};
  WorkspaceLayout layout;
  // The lane count is widened to 64 bits before the product, so the total for all copies is not
  // computed in int.
  layout.add_bytes(plan.copy_bytes * static_cast<std::uint64_t>(plan.lanes), 256);
  const DeviceSpan scratch = ops::detail::carve_workspace(arena, layout);
  // The span covers only the first copy_bytes of the carve, although the carve holds plan.lanes
  // copies. The record therefore describes copy 0 alone.
  return ops::detail::resolve_sampling_workspace(plan.column_layout,
                                                 DeviceSpan{scratch.address, plan.copy_bytes});
}

// Each of the four domain and NaN combinations builds fresh buffers, an arena and a plan, then
// runs the same tensors through the public entry point and through the planned kernel. Nothing
// asserts a particular accepted count; the check is that both runs agree.
TEST(SpeculativeParity, GreedyDraftAcceptanceBothRoutes) {
  constexpr int kDrafts = 3;
  constexpr int kLanes = 2;
  // One column per draft plus one more after the last draft, so the logits and licensed tokens
  // have four columns per lane while the drafts have three.
  constexpr int kColumns = kDrafts + 1;
  // The fixed seed makes failures repeatable. The generator lives outside the loops, so each
  // combination draws different logits, and adding or reordering combinations changes the data of
  // those that follow.
  std::mt19937 rng(121);
  for (const int domain : {200, 3000}) {
    for (const bool nan_logits : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "domain " << domain << " nan " << nan_logits);
      // Each column has five rows past the domain, filled with the same random range as the rest.
      // This keeps the row stride different from the domain, so code that mixes up the two reads
      // the wrong column.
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
      // The fill must come before the planted peaks below, because it writes the whole buffer and
      // would erase them.
      fill_bf16(logits, static_cast<std::size_t>(rows) * kColumns * kLanes, rng, -6.0f, 6.0f);
      // Lane 0's drafts are the columns' argmax for two columns, then differ.
      for (int c = 0; c < kColumns; ++c) {
        for (int l = 0; l < kLanes; ++l) {
          // Rows are contiguous, then columns, then lanes, matching the {rows, kColumns, kLanes}
          // tensor below. Lane 1, column 2 starts at (1 * 4 + 2) * rows. The cast keeps the
          // product out of int.
          std::uint16_t* column = logits + (static_cast<std::size_t>(l) * kColumns + c) * rows;
          // The peak of 30 stands far above the -6 to 6 noise. Lane 0 peaks at tokens 11, 42, 73
          // and 104, lane 1 at 18, 49, 80 and 111, all below the smaller domain of 200, so the
          // modulo never wraps.
          column[(c * 31 + l * 7 + 11) % domain] = float_to_bf16(30.0f);
          // The NaN goes into row 0 of each column in both lanes. No peak lands on row 0, so the
          // planted maximum survives beside the NaN.
          if (nan_logits) column[0] = 0x7fc0;
        }
      }
      for (int l = 0; l < kLanes; ++l) {
        for (int d = 0; d < kDrafts; ++d) {
          // Lane 0 drafts 11, 42 and 66 against peaks 11, 42 and 73, so the first two agree and
          // the third does not. Lane 1 drafts 41, 54 and 67 against 18, 49 and 80 and agrees
          // nowhere.
          drafts[l * kDrafts + d] = l == 0 && d < 2 ? (d * 31 + 11) % domain : (d * 13 + 40 + l) % domain;
        }
        extents[l] = 50 + l * 9;
        lengths[l] = kDrafts - l;
        anchors[l] = 17 + l;
      }
      configs[0] = ops::default_sampling_row();
      // The whole row gets its defaults first, then temperature and seed are overridden. Lane 0
      // stays on the defaults, so one call mixes a greedy lane with a tempered one.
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
      // Both callbacks below draw on this one arena, which is sized by the public workspace query
      // plus 4096 of headroom.
      DeviceArena arena(ops::speculative_accept_workspace(domain, kDrafts, kDrafts, kLanes, kLanes) + 4096);
      // The plan depends only on shapes, not on buffer contents, so it can be built once before
      // either run.
      const auto plan = ops::detail::plan_speculative_accept_greedy(kDrafts, kLanes, domain, rows);
      b.expect_parity(
          [&] {
            ops::speculative_accept_greedy_drafts(tt, lt, dt, et, nt, at, ct, cc, ac, domain, configs, arena,
                                                  b.stream());
          },
          [&] {
            // The mark is taken before the carve and stays in scope until the run returns, because
            // the record points into arena memory carved after it.
            const ArenaMark mark = arena.mark();
            const ops::SamplingWorkspace record = carve_copies(plan, arena);
            // The candidate_ids and proposal_q fields stay at their defaults, since greedy drafts
            // come without a candidate list.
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

// Sparse proposals (16 candidates per position): the all-greedy warp route
// and the sampled multi-block route, on a small test domain and the full
// vocabulary; lane 0 proposes the target's argmax, lane 1 does not.
TEST(SpeculativeParity, SparseDraftAcceptanceBothRoutes) {
  constexpr int kDrafts = 2;
  constexpr int kLanes = 2;
  constexpr int kColumns = kDrafts + 1;
  constexpr int kCandidates = ops::kSparseCandidates;
  std::mt19937 rng(141);
  struct Case {
    int domain, rows;
    bool greedy;
  };
  // Only the small domain runs with sampled lanes; the full-size case is greedy. In the small
  // cases 520 rows again exceed the 512 tokens of the domain.
  for (const Case c : {Case{512, 520, true}, Case{512, 520, false},
                       Case{ops::kSparseTokenDomain, ops::kSparseLogitRows, true}}) {
    SCOPED_TRACE(::testing::Message() << "domain " << c.domain << " greedy " << c.greedy);
    DeviceBuffers b;
    const std::size_t logit_count = static_cast<std::size_t>(c.rows) * kColumns * kLanes;
    auto* target = b.allocate<std::int32_t>(kColumns * kLanes, "target tokens");
    auto* logits = b.allocate<std::uint16_t>(logit_count, "logits");
    auto* drafts = b.allocate<std::int32_t>(kDrafts * kLanes, "drafts");
    auto* ids = b.allocate<std::int32_t>(kCandidates * kDrafts * kLanes, "candidate ids");
    auto* q = b.allocate<float>(kCandidates * kDrafts * kLanes, "proposal q");
    auto* extents = b.allocate<std::int32_t>(kLanes, "current extents");
    auto* lengths = b.allocate<std::int32_t>(kLanes, "lengths");
    auto* anchors = b.allocate<std::int32_t>(kLanes, "anchors");
    auto* licensed = b.allocate<std::int32_t>(kColumns * kLanes, "licensed tokens");
    auto* licensed_counts = b.allocate<std::int32_t>(kLanes, "licensed counts");
    auto* accepted = b.allocate<std::int32_t>(kLanes, "accepted");
    fill_bf16(logits, logit_count, rng, -3.0f, 3.0f);
    std::vector<ops::SamplingConfig> configs(kLanes, ops::default_sampling_row());
    for (int l = 0; l < kLanes; ++l) {
      for (int col = 0; col < kColumns; ++col) {
        // Lane 0 peaks at tokens 0, 37 and 74, lane 1 at 1, 38 and 75. The value 6 lies 3 above
        // the top of the noise, so it is each column's argmax. As above, this must follow the
        // fill.
        logits[(static_cast<std::size_t>(l) * kColumns + col) * c.rows + (col * 37 + l) % c.domain] =
            float_to_bf16(6.0f);
      }
      for (int d = 0; d < kDrafts; ++d) {
        // Lane 0 drafts 0 and 37, the peaks of its first two columns. Lane 1 drafts 300 and 311
        // where the peaks are 1 and 38.
        drafts[l * kDrafts + d] = l == 0 ? (d * 37) % c.domain : (d * 11 + 300) % c.domain;
        for (int k = 0; k < kCandidates; ++k) {
          // Candidates are contiguous within a draft position, and positions within a lane. With
          // 16 candidates, lane 1, draft 0, candidate 3 sits at (1 * 2 + 0) * 16 + 3 = 35.
          const int at = (l * kDrafts + d) * kCandidates + k;
          // Candidate 0 is the drafted token itself, so each draft has a proposal probability in
          // its own list. The others reach at most 15 * 29 + 1 + 5 = 441, so they do not wrap at
          // 512 and none repeats the draft.
          ids[at] = k == 0 ? drafts[l * kDrafts + d] : (k * 29 + d + l * 5) % c.domain;
          // The weights form a full distribution: 0.4 + 15 * 0.04 = 1.
          q[at] = k == 0 ? 0.4f : 0.04f;
        }
      }
      extents[l] = kDrafts;
      lengths[l] = 60 + l;
      anchors[l] = 5 + l;
      // The rows must agree with c.greedy, which is also passed on its own to the workspace query,
      // the plan and the public call. Sampled lanes get different temperatures, 0.8 and 1.1, and
      // different seeds, 7 and 8.
      if (!c.greedy) {
        configs[l].temperature = 0.8f + 0.3f * l;
        configs[l].seed = 7 + l;
      }
    }
    const Tensor tt = tensor(target, DType::I32, {kColumns, kLanes});
    const Tensor lt = tensor(logits, DType::BF16, {c.rows, kColumns, kLanes});
    const Tensor dt = tensor(drafts, DType::I32, {kDrafts, kLanes});
    const Tensor it = tensor(ids, DType::I32, {kCandidates, kDrafts, kLanes});
    const Tensor qt = tensor(q, DType::FP32, {kCandidates, kDrafts, kLanes});
    const Tensor et = tensor(extents, DType::I32, {kLanes});
    const Tensor nt = tensor(lengths, DType::I32, {kLanes});
    const Tensor at = tensor(anchors, DType::I32, {kLanes});
    const Tensor ct = tensor(licensed, DType::I32, {kColumns, kLanes});
    const Tensor cc = tensor(licensed_counts, DType::I32, {kLanes});
    const Tensor ac = tensor(accepted, DType::I32, {kLanes});
    DeviceArena arena(
        ops::sparse_speculative_accept_workspace(c.domain, c.greedy, kDrafts, kDrafts, kLanes, kLanes) +
        4096);
    const auto plan =
        ops::detail::plan_speculative_accept_sparse(kDrafts, kLanes, c.greedy, c.domain, c.rows);
    b.expect_parity(
        [&] {
          ops::speculative_accept_sparse_drafts(tt, lt, dt, it, qt, et, nt, at, ct, cc, ac, c.domain,
                                                configs.data(), c.greedy, arena, b.stream());
        },
        [&] {
          const ArenaMark mark = arena.mark();
          const ops::SamplingWorkspace record = carve_copies(plan, arena);
          ops::detail::SpeculativeAcceptArgs args;
          args.target_tokens = tt;
          args.logits = lt;
          args.drafts = dt;
          // Unlike the greedy-draft test, this route needs the candidate ids and their
          // probabilities, in the same {candidates, drafts, lanes} order.
          args.candidate_ids = it;
          args.proposal_q = qt;
          args.current_extents = et;
          args.lengths = nt;
          args.anchors = at;
          args.licensed_tokens = ct;
          args.licensed_counts = cc;
          args.accepted = ac;
          args.configs = configs.data();
          ops::detail::run_speculative_accept(plan, args, record, b.stream());
        });
  }
}

// Four independent kernel pairs share one set of buffers. Their operands are disjoint, so no check
// depends on the output of an earlier one.
TEST(SpeculativeParity, RoundIdsPositionsAndCounts) {
  constexpr int kDrafts = 4;
  constexpr int kLanes = 3;
  DeviceBuffers b;
  auto* tokens = b.allocate<std::int32_t>(9, "proposal tokens");
  auto* id_map = b.allocate<std::int32_t>(50, "id map");
  auto* anchors = b.allocate<std::int32_t>(kLanes, "anchors");
  auto* drafts = b.allocate<std::int32_t>(kDrafts * kLanes, "drafts");
  auto* base = b.allocate<std::int32_t>(kLanes, "base positions");
  auto* extents = b.allocate<std::int32_t>(kLanes, "current extents");
  auto* verify = b.allocate<std::int32_t>((kDrafts + 1) * kLanes, "verify ids");
  auto* positions = b.allocate<std::int32_t>((kDrafts + 1) * kLanes, "positions");
  auto* hidden = b.allocate<std::uint16_t>(70 * 5 * kLanes, "hidden");
  auto* selectors = b.allocate<std::int32_t>(kLanes, "selectors");
  auto* out = b.allocate<std::uint16_t>(70 * kLanes, "selected");
  auto* counts = b.allocate<std::int32_t>(60, "counts");
  // The values probe the edges of the 50-entry map: 0 and 49 are its first and last valid ids, 50
  // is the first past the end, -1 and 100 lie well outside, and 7 appears twice.
  const std::int32_t token_values[9] = {3, 49, 50, -1, 0, 7, 7, 12, 100};
  for (int i = 0; i < 9; ++i) tokens[i] = token_values[i];
  // Mapped ids start at 1000, for example 3 becomes 1009 and 49 becomes 1147. None falls inside 0
  // to 49, so a remapped token cannot be mistaken for an unmapped one.
  for (int i = 0; i < 50; ++i) id_map[i] = 1000 + i * 3;
  // Anchors, base positions and drafts use separate ranges, so a value that lands in the wrong
  // slot or lane shows where it came from. Lane 2, draft 3 is 623.
  for (int l = 0; l < kLanes; ++l) {
    anchors[l] = 500 + l;
    base[l] = 40 * l;
    for (int d = 0; d < kDrafts; ++d) drafts[l * kDrafts + d] = 600 + 10 * l + d;
  }
  // The ordinary case: an extent strictly between 0 and the four drafts.
  extents[0] = 2;
  extents[1] = -3;  // clamped to 0
  extents[2] = 9;   // clamped to K
  // Columns run from 0 to 4, so lanes 0 and 1 pick the last and the first valid column.
  selectors[0] = 4;
  selectors[1] = 0;
  selectors[2] = 7;  // outside the window: left alone
  std::mt19937 rng(131);
  fill_bf16(hidden, 70 * 5 * kLanes, rng, -2.0f, 2.0f);
  const Tensor tt = tensor(tokens, DType::I32, {9});
  const Tensor at = tensor(anchors, DType::I32, {kLanes});
  const Tensor dt = tensor(drafts, DType::I32, {kDrafts, kLanes});
  const Tensor bt = tensor(base, DType::I32, {kLanes});
  const Tensor et = tensor(extents, DType::I32, {kLanes});
  const Tensor vt = tensor(verify, DType::I32, {kDrafts + 1, kLanes});
  const Tensor pt = tensor(positions, DType::I32, {kDrafts + 1, kLanes});
  const Tensor ht = tensor(hidden, DType::BF16, {70, 5, kLanes});
  const Tensor st = tensor(selectors, DType::I32, {kLanes});
  const Tensor ot = tensor(out, DType::BF16, {70, kLanes});
  const Tensor ct = tensor(counts, DType::I32, {60});
  const auto remap = ops::detail::plan_proposal_remap(9, 50);
  b.expect_parity([&] { ops::proposal_remap_token_ids(tt, id_map, 50, b.stream()); },
                  [&] { ops::detail::run_proposal_remap(remap, tt, id_map, b.stream()); });
  const auto verify_plan = ops::detail::plan_prepare_verify(kDrafts, kLanes);
  b.expect_parity([&] { ops::speculative_prepare_verify_inputs(at, dt, bt, et, vt, pt, b.stream()); },
                  [&] { ops::detail::run_prepare_verify(verify_plan, at, dt, bt, et, vt, pt, b.stream()); });
  const auto select = ops::detail::plan_select_hidden(70, 5, kLanes);
  b.expect_parity([&] { ops::speculative_select_accepted_hidden(ht, st, ot, b.stream()); },
                  [&] { ops::detail::run_select_hidden(select, ht, st, ot, b.stream()); });
  // Repeated ids count twice.
  auto* id_values = b.allocate<std::int32_t>(4, "counted ids");
  // Ids 0 and 59 touch the first and last of the 60 counters.
  const std::int32_t counted[4] = {7, 0, 7, 59};
  for (int i = 0; i < 4; ++i) id_values[i] = counted[i];
  const Tensor ids = tensor(id_values, DType::I32, {4});
  const auto increment = ops::detail::plan_increment_token_counts(4, 60);
  b.expect_parity([&] { ops::increment_token_counts(ids, ct, b.stream()); },
                  [&] { ops::detail::run_increment_token_counts(increment, ids, ct, b.stream()); });
  // Two hits on id 7 must give exactly 2. This holds only if the counter started at zero and the
  // second run began from the same state as the first; increments piling up over both runs would
  // give 4.
  EXPECT_EQ(counts[7], 2);
}

TEST(SpeculativeParity, MtpNextRound) {
  constexpr int kLanes = 3;
  for (const int t : {2, 4, 6}) {
    SCOPED_TRACE(t);
    // The step count is 1, 2 and 4 for t of 2, 4 and 6. For t = 2 the subtraction gives 0, and the
    // floor of 1 keeps the step tensors from being empty.
    const int steps = std::max(t - 2, 1);
    // With 3 lanes and a pitch of 4, each step has one unused element. A kernel that assumed
    // densely packed steps would write step 1 one element too early.
    constexpr int kPitch = 4;  // elements between steps, beyond the B lanes
    DeviceBuffers b;
    auto* verify = b.allocate<std::int32_t>(t * kLanes, "verify ids");
    std::vector<std::int32_t*> inputs;
    // The order of these names fixes what inputs[0] to inputs[5] mean in the fill loop, the
    // operands and the public call below. All six share one type, so a swap would still compile.
    const char* names[6] = {"next anchors", "accepted", "frontiers", "budgets", "licensed", "rope deltas"};
    for (const char* name : names) inputs.push_back(b.allocate<std::int32_t>(kLanes, name));
    auto* alignment = b.allocate<std::int32_t>(t * kLanes, "alignment ids");
    auto* extents = b.allocate<std::int32_t>(kLanes, "next extents");
    auto* ar_positions = b.allocate<std::int32_t>(kPitch * steps, "ar positions");
    auto* ar_rope = b.allocate<std::int32_t>(kPitch * steps, "ar rope positions");
    auto* ar_valid = b.allocate<std::int32_t>(kPitch * steps, "ar valid columns");
    for (int i = 0; i < t * kLanes; ++i) verify[i] = 1000 + i;
    for (int l = 0; l < kLanes; ++l) {
      inputs[0][l] = 500 + l;            // next anchors
      // Lanes 0, 1 and 2 get t, 0 and 1. For t = 4 that is 4 % 5, 5 % 5 and 6 % 5.
      inputs[1][l] = (l + t) % (t + 1);  // accepted drafts
      inputs[2][l] = 40 + 17 * l;        // updated frontiers
      inputs[3][l] = 3 - l;              // remaining budgets (one exhausted, one negative)
      // Set against the budgets 3, 2 and 1, counts of 1, 2 and 3 leave 2, 0 and -2, which is where
      // the exhausted and the negative lane come from.
      inputs[4][l] = l + 1;              // licensed counts
      // Gives -1, 1 and 3, so a negative delta is covered too.
      inputs[5][l] = 2 * l - 1;          // rope deltas
    }
    const auto i32 = [](std::int32_t* p, std::int32_t a, std::int32_t c) {
      return tensor(p, DType::I32, {a, c});
    };
    auto pitched = [&](std::int32_t* p) {
      Tensor m = tensor(p, DType::I32, {kLanes, steps});
      // Strides are in bytes, 4 per element, so a step takes 16 bytes rather than the dense 12.
      // The outer strides derive from this one and must be set after it: 64 bytes for four steps.
      m.nb[1] = 4 * kPitch;
      m.nb[2] = m.nb[3] = m.nb[1] * steps;
      return m;
    };
    const Tensor vt = i32(verify, t, kLanes);
    const Tensor at = i32(alignment, t, kLanes);
    const Tensor et = i32(extents, kLanes, 1);
    const Tensor pp = pitched(ar_positions);
    const Tensor rp = pitched(ar_rope);
    const Tensor vp = pitched(ar_valid);
    // The plan takes the pitch in elements, while the tensors above carry it in bytes. The final
    // 45 must equal the one in the public call, or the two runs would compute different rounds.
    const auto plan = ops::detail::plan_mtp_prepare_next_round(t, kLanes, kPitch, 45);
    // These are bare pointers without strides, so the kernel learns the step pitch from the plan
    // alone. The initializer is positional and must follow the field order of the struct.
    const ops::detail::MtpRoundOperands operands{verify,    inputs[0],    inputs[1], inputs[2],
                                                 inputs[3], inputs[4],    inputs[5], alignment,
                                                 extents,   ar_positions, ar_rope,   ar_valid};
    b.expect_parity(
        [&] {
          ops::mtp_prepare_next_round(vt, i32(inputs[0], kLanes, 1), i32(inputs[1], kLanes, 1),
                                      i32(inputs[2], kLanes, 1), i32(inputs[3], kLanes, 1),
                                      i32(inputs[4], kLanes, 1), i32(inputs[5], kLanes, 1), at, et, pp, rp,
                                      vp, 45, b.stream());
        },
        [&] { ops::detail::run_mtp_prepare_next_round(plan, operands, b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
