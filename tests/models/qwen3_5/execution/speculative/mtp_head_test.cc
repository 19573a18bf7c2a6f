// The MTP draft head against the numpy reference: two lanes whose prompts
// end at different positions run the target over their prompts, then the MTP
// head over the prompt columns and two autoregressive draft steps, batched.
// Each draft's logits lie within the reference's tolerance and every
// decisive draft is the reference's; the reference's drafts are fed back, so
// the steps stay comparable. Also: the batch domain, the bindings after a
// refusal, and the planned workspace; the single-sequence entries (the
// autoregressive step and the window forward) against the batch step, their
// refusals and their trace ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/qwen3_5/execution/text_context.h"
#include "ops/sampling/speculative_round.h"
#include "reference_oracle.h"
#include "support/trace_recorder.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5::execution {
namespace {

using testing::TinyForward;
using testing::TinyOptions;

// Three proposals need two decode steps between them, since the first comes straight from the
// prompt's last hidden state.
constexpr std::int32_t kDrafts = 3;
constexpr std::int32_t kWidth = 5;  // the longer prompt

TinyOptions mtp_options() {
  TinyOptions options;
  options.model = "tiny-mtp";
  // The target runs a prompt as one verification batch that records replay state, so this must
  // cover the batch's columns. The test with a 12-token prompt raises it to 12.
  options.replay_width = kWidth;
  options.capacity = 128;
  return options;
}

TEST(MtpHead, DraftsOfLanesAtDifferentPositionsMatchTheReference) {
  TinyForward f(mtp_options());
  // Logits have vocab entries, but a draft must lie below the number of public tokens, so the two
  // bounds are kept apart.
  const std::int32_t h = f.hidden(), vocab = f.vocab(), domain = f.public_tokens();
  const std::vector<std::vector<std::int32_t>> prompts = {{5, 6, 7, 8, 9}, {40, 41, 90}};
  const std::int32_t lanes = static_cast<std::int32_t>(prompts.size());
  // The upper bound is the capacity set in mtp_options, so one envelope serves the prompt columns
  // and every later step.
  const ops::CausalAttentionExecutionEnvelope envelope{1, 128};

  // The reference: the next token after each prompt and the MTP drafts.
  std::vector<nlohmann::json> records;
  // Each prompt runs alone in the reference, so the batched lanes are compared with results that
  // no neighbour or padding could have influenced.
  for (const auto& prompt : prompts) {
    drelix::testing::ReferenceRequest request;
    request.artifact = testing::tiny_model("tiny-mtp", QType::Q8_G32_FP16);
    request.tokens = prompt;
    request.mtp_drafts = kDrafts;
    request.top_k = 4;
    records.push_back(drelix::testing::run_reference_forward(request));
  }

  // The target over the prompts: one verification batch, the shorter lane
  // padded with a filler column at the next position.
  std::vector<std::int32_t> ids, positions, valid;
  for (std::int32_t b = 0; b < lanes; ++b) {
    const auto& p = prompts[b];
    for (std::int32_t c = 0; c < kWidth; ++c) {
      // Past the end of the shorter prompt its last token repeats: lane 1 becomes 40, 41, 90, 90,
      // 90 at positions 0 to 4, with a valid count of 3.
      ids.push_back(p[std::min<std::size_t>(c, p.size() - 1)]);
      positions.push_back(c);
    }
    valid.push_back(static_cast<std::int32_t>(p.size()));
    f.zero_slot(b);
  }
  // Declared outside the block because the MTP head reads it afterwards; the target's logits and
  // tokens are not needed beyond the check.
  const Tensor target_hidden = f.bf16({h, kWidth, lanes});
  {
    const Tensor logits = f.bf16({vocab, kWidth, lanes});
    const Tensor tokens = f.i32(std::vector<std::int32_t>(kWidth * lanes, 0), {kWidth, lanes});
    auto context = f.context(0, 16, 0, 0, 0);
    // The action is set on a context that ends with this block, so the MTP calls below run on one
    // without it.
    context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
    const Tensor position_tensor = f.i32(positions, {kWidth, lanes});
    context->target_verify(f.i32(ids, {kWidth, lanes}), position_tensor, position_tensor,
                           f.i32(valid, {lanes}), f.i32({0, 1}, {lanes}), f.i32({0, 1}, {lanes}), envelope,
                           target_hidden, logits, tokens);
    f.sync();
    const auto argmax = TinyForward::read_i32(tokens);
    for (std::int32_t b = 0; b < lanes; ++b) {
      // The last real column is the one that predicts the next token. For lane 1 that is index 1 *
      // 5 + 3 - 1 = 7; indices 8 and 9 belong to filler.
      if (records[b]["steps"][0]["decisive"].get<bool>()) {
        EXPECT_EQ(argmax[b * kWidth + valid[b] - 1], records[b]["greedy_ids"][0]) << "lane " << b;
      }
    }
  }

  // The MTP columns of the prompts pair each position with the next token
  // (the reference's token after the prompt, so both sides stay comparable).
  std::vector<std::int32_t> following;
  for (std::int32_t b = 0; b < lanes; ++b) {
    const auto& p = prompts[b];
    for (std::int32_t c = 0; c < kWidth; ++c) {
      const auto next = static_cast<std::size_t>(c) + 1;
      // Lane 1 becomes 41, 90, g, g, g with g the reference's next token. The first g belongs to
      // the last real column and the other two to filler beyond the valid count.
      following.push_back(next < p.size() ? p[next] : records[b]["greedy_ids"][0].get<std::int32_t>());
    }
  }
  auto context = f.context(0, 16, 0, 0, 0);
  const Tensor kv_rows = f.i32({0, 1}, {lanes});
  const Tensor mtp_hidden = f.bf16({h, kWidth, lanes});
  const Tensor position_tensor = f.i32(positions, {kWidth, lanes});
  // Fills the MTP KV rows with the prompts, which the draft steps below attend to, and yields a
  // hidden state for each column.
  context->mtp_decode_batch(f.i32(following, {kWidth, lanes}), target_hidden, position_tensor,
                            position_tensor, f.i32(valid, {lanes}), kv_rows, envelope, mtp_hidden);
  Tensor previous = f.bf16({h, lanes});
  // Takes column 4 from lane 0 and column 2 from lane 1. A common column index would read filler
  // in the shorter lane.
  ops::speculative_select_accepted_hidden(mtp_hidden, f.i32({valid[0] - 1, valid[1] - 1}, {lanes}), previous,
                                          f.device().stream());
  // Second of two buffers that the loop exchanges, so each step reads one and writes the other.
  Tensor next = f.bf16({h, lanes});
  const Tensor logits = f.bf16({vocab, lanes});
  const Tensor drafts = f.i32(std::vector<std::int32_t>(lanes, -1), {lanes});
  std::int32_t decisive = 0;
  for (std::int32_t j = 0; j < kDrafts; ++j) {
    SCOPED_TRACE("draft " + std::to_string(j));
    // Proposes before stepping: previous holds the hidden state of the newest column, whether that
    // came from the prompt or from the last step.
    context->mtp_proposal_batch(previous, logits, drafts);
    // The outputs are read on the host right after this, so the queued work must have finished.
    f.sync();
    const auto engine_logits = TinyForward::read_bf16(logits);
    const auto engine_drafts = TinyForward::read_i32(drafts);
    std::vector<std::int32_t> fed, step_positions;
    for (std::int32_t b = 0; b < lanes; ++b) {
      const nlohmann::json& mtp = records[b]["mtp"];
      const nlohmann::json& step = mtp["steps"][j];
      const double tolerance = mtp["tolerance"].get<double>();
      for (const auto& entry : step["top"]) {
        // Lane b's logits start at b * vocab, and each reference entry is a pair of token id and
        // logit.
        const float engine =
            engine_logits[static_cast<std::size_t>(b) * vocab + entry[0].get<std::int32_t>()];
        EXPECT_NEAR(engine, entry[1].get<double>(), tolerance) << "lane " << b << " id " << entry[0];
      }
      // Checked for every draft, including those the reference does not call decisive.
      EXPECT_GE(engine_drafts[b], 0);
      EXPECT_LT(engine_drafts[b], domain);
      if (step["decisive"].get<bool>()) {
        EXPECT_EQ(engine_drafts[b], step["draft"]) << "lane " << b;
        ++decisive;
      }
      fed.push_back(step["draft"].get<std::int32_t>());
      // The first step lands directly after the prompt: position 5 in lane 0 and 3 in lane 1,
      // where the prompt batch had carried filler.
      step_positions.push_back(valid[b] + j);
    }
    // The last draft needs no successor column, and the reference holds no further step to compare
    // it with.
    if (j + 1 == kDrafts) break;
    // One more column per lane: the draft with the previous MTP hidden.
    const Tensor at = f.i32(step_positions, {1, lanes});
    // The views add a column dimension of one without touching the data, as the batch step expects
    // hidden states by column and lane.
    context->mtp_decode_batch(f.i32(fed, {1, lanes}), previous.view({h, 1, lanes}), at, at,
                              f.i32({1, 1}, {lanes}), kv_rows, envelope, next.view({h, 1, lanes}));
    std::swap(previous, next);
  }
  // Of six drafts at least two must have been compared by token, so the test cannot rest on the
  // logits alone.
  EXPECT_GE(decisive, 2);
}

// The MTP head over a prompt in two chunks (the first only fills the MTP KV
// cache, the last proposes the first draft), then one decode step from the
// last column's hidden: both drafts as the reference's.
TEST(MtpHead, PromptChunksThenADecodeStepMatchTheReference) {
  TinyOptions options = mtp_options();
  // The target verifies all 12 prompt tokens in one batch, so the replay records must be that
  // wide, although the MTP head later takes the prompt in two chunks.
  options.replay_width = 12;
  TinyForward f(options);
  const std::int32_t h = f.hidden(), vocab = f.vocab(), domain = f.public_tokens();
  const std::vector<std::int32_t> prompt = {5, 6, 7, 8, 9, 61, 62, 200, 17, 3, 44, 120};
  const auto n = static_cast<std::int32_t>(prompt.size());
  const ops::CausalAttentionExecutionEnvelope envelope{1, 128};
  drelix::testing::ReferenceRequest request;
  request.artifact = testing::tiny_model("tiny-mtp", QType::Q8_G32_FP16);
  request.tokens = prompt;
  request.mtp_drafts = 2;
  request.top_k = 4;
  const nlohmann::json record = drelix::testing::run_reference_forward(request);

  std::vector<std::int32_t> positions(n);
  for (std::int32_t i = 0; i < n; ++i) positions[i] = i;
  f.zero_slot(0);
  const Tensor target_hidden = f.bf16({h, n, 1});
  auto context = f.context(0, 16, 0, 0, 0);
  {
    context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
    const Tensor at = f.i32(positions, {n, 1});
    context->target_verify(f.i32(prompt, {n, 1}), at, at, f.i32({n}, {1}), f.i32({0}, {1}), f.i32({0}, {1}),
                           envelope, target_hidden, f.bf16({vocab, n, 1}),
                           f.i32(std::vector<std::int32_t>(n, 0), {n, 1}));
  }
  std::vector<std::int32_t> following(prompt.begin() + 1, prompt.end());
  // Each column is paired with the token after it: the prompt shifted by one, 6, 7, 8 and so on to
  // 120, closed by the reference's next token to make 12 again.
  following.push_back(record["greedy_ids"][0].get<std::int32_t>());
  const Tensor hidden = target_hidden.view({h, n});
  const Tensor final_hidden = f.bf16({h, 1});
  const Tensor logits = f.bf16({vocab, 1});
  const Tensor draft = f.i32({-1}, {1});
  // Gives chunks of 7 and 5 columns, both within the context's chunk of 16 and unequal, so the
  // second cannot reuse the first one's width.
  const std::int32_t split = 7;
  for (const auto& [begin, count] : {std::pair{0, split}, std::pair{split, n - split}}) {
    // True for the second chunk alone, where 7 + 5 = 12.
    const bool final = begin + count == n;
    // The iterator pair takes absolute positions, 7 to 11 for the second chunk, so it continues
    // behind the first in the KV cache instead of overwriting it.
    const Tensor at = f.i32({positions.begin() + begin, positions.begin() + begin + count}, {count});
    f.sync();
    f.scratch().reset_peak();
    // Scratch may already be in use at this point, so the chunk's own use is the peak less this
    // starting offset.
    const std::uint64_t base = f.scratch().offset();
    // A chunk that is not final has nothing to propose and passes null outputs; the last one must
    // supply all three.
    context->mtp_prefill(f.i32({following.begin() + begin, following.begin() + begin + count}, {count}),
                         hidden.slice(1, begin, count), at, at, envelope, final,
                         final ? &final_hidden : nullptr, final ? &logits : nullptr,
                         final ? &draft : nullptr);
    f.sync();
    // The plan is for a full chunk of 16 columns, so one bound covers both chunks.
    EXPECT_LE(f.scratch().peak() - base, mtp_prefill_workspace(f.weights(), 0, 16, 1, envelope));
  }
  const Tensor next = f.bf16({h, 1});
  for (std::int32_t j = 0; j < 2; ++j) {
    SCOPED_TRACE("draft " + std::to_string(j));
    // The first pass checks what the final chunk has already proposed. The second decodes one
    // column at position 12, just after the prompt, fed with the reference's first draft, and
    // proposes from its hidden state.
    if (j == 1) {
      const Tensor at = f.i32({n}, {1, 1});
      context->mtp_decode_batch(f.i32({record["mtp"]["drafts"][0].get<std::int32_t>()}, {1, 1}),
                                final_hidden.view({h, 1, 1}), at, at, f.i32({1}, {1}), f.i32({0}, {1}),
                                envelope, next.view({h, 1, 1}));
      context->mtp_proposal_batch(next, logits, draft);
    }
    f.sync();
    const auto engine = TinyForward::read_bf16(logits);
    const nlohmann::json& step = record["mtp"]["steps"][j];
    for (const auto& entry : step["top"]) {
      EXPECT_NEAR(engine[entry[0].get<std::int32_t>()], entry[1].get<double>(),
                  record["mtp"]["tolerance"].get<double>());
    }
    const std::int32_t chosen = TinyForward::read_i32(draft)[0];
    EXPECT_LT(chosen, domain);
    if (step["decisive"].get<bool>()) {
      EXPECT_EQ(chosen, step["draft"]);
    }
  }
  // The chunk bound and the final outputs are checked first.
  EXPECT_THROW(context->mtp_prefill(f.i32(std::vector<std::int32_t>(17, 1), {17}), Tensor{}, Tensor{},
                                    Tensor{}, envelope, false, nullptr, nullptr, nullptr),
               std::invalid_argument);
  const Tensor one = f.i32({1}, {1});
  try {
    // The one-column inputs are well formed, which leaves the null outputs as the reason for the
    // refusal.
    context->mtp_prefill(one, hidden.slice(1, 0, 1), one, one, envelope, true, nullptr, nullptr, nullptr);
    ADD_FAILURE() << "final prefill without outputs";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MTP final prefill outputs are required");
  }
}

TEST(MtpHead, BatchDomainRefusalsAndPlannedWorkspace) {
  TinyForward f(mtp_options());
  const std::int32_t h = f.hidden();
  const ops::CausalAttentionExecutionEnvelope envelope{1, 128};
  auto context = f.context(0, 16, 0, 0, 0);
  struct Shape {
    std::int32_t w, b;
  };
  // Each shape exceeds one limit by one: the loop further down runs 6 columns by 8 lanes, so 7
  // columns and 9 lanes are the first values outside.
  for (const Shape shape : {Shape{7, 1}, Shape{1, 9}}) {
    const Tensor ids = f.i32(std::vector<std::int32_t>(shape.w * shape.b, 1), {shape.w, shape.b});
    try {
      // The other operands are empty tensors, so the shape of the ids has to be judged before any
      // of them is used.
      context->mtp_decode_batch(ids, Tensor{}, Tensor{}, Tensor{}, Tensor{}, Tensor{}, envelope, Tensor{});
      ADD_FAILURE() << "accepted " << shape.w << "x" << shape.b;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "MTP decode batch shape is outside the supported domain");
    }
  }
  // The planner applies the domain too, and refuses a batch of zero columns instead of returning a
  // size for it.
  EXPECT_THROW(mtp_decode_batch_workspace(f.weights(), 0, 0, 1, envelope), std::invalid_argument);

