/*
 * Runs the text round model on a tiny forward and compares different routes to the same result.
 * `TextRounds` binds round buffers beside the tiny model's own and offers a prefill and a batched
 * decode; a decode continues from the KV row and state slot that a prefill filled. The tests
 * compare chunked with whole prefill, batched with single rows, and repeated seeded draws. The
 * last one builds an MTP model itself and checks the bridge against the direct forward calls.
 */
#include "models/qwen3_5/program/decode/text/text_round_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kv_test_support.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace text_round_model_test {

using execution::testing::TinyForward;
using execution::testing::TinyOptions;

// The tiny model with the ordinary round buffers bound beside its step
// buffers, and the rounds' model over it.
struct TextRounds {
  explicit TextRounds(std::int32_t chunk)
      : tiny(TinyOptions{QType::Q8_G32_FP16, 0}),
        layout(plan(workspace, tiny)),
        backing(workspace.total_bytes(256)),
        hidden_rows(tiny.bf16({tiny.hidden(), tiny.options().slots})),
        prefill_hidden(tiny.bf16({tiny.hidden(), chunk})) {
    // The ordinary buffers must be bound before `io.device` takes their address. `io` and the
    // resources point into this object, so a copied or moved `TextRounds` would still refer to the
    // old one.
    tiny.io().ordinary = bind_round_state(backing.span(), layout).ordinary;
    io.host_ingress = &ingress;
    io.host_egress = &egress;
    io.device = &*tiny.io().ordinary;
    TextRoundResources r;
    r.device = &tiny.device();
    r.weights = &tiny.weights();
    r.scratch = &tiny.scratch();
    r.text_kv = &tiny.kv().main();
    r.state_pool = &tiny.pool();
    r.io = &tiny.io();
    r.prefill_hidden = prefill_hidden;
    r.continuation_hidden = hidden_rows;
    r.prefill_chunk = chunk;
    r.public_token_domain = static_cast<std::uint64_t>(tiny.public_tokens());
    model = make_text_round_model(r);
  }

  // Adds the round buffers to `layout` and returns their places in it. Both steps must be done
  // before the total size is read for the backing memory, which the constructor ensures through
  // its member order.
  static RoundStateLayout plan(WorkspaceLayout& layout, TinyForward& tiny) {
    RoundStateLayout r =
        plan_round_state_layout(layout, RoundStateConfig{tiny.hidden(), tiny.vocab(), 8, 0, 0, false});
    complete_round_state_layout(layout, r);
    return r;
  }

  // Prefills `prompt` on `row` with state slot `slot`; returns the first token.
  std::int32_t prefill(const std::vector<TokenId>& prompt, std::int32_t row, std::uint32_t slot) {
    // The slot may hold the state of an earlier prompt, which would otherwise flow into this one;
    // the seeded test prefills slot 0 again and again.
    tiny.zero_slot(static_cast<std::int32_t>(slot));
    std::uint32_t cursor = 0;
    // Each pass offers the whole remainder, marked final, and the model reports how much it took.
    // With a chunk of 32, a prompt of 100 tokens needs several passes; the loop ends when a pass
    // has sampled.
    for (;;) {
      PrefillPassRequest request;
      request.lane = static_cast<std::uint32_t>(row);
      request.tokens = prompt;
      request.cursor = cursor;
      request.count = static_cast<std::uint32_t>(prompt.size()) - cursor;
      request.final = true;
      // Source and destination are the same slot, so the state advances in place from pass to
      // pass.
      request.slots = ExecutionSlots{slot, slot};
      request.kv_row = row;
      const PrefillPassResult r = model.prefill(request);
      cursor += r.consumed;
      if (r.sampled) break;
    }
    // The token is written by the stream, so it can be read only after the sync.
    tiny.sync();
    return TinyForward::read_i32(tiny.io().step.token)[0];
  }

