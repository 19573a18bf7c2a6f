// The target verification of a speculative round: with greedy acceptance the
// tokens a round emits are the plain greedy continuation, for lanes at
// different positions that accept all, some or none of their drafts; each
// lane's last accepted hidden lands in its continuation row. (The prompts
// are chosen so that no greedy choice of theirs is a near tie, which the
// decode and verification paths may round differently.)
#include "models/qwen3_5/execution/speculative/speculative_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "models/qwen3_5/execution/text_context.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5::execution {
namespace {
namespace speculative_verify_test {

using testing::decode_step;
using testing::prefill_prompt;
using testing::TinyForward;
using testing::TinyOptions;

constexpr std::int32_t kDrafts = 3;
constexpr std::int32_t kColumns = kDrafts + 1;

std::int32_t best_of(const std::vector<float>& logits, std::int32_t rows) {
  return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.begin() + rows) - logits.begin());
}

std::vector<std::uint16_t> column(const Tensor& t, std::int64_t index, std::int32_t rows) {
  std::vector<std::uint16_t> out(static_cast<std::size_t>(rows));
  std::memcpy(out.data(), reinterpret_cast<const std::uint16_t*>(t.data) + index * rows, out.size() * 2);
  return out;
}

TEST(SpeculativeVerify, GreedyRoundsEmitThePlainGreedyContinuation) {
  TinyOptions options;
  options.replay_width = kColumns;
  options.capacity = 128;
  TinyForward f(options);
  const std::int32_t h = f.hidden(), vocab = f.vocab(), domain = f.public_tokens();
  // Prompts of different lengths; per lane the drafts to propose, as
  // offsets into the greedy continuation (-1: a wrong draft).
  struct Lane {
    std::vector<std::int32_t> prompt;
    std::vector<std::int32_t> drafts;
    std::int32_t accepted;
  };
  const std::vector<Lane> lanes = {{{5, 6, 7, 8, 9, 10}, {1, 2, 3}, 3},
                                   {{40, 41, 90, 3, 17, 250, 9}, {1, -1, 3}, 1},
                                   {{77, 78}, {-1, 2, 3}, 0}};
  const auto b = static_cast<std::int32_t>(lanes.size());

  // Plain greedy: each lane's prompt, then greedy steps in place on a copy
  // of its state; the prompt-end state stays in slot 8 + lane.
  std::vector<std::vector<std::int32_t>> greedy(b);
  for (std::int32_t l = 0; l < b; ++l) {
    const auto& prompt = lanes[l].prompt;
    const std::vector<float> first = prefill_prompt(f, l, l, prompt, 16);
    greedy[l].push_back(best_of(first, domain));
    f.copy_slot(l, 8 + l);
    for (std::int32_t s = 0; s < kColumns; ++s) {
      const auto position = static_cast<std::int32_t>(prompt.size()) + s;
      greedy[l].push_back(best_of(decode_step(f, {l}, {greedy[l].back()}, {position}, {l}, {l}), domain));
    }
  }

  std::vector<std::int32_t> ids, positions, drafts, rows, slots, anchors, lengths;
  for (std::int32_t l = 0; l < b; ++l) {
    const auto n = static_cast<std::int32_t>(lanes[l].prompt.size());
    for (std::int32_t c = 0; c < kColumns; ++c) positions.push_back(n + c);
    ids.push_back(greedy[l][0]);
    for (std::size_t j = 0; j < lanes[l].drafts.size(); ++j) {
      const std::int32_t d = lanes[l].drafts[j];
      const std::int32_t draft = d < 0 ? (greedy[l][j + 1] + 1) % domain : greedy[l][d];
      ids.push_back(draft);
      drafts.push_back(draft);
    }
    rows.push_back(l);
    slots.push_back(8 + l);
    anchors.push_back(greedy[l][0]);
    lengths.push_back(n + 1);
  }
  std::vector<ops::SamplingConfig> configs(b, ops::default_sampling_row());
  SpeculativeVerifyFrame frame;
  frame.verify_ids = f.i32(ids, {kColumns, b});
  frame.cache_positions = f.i32(positions, {kColumns, b});
  frame.rope_positions = frame.cache_positions;
  frame.valid_columns = f.i32(std::vector<std::int32_t>(b, kColumns), {b});
  frame.kv_rows = f.i32(rows, {b});
  frame.slots = f.i32(slots, {b});
  frame.continuation_rows = f.i32({2, 0, 1}, {b});
  frame.target_hidden = f.bf16({h, kColumns, b});
  frame.target_logits = f.bf16({vocab, kColumns, b});
  frame.target_argmax = f.i32(std::vector<std::int32_t>(kColumns * b, -1), {kColumns, b});
  frame.drafts = f.i32(drafts, {kDrafts, b});
  frame.current_extents = f.i32(std::vector<std::int32_t>(b, kDrafts), {b});
  frame.round_lengths = f.i32(lengths, {b});
  frame.round_anchors = f.i32(anchors, {b});
  frame.licensed_tokens = f.i32(std::vector<std::int32_t>(kColumns * b, -1), {kColumns, b});
  frame.licensed_counts = f.i32(std::vector<std::int32_t>(b, -1), {b});
  frame.accepted = f.i32(std::vector<std::int32_t>(b, -1), {b});
  frame.accepted_hidden = f.bf16({h, b});
  frame.sampling_configs = configs.data();
  const Tensor continuation = f.bf16({h, b});
  const ops::CausalAttentionExecutionEnvelope envelope{1, 128};

  auto context = f.context(0, 16, 0, 0, 0);
  // Without record storage nothing runs.
  EXPECT_THROW(context->speculative_target_verify(continuation, frame, envelope), std::logic_error);
  EXPECT_EQ(TinyForward::read_i32(frame.accepted), std::vector<std::int32_t>(b, -1));
  frame.replay_records = &f.records();
  f.scratch().reset();
  f.scratch().reset_peak();
  context->speculative_target_verify(continuation, frame, envelope);
  f.sync();
  EXPECT_LE(f.scratch().peak(), speculative_verify_workspace(f.weights(), 0, kDrafts, b, envelope, false));

  const auto accepted = TinyForward::read_i32(frame.accepted);
  const auto licensed = TinyForward::read_i32(frame.licensed_tokens);
  const auto counts = TinyForward::read_i32(frame.licensed_counts);
  const auto next_anchors = TinyForward::read_i32(frame.round_anchors);
  const auto next_lengths = TinyForward::read_i32(frame.round_lengths);
  const std::int32_t continuation_rows[] = {2, 0, 1};
  for (std::int32_t l = 0; l < b; ++l) {
    SCOPED_TRACE("lane " + std::to_string(l));
    const std::int32_t a = lanes[l].accepted;
    EXPECT_EQ(accepted[l], a);
    EXPECT_EQ(counts[l], a + 1);
    // The emitted tokens are the plain greedy continuation, zeros after.
    for (std::int32_t j = 0; j < kColumns; ++j) {
      EXPECT_EQ(licensed[l * kColumns + j], j <= a ? greedy[l][j + 1] : 0) << "column " << j;
    }
    EXPECT_EQ(next_anchors[l], greedy[l][a + 1]);
    EXPECT_EQ(next_lengths[l], lengths[l] + a + 1);
    const auto last = column(frame.target_hidden, static_cast<std::int64_t>(l) * kColumns + a, h);
    EXPECT_EQ(column(frame.accepted_hidden, l, h), last);
    EXPECT_EQ(column(continuation, continuation_rows[l], h), last);
  }
  EXPECT_GT(accepted[0] + accepted[1], 0);
}

}  // namespace speculative_verify_test
}  // namespace
}  // namespace drelix::models::qwen3_5::execution
