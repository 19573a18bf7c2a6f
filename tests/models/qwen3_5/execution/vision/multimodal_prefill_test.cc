// The text forward over a prompt with an image and a short video, prepared by
// the frontend from real media: the chunks end where the next item starts,
// each item's tokens take the encoder's rows and every token rotates at its
// three MRoPE positions. The continuation is checked against the numpy text
// reference given the same encoder rows and positions: every logit within
// the reference's tolerance, the engine's greedy token at every decisive
// step. The same reference reading the prompt as plain text (token
// embeddings, one position on every axis) lies more than twice that
// tolerance away. The random tiny model is too insensitive for the
// tolerance to see smaller faults, so exact comparisons with text prefills
// check the planes and the scatter column by column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "device/host_control.h"
#include "ops/launcher/embed_gather/embedding.h"
#include "reference_oracle.h"
#include "test_models/test_model.h"
#include "tiny_forward.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

constexpr std::int32_t kChunk = 16;
constexpr std::int32_t kSteps = 12;

std::int32_t best_of(const std::vector<float>& logits, std::int32_t rows) {
  return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.begin() + rows) - logits.begin());
}

double worst_distance(const std::vector<float>& engine, const nlohmann::json& step, std::int32_t domain) {
  const std::vector<float> expected = step.at("logits").get<std::vector<float>>();
  double worst = 0.0;
  for (std::int32_t r = 0; r < domain; ++r)
    worst = std::max(worst, std::fabs(static_cast<double>(engine[r]) - expected[r]));
  return worst;
}

TEST(MultimodalPrefill, ContinuationMatchesTheTextReferenceGivenTheEncoderRows) {
  VisionFixture v(64);
  PreparedPromptContents prompt = media_prompt(v);
  ASSERT_EQ(prompt.items.size(), 2u);
  ASSERT_NE(prompt.position_delta, 0);
  const auto n = static_cast<std::uint32_t>(prompt.ids.size());

  // The encoder rows the prefill will scatter, with their prompt positions.
  const nlohmann::json media = reference_media(v, prompt);
  ASSERT_EQ(media["positions"].size(), prompt.statistics.vision_tokens);

  TinyOptions options;
  options.model = "tiny-vision";
  options.format = QType::BF16;
  TinyForward f(options);
  const std::int32_t domain = f.public_tokens();
  auto session = make_vision_prefill_plan(v.inputs(prompt, 0, true));
  std::vector<std::uint32_t> passes;
  f.zero_slot(0);
  f.sync();
  f.scratch().reset_peak();
  for (std::uint32_t t = 0; t < n;) {
    auto context = f.context(0, kChunk, t, 0, 0);
    const PrefillChunkResult r = context->prefill_multimodal_window(
        prompt.ids, prompt.positions, prompt.position_delta, t, n - t, *session, true);
    EXPECT_EQ(r.sampled, t + r.processed_tokens == n);
    passes.push_back(static_cast<std::uint32_t>(r.processed_tokens));
    t += static_cast<std::uint32_t>(r.processed_tokens);
  }
  EXPECT_EQ(session->encode_count(), 2u);
  // The planned text workspace of a media prompt covers what the passes carve.
  EXPECT_LE(f.scratch().peak(),
            text_prefill_workspace(f.weights(), 0, kChunk, {1, f.options().capacity}, true));
  // A pass holds at most one item: it ends before the next item's marker.
  // The video is longer than a chunk, so a pass starts inside it and takes
  // its rows from the middle of the item's output.
  std::uint64_t end = 0;
  bool resumed_inside = false;
  for (const std::uint32_t length : passes) {
    int items = 0;
    for (const frontend::VisionItem& item : prompt.items) {
      const std::uint64_t first = item.token_spans.front().first_token;
      const std::uint64_t last = item.token_spans.back().first_token + item.token_spans.back().token_count;
      items += first < end + length && last > end;
      resumed_inside |= first < end && end < last;
    }
    EXPECT_LE(items, 1) << "the pass at " << end;
    end += length;
  }
  EXPECT_TRUE(resumed_inside);
  EXPECT_EQ(TinyForward::read_i32(f.io().step.rope_position)[0],
            static_cast<std::int32_t>(n) + prompt.position_delta);

  std::vector<std::vector<float>> logits{TinyForward::read_bf16(f.io().step.logits)};
  std::vector<std::int32_t> greedy{TinyForward::read_i32(f.io().step.token)[0]};
  EXPECT_EQ(greedy[0], best_of(logits[0], domain));
  for (std::int32_t s = 1; s < kSteps; ++s) {
    logits.push_back(decode_step(f, {0}, {greedy.back()}, {static_cast<std::int32_t>(n) + s - 1}, {0}, {0},
                                 prompt.position_delta));
    greedy.push_back(best_of(logits.back(), domain));
  }

  drelix::testing::ReferenceRequest request;
  request.artifact = v.artifact();
  request.tokens.assign(prompt.ids.begin(), prompt.ids.end());
  request.chunk = kChunk;
  request.forced.assign(greedy.begin(), greedy.end() - 1);
  request.full_logits = true;
  request.media = media;
  const nlohmann::json reference = drelix::testing::run_reference_forward(request);
  const double tolerance = reference.at("tolerance").get<double>();
  ASSERT_TRUE(std::isfinite(tolerance) && tolerance > 0.0);
  ASSERT_EQ(reference.at("steps").size(), static_cast<std::size_t>(kSteps));
  std::int32_t decisive = 0;
  for (std::int32_t s = 0; s < kSteps; ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const nlohmann::json& step = reference.at("steps")[s];
    EXPECT_LE(worst_distance(logits[s], step, domain), tolerance);
    if (step.at("decisive").get<bool>()) {
      ++decisive;
      EXPECT_EQ(greedy[s], step.at("greedy").get<std::int32_t>());
    }
  }
  EXPECT_GE(decisive, 4);

  // Without the media description the reference reads the prompt as text.
  request.media = nullptr;
  const nlohmann::json text = drelix::testing::run_reference_forward(request);
  double text_distance = 0.0;
  for (std::int32_t s = 0; s < kSteps; ++s)
    text_distance = std::max(text_distance, worst_distance(logits[s], text.at("steps")[s], domain));
  EXPECT_GT(text_distance, 2 * tolerance);
}