  // One ordinary round over rows {kv row, slot, token, position}.
  struct Row {
    std::int32_t kv_row;
    std::int32_t slot;
    std::int32_t token;
    std::int32_t position;
    ops::SamplingConfig sampling = ops::default_sampling_row();
  };
  // Row i of the argument fills entry i of the ingress and comes back as entry i of the result.
  // The ingress arrays have a fixed capacity that the row count must not exceed.
  std::vector<std::int32_t> decode(const std::vector<Row>& rows) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ingress.token[i] = rows[i].token;
      ingress.cache_position[i] = rows[i].position;
      // These prompts are plain text with no RoPE offset, so both positions are equal.
      ingress.rope_position[i] = rows[i].position;
      ingress.kv_row[i] = rows[i].kv_row;
      ingress.linear_attention_source_slot[i] = rows[i].slot;
      // The state is overwritten in place, so repeating a decode from the same point needs a new
      // prefill first.
      ingress.linear_attention_destination_slot[i] = rows[i].slot;
      ingress.sampling[i] = rows[i].sampling;
      largest = std::max(largest, static_cast<std::uint32_t>(rows[i].position));
    }
    // The context covers the furthest row including the token it feeds: positions 100 and 57 give
    // 101 for both bounds.
    ordinary_batch_body(io, tiny.device().stream(), static_cast<std::int32_t>(rows.size()),
                        {largest + 1, largest + 1}, model.ordinary);
    tiny.sync();
    return std::vector<std::int32_t>(egress.token, egress.token + rows.size());
  }

  // Declaration order is construction order, and it matters here: `tiny` supplies the sizes,
  // planning `layout` writes into `workspace`, and `backing` is then sized from the finished
  // `workspace`.
  TinyForward tiny;
  WorkspaceLayout workspace;
  RoundStateLayout layout;
  drelix::testing_support::Backing backing;
  Tensor hidden_rows;
  Tensor prefill_hidden;
  OrdinaryDecodeIngress ingress{};
  OrdinaryDecodeEgress egress{};
  OrdinaryDecodeIo io;
  RoundModel model;
};

// A repeatable prompt of ids below 200. Seed 1 starts 106, 143, 180, 17, the last one wrapped from
// 217.
std::vector<TokenId> prompt_of(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> p;
  for (std::uint32_t i = 0; i < n; ++i) p.push_back(static_cast<TokenId>((i * 37 + seed * 101 + 5) % 200));
  return p;
}

TEST(TextRoundModel, ChunkedPrefillAndBatchedDecodeMatchTheirSingleForms) {
  // A chunk of 128 can hold either prompt whole, while 32 splits both.
  TextRounds chunked(32);
  TextRounds whole(128);
  const std::vector<TokenId> a = prompt_of(100, 1);
  const std::vector<TokenId> b = prompt_of(57, 2);
  const std::int32_t first_a = chunked.prefill(a, 0, 0);
  EXPECT_EQ(first_a, whole.prefill(a, 0, 0));
  const std::int32_t first_b = chunked.prefill(b, 1, 1);
  whole.prefill(b, 1, 1);

  // Rows at different positions together, against each row alone.
  std::int32_t ta = first_a, tb = first_b;
  std::int32_t sa = first_a, sb = first_b;
  for (std::int32_t step = 0; step < 4; ++step) {
    // The first sampled token stands right after the prompt, at position 100 for `a` and 57 for
    // `b`.
    const auto both = chunked.decode({{0, 0, ta, 100 + step}, {1, 1, tb, 57 + step}});
    const auto alone_a = whole.decode({{0, 0, sa, 100 + step}});
    const auto alone_b = whole.decode({{1, 1, sb, 57 + step}});
    EXPECT_EQ(both[0], alone_a[0]) << step;
    EXPECT_EQ(both[1], alone_b[0]) << step;
    ta = both[0];
    tb = both[1];
    sa = alone_a[0];
    sb = alone_b[0];
  }
}

