/*
 * Checks how the buffers for one decoding round are laid out in a workspace and then bound to
 * addresses. plan_round_state_layout validates the configuration and starts the layout,
 * complete_round_state_layout places the speculative parts after whatever was reserved in between,
 * and bind_round_state turns the offsets into addresses inside a span. That order is required, and
 * the tests cover breaches of it as well as the results. The expected numbers rest on a hidden
 * size of 64, 100 output rows and records whose fields are spaced for eight rows whatever the
 * batch.
 */
#include "models/qwen3_5/program/round_state_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::models::qwen3_5 {
namespace {
namespace round_state_layout_test {

// Passes only when f throws Exception, or a type derived from it, with exactly this message.
// Because std::invalid_argument derives from std::logic_error, asking for the latter also accepts
// the former, so the message has to tell them apart. A call that returns normally is reported as a
// non-fatal failure, so a loop of cases carries on.
template <class Exception, class F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected: " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type for \"" << message << "\": " << e.what();
  }
}

// Fixes hidden at 64, output rows at 100 and scoring off, which is where the 64 and 100 in the
// expected shapes come from. Backend 0 plans ordinary decode, 1 plans MTP, and 2 and 3 plan
// DFlash.
RoundStateConfig config(std::uint8_t backend, std::uint32_t batch, std::uint32_t window) {
  return RoundStateConfig{64, 100, batch, window, backend, false};
}