// Prefills `ids` on row 0 from a zeroed slot 0 in multimodal passes of at
// most kChunk tokens with the given MRoPE planes, every pass seeing `item`
// (none by default); returns the step logits of the last token.
std::vector<float> prefill_with_planes(TinyForward& f, const std::vector<std::int32_t>& ids,
                                       const std::vector<std::int32_t>& planes,
                                       const MultimodalChunk& item = {}) {
  MultimodalPromptWindow window;
  window.prompt = ids;
  window.positions = planes;
  window.chunks = [&item](std::uint32_t, std::uint32_t n) {
    MultimodalChunk chunk = item;
    chunk.length = n;
    return chunk;
  };
  f.zero_slot(0);
  for (std::uint32_t t = 0; t < ids.size();) {
    window.start = t;
    auto context = f.context(0, kChunk, t, 0, 0);
    const std::span<const std::int32_t> chunk = std::span<const std::int32_t>(ids).subspan(t);
    t +=
        static_cast<std::uint32_t>(context->prefill(chunk, nullptr, &window, nullptr, true).processed_tokens);
  }
  return TinyForward::read_bf16(f.io().step.logits);
}

// Equal planes rotate exactly as text positions, chunk after chunk; a
// shift of the height or the width plane alone changes the result, each
// differently.
TEST(MultimodalPrefill, TokensRotateAtTheirThreePlanes) {
  TinyForward f(TinyOptions{});
  const std::int32_t n = 40;
  std::vector<std::int32_t> ids(n);
  for (std::int32_t i = 0; i < n; ++i) ids[i] = (i * 97 + 5) % f.public_tokens();
  const std::vector<float> text = prefill_prompt(f, 0, 0, ids, kChunk);
  std::vector<std::int32_t> planes(3 * n);
  for (std::int32_t i = 0; i < 3 * n; ++i) planes[i] = i % n;
  EXPECT_EQ(prefill_with_planes(f, ids, planes), text);
  std::vector<std::int32_t> height = planes, width = planes;
  for (std::int32_t i = 0; i < n; ++i) {
    height[n + i] += 5;
    width[2 * n + i] += 5;
  }
  const std::vector<float> shifted_height = prefill_with_planes(f, ids, height);
  const std::vector<float> shifted_width = prefill_with_planes(f, ids, width);
  EXPECT_NE(shifted_height, text);
  EXPECT_NE(shifted_width, text);
  EXPECT_NE(shifted_height, shifted_width);
}