  // The largest batch carves no more than its plan; a context without the
  // MTP KV cache refuses the step.
  DeviceArena& arena = f.scratch();
  for (const Shape shape : {Shape{6, 8}, Shape{1, 3}}) {
    const std::int32_t n = shape.w * shape.b;
    std::vector<std::int32_t> positions, rows;
    for (std::int32_t b = 0; b < shape.b; ++b) {
      // Positions restart at 0 in each lane, and each lane gets its own KV row.
      for (std::int32_t c = 0; c < shape.w; ++c) positions.push_back(c);
      rows.push_back(b);
    }
    const Tensor at = f.i32(positions, {shape.w, shape.b});
    const Tensor hidden = f.bf16({h, shape.w, shape.b});
    // Resetting the arena makes its memory available again, so work that may still be using it has
    // to finish first. From offset 0 the peak can be compared with the plan directly.
    f.sync();
    arena.reset();
    arena.reset_peak();
    // The hidden tensor is both input and output here. Its values do not matter, as this test
    // measures scratch use and not results.
    context->mtp_decode_batch(f.i32(std::vector<std::int32_t>(n, 3), {shape.w, shape.b}), hidden, at, at,
                              f.i32(std::vector<std::int32_t>(shape.b, shape.w), {shape.b}),
                              f.i32(rows, {shape.b}), envelope, hidden);
    f.sync();
    EXPECT_LE(arena.peak(), mtp_decode_batch_workspace(f.weights(), 0, shape.w, shape.b, envelope));
    // The step has to hand back all its scratch, which also lets the proposal below start its peak
    // from zero.
    EXPECT_EQ(arena.offset(), 0u);
    arena.reset_peak();
    const Tensor logits = f.bf16({f.vocab(), n});
    // Treats every column of every lane as a proposal of its own, so the largest case has 6 * 8 =
    // 48 rows, far more than the lanes of a batch.
    context->mtp_proposal_batch(hidden.view({h, n}), logits, f.i32(std::vector<std::int32_t>(n, 0), {n}));
    f.sync();
    EXPECT_LE(arena.peak(), mtp_proposal_workspace(f.weights(), n));
  }
}