// Pads the expected list with 1 up to four extents, so {100, 3} is compared as {100, 3, 1, 1} and
// an unexpected extra dimension fails. Pass at most four entries, since resize would silently drop
// the rest.
void expect_shape(const TensorRegion& region, DType dtype, std::vector<std::int32_t> shape) {
  EXPECT_EQ(region.dtype, dtype);
  shape.resize(4, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(region.ne[i], shape[i]) << "extent " << i;
  EXPECT_EQ(region.alignment, 256u);
}

// Runs both layout phases back to back, for tests that reserve nothing between them. The result
// holds offsets into the workspace, not addresses.
RoundStateLayout planned(WorkspaceLayout& layout, const RoundStateConfig& c) {
  RoundStateLayout round = plan_round_state_layout(layout, c);
  complete_round_state_layout(layout, round);
  return round;
}

// Some rows break two rules at once, and the expected message pins which check comes first:
// scoring with backend 1 and window 0 gets the scoring message, and batch 9 with an empty MTP
// window gets the window message, not the batch one.
TEST(RoundStateLayoutTest, RefusesConfigsInOrder) {
  struct Case {
    RoundStateConfig config;
    std::string message;
  };
  const std::string scoring = "scoring controls require one non-speculative sequence";
  // Fields run hidden, output rows, batch, draft window, backend, scoring. The speculative window
  // rows sit just outside the accepted range: 6 for MTP, where 5 is planned further down, and 0
  // and 16 for DFlash, where 15 is.
  const Case cases[] = {
      {{64, 100, 2, 0, 0, true}, scoring},
      {{64, 100, 1, 1, 0, true}, scoring},
      {{64, 100, 1, 0, 1, true}, scoring},
      {{0, 100, 1, 0, 0, false}, "RoundState hidden must be positive"},
      {{64, 0, 1, 0, 0, false}, "RoundState output_rows must be positive"},
      {{64, 100, 9, 0, 1, false}, "RoundState cannot enable MTP with an empty draft window"},
      {{64, 100, 1, 6, 1, false}, "RoundState MTP draft window exceeds the decode frame domain"},
      {{64, 100, 1, 0, 2, false}, "RoundState DFlash draft window exceeds the decode frame domain"},
      {{64, 100, 1, 16, 3, false}, "RoundState DFlash draft window exceeds the decode frame domain"},
      {{64, 100, 0, 1, 1, false}, "RoundState batch capacity must be in [1,8]"},
      {{64, 100, 9, 0, 0, false}, "RoundState batch capacity must be in [1,8]"},
      {{64, 100, 1, 0x7FFFFFFFu, 0, false}, "RoundState draft window exceeds int32"},
  };
  for (const Case& c : cases) {
    // A fresh workspace for each row lets the zero peak prove that the refusal came before the
    // first reservation.
    WorkspaceLayout layout;
    expect_error<std::invalid_argument>([&] { plan_round_state_layout(layout, c.config); }, c.message);
    EXPECT_EQ(layout.peak(), 0u) << c.message;
  }
  WorkspaceLayout layout;
  // One less than the refused value passes, because window plus one is then 0x7FFFFFFF, the
  // largest int32.
  EXPECT_NO_THROW(plan_round_state_layout(layout, config(0, 1, 0x7FFFFFFEu)));  // ordinary ignores it
}

TEST(RoundStateLayoutTest, OrdinaryAndScoringPlanTheirPartsOnly) {
  WorkspaceLayout layout;
  const RoundStateLayout ordinary = planned(layout, config(0, 3, 0));
  ASSERT_TRUE(ordinary.ordinary.has_value());
  // Record sizes do not shrink with the batch: 3 rows are configured, yet the 32-byte egress has
  // room for eight 4-byte values.
  EXPECT_EQ(ordinary.ordinary->ingress.bytes, 512u);
  EXPECT_EQ(ordinary.ordinary->egress.bytes, 32u);
  expect_shape(ordinary.ordinary->logits, DType::BF16, {100, 3});
  expect_shape(ordinary.ordinary->hidden, DType::BF16, {64, 3});
  ASSERT_TRUE(ordinary.step.token && ordinary.step.pos && ordinary.step.rope_position && ordinary.step.logits &&
              ordinary.step.backend_kv_row);
  // The batch logits have a column for each of the 3 rows, while the single-step logits have just
  // one.
  expect_shape(*ordinary.step.logits, DType::BF16, {100, 1});
  EXPECT_LT(ordinary.ordinary->hidden.offset, ordinary.step.token->offset);
  EXPECT_FALSE(ordinary.mtp || ordinary.mtp_decode || ordinary.dflash_prefill || ordinary.dflash_decode);

  WorkspaceLayout scoring_layout;
  const RoundStateLayout scoring = planned(scoring_layout, RoundStateConfig{64, 100, 1, 0, 0, true});
  EXPECT_FALSE(scoring.ordinary.has_value());
  EXPECT_FALSE(scoring.step.token || scoring.step.pos || scoring.step.rope_position || scoring.step.logits ||
               scoring.step.backend_kv_row);
  // text_kv_row starts at the first 256-byte boundary after rope_delta and its 4 bytes end at 260.
  // The peak is therefore the end of the last region, not rounded up to the alignment.
  EXPECT_EQ(scoring.step.rope_delta.offset, 0u);
  EXPECT_EQ(scoring.step.text_kv_row.offset, 256u);
  EXPECT_EQ(scoring_layout.peak(), 260u);
}

TEST(RoundStateLayoutTest, SpeculativePartsFollowTheSequencePlansOwnBuffers) {
  WorkspaceLayout layout;
  RoundStateLayout mtp = plan_round_state_layout(layout, config(1, 4, 1));
  EXPECT_FALSE(mtp.ordinary.has_value());
  // Reserved between the two phases on purpose. The MTP regions must land behind it, so completion
  // has to continue from wherever the workspace has got to and not from an offset fixed during
  // planning.
  const LayoutRegion between = layout.reserve_bytes("plan buffer", 100, 256);
  complete_round_state_layout(layout, mtp);
  ASSERT_TRUE(mtp.mtp && mtp.mtp_decode);
  EXPECT_GT(mtp.mtp->position.offset, between.offset);
  expect_shape(mtp.mtp->draft_tokens, DType::I32, {1});      // D = 1
  expect_shape(mtp.mtp->target_input_ids, DType::I32, {2});  // C = 2
  expect_shape(mtp.mtp_decode->ar_positions, DType::I32, {4, 1});  // [B, S], S = 1
  // Extents run output rows, then C = D + 1 positions, then batch: 100 by 2 by 4 for D = 1 and B =
  // 4.
  expect_shape(mtp.mtp_decode->target_logits, DType::BF16, {100, 2, 4});
  EXPECT_EQ(mtp.mtp_decode->ingress.bytes, 992u);
  EXPECT_EQ(mtp.mtp_decode->egress.bytes, 448u);
  EXPECT_GT(mtp.mtp_decode->ingress.offset, mtp.mtp->target_positions.offset);
  // A second completion would reserve the speculative regions again, so it is refused.
  expect_error<std::logic_error>([&] { complete_round_state_layout(layout, mtp); },
                                 "RoundState layout is already complete");

  WorkspaceLayout wide;
  const RoundStateLayout mtp5 = planned(wide, config(1, 2, 5));
  // S is D - 1 but does not drop below 1: D = 5 gives 4 columns here, D = 3 gives 2 in the binding
  // test, and D = 1 gave 1 above.
  expect_shape(mtp5.mtp_decode->ar_valid_columns, DType::I32, {2, 4});

  for (const std::uint8_t backend : {2, 3}) {
    WorkspaceLayout d;
    // Batch 8 with window 15 is the upper limit of both ranges and gives C = 16 in the shapes
    // below.
    const RoundStateLayout dflash = planned(d, config(backend, 8, 15));
    ASSERT_TRUE(dflash.dflash_prefill && dflash.dflash_decode);
    EXPECT_FALSE(dflash.mtp || dflash.mtp_decode);
    expect_shape(dflash.dflash_decode->target_logits, DType::BF16, {100, 16, 8});
    expect_shape(dflash.dflash_decode->proposal_draft_tokens, DType::I32, {15, 8});
    EXPECT_EQ(dflash.dflash_decode->ingress.bytes, 1184u);
    EXPECT_EQ(dflash.dflash_decode->egress.bytes, 576u);
    // Of the two DFlash backends only 3 has candidate ids and a sampled proposal q, so code
    // reading either must test the optional first.
    EXPECT_EQ(dflash.dflash_decode->candidate_ids.has_value(), backend == 3);
    EXPECT_EQ(dflash.dflash_decode->sampled_proposal_q.has_value(), backend == 3);
    if (backend == 3) expect_shape(*dflash.dflash_decode->sampled_proposal_q, DType::FP32, {16, 15, 8});
  }
}

// A host-memory backing standing in for the persistent device block.
struct Backing {
  // The 64 extra words are 512 bytes, more than the truncating division and the rounding in span()
  // can lose together. For 1000 bytes this allocates 125 + 64 = 189 words, or 1512 bytes, and at
  // least 1257 remain after rounding the base up by at most 255.
  explicit Backing(std::uint64_t bytes) : storage(bytes / 8 + 64) {}
  // Rounds the base up to the 256-byte alignment that the regions ask for and shortens the span by
  // the bytes skipped: a base of 0x1010 becomes 0x1100 and loses 240 bytes. The span points into
  // storage, so the Backing must outlive any state bound to it.
  DeviceSpan span() {
    const auto base = reinterpret_cast<std::uint64_t>(storage.data());
    const std::uint64_t aligned = (base + 255) / 256 * 256;
    return {aligned, storage.size() * 8 - (aligned - base)};
  }
  std::vector<std::uint64_t> storage;
};

TEST(RoundStateBindingTest, RecordViewsCoverTheFirstRowsOfEachField) {
  WorkspaceLayout layout;
  const RoundStateLayout round = planned(layout, config(0, 3, 0));
  Backing backing(layout.total_bytes(256));
  const DeviceSpan span = backing.span();
  const RoundState state = bind_round_state(span, round);
  ASSERT_TRUE(state.ordinary.has_value());
  const OrdinaryRoundBuffers& o = *state.ordinary;
  EXPECT_EQ(o.ingress.bytes, 512u);
  EXPECT_EQ(o.ingress.address, span.address + round.ordinary->ingress.offset);
  EXPECT_EQ(o.views.token.ne[0], 3);
  // Offsets step by 32 bytes, eight 4-byte rows, although the batch is 3: 96 is three steps in,
  // 160 is five, and sampling at 192 is six, which leaves 320 of the 512 bytes behind it.
  EXPECT_EQ(o.views.kv_row.data, o.ingress.address + 96);
  EXPECT_EQ(o.views.linear_attention_destination_slot.data, o.ingress.address + 160);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(o.views.sampling), o.ingress.address + 192);
  EXPECT_EQ(o.views.egress_token.data, o.egress.address);
  EXPECT_EQ(o.logits.ne[1], 3);
  EXPECT_NE(state.step.token.data, 0u);
  EXPECT_FALSE(state.mtp_decode || state.dflash_decode);
}