// Text passes that continue a prompt after its items (their prefix reused)
// rotate at the cache positions plus the prompt's delta, exactly as
// multimodal passes over the same planes do.
TEST(MultimodalPrefill, TextPassesAfterTheItemsRotateAtThePromptsDelta) {
  TinyForward f(TinyOptions{});
  const std::int32_t n = 40, delta = -6;
  std::vector<std::int32_t> ids(n), planes(3 * n);
  for (std::int32_t i = 0; i < n; ++i) ids[i] = (i * 53 + 7) % f.public_tokens();
  for (std::int32_t i = 0; i < 3 * n; ++i) planes[i] = i % n < kChunk ? i % n : i % n + delta;
  const std::vector<float> multimodal = prefill_with_planes(f, ids, planes);

  const auto continued = [&](bool with_delta) {
    std::vector<std::int32_t> head(3 * kChunk);
    for (std::int32_t i = 0; i < 3 * kChunk; ++i) head[i] = i % kChunk;
    prefill_with_planes(f, std::vector<std::int32_t>(ids.begin(), ids.begin() + kChunk), head);
    for (std::uint32_t t = kChunk; t < static_cast<std::uint32_t>(n);) {
      auto context = f.context(0, kChunk, t, 0, 0);
      if (with_delta) context->set_rope_delta(delta);
      t += static_cast<std::uint32_t>(context->prefill_text_window(ids, t, n - t, true).processed_tokens);
    }
    return TinyForward::read_bf16(f.io().step.logits);
  };
  EXPECT_EQ(continued(true), multimodal);
  EXPECT_EQ(TinyForward::read_i32(f.io().step.rope_position)[0], n + delta);
  EXPECT_NE(continued(false), multimodal);
}

// Item rows that are the token embeddings of other ids give exactly the
// logits of the prompt holding those ids: every scattered column takes its
// own row, also in the pass that resumes inside the item.
TEST(MultimodalPrefill, ItemRowsReplaceTheirTokensEmbeddingsColumnForColumn) {
  TinyForward f(TinyOptions{});
  const std::int32_t n = 40, first = 10, rows = 20;  // the item at [10, 30) spans three chunks of 16
  std::vector<std::int32_t> ids(n), placeholders(n, 5), item_ids(rows), positions(rows);
  for (std::int32_t i = 0; i < n; ++i) ids[i] = (i * 97 + 11) % f.public_tokens();
  for (std::int32_t i = 0; i < rows; ++i) {
    item_ids[i] = ids[first + i];
    positions[i] = first + i;
  }
  for (std::int32_t i = 0; i < n; ++i)
    if (i < first || i >= first + rows) placeholders[i] = ids[i];
  const std::vector<float> text = prefill_prompt(f, 0, 0, ids, kChunk);

  const Tensor item_output = f.bf16({f.hidden(), rows});
  ops::embedding(f.i32(item_ids, {rows}), f.weights().token_embedding, item_output, f.device().stream());
  std::vector<std::int32_t> planes(3 * n);
  for (std::int32_t i = 0; i < 3 * n; ++i) planes[i] = i % n;
  EXPECT_EQ(prefill_with_planes(f, placeholders, planes, MultimodalChunk{0, positions, item_output}), text);
  EXPECT_NE(prefill_with_planes(f, placeholders, planes), text);
}

// What a prompt's prefill leaves in the MTP head: its first drafts, its
// last hidden state and every byte of the MTP KV cache.
struct MtpState {
  std::vector<std::int32_t> drafts;
  std::vector<float> hidden;
  std::vector<std::uint8_t> kv;
};

