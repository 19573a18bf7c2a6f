// The text forward on the tiny model: chunked prefill, decode and
// verification of the same tokens agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "models/qwen3_5/execution/attention_layer.h"
#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/gdn_layer.h"
#include "models/qwen3_5/execution/projection_dispatch.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5::execution {
namespace {

using testing::decode_step;
using testing::max_abs;
using testing::max_abs_difference;
using testing::prefill_prompt;
using testing::TinyForward;
using testing::TinyOptions;

std::vector<std::int32_t> prompt_of(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> ids(n);
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % 380);
  return ids;
}

// Every weight format, every KV element type, and the sparse-MoE model.
struct Variant {
  QType format;
  std::uint8_t kv_dtype;
  const char* model = "tiny";
};
const Variant kVariants[] = {{QType::BF16, 0},        {QType::Q4_G64_FP16, 1},
                             {QType::Q5_G64_FP16, 2}, {QType::Q6_G64_FP16, 3},
                             {QType::Q8_G32_FP16, 4}, {QType::FP8, 2},
                             {QType::NVFP4, 3},       {QType::Q8_G32_FP16, 0, "tiny-moe"}};

std::string name(const Variant& v) {
  return std::string(v.model) + " format " + std::to_string(static_cast<int>(v.format)) + " kv " +
         std::to_string(v.kv_dtype);
}

TinyOptions options_of(const Variant& v) {
  TinyOptions options;
  options.format = v.format;
  options.kv_dtype = v.kv_dtype;
  options.model = v.model;
  return options;
}

// Routes differ between a chunk, a prompt and a decode step (recurrent or
// chunked recurrence, small-T or prompt attention), and each rounds its BF16
// activations at its own points; the results may therefore differ by a few
// BF16 units in the last place of the largest value.
float bf16_ulps(const std::vector<float>& reference, float ulps) {
  const float largest = std::max(max_abs(reference), 1e-3f);
  return ulps * std::ldexp(1.0f, std::ilogb(largest) - 7);
}
constexpr float kRouteUlps = 4.0f;

void expect_close(const std::vector<float>& expected, const std::vector<float>& actual,
                  const std::string& what) {
  EXPECT_LE(max_abs_difference(expected, actual), bf16_ulps(expected, kRouteUlps)) << what;
}

std::int32_t argmax_of(const std::vector<float>& logits, std::size_t column, std::int32_t rows) {
  const auto begin = logits.begin() + static_cast<std::ptrdiff_t>(column * static_cast<std::size_t>(rows));
  return static_cast<std::int32_t>(std::max_element(begin, begin + rows) - begin);
}

std::vector<float> column(const std::vector<float>& values, std::size_t index, std::int32_t rows) {
  const auto begin = values.begin() + static_cast<std::ptrdiff_t>(index * static_cast<std::size_t>(rows));
  return std::vector<float>(begin, begin + rows);
}

// A 70-token prompt in chunks of 32 (two full chunks and a short one) gives
// the logits and the recurrent state of the prompt in one chunk; a decode
// step after 69 tokens gives the logits of the 70-token prefill.
TEST(TextForward, ChunksAndDecodeStepsContinueEachOther) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name(v));
    TinyForward f(options_of(v));
    const auto prompt = prompt_of(70, 7);
    const std::span<const std::int32_t> p(prompt);
    const auto one = prefill_prompt(f, 0, 0, p, 128);
    const std::int32_t token = TinyForward::read_i32(f.io().step.token)[0];
    // The greedy token is the best public token (the output head's rows
    // beyond the public tokens are never chosen, even where they score best).
    EXPECT_EQ(token, argmax_of(std::vector<float>(one.begin(), one.begin() + f.public_tokens()), 0,
                               f.public_tokens()));
    EXPECT_EQ(TinyForward::read_i32(f.io().step.pos)[0], 70);
    EXPECT_EQ(TinyForward::read_i32(f.io().step.rope_position)[0], 70);
    const auto state = f.state_of(0);
    expect_close(one, prefill_prompt(f, 1, 1, p, 32), "chunked logits");
    expect_close(state, f.state_of(1), "chunked state");
    prefill_prompt(f, 2, 2, p.first(69), 40);
    expect_close(one, decode_step(f, {2}, {prompt[69]}, {69}, {2}, {3}), "decode logits");
    expect_close(state, f.state_of(3), "decode state");
    // The same decode in place of its source slot.
    prefill_prompt(f, 3, 4, p.first(69), 69);
    expect_close(one, decode_step(f, {3}, {prompt[69]}, {69}, {4}, {4}), "in-place decode logits");
  }
}

