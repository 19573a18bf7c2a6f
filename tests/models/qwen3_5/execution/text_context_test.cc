// TextContext construction and bindings, the entries' argument checks, the
// layer loop's error prefix, the rewrite checkpoint and the DFlash feature
// sink, on the tiny model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>

#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/projection_dispatch.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5::execution {
namespace {

using testing::TinyForward;
using testing::TinyOptions;

// Passes only if fn throws Exception, or a type derived from it, with exactly this message.
// Because std::invalid_argument derives from std::logic_error, a check for logic_error would also
// accept an invalid_argument. The second handler turns another standard exception into a test
// failure that shows its text, so the checks after it still run.
template <typename Exception, typename Fn>
void expect_error(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type for \"" << message << "\": " << e.what();
  }
}

// Deterministic ids in [0, 380): 11, 48, 85 and so on, wrapping at i = 10, where 381 % 380 = 1. As
// 37 and 380 share no factor, no id repeats within the first 380.
std::vector<std::int32_t> tokens(std::size_t n) {
  std::vector<std::int32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>((i * 37 + 11) % 380);
  return ids;
}

class TextContextTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so KV rows, state slots and the arena start
  // fresh and no test depends on another's leftovers.
  TinyForward f{TinyOptions{}};
};

TEST_F(TextContextTest, ConstructionAndSettersRefuseInvalidBindings) {
  const Tensor none;
  // The last two constructor arguments are the prefill chunk and the start position; here the
  // chunk is 0.
  expect_error<std::invalid_argument>(
      [&] {
        TextContext c(f.device(), f.weights(), f.scratch(), {}, f.kv().main(), nullptr, f.pool(), f.io(),
                      none, 0, 0);
      },
      "TextContext effective prefill chunk must fit positive int32");
  // The chunk of 8 is valid now. The non-null sixth argument, nullptr in the other constructions,
  // is what makes the constructor ask for MTP round state.
  expect_error<std::invalid_argument>(
      [&] {
        TextContext c(f.device(), f.weights(), f.scratch(), {}, f.kv().main(), &f.kv().main(), f.pool(),
                      f.io(), none, 8, 0);
      },
      "MTP TextContext requires MTP round state");
  auto context = f.context(0, 8, 0, 0, 0);
  // Slots run from 0 to slot_count() - 1. The last one must be accepted, and one past it is
  // refused as the first and as the second argument separately, so a check of just one of them
  // would be noticed.
  const auto last = static_cast<std::uint32_t>(f.pool().slot_count() - 1);
  EXPECT_NO_THROW(context->set_linear_attention_slots(last, last));
  expect_error<std::invalid_argument>([&] { context->set_linear_attention_slots(last + 1, 0); },
                                      "TextContext Linear Attention slots are invalid");
  expect_error<std::invalid_argument>([&] { context->set_linear_attention_slots(0, last + 1); },
                                      "TextContext Linear Attention slots are invalid");
  // Records and action must agree both ways: replay_record without records is refused, and so is
  // in_place with records.
  expect_error<std::invalid_argument>(
      [&] { context->set_gdn_state_action(GdnStateAction::replay_record, nullptr); },
      "TextContext GDN state action has inconsistent records");
  expect_error<std::invalid_argument>(
      [&] { context->set_gdn_state_action(GdnStateAction::in_place, &f.records()); },
      "TextContext GDN state action has inconsistent records");
}

TEST_F(TextContextTest, PrefillChecksItsWindow) {
  const auto prompt = tokens(10);
  // This context is bound to start position 4, which the last check of this test relies on.
  auto context = f.context(0, 8, 4, 0, 0);
  // For a prompt of 10: a start at its end, an empty window, and a window that ends at 4 + 7 = 11.
  for (const auto& [start, length] : {std::pair{10u, 1u}, std::pair{4u, 0u}, std::pair{4u, 7u}}) {
    expect_error<std::invalid_argument>([&] { context->prefill_text_window(prompt, start, length, true); },
                                        "text prefill chunk is outside the prompt");
  }
  // Positions 3 and 4 do lie inside the prompt, but the context was built for start 4, so the
  // window is refused for not matching it.
  expect_error<std::invalid_argument>([&] { context->prefill_text_window(prompt, 3, 2, true); },
                                      "text prefill chunk does not match its full prompt");
}