MtpState mtp_state_of(TinyForward& f) {
  f.sync();
  MtpState state{TinyForward::read_i32(f.io().mtp->draft_tokens), TinyForward::read_bf16(f.io().mtp->ar_hidden),
                 {}};
  for (const Tensor& plane : f.kv().backend()->pool().planes()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plane.data);
    state.kv.insert(state.kv.end(), bytes, bytes + plane.bytes());
  }
  return state;
}

// The MTP head pairs each prompt column with the next token, and a Vision
// token's pair takes its encoder row: item rows that are the token
// embeddings of other ids leave exactly the MTP state of the prompt holding
// those ids. The passes are those of the staged prefill, one chunk's length
// each, so a full chunk that ends inside the item pairs its last column with
// the next chunk's first token (an item row), not with the token sampled at
// the prompt's end.
TEST(MultimodalPrefill, MtpHeadTakesTheItemRowsOfTheNextTokensAcrossChunks) {
  TinyOptions options;
  options.model = "tiny-mtp";
  options.mtp_prefill = true;
  TinyForward f(options);
  const std::int32_t n = 40, first = 10, rows = 20, drafts = 3;  // the item at [10, 30) spans three chunks
  std::vector<std::int32_t> ids(n), placeholders(n, 5), item_ids(rows), positions(rows);
  for (std::int32_t i = 0; i < n; ++i) ids[i] = (i * 89 + 13) % f.public_tokens();
  for (std::int32_t i = 0; i < rows; ++i) {
    item_ids[i] = ids[first + i];
    positions[i] = first + i;
  }
  for (std::int32_t i = 0; i < n; ++i)
    if (i < first || i >= first + rows) placeholders[i] = ids[i];
  const Tensor item_output = f.bf16({f.hidden(), rows});
  ops::embedding(f.i32(item_ids, {rows}), f.weights().token_embedding, item_output, f.device().stream());
  std::vector<std::int32_t> planes(3 * n);
  for (std::int32_t i = 0; i < 3 * n; ++i) planes[i] = i % n;

  const auto run = [&](bool multimodal) {
    MultimodalPromptWindow window;
    window.prompt = placeholders;
    window.positions = planes;
    window.chunks = [&](std::uint32_t, std::uint32_t length) {
      return MultimodalChunk{length, positions, item_output};
    };
    f.zero_slot(0);
    for (const Tensor& plane : f.kv().backend()->pool().planes())
      std::memset(reinterpret_cast<void*>(plane.data), 0, plane.bytes());
    for (std::uint32_t t = 0; t < static_cast<std::uint32_t>(n);) {
      const std::uint32_t length = std::min<std::uint32_t>(kChunk, n - t);
      auto context = f.context(0, kChunk, t, 0, 0);
      context->set_draft_window(drafts);
      window.start = t;
      const PrefillChunkResult r =
          multimodal ? context->prefill(std::span<const std::int32_t>(placeholders).subspan(t, length), nullptr,
                                        &window, nullptr, true)
                     : context->prefill_text_window(ids, t, length, true);
      EXPECT_EQ(r.processed_tokens, static_cast<std::int32_t>(length));
      t += length;
    }
    return mtp_state_of(f);
  };
  const MtpState text = run(false);
  const MtpState multimodal = run(true);
  EXPECT_EQ(multimodal.drafts, text.drafts);
  EXPECT_EQ(multimodal.hidden, text.hidden);
  EXPECT_TRUE(multimodal.kv == text.kv);
}