TEST(RoundStateBindingTest, SpeculativeRecordViews) {
  WorkspaceLayout layout;
  const RoundStateLayout round = planned(layout, config(1, 2, 3));
  Backing backing(layout.total_bytes(256));
  const RoundState state = bind_round_state(backing.span(), round);
  ASSERT_TRUE(state.mtp && state.mtp_decode);
  const MtpDecodeViews& v = state.mtp_decode->views;
  const std::uint64_t in = state.mtp_decode->ingress.address;
  const std::uint64_t out = state.mtp_decode->egress.address;
  // Extents follow the configuration, {D, B} = {3, 2}, but the offsets do not. The 160 bytes up to
  // rope_position match the largest case, 5 drafts by 8 rows by 4 bytes.
  EXPECT_EQ(v.drafts.data, in + 160);
  EXPECT_EQ(v.drafts.ne[0], 3);
  EXPECT_EQ(v.drafts.ne[1], 2);
  EXPECT_EQ(v.rope_position.data, in + 320);
  EXPECT_EQ(v.rope_position.ne[0], 4);
  EXPECT_EQ(v.rope_delta.data, in + 640);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(v.sampling), in + 672);
  EXPECT_EQ(v.next_drafts.data, out + 256);
  // next_drafts puts the batch first, {B, D} = {2, 3}, the reverse of drafts, so an index order
  // used for one is wrong for the other.
  EXPECT_EQ(v.next_drafts.ne[0], 2);
  EXPECT_EQ(v.next_drafts.ne[1], 3);
  EXPECT_EQ(v.next_draft_count.data, out + 416);
  EXPECT_EQ(state.mtp_decode->ar_positions.ne[1], 2);

  WorkspaceLayout d;
  const RoundStateLayout dflash = planned(d, config(3, 8, 15));
  Backing dflash_backing(d.total_bytes(256));
  const RoundState bound = bind_round_state(dflash_backing.span(), dflash);
  ASSERT_TRUE(bound.dflash_decode && bound.dflash_prefill);
  const DFlashDecodeViews& f = bound.dflash_decode->views;
  EXPECT_EQ(f.lane.data, bound.dflash_decode->ingress.address + 768);
  // As in the other two records, 320 bytes follow the start of sampling: 1184 - 864. In the
  // egress, accepted at 544 takes the last 32 of the 576 bytes.
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(f.sampling), bound.dflash_decode->ingress.address + 864);
  EXPECT_EQ(f.accepted.data, bound.dflash_decode->egress.address + 544);
  EXPECT_TRUE(bound.dflash_decode->candidate_ids.has_value());
}