// B lanes of one decode step give each lane what it gets alone, and
// verification of W columns scores each column as a decode step would.
TEST(TextForward, BatchesEqualTheirRows) {
  const Variant v = kVariants[5];
  TinyForward f(options_of(v));
  const std::int32_t vocab = f.vocab();
  const std::int32_t lengths[] = {70, 9, 130};
  std::vector<std::vector<std::int32_t>> prompts;
  for (std::int32_t b = 0; b < 3; ++b) {
    prompts.push_back(prompt_of(static_cast<std::size_t>(lengths[b]) + 4, 20 + b));
    prefill_prompt(f, b, b, std::span<const std::int32_t>(prompts[b]).first(lengths[b]), 64);
    f.copy_slot(b, 8 + b);  // the lane's state before the round
  }
  const auto batched = decode_step(f, {0, 1, 2}, {prompts[0][70], prompts[1][9], prompts[2][130]},
                                   {70, 9, 130}, {0, 1, 2}, {4, 5, 6});
  for (std::int32_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    const auto alone = decode_step(f, {b}, {prompts[b][lengths[b]]}, {lengths[b]}, {8 + b}, {12});
    expect_close(alone, column(batched, static_cast<std::size_t>(b), vocab), "lane logits");
    expect_close(f.state_of(12), f.state_of(4 + b), "lane state");
  }

  // Verification of 4 columns per row from the states before the round; row
  // 1 carries 2 tokens and 2 filler columns at the following positions.
  const std::int32_t w = 4;
  std::vector<std::int32_t> ids, positions;
  for (std::int32_t b = 0; b < 3; ++b) {
    for (std::int32_t c = 0; c < w; ++c) {
      ids.push_back(prompts[b][lengths[b] + c]);
      positions.push_back(lengths[b] + c);
    }
  }
  auto context = f.context(0, 1, 0, 0, 0);
  context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
  const Tensor hidden = f.bf16({f.hidden(), w, 3});
  const Tensor logits = f.bf16({vocab, w, 3});
  const Tensor tokens = f.i32(std::vector<std::int32_t>(w * 3, -1), {w, 3});
  const auto before = f.state_of(8);
  context->target_verify(f.i32(ids, {w, 3}), f.i32(positions, {w, 3}), f.i32(positions, {w, 3}),
                         f.i32({w, 2, w}, {3}), f.i32({0, 1, 2}, {3}), f.i32({8, 9, 10}, {3}), {10, 134},
                         hidden, logits, tokens);
  f.sync();
  const auto verified = TinyForward::read_bf16(logits);
  const auto verified_tokens = TinyForward::read_i32(tokens);
  EXPECT_EQ(f.state_of(8), before);  // replay records leave every slot as it was
  for (std::int32_t b = 0; b < 3; ++b) {
    f.copy_slot(8 + b, 12);
    const std::int32_t valid = b == 1 ? 2 : w;
    for (std::int32_t c = 0; c < valid; ++c) {
      SCOPED_TRACE(std::to_string(b) + "/" + std::to_string(c));
      const auto step = decode_step(f, {b}, {prompts[b][lengths[b] + c]}, {lengths[b] + c}, {12}, {12});
      const std::size_t index = static_cast<std::size_t>(b * w + c);
      expect_close(step, column(verified, index, vocab), "verified column");
      // The argmax runs over the public tokens only.
      const auto col = column(verified, index, vocab);
      EXPECT_EQ(verified_tokens[index],
                std::max_element(col.begin(), col.begin() + f.public_tokens()) - col.begin());
    }
  }
}