// The probing MTP head drafts a known function of what it was fed: the
// echo of the target's last token, or, once a row it attends to carries the
// encoder rows' mark, the probe token. Marked item rows reach it through
// the multimodal prefill, in the chunk that ends the prompt and in an
// earlier one; item rows without the mark and a text prompt leave the echo.
TEST(MultimodalPrefill, ProbingMtpHeadDraftsWhatItsInputRowsDetermine) {
  TinyOptions options;
  options.model = "tiny-vision-mtp-probe";
  options.mtp_prefill = true;
  TinyForward f(options);
  const std::int32_t n = 40, rows = 10, drafts = 3;
  std::vector<std::int32_t> ids(n), positions(rows), planes(3 * n);
  for (std::int32_t i = 0; i < n; ++i) ids[i] = (i * 89 + 13) % f.public_tokens();
  for (std::int32_t i = 0; i < 3 * n; ++i) planes[i] = i % n;
  // Item rows of ones, with the encoder's mark (64) in the mark channel or not.
  const Tensor marked = f.bf16({f.hidden(), rows}), plain = f.bf16({f.hidden(), rows});
  f.sync();
  for (std::int32_t c = 0; c < rows * f.hidden(); ++c) {
    reinterpret_cast<std::uint16_t*>(plain.data)[c] = c % f.hidden() == 7 ? 0 : 0x3f80;
    reinterpret_cast<std::uint16_t*>(marked.data)[c] = c % f.hidden() == 7 ? 0x4280 : 0x3f80;
  }
  const auto drafts_of = [&](std::int32_t first, const Tensor* item) {
    for (std::int32_t i = 0; i < rows; ++i) positions[i] = first + i;
    MultimodalPromptWindow window;
    window.prompt = ids;
    window.positions = planes;
    window.chunks = [&](std::uint32_t, std::uint32_t length) {
      return item != nullptr ? MultimodalChunk{length, positions, *item} : MultimodalChunk{length, {}, Tensor{}};
    };
    f.zero_slot(0);
    for (std::uint32_t t = 0; t < static_cast<std::uint32_t>(n);) {
      const std::uint32_t length = std::min<std::uint32_t>(kChunk, n - t);
      auto context = f.context(0, kChunk, t, 0, 0);
      context->set_draft_window(drafts);
      window.start = t;
      t += static_cast<std::uint32_t>(
          context->prefill(std::span<const std::int32_t>(ids).subspan(t, length), nullptr, &window, nullptr, true)
              .processed_tokens);
    }
    f.sync();
    const std::int32_t sampled = TinyForward::read_i32(f.io().step.token)[0];
    std::vector<std::int32_t> d = TinyForward::read_i32(f.io().mtp->draft_tokens);
    d.resize(drafts);
    return std::pair{sampled, d};
  };
  const auto [sampled, echo] = drafts_of(10, nullptr);
  EXPECT_EQ(echo, std::vector<std::int32_t>(drafts, sampled));
  EXPECT_EQ(drafts_of(10, &plain).second, std::vector<std::int32_t>(drafts, drafts_of(10, &plain).first));
  for (const std::int32_t first : {5, 30}) {  // an item in the first chunk, and in the last
    SCOPED_TRACE("item at " + std::to_string(first));
    EXPECT_EQ(drafts_of(first, &marked).second, std::vector<std::int32_t>(drafts, tools::kTestModelProbeToken));
  }
}

// A pass that fails after its uploads were queued waits for the stream
// before its host rows (and the item's pixels) can be freed.
TEST(MultimodalPrefill, AFailedPassWaitsForItsQueuedUploads) {
  TinyOptions options;
  options.model = "tiny-vision";
  options.format = QType::BF16;
  TinyForward f(options);
  const std::vector<std::int32_t> ids(24, 5);
  std::vector<std::int32_t> positions(3 * ids.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i % ids.size());
  MultimodalPromptWindow window;
  window.prompt = ids;
  window.positions = positions;
  window.chunks = [](std::uint32_t, std::uint32_t n) { return MultimodalChunk{n, {}, Tensor{}}; };
  const Tensor wrong = f.bf16({f.hidden(), 2});  // the checkpoint column must be [hidden, 1]
  auto context = f.context(0, kChunk, 0, 0, 0);
  context->set_rewrite_checkpoint(8, &wrong);
  host::set_stream_mode(host::StreamMode::kDeferred);
  EXPECT_THROW(context->prefill(ids, nullptr, &window, nullptr, true), std::invalid_argument);
  EXPECT_EQ(host::pending_work(f.device().stream()), 0u);
  host::reset_controls();
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution::testing