TEST(TextRoundModel, SeededSamplingIsReproduciblePerSeedAndPosition) {
  TextRounds f(64);
  const std::vector<TokenId> prompt = prompt_of(40, 3);
  const std::int32_t first = f.prefill(prompt, 0, 0);
  ops::SamplingConfig seeded = ops::default_sampling_row();
  seeded.temperature = 1.5f;
  seeded.top_k = 20;
  seeded.seed = 1234;
  // The same row state twice: identical draws; the state is rebuilt each time.
  std::vector<std::int32_t> draws;
  for (int run = 0; run < 2; ++run) {
    // The decode below advances slot 0, so the prompt is prefilled again to give both runs the
    // same starting state.
    f.prefill(prompt, 0, 0);
    draws.push_back(f.decode({{0, 0, first, 40, seeded}})[0]);
  }
  EXPECT_EQ(draws[0], draws[1]);
  EXPECT_GE(draws[0], 0);
  EXPECT_LT(draws[0], f.tiny.public_tokens());
  // The same seed and position on another row of a mixed batch: the same draw.
  const std::int32_t other = f.prefill(prompt_of(25, 4), 0, 0);
  f.prefill(prompt, 1, 1);
  EXPECT_EQ(f.decode({{0, 0, other, 25}, {1, 1, first, 40, seeded}})[1], draws[0]);
  // The seed keys the draw: other seeds over the same logits draw other tokens.
  std::set<std::int32_t> seen;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    f.prefill(prompt, 0, 0);
    ops::SamplingConfig s = seeded;
    s.seed = seed;
    seen.insert(f.decode({{0, 0, first, 40, s}})[0]);
  }
  EXPECT_GT(seen.size(), 1u);
}