// 20 tokens with a chunk of 8 take three calls; only the last samples. A
// rewrite checkpoint inside a chunk stops it there and copies the last final
// hidden column before it.
TEST_F(TextContextTest, PrefillStopsAtTheChunkAndAtTheRewriteCheckpoint) {
  const auto prompt = tokens(20);
  f.zero_slot(0);
  std::uint32_t t = 0;
  std::vector<std::pair<std::int32_t, bool>> calls;
  while (t < prompt.size()) {
    // A context serves one start position, so each chunk gets a new one. The call asks for all of
    // the remaining 20 - t tokens, and the chunk size cuts that to 8, 8 and 4.
    auto context = f.context(0, 8, t, 0, 0);
    const PrefillChunkResult r = context->prefill_text_window(prompt, t, 20 - t, true);
    calls.emplace_back(r.processed_tokens, r.sampled);
    t += static_cast<std::uint32_t>(r.processed_tokens);
  }
  EXPECT_EQ(calls, (std::vector<std::pair<std::int32_t, bool>>{{8, false}, {8, false}, {4, true}}));

  f.zero_slot(1);
  // Buffer and chunk are both 64 columns wide, more than the 20 tokens, so the checkpoint alone
  // can end the call early.
  const Tensor final_hidden = f.bf16({f.hidden(), 64});
  const Tensor checkpoint = f.bf16({f.hidden(), 1});
  TextContext context(f.device(), f.weights(), f.scratch(), {}, f.kv().main(), nullptr, f.pool(), f.io(),
                      final_hidden, 64, 0);
  context.set_linear_attention_slots(1, 1);
  // The checkpoint is a token count: 13 tokens, positions 0 to 12, are processed before the stop.
  // The prompt end is not reached, hence no sample although sampling was requested.
  context.set_rewrite_checkpoint(13, &checkpoint);
  const PrefillChunkResult r = context.prefill_text_window(prompt, 0, 20, true);
  EXPECT_EQ(r.processed_tokens, 13);
  EXPECT_FALSE(r.sampled);
  // Column 12 belongs to the last token before the checkpoint, 13 - 1.
  const auto columns = TinyForward::read_bf16(final_hidden.slice(1, 12, 1));
  EXPECT_EQ(TinyForward::read_bf16(checkpoint), columns);
  // The checkpoint is consumed: the rest of the prompt runs to its end.
  TextContext rest(f.device(), f.weights(), f.scratch(), {}, f.kv().main(), nullptr, f.pool(), f.io(),
                   final_hidden, 64, 13);
  // Goes on from the state the first 13 tokens left in slot 1; zeroing the slot here would lose
  // it. 13 + 7 = 20 reaches the prompt end.
  rest.set_linear_attention_slots(1, 1);
  EXPECT_EQ(rest.prefill_text_window(prompt, 13, 7, true).processed_tokens, 7);
}

// The arguments of one decode_ordinary call apart from the envelope. decode_tensors fills them by
// position, so the field order here must match its initializer.
struct DecodeTensors {
  Tensor ids, cache, rope, kv_rows, source, destination, hidden, logits;
};

// Builds a consistent set of tensors for b rows, in which a test then spoils one field at a time.
DecodeTensors decode_tensors(TinyForward& f, std::int32_t b) {
  std::vector<std::int32_t> zeros(b, 0), rows(b);
  // Rows wrap at 8, so a batch of 9 still names valid rows and slots, and the batch size is the
  // thing refused.
  for (std::int32_t i = 0; i < b; ++i) rows[i] = i % 8;
  return {f.i32(zeros, {b}), f.i32(zeros, {b}), f.i32(zeros, {b}),       f.i32(rows, {b}),
          f.i32(rows, {b}),  f.i32(rows, {b}),  f.bf16({f.hidden(), b}), f.bf16({f.vocab(), b})};
}

