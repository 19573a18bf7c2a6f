#include "models/qwen3_5/program/decode/text/text_round_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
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

  static RoundStateLayout plan(WorkspaceLayout& layout, TinyForward& tiny) {
    RoundStateLayout r =
        plan_round_state_layout(layout, RoundStateConfig{tiny.hidden(), tiny.vocab(), 8, 0, 0, false});
    complete_round_state_layout(layout, r);
    return r;
  }

  // Prefills `prompt` on `row` with state slot `slot`; returns the first token.
  std::int32_t prefill(const std::vector<TokenId>& prompt, std::int32_t row, std::uint32_t slot) {
    tiny.zero_slot(static_cast<std::int32_t>(slot));
    std::uint32_t cursor = 0;
    for (;;) {
      PrefillPassRequest request;
      request.lane = static_cast<std::uint32_t>(row);
      request.tokens = prompt;
      request.cursor = cursor;
      request.count = static_cast<std::uint32_t>(prompt.size()) - cursor;
      request.final = true;
      request.slots = ExecutionSlots{slot, slot};
      request.kv_row = row;
      const PrefillPassResult r = model.prefill(request);
      cursor += r.consumed;
      if (r.sampled) break;
    }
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
  std::vector<std::int32_t> decode(const std::vector<Row>& rows) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ingress.token[i] = rows[i].token;
      ingress.cache_position[i] = rows[i].position;
      ingress.rope_position[i] = rows[i].position;
      ingress.kv_row[i] = rows[i].kv_row;
      ingress.linear_attention_source_slot[i] = rows[i].slot;
      ingress.linear_attention_destination_slot[i] = rows[i].slot;
      ingress.sampling[i] = rows[i].sampling;
      largest = std::max(largest, static_cast<std::uint32_t>(rows[i].position));
    }
    ordinary_batch_body(io, tiny.device().stream(), static_cast<std::int32_t>(rows.size()),
                        {largest + 1, largest + 1}, model.ordinary);
    tiny.sync();
    return std::vector<std::int32_t>(egress.token, egress.token + rows.size());
  }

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

std::vector<TokenId> prompt_of(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> p;
  for (std::uint32_t i = 0; i < n; ++i) p.push_back(static_cast<TokenId>((i * 37 + seed * 101 + 5) % 200));
  return p;
}

TEST(TextRoundModel, ChunkedPrefillAndBatchedDecodeMatchTheirSingleForms) {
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

}  // namespace text_round_model_test
}  // namespace
}  // namespace drelix::models::qwen3_5