// The MTP bridge over one column of a tiny MTP model's lane: without a
// proposal it writes the MTP AR hidden state as the window forward does and
// no draft; with one, draft 0 from that column and an autoregressive draft
// after it, as the single-sequence entries give them.
TEST(TextRoundModel, TheMtpBridgeRunsTheWindowForwardAndItsDrafts) {
  TinyOptions options{QType::Q8_G32_FP16, 0};
  options.model = "tiny-mtp";
  options.mtp_prefill = true;
  TinyForward tiny(options);
  WorkspaceLayout workspace;
  RoundStateLayout layout =
      plan_round_state_layout(workspace, RoundStateConfig{tiny.hidden(), tiny.vocab(), 8, 2, 1, false});
  complete_round_state_layout(workspace, layout);
  drelix::testing_support::Backing backing(workspace.total_bytes(256));
  tiny.io().mtp_decode = bind_round_state(backing.span(), layout).mtp_decode;
  const std::int32_t h = tiny.hidden();
  TextRoundResources r;
  r.device = &tiny.device();
  r.weights = &tiny.weights();
  r.scratch = &tiny.scratch();
  r.text_kv = &tiny.kv().main();
  // Beyond what the ordinary rounds use, this model is given the backend KV, the replay records
  // and a context limit.
  r.backend_kv = tiny.kv().backend();
  r.replay_records = &tiny.records();
  r.state_pool = &tiny.pool();
  r.io = &tiny.io();
  r.prefill_hidden = tiny.bf16({h, 16});
  r.continuation_hidden = tiny.bf16({h, tiny.options().slots});
  r.prefill_chunk = 16;
  r.public_token_domain = static_cast<std::uint64_t>(tiny.public_tokens());
  r.max_context = 128;
  const RoundModel model = make_text_round_model(r);
  // An empty bridge would make the calls below meaningless, so the test stops here.
  ASSERT_TRUE(model.mtp_bridge);
  *reinterpret_cast<std::int32_t*>(tiny.io().step.rope_delta.data) = 0;
  // A target hidden state of mixed values (BF16 by truncation).
  const Tensor tail = tiny.bf16({h, 1});
  {
    std::vector<std::uint16_t> bits(static_cast<std::size_t>(h));
    for (std::int32_t i = 0; i < h; ++i) {
      const float v = std::cos(0.23f * static_cast<float>(i)) * 2.0f;
      std::uint32_t word;
      std::memcpy(&word, &v, 4);
      // BF16 is the upper half of a 32-bit float, so the shift drops the low mantissa bits without
      // rounding. The first value, 2.0, is 0x40000000 and becomes 0x4000.
      bits[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(word >> 16);
    }
    std::memcpy(reinterpret_cast<void*>(tail.data), bits.data(), tail.bytes());
  }
  const std::uint32_t a = 5;
  MtpBridgeRequest request;
  request.token = 42;
  request.position = a;
  request.rope = {5, 5, 5};
  request.tail_hidden = tail;
  request.backend_kv_row = 0;
  const MtpPrefillBuffers& mtp = *tiny.io().mtp;
  auto run = [&](bool propose, std::uint32_t extent) {
    // Bytes of 0xff read as -1 in a 32-bit integer, which marks the draft cells the bridge did not
    // write and removes drafts left by an earlier run.
    std::memset(reinterpret_cast<void*>(mtp.draft_tokens.data), 0xff, mtp.draft_tokens.bytes());
    request.propose = propose;
    request.draft_extent = extent;
    model.mtp_bridge(request);
    tiny.sync();
    return std::pair{TinyForward::read_bf16(mtp.ar_hidden), TinyForward::read_i32(mtp.draft_tokens)};
  };
  const auto [plain_hidden, plain_drafts] = run(false, 0);
  // Without a proposal all five draft cells must keep the marker.
  EXPECT_EQ(plain_drafts, std::vector<std::int32_t>(5, -1));
  const auto [proposed_hidden, drafts] = run(true, 2);
  try {
    // An extent of zero was accepted above without a proposal; together with one it must be
    // refused.
    run(true, 0);
    ADD_FAILURE() << "a proposal of no drafts";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "MTP bridge proposal extent is outside the configured window");
  }

  // The same column through the entries themselves.
  auto text = tiny.context(0, 16, a, 0, 0);
  const Tensor ids = tiny.i32({42}, {1});
  const Tensor at = tiny.i32({static_cast<std::int32_t>(a)}, {1});
  const Tensor next_at = tiny.i32({static_cast<std::int32_t>(a) + 1}, {1});
  const Tensor hidden = tiny.bf16({h, 1});
  const Tensor next = tiny.bf16({h, 1});
  const Tensor logits = tiny.bf16({tiny.vocab(), 1});
  const Tensor first = tiny.i32({-1}, {1});
  const Tensor second = tiny.i32({-1}, {1});
  // The window forward feeds token 42 at position 5, hence a context of 6, and yields the hidden
  // state, the logits and the first draft. Its hidden state is what the bridge must give without a
  // proposal.
  text->mtp_window_forward(ids, tail, at, {a + 1, a + 1}, hidden, 0, &logits, &first);
  tiny.sync();
  EXPECT_EQ(plain_hidden, TinyForward::read_bf16(hidden));
  // Takes the first draft and the hidden state just produced, so it has to follow the window
  // forward. It runs one position later, at 6 with a context of 7.
  text->mtp_autoregressive_step(first, hidden, next_at, {a + 2, a + 2}, next, logits, second);
  tiny.sync();
  // With two drafts the bridge leaves the hidden state of the autoregressive step, not that of the
  // window forward.
  EXPECT_EQ(proposed_hidden, TinyForward::read_bf16(next));
  EXPECT_EQ(drafts[0], TinyForward::read_i32(first)[0]);
  EXPECT_EQ(drafts[1], TinyForward::read_i32(second)[0]);
  // An extent of 2 fills cells 0 and 1, so the next one must still hold the marker.
  EXPECT_EQ(drafts[2], -1);
}

}  // namespace text_round_model_test
}  // namespace
}  // namespace drelix::models::qwen3_5