// Binding checks the layout again instead of relying on planning, because a layout is a plain
// value whose config and regions can be changed afterwards.
TEST(RoundStateBindingTest, RefusesIncompleteOrInconsistentLayouts) {
  WorkspaceLayout layout;
  RoundStateLayout round = plan_round_state_layout(layout, config(1, 2, 3));
  // One MiB is far more than these small layouts use, so none of the refusals comes from a short
  // span.
  Backing backing(1 << 20);
  expect_error<std::invalid_argument>([&] { bind_round_state(backing.span(), round); },
                                      "RoundState layout is incomplete");
  complete_round_state_layout(layout, round);

  RoundStateLayout wide = round;
  // The regions still fit window 3. Only the config goes past the MTP limit of 5, and the range
  // check answers before any shape comparison.
  wide.config.draft_window = 6;
  expect_error<std::invalid_argument>([&] { bind_round_state(backing.span(), wide); },
                                      "MTP decode state dimensions are outside the supported domain");
  RoundStateLayout shifted = round;
  shifted.mtp_decode->ar_positions.ne[1] = 3;
  // The planned shape for B = 2 and D = 3 is {2, 2}. Updating bytes along with the extent, to 24,
  // keeps the region consistent in itself, so only the comparison with the config can refuse it.
  shifted.mtp_decode->ar_positions.bytes = 2 * 3 * 4;
  expect_error<std::logic_error>([&] { bind_round_state(backing.span(), shifted); },
                                 "MTP decode AR layout does not match its configured dimensions");

  WorkspaceLayout d;
  RoundStateLayout dflash = planned(d, config(2, 2, 3));
  // 9 here and 0 below lie just outside [1,8] on either side, and each backend family answers with
  // its own message.
  dflash.config.batch_capacity = 9;
  expect_error<std::invalid_argument>([&] { bind_round_state(backing.span(), dflash); },
                                      "DFlash decode state dimensions are outside the supported domain");
  WorkspaceLayout o;
  RoundStateLayout ordinary = planned(o, config(0, 2, 0));
  ordinary.config.batch_capacity = 0;
  expect_error<std::invalid_argument>([&] { bind_round_state(backing.span(), ordinary); },
                                      "ordinary decode batch capacity must be in [1,8]");
}

}  // namespace round_state_layout_test
}  // namespace
}  // namespace drelix::models::qwen3_5