TEST_F(TextContextTest, DecodeAndVerifyCheckTheirTensorsAndRestoreTheirBindings) {
  auto context = f.context(0, 8, 0, 0, 0);
  const auto decode = [&](const DecodeTensors& d) {
    context->decode_ordinary(d.ids, d.cache, d.rope, d.kv_rows, d.source, d.destination, {1, 1}, d.hidden,
                             d.logits);
  };
  expect_error<std::invalid_argument>([&] { decode(decode_tensors(f, 9)); },
                                      "ordinary decode batch size must be in [1,8]");
  // Each case starts from a new valid set; otherwise the field spoiled by the case before would be
  // reported instead.
  DecodeTensors d = decode_tensors(f, 3);
  d.kv_rows = f.i32({0, 1, 2, 3}, {4});
  expect_error<std::invalid_argument>([&] { decode(d); }, "ordinary decode KV rows shape mismatch");
  d = decode_tensors(f, 3);
  d.logits = f.bf16({f.vocab() - 1, 3});
  expect_error<std::invalid_argument>([&] { decode(d); }, "ordinary decode logits shape mismatch");
  d = decode_tensors(f, 3);
  // Same address and shape with another dtype, so the shape check passes and the dtype check has
  // to catch it.
  d.ids = Tensor(d.ids.data, DType::BF16, {3});
  expect_error<std::invalid_argument>([&] { decode(d); }, "ordinary decode ids dtype mismatch");
  // Replay records would leave every lane's state behind its KV.
  context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
  expect_error<std::logic_error>([&] { decode(decode_tensors(f, 2)); },
                                 "ordinary decode requires the in-place GDN state action");
  // Back to the in-place action, or the next decode would stop at the action check and never enter
  // the layers.
  context->set_gdn_state_action(GdnStateAction::in_place, nullptr);
  // An envelope the attention refuses fails inside the last layer, with the
  // layer loop's prefix; afterwards the positions and envelope are unbound.
  try {
    d = decode_tensors(f, 2);
    // The envelope {0, 1} is the only bad argument. Layers 0 to 2 have no attention to refuse it,
    // so the error names layer 3, and columns=2 is the batch of two rows.
    context->decode_ordinary(d.ids, d.cache, d.rope, d.kv_rows, d.source, d.destination, {0, 1}, d.hidden,
                             d.logits);
    ADD_FAILURE() << "an empty envelope ran";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 is a starts-with test; the rest of the attention's message is left
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("text/layers/3 verify columns=2: causal_softmax_attention", 0), 0u)
        << e.what();
  }
  const Tensor x = f.bf16({f.hidden(), 2});
  // Calls single layers directly to see what the failed decode left behind. Had its envelope
  // stayed bound, this call would get past the check.
  expect_error<std::logic_error>([&] { context->gqa_layer(f.weights().layers[3], x, 0); },
                                 "Text GQA execution envelope is not set");
  // Layer 0 holds the GDN alternative of the mixer variant, so reading it as attention throws.
  EXPECT_THROW(context->gqa_layer(f.weights().layers[0], x, 0), std::bad_variant_access);
  // The slots and batch of the failed decode must be gone too, or this layer would run on bindings
  // of a call that is over.
  expect_error<std::logic_error>([&] { context->gdn_layer(f.weights().layers[0], x, 0, LayerForm::verify); },
                                 "Verify GDN requires an explicit sequence batch and state slots");

  // Verifies w columns for b rows. Shapes put the column first, {w, b}, so the columns of one row
  // are adjacent in memory.
  const auto verify = [&](std::int32_t w, std::int32_t b) {
    const std::vector<std::int32_t> zeros(static_cast<std::size_t>(w * b), 0), rows(b, 0);
    context->target_verify(f.i32(zeros, {w, b}), f.i32(zeros, {w, b}), f.i32(zeros, {w, b}), f.i32(rows, {b}),
                           f.i32(rows, {b}), f.i32(rows, {b}), {1, 1}, f.bf16({f.hidden(), w, b}),
                           f.bf16({f.vocab(), w, b}), f.i32(zeros, {w, b}));
  };
  // One past each limit: 17 columns where 16 are allowed, then 9 rows where 8 are.
  for (const auto& [w, b] : {std::pair{17, 1}, std::pair{4, 9}}) {
    expect_error<std::invalid_argument>([&] { verify(w, b); },
                                        "target verify batch shape is outside the supported domain");
  }
  // With the in-place action a verification of several columns is refused
  // by the first GDN layer.
  try {
    verify(4, 1);
    ADD_FAILURE() << "an in-place verification of 4 columns ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "text/layers/0 verify columns=4: In-place batched GDN update requires width one");
  }
}