// One column of one sequence three ways: the batch step with the batch
// proposal, the autoregressive step and the window forward with a
// proposal from its column give the same hidden state and draft; a window
// without a column proposes nothing.
TEST(MtpHead, SingleSequenceEntriesAgreeWithTheBatchStepAndCheckTheirArguments) {
  TinyOptions options = mtp_options();
  options.mtp_prefill = true;
  TinyForward f(options);
  const std::int32_t h = f.hidden(), vocab = f.vocab();
  const std::int32_t p = 4;  // the column's position
  // A column at position 4 can attend to positions 0 to 4, so both bounds are exactly 5.
  const ops::CausalAttentionExecutionEnvelope envelope{p + 1, p + 1};
  *reinterpret_cast<std::int32_t*>(f.io().step.rope_delta.data) = 0;
  // A target hidden state of mixed values (BF16 by truncation).
  const Tensor target = f.bf16({h, 1});
  {
    std::vector<std::uint16_t> bits(static_cast<std::size_t>(h));
    for (std::int32_t i = 0; i < h; ++i) {
      // Varied values in the range -2 to 2, so that entries put in the wrong order would change
      // the result, which a constant vector would hide.
      const float v = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
      std::uint32_t word;
      std::memcpy(&word, &v, 4);
      // BF16 is the upper half of a 32-bit float: 1.0 is 0x3f800000 and becomes 0x3f80.
      bits[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(word >> 16);
    }
    std::memcpy(reinterpret_cast<void*>(target.data), bits.data(), target.bytes());
  }
  auto context = f.context(0, 16, 0, 0, 0);
  const Tensor token = f.i32({77}, {1});
  const Tensor position = f.i32({p}, {1});
  const Tensor logits = f.bf16({vocab, 1});
  struct Result {
    std::vector<float> hidden;
    std::int32_t draft;
  };
  std::vector<Result> results;
  // Optional so that the recorder can be ended before the refusals, whose ranges do not belong to
  // the comparison.
  std::optional<drelix::testing::TraceRecorder> trace;
  trace.emplace();
  // All three forms put the same token and hidden state at the same position of KV row 0, so they
  // can share one context and be compared directly.
  for (int form = 0; form < 3; ++form) {
    const Tensor out = f.bf16({h, 1});
    // A new tensor holding -1 for each form, so a form that writes no draft cannot pass with the
    // result of the one before.
    const Tensor draft = f.i32({-1}, {1});
    if (form == 0) {
      context->mtp_decode_batch(token.view({1, 1}), target.view({h, 1, 1}), position.view({1, 1}),
                                position.view({1, 1}), f.i32({1}, {1}), f.i32({0}, {1}), envelope,
                                out.view({h, 1, 1}));
      context->mtp_proposal_batch(out, logits, draft);
    } else if (form == 1) {
      context->mtp_autoregressive_step(token, target, position, envelope, out, logits, draft);
    } else {
      // The 0 names the window's column to propose from, here its single one.
      context->mtp_window_forward(token, target, position, envelope, out, 0, &logits, &draft);
    }
    f.sync();
    results.push_back({TinyForward::read_bf16(out), TinyForward::read_i32(draft)[0]});
  }
  const Tensor untouched = f.i32({-7}, {1});
  const Tensor explicit_rope = f.i32({p}, {1});
  const Tensor out = f.bf16({h, 1});
  // Column -1 asks for no proposal, which is why null outputs are accepted. The explicit rope
  // position equals the column's position, and the rope delta was set to 0 above, so the hidden
  // state must equal that of the other forms.
  context->mtp_window_forward(token, target, position, envelope, out, -1, nullptr, nullptr, &explicit_rope);
  f.sync();
  // The ranges are copied out before the reset destroys the recorder.
  const auto pushes = trace->pushes_of({"mtp.forward", "mtp.proposal"});
  trace.reset();
  EXPECT_EQ(TinyForward::read_bf16(out), results[0].hidden);
  EXPECT_EQ(TinyForward::read_i32(untouched)[0], -7);
  for (std::size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE("form " + std::to_string(i));
    // Compared for exact equality and not within a tolerance: the entries must agree in every
    // value.
    EXPECT_EQ(results[i].hidden, results[0].hidden);
    EXPECT_EQ(results[i].draft, results[0].draft);
  }
  EXPECT_GE(results[0].draft, 0);
  // Each form runs the forward over its one column and one proposal; the
  // window without a column proposes nothing.
  using Push = std::pair<std::string, std::uint64_t>;
  // The payload 1 is the column count. Three forms give a forward and a proposal each, and the
  // window without a column one more forward, seven ranges in all.
  const Push forward{"mtp.forward", 1}, proposal{"mtp.proposal", 1};
  EXPECT_EQ(pushes, (std::vector<Push>{forward, proposal, forward, proposal, forward, proposal, forward}));

  // Refusals, before any work.
  const Tensor pair = f.i32({1, 2}, {2});
  // Two rope components for one column, which matches neither accepted form, [T] nor [T,3].
  const Tensor wide_rope = f.i32({p, p}, {1, 2});
  // One id more than the context's chunk of 16.
  const Tensor long_ids = f.i32(std::vector<std::int32_t>(17, 1), {17});
  struct Refusal {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Most entries alter one argument of a call that worked above, so the message names the check
  // that caught it. The first also has too few hidden states and positions for its 17 ids, and its
  // message shows that the length is checked before them. The lambdas capture by reference and run
  // while those tensors are alive.
  const std::vector<Refusal> refusals = {
      {"window beyond the chunk",
       [&] { context->mtp_window_forward(long_ids, target, position, envelope, out, -1, nullptr, nullptr); },
       "MTP batch T must be in [1,prefill_chunk]"},
      {"window ids",
       [&] { context->mtp_window_forward(token, target, pair, envelope, out, -1, nullptr, nullptr); },
       "MTP positions shape mismatch"},
      {"column past the window",
       [&] { context->mtp_window_forward(token, target, position, envelope, out, 1, &logits, &untouched); },
       "MTP logits column out of range"},
      {"proposal without outputs",
       [&] { context->mtp_window_forward(token, target, position, envelope, out, 0, &logits, nullptr); },
       "MTP logits and draft_token outputs are required"},
      {"proposal logits",
       [&] {
         context->mtp_window_forward(token, target, position, envelope, out, 0, &untouched, &untouched);
       },
       "MTP logits dtype mismatch"},
      {"explicit rope",
       [&] {
         context->mtp_window_forward(token, target, position, envelope, out, -1, nullptr, nullptr,
                                     &wide_rope);
       },
       "MTP explicit rope positions must be [T] or [T,3]"},
      {"AR token",
       [&] { context->mtp_autoregressive_step(pair, target, position, envelope, out, logits, untouched); },
       "MTP AR token shape mismatch"},
      {"AR previous hidden",
       [&] { context->mtp_autoregressive_step(token, logits, position, envelope, out, logits, untouched); },
       "MTP AR previous hidden shape mismatch"},
      {"AR logits",
       [&] { context->mtp_autoregressive_step(token, target, position, envelope, out, out, untouched); },
       "MTP AR logits shape mismatch"},
      {"AR draft",
       [&] { context->mtp_autoregressive_step(token, target, position, envelope, out, logits, pair); },
       "MTP AR draft token shape mismatch"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      r.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  // A refused call must leave no scratch allocated behind it.
  EXPECT_EQ(f.scratch().offset(), 0u);

  // Without the MTP KV cache the forward itself refuses.
  TinyForward plain(TinyOptions{});
  auto text = plain.context(0, 16, 0, 0, 0);
  try {
    // The operands come from the other fixture, which does not matter because the refusal comes
    // before they are used. It is a runtime_error, unlike the argument refusals above.
    text->mtp_forward(token, target, position, position, envelope, out);
    ADD_FAILURE() << "forward without the MTP KV cache";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MTP forward is not enabled");
  }
}

// A prompt chunk of the MTP head opens its range with the chunk's column
// count; the final one proposes once.
TEST(MtpHead, PromptChunksOpenTheirRange) {
  TinyForward f(mtp_options());
  const std::int32_t h = f.hidden();
  const ops::CausalAttentionExecutionEnvelope envelope{1, 128};
  auto context = f.context(0, 16, 0, 0, 0);
  const Tensor hidden = f.bf16({h, 3});
  // Serves as token ids and as positions at once, since 0, 1 and 2 are valid as both.
  const Tensor at = f.i32({0, 1, 2}, {3});
  const Tensor final_hidden = f.bf16({h, 1});
  const Tensor logits = f.bf16({f.vocab(), 1});
  const Tensor draft = f.i32({-1}, {1});
  // Created after the operands, so it covers just the two chunk calls.
  drelix::testing::TraceRecorder trace;
  // Three columns that are not final, then two that are. The second call starts at position 0
  // again, as only the ranges are examined and not the values.
  context->mtp_prefill(at, hidden, at, at, envelope, false, nullptr, nullptr, nullptr);
  context->mtp_prefill(at.slice(0, 0, 2), hidden.slice(1, 0, 2), at.slice(0, 0, 2), at.slice(0, 0, 2),
                       envelope, true, &final_hidden, &logits, &draft);
  f.sync();
  using Push = std::pair<std::string, std::uint64_t>;
  // The proposal's range follows the final chunk's own, and the first chunk contributes none.
  EXPECT_EQ(trace.pushes_of({"prefill.mtp_chunk", "mtp.proposal"}),
            (std::vector<Push>{{"prefill.mtp_chunk", 3}, {"prefill.mtp_chunk", 2}, {"mtp.proposal", 1}}));
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