// What the entries carve from the arena never exceeds what their sizing
// twins plan, over random column counts in each step's range.
TEST(TextForward, PlannedWorkspaceCoversWhatTheEntriesCarve) {
  std::mt19937 rng(5);
  const auto pick = [&](std::int32_t lo, std::int32_t hi) {
    return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng);
  };
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(name(v));
    TinyOptions options = options_of(v);
    options.capacity = 256;
    TinyForward f(options);
    DeviceArena& arena = f.scratch();
    const ops::CausalAttentionExecutionEnvelope all{1, options.capacity};
    const std::int32_t chunk = 48;
    const auto measure = [&](auto&& call) {
      f.sync();
      arena.reset();
      arena.reset_peak();
      call();
      f.sync();
      return arena.peak();
    };

    // Prompt chunks of random lengths from random starts on every row.
    const std::uint64_t prefill_plan = text_prefill_workspace(f.weights(), v.kv_dtype, chunk, all);
    std::vector<std::int32_t> lengths(8);
    for (std::int32_t row = 0; row < 8; ++row) {
      // One long prompt crosses chunks and pages; the others are short.
      const auto prompt =
          prompt_of(static_cast<std::size_t>(row == 0 ? pick(100, 150) : pick(1, 30)), 40 + row);
      f.zero_slot(row);
      std::uint32_t t = 0;
      while (t < prompt.size()) {
        const auto length = static_cast<std::uint32_t>(pick(1, static_cast<std::int32_t>(prompt.size() - t)));
        std::int32_t done = 0;
        EXPECT_LE(measure([&] {
                    auto context = f.context(row, chunk, t, row, row);
                    done = context->prefill_text_window(prompt, t, length, t + length == prompt.size())
                               .processed_tokens;
                  }),
                  prefill_plan);
        t += static_cast<std::uint32_t>(done);
      }
      lengths[row] = static_cast<std::int32_t>(prompt.size());
    }

    // Decode steps of random batch sizes, and verification rounds.
    for (int round = 0; round < 2; ++round) {
      const std::int32_t b = pick(1, 8);
      std::vector<std::int32_t> rows(b), tokens(b), positions(b), slots(b), destinations(b);
      std::vector<std::int32_t> w_ids, w_positions;
      for (std::int32_t i = 0; i < b; ++i) {
        rows[i] = slots[i] = i;
        destinations[i] = 8 + i;
        tokens[i] = pick(0, 300);
        positions[i] = lengths[i];
        for (std::int32_t c = 0; c < options.replay_width; ++c) {
          w_ids.push_back(pick(0, 300));
          w_positions.push_back(lengths[i] + c);
        }
      }
      EXPECT_LE(measure([&] { decode_step(f, rows, tokens, positions, slots, destinations); }),
                ordinary_decode_workspace(f.weights(), v.kv_dtype, b, all));
      const std::int32_t w = options.replay_width;
      auto context = f.context(0, 1, 0, 0, 0);
      context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
      const Tensor ids = f.i32(w_ids, {w, b}), cache = f.i32(w_positions, {w, b});
      const Tensor valid = f.i32(std::vector<std::int32_t>(b, w), {b}), kv_rows = f.i32(rows, {b});
      const Tensor source = f.i32(slots, {b});
      const Tensor hidden = f.bf16({f.hidden(), w, b}), logits = f.bf16({f.vocab(), w, b});
      const Tensor out = f.i32(std::vector<std::int32_t>(w * b, 0), {w, b});
      EXPECT_LE(measure([&] {
                  context->target_verify(ids, cache, cache, valid, kv_rows, source, all, hidden, logits, out);
                }),
                target_verify_workspace(f.weights(), v.kv_dtype, w, b, all));
    }

    // The projection and FFN entries alone, from an offset inside the arena.
    const TextLayerWeights& gdn = f.weights().layers[0];
    const TextLayerWeights& attention = f.weights().layers[3];
    const AttentionExtents a = attention_extents(f.config());
    const GdnExtents g = gdn_extents(f.config());
    for (int round = 0; round < 4; ++round) {
      const std::int32_t t = pick(1, 64);
      f.sync();
      arena.reset();
      const Tensor x = arena.allocate_tensor(DType::BF16, {f.hidden(), t});
      const Tensor q = arena.allocate_tensor(DType::BF16, {a.query_width, t});
      const Tensor gate = arena.allocate_tensor(DType::BF16, {a.query_width, t});
      const Tensor k = arena.allocate_tensor(DType::BF16, {a.kv_width, t});
      const Tensor value = arena.allocate_tensor(DType::BF16, {a.kv_width, t});
      const Tensor qkv = arena.allocate_tensor(DType::BF16, {g.channels, t});
      const Tensor z = arena.allocate_tensor(DType::BF16, {g.value_width, t});
      const Tensor residual = arena.allocate_tensor(DType::BF16, {f.hidden(), t});
      const std::uint64_t base = arena.offset();
      const auto carved = [&](auto&& call) {
        arena.reset_peak();
        call();
        EXPECT_EQ(arena.offset(), base);
        return arena.peak() - base;
      };
      const AttentionMixerWeights& am = std::get<AttentionMixerWeights>(attention.mixer);
      const GdnMixerWeights& gm = std::get<GdnMixerWeights>(gdn.mixer);
      const cudaStream_t stream = f.device().stream();
      EXPECT_LE(carved([&] {
                  attention_input_projection(x, am.input_projection, q, gate, k, value, arena, stream);
                }),
                attention_projection_workspace(am.input_projection, 1, 64));
      EXPECT_LE(carved([&] {
                  gdn_input_projection(x, gm.input_projection, qkv, z, arena, f.device().execution_device());
                }),
                gdn_projection_workspace(gm.input_projection, 1, 64));
      EXPECT_LE(carved([&] { run_ffn(x, gdn.ffn, residual, {}, arena, stream); }),
                ffn_workspace(gdn.ffn, 1, 64));
      EXPECT_LE(carved([&] { run_ffn(x, gdn.ffn, residual, {}, arena, stream, true); }),
                ffn_workspace(gdn.ffn, 1, 64, true));
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