// The largest batches run: 8 decode rows, and 16 columns for 8 rows.
TEST(TextContextLimits, TheLargestBatchesRun) {
  TinyOptions options;
  // The replay records must have room for the 16 columns verified below.
  options.replay_width = 16;
  TinyForward f(options);
  std::vector<std::int32_t> rows(8), ids(128), positions(128);
  for (std::int32_t i = 0; i < 8; ++i) rows[i] = i;
  for (std::int32_t i = 0; i < 128; ++i) {
    ids[i] = (i * 31) % 300;
    // Entry i is column i % 16 of row i / 16, so each row counts its own positions from 0 to 15.
    positions[i] = i % 16;
  }
  EXPECT_EQ(testing::decode_step(f, rows, std::vector<std::int32_t>(ids.begin(), ids.begin() + 8),
                                 std::vector<std::int32_t>(8, 0), rows, rows)
                .size(),
            static_cast<std::size_t>(8 * f.vocab()));
  auto context = f.context(0, 1, 0, 0, 0);
  // A verification wider than one column needs replay records, as the in-place action is refused
  // for it.
  context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
  // Starts at -1, so an argmax that was not written fails the lower bound below.
  const Tensor tokens = f.i32(std::vector<std::int32_t>(128, -1), {16, 8});
  context->target_verify(f.i32(ids, {16, 8}), f.i32(positions, {16, 8}), f.i32(positions, {16, 8}),
                         f.i32(std::vector<std::int32_t>(8, 16), {8}), f.i32(rows, {8}), f.i32(rows, {8}),
                         {1, 16}, f.bf16({f.hidden(), 16, 8}), f.bf16({f.vocab(), 16, 8}), tokens);
  f.sync();
  for (const std::int32_t token : TinyForward::read_i32(tokens)) {
    EXPECT_GE(token, 0);
    EXPECT_LT(token, f.public_tokens());
  }
}

TEST(TensorChecks, RequireTensorAndMatrixWindow) {
  // The addresses in this test have no memory behind them, so the checks can look only at pointer,
  // dtype, shape and strides.
  const Tensor v4(0x1000, DType::I32, {4});
  // Trailing dimensions of size one do not count: {4} matches {4, 1}.
  EXPECT_NO_THROW(require_tensor(v4, DType::I32, {4, 1}, "x"));
  expect_error<std::invalid_argument>(
      [&] {
        require_tensor(Tensor(0x1000, DType::I32, {4, 2}), DType::I32, {4}, "x");
      },
      "x shape mismatch");
  expect_error<std::invalid_argument>([&] { require_tensor(v4, DType::FP32, {4}, "x"); }, "x dtype mismatch");
  expect_error<std::invalid_argument>(
      [&] { require_tensor(Tensor(0, DType::I32, {4}), DType::I32, {4}, "x"); }, "x data is null");
  const Tensor m(0x1000, DType::BF16, {8, 5});
  expect_error<std::invalid_argument>(
      [&] {
        // Taking 4 of the 8 rows keeps the column stride of 8 elements. The shape {4, 5} is right,
        // but there are gaps between the columns.
        require_tensor(m.slice(0, 0, 4), DType::BF16, {4, 5}, "m");
      },
      "m must be contiguous");
  // The window may be as wide as the matrix or narrower. Zero columns has an error of its own,
  // separate from the shape mismatch for 6.
  EXPECT_EQ(matrix_window(m, 5).ne[1], 5);
  EXPECT_EQ(matrix_window(m, 2).ne[1], 2);
  expect_error<std::invalid_argument>([&] { matrix_window(m, 6); }, "matrix_window shape mismatch");
  expect_error<std::invalid_argument>([&] { matrix_window(m, 0); }, "matrix_window cols must be positive");
  expect_error<std::invalid_argument>([&] { require_matrix_window(m, DType::BF16, 8, 0, "w"); },
                                      "w cols must be positive");
  expect_error<std::invalid_argument>([&] { require_matrix_window(m, DType::BF16, 8, 6, "w"); },
                                      "w shape mismatch");
  EXPECT_NO_THROW(require_matrix_window(m, DType::BF16, 8, 5, "w"));
  expect_error<std::invalid_argument>([&] { copy_i32(nullptr, v4, nullptr); },
                                      "copy_i32: invalid host source or I32 destination");
}

TEST_F(TextContextTest, FeatureSinkCapturesTheSelectedLayers) {
  const auto prompt = tokens(12);
  const std::int32_t h = f.hidden();
  // A column holds the hidden vectors of both selected layers, hence 2 * h.
  const Tensor features = f.bf16({2 * h, 16});
  const Tensor positions = f.i32(std::vector<std::int32_t>(16, -1), {16});
  const std::int32_t layers[] = {1, 3};
  DFlashFeatureSink sink;
  sink.prefill_features = &features;
  sink.prefill_positions = &positions;
  sink.layers = layers;
  std::int32_t received = 0;
  bool at_checkpoint = true;
  // The consumer gets just the columns of this chunk, not the 16-column buffer, and one position
  // for each of them.
  sink.consumer = [&](const Tensor& columns, const Tensor& where, bool checkpoint) {
    received = columns.ne[1];
    EXPECT_EQ(where.ne[0], columns.ne[1]);
    at_checkpoint = checkpoint;
  };
  f.zero_slot(2);
  auto context = f.context(2, 8, 0, 2, 2);
  EXPECT_EQ(context->prefill_text_window(prompt, 0, 12, true, sink).processed_tokens, 8);
  EXPECT_EQ(received, 8);
  EXPECT_FALSE(at_checkpoint);
  // Bits follow the index in the layer list, not the layer number: layers 1 and 3 set bits 0 and
  // 1, which makes 3.
  EXPECT_EQ(sink.published, 3u);
  // Eight positions are written and the ninth keeps its -1, so nothing was stored past the chunk.
  const auto captured = TinyForward::read_i32(positions);
  EXPECT_EQ(std::vector<std::int32_t>(captured.begin(), captured.begin() + 9),
            (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, -1}));

  // Without a consumer the chunk is refused once its features are taken.
  sink.consumer = nullptr;
  auto next = f.context(2, 8, 8, 2, 2);
  expect_error<std::logic_error>([&] { next->prefill_text_window(prompt, 8, 4, true, sink); },
                                 "DFlash prefill feature consumer is unavailable");
  // A selected layer the model does not have is never published.
  const std::int32_t missing[] = {1, 7};
  sink.layers = missing;
  sink.consumer = [](const Tensor&, const Tensor&, bool) {};
  f.zero_slot(3);
  auto again = f.context(3, 8, 0, 3, 3);
  try {
    again->prefill_text_window(prompt, 0, 4, false, sink);
    ADD_FAILURE() << "a missing feature layer passed";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "DFlash target call did not publish every feature layer");
  }
  // A feature buffer narrower than the chunk.
  const Tensor narrow = f.bf16({2 * h, 3});
  sink.prefill_features = &narrow;
  sink.layers = layers;
  // Slot 3 was used by the call above, and a prompt from position 0 needs a zeroed state again.
  f.zero_slot(3);
  auto small = f.context(3, 8, 0, 3, 3);
  try {
    small->prefill_text_window(prompt, 0, 4, false, sink);
    ADD_FAILURE() << "an undersized feature buffer passed";
  } catch (const std::runtime_error& e) {
    // The capture fails inside the layer loop at layer 1, the first selected one, and so carries
    // the loop's prefix. The two sink errors above come without it.
    EXPECT_EQ(std::string(e.what()),
              "text/layers/1 prefill columns=4: DFlash prefill feature capture exceeds its buffer");
  }
}

TEST(MtpAlignmentWindow, PairsHiddenColumnsWithTheNextTokens) {
  // Column 9 is the last of 10, so its next token is at position 10, past the prompt;
  // reaches_prompt_end marks that case.
  const MtpAlignmentWindow end = mtp_alignment_window(10, 9, 1);
  EXPECT_EQ((std::vector<std::uint32_t>{end.start, end.cache_start, end.shifted_start, end.count}),
            (std::vector<std::uint32_t>{9, 9, 10, 1}));
  EXPECT_TRUE(end.reaches_prompt_end);
  // Column 8 pairs with position 9, the last prompt token, so this window does not yet count as
  // reaching the end.
  const MtpAlignmentWindow inner = mtp_alignment_window(10, 8, 1);
  EXPECT_EQ(inner.shifted_start, 9u);
  EXPECT_FALSE(inner.reaches_prompt_end);
  // An end at 9 + 2 = 11, a start at the prompt end, and an empty window.
  for (const auto& [start, count] : {std::pair{9u, 2u}, std::pair{10u, 1u}, std::pair{3u, 0u}}) {
    expect_error<std::invalid_argument>([&] { mtp_alignment_window(10, start, count); },
                                        "MTP alignment window is outside the prompt");
  }
}

// A verification with a batch sink scatters the first counts[b] columns of
// row b after each selected layer into plane slots[b].
TEST_F(TextContextTest, VerifyScattersTheSelectedLayersIntoTheLanePlanes) {
  const auto prompt = tokens(10);
  testing::prefill_prompt(f, 4, 4, prompt, 16);
  const std::int32_t h = f.hidden(), w = 4;
  const Tensor features = f.bf16({2 * h, w, 2});
  // Queued device work has to finish before the host clears the buffer. Zeros are the mark of a
  // column that was not written.
  f.sync();
  std::memset(reinterpret_cast<void*>(features.data), 0, features.bytes());
  const std::int32_t layers[] = {0, 2};
  DFlashFeatureSink sink;
  sink.batch_features = &features;
  // Row 0 goes to plane 1, not plane 0, so that a scatter by row number would show. Its count is 3
  // of the 4 columns.
  sink.batch_indices = f.i32({1}, {1});
  sink.batch_counts = f.i32({3}, {1});
  sink.batch_width = w;
  sink.batch_rows = 1;
  sink.layers = layers;
  auto context = f.context(0, 8, 0, 0, 0);
  context->set_gdn_state_action(GdnStateAction::replay_record, &f.records());
  const Tensor positions = f.i32({10, 11, 12, 13}, {w, 1});
  // The prompt fills positions 0 to 9, so the four columns continue at 10 to 13. The envelope {11,
  // 14} is the KV length after the first and after the last of them.
  context->target_verify(f.i32({1, 2, 3, 4}, {w, 1}), positions, positions, f.i32({w}, {1}), f.i32({4}, {1}),
                         f.i32({4}, {1}), {11, 14}, f.bf16({h, w, 1}), f.bf16({f.vocab(), w, 1}),
                         f.i32({0, 0, 0, 0}, {w, 1}), sink);
  f.sync();
  EXPECT_EQ(sink.published, 3u);
  const auto values = TinyForward::read_bf16(features);  // [2h] per column, columns (w, plane)
  const auto column_written = [&](std::int32_t plane, std::int32_t c) {
    // Planes of w columns lie one after another: plane 1, column 2 starts at (1 * 4 + 2) * 2h =
    // 12h.
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>((plane * w + c) * 2 * h);
    return std::any_of(begin, begin + 2 * h, [](float v) { return v != 0.0f; });
  };
  for (std::int32_t c = 0; c < w; ++c) {
    // Plane 0 stays zero throughout. In plane 1 columns 0 to 2 are written, and column 3, beyond
    // the count, is not.
    EXPECT_FALSE(column_written(0, c)) << c;
    EXPECT_EQ(column_written(1, c), c < 3) << c;
  }
}

// A projection or FFN that fails after carving its scratch gives it back.
TEST_F(TextContextTest, FailedBlocksLeaveTheArenaWhereTheyFoundIt) {
  DeviceArena& arena = f.scratch();
  arena.reset();
  // Both tensors are carved before the offset is noted, so the offset covers them and a later
  // difference can come only from the failed call. The outputs have 2 columns against 3 in x,
  // which forces the failure.
  const Tensor x = arena.allocate_tensor(DType::BF16, {f.hidden(), 3});
  const Tensor wrong = arena.allocate_tensor(DType::BF16, {f.hidden(), 2});
  const std::uint64_t offset = arena.offset();
  const TextLayerWeights& attention = f.weights().layers[3];
  const auto& mixer = std::get<AttentionMixerWeights>(attention.mixer);
  EXPECT_ANY_THROW(attention_input_projection(x, mixer.input_projection, wrong, wrong, wrong, wrong, arena,
                                              f.device().stream()));
  EXPECT_EQ(arena.offset(), offset);
  // The FFN carves its hidden plane, then the down projection refuses the residual.
  EXPECT_ANY_THROW(run_ffn(x, attention.ffn, wrong, {}, arena, f.device().stream()));
  EXPECT_EQ(arena.offset(), offset);
}

TEST(DFlashFeatureSink, BatchFormChecksAndTheFullMask) {
  const Tensor x(0x1000, DType::BF16, {8, 6});
  // Sizes that fit together: 8 values for each of 32 layers, width 3 and 4 planes, while x has 3 *
  // 2 = 6 columns for two rows.
  const Tensor features(0x9000, DType::BF16, {8 * 32, 3, 4});
  std::vector<std::int32_t> all(32);
  for (std::int32_t i = 0; i < 32; ++i) all[i] = i;
  DFlashFeatureSink sink;
  // Layers alone are not a destination: with neither the prefill nor the batch tensors set, the
  // sink refuses to begin.
  sink.layers = all;
  expect_error<std::logic_error>([&] { sink.begin(x); }, "DFlash feature sink is incomplete");
  sink.batch_features = &features;
  sink.batch_indices = Tensor(0x100, DType::I32, {2});
  sink.batch_counts = Tensor(0x200, DType::I32, {2});
  // The feature tensor is 3 columns wide, so a width of 4 is refused although the other batch
  // fields are complete.
  sink.batch_width = 4;
  sink.batch_rows = 2;
  expect_error<std::logic_error>([&] { sink.begin(x); }, "DFlash batch feature source has an invalid width");
  sink.batch_width = 3;
  sink.begin(x);
  // All 32 selected layers must be published: 31 are not enough.
  sink.published = 0x7FFFFFFFu;
  expect_error<std::logic_error>(
      [&] {
        sink.finish(Tensor(0x300, DType::I32, {3, 2}), nullptr);
      },
      "DFlash target call did not publish every feature layer");
  sink.published = 0xFFFFFFFFu;
  EXPECT_NO_THROW(sink.finish(Tensor(0x300, DType::I32, {3, 2}), nullptr));
  // Six positions in a flat tensor are as many as in {3, 2}, but the shape has to be width by
  // rows.
  expect_error<std::logic_error>([&] { sink.finish(Tensor(0x300, DType::I32, {6}), nullptr); },
                                 "DFlash batch feature positions are invalid");
  expect_error<std::logic_error>(
      [&] {
        // Layer 0 is selected, so its shape is checked: 5 columns do not match the 3 * 2 of the
        // batch.
        sink.publish(0, Tensor(0x1000, DType::BF16, {8, 5}), nullptr);
      },
      "DFlash feature capture shape is invalid");
  sink.published = 0;
  sink.publish(40, x, nullptr);  // not selected: nothing happens
  EXPECT_EQ(sink.published, 0u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
