/*
 * Drives vision sessions over small synthetic prompts and checks how they cut a prompt into
 * chunks, when they encode, and what they refuse. A session is made from the fixture's inputs,
 * then asked for chunks; an item is encoded when a chunk first needs it and its output is reused
 * while it is the last one encoded. The refusal tests start from valid inputs, break one thing at
 * a time and compare the whole message. The last tests check that a failed encode is not counted
 * and leaves no device work behind.
 */
#include "models/qwen3_5/execution/vision/vision_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "device/host_control.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

// Passes only if `call` throws E, or a type derived from it, with exactly this message. Returning
// normally is recorded as a failure, and another exception type escapes to gtest, which fails the
// test.
template <typename E>
void expect_refused(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "accepted; expected " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// One next_chunk(a, n) request and its expected result. `encodes` is the session's running total,
// not the count for this step, and `forget_first` drops the last encoded item before the request.
struct Step {
  std::uint32_t a, n;
  std::uint32_t length;
  int item;  // control index, -1 for none
  std::uint64_t encodes;
  bool forget_first = false;
};

// The requested range may reach past the prompt: [576, +1024) is cut to 1100 - 576 = 524 tokens.
// An item is encoded whole even if the chunk covers part of it, so the output keeps 100 rows for
// [0, 350) and for [390, 400) alike.
TEST(VisionSession, ChunksAreCappedBeforeTheNextItemAndEncodeEachItemOnce) {
  VisionFixture f(100);
  // Two images of 20 x 20 patches (100 tokens) at [300, 400) and [600, 700).
  PreparedPromptContents prompt =
      VisionFixture::prompt(1100, {{1, 1, 20, 20, {300}}, {1, 1, 20, 20, {600}}}, 1);
  const std::vector<std::vector<Step>> sessions = {
      // Capped to [0, 600): the first item and the text after it.
      {{0, 1024, 600, 0, 1}},
      // Not capped; a chunk ending before the next item carries none; the
      // last item runs to the prompt's end.
      {{0, 512, 512, 0, 1}, {512, 64, 64, -1, 1}, {576, 1024, 524, 1, 2}},
      // A chunk starting inside an encoded item reuses its output; after
      // forgetting it the item is encoded again.
      {{0, 350, 350, 0, 1}, {350, 100, 100, 0, 1}, {390, 10, 10, 0, 2, true}},
  };
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    // A new session per list starts its encode count at zero. Without the marker an item's span
    // starts at its first media token, so the first chunk ends at 600 and not 599.
    auto session = make_vision_prefill_plan(f.inputs(prompt, 0, false));
    Tensor first_output;
    for (const Step& step : sessions[s]) {
      SCOPED_TRACE(std::to_string(s) + ": [" + std::to_string(step.a) + ", +" + std::to_string(step.n) + ")");
      if (step.forget_first) session->forget_last_encoded();
      const VisionChunk chunk = session->next_chunk(step.a, step.n);
      EXPECT_EQ(chunk.length, step.length);
      EXPECT_EQ(session->encode_count(), step.encodes);
      if (step.item < 0) {
        EXPECT_EQ(chunk.item, nullptr);
        EXPECT_EQ(chunk.output.data, 0u);
        continue;
      }
      ASSERT_NE(chunk.item, nullptr);
      EXPECT_EQ(chunk.item->scatter_indices.front(), step.item == 0 ? 300 : 600);
      EXPECT_EQ(chunk.output.ne[0], 256);
      EXPECT_EQ(chunk.output.ne[1], 100);
      if (first_output.data == 0) first_output = chunk.output;
      EXPECT_EQ(chunk.output.data, first_output.data);  // every item uses the handoff
    }
    // Both ways to ask for nothing: a zero length inside the prompt, and a start at the prompt's
    // end, 1100.
    expect_refused<std::invalid_argument>([&] { session->next_chunk(700, 0); },
                                          "Vision chunk range is empty or outside the prompt");
    expect_refused<std::invalid_argument>([&] { session->next_chunk(1100, 1); },
                                          "Vision chunk range is empty or outside the prompt");
  }
  // The high-water mark is that of one 100-token output although several items were encoded, since
  // they take turns in the same handoff.
  EXPECT_EQ(f.high_water, vision_output_handoff_bytes(256, 100));
}

// `edit` breaks one property of valid inputs or of their prompt, and `message` is the full text
// expected from creating the session.
struct CreationRefusal {
  const char* name;
  std::function<void(VisionSessionInputs&, PreparedPromptContents&)> edit;
  std::string message;
};

// With the marker, the image's 6 tokens at [18, 24) get the span [17, 24) and the video's 8 tokens
// at [26, 30) and [31, 35) get [25, 35). The extent is 8, equal to the fixture's capacity.
TEST(VisionSession, CreationRefusals) {
  VisionFixture f(8);
  const auto base = [] { return VisionFixture::prompt(40, {{1, 1, 4, 6, {18}}, {2, 2, 4, 4, {26, 31}}}, 2); };
  using I = VisionSessionInputs;
  using P = PreparedPromptContents;
  const std::string spans = "Vision suffix item spans are invalid or unordered";
  const std::string indices = "Vision suffix item indices are invalid or unordered";
  const std::string describe = "Vision suffix plan does not describe the prepared item";
  const std::string storage = "Vision suffix item storage has an invalid shape";
  const std::string workspace = "Vision prefill workspace plan is invalid";
  // The edits sit just past a limit: 23 overlaps the image's end at 24, 16 is two tokens before 18
  // where one is allowed, and 34 cuts off the video's last token. An extent of 6 fits the image
  // but not the video, and dropping the video's span leaves an extent of 8 that no remaining item
  // has.
  const std::vector<CreationRefusal> cases = {
      {"no spans", [](I& in, P&) { in.spans.clear(); }, "Vision prefill plan has no suffix item spans"},
      {"no control", [](I& in, P&) { in.control.reset(); }, "Vision prefill plan has no suffix item spans"},
      {"null workspace", [](I& in, P&) { in.workspace_span.address = 0; }, workspace},
      {"short workspace", [](I& in, P&) { in.workspace_span.bytes = in.workspace.total_bytes - 1; },
       workspace},
      {"no extent", [](I& in, P&) { in.request_extent = 0; }, workspace},
      {"extent above capacity", [](I& in, P&) { in.request_extent = 9; }, workspace},
      {"empty span", [](I& in, P&) { in.spans[0].end = in.spans[0].first; }, spans},
      {"span past the prompt", [](I& in, P&) { in.spans[1].end = 41; }, spans},
      {"spans overlap", [](I& in, P&) { in.spans[1].first = 23; }, spans},
      {"control index", [](I& in, P&) { in.spans[1].control_index = 2; }, indices},
      {"prepared index", [](I& in, P&) { in.spans[1].prepared_index = 0; }, indices},
      {"two leading tokens", [](I& in, P&) { in.spans[0].first = 16; }, describe},
      {"end inside the item", [](I& in, P&) { in.spans[1].end = 34; }, describe},
      {"grid changed", [](I&, P& p) { p.items[1].grid_t = 1; }, describe},
      {"item above the extent", [](I& in, P&) { in.request_extent = 6; },
       "Vision suffix item exceeds its request workspace extent"},
      {"no payload", [](I&, P& p) { p.payloads[0].reset(); }, storage},
      {"short payload", [](I&, P& p) { p.payloads[1]->element_count -= 1; }, storage},
      {"extent unmatched", [](I& in, P&) { in.spans.pop_back(); },
       "Vision request workspace extent has no matching suffix item"},
  };
  for (const CreationRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    P prompt = base();
    // The control plan is built before the edit, so a changed prompt disagrees with a plan that
    // was valid for it. Prompt and inputs are made anew for each case because the edit alters
    // them.
    I in = f.inputs(prompt, 0, true);
    c.edit(in, prompt);
    expect_refused<std::invalid_argument>([&] { make_vision_prefill_plan(in); }, c.message);
  }
  // One leading marker token is accepted; a model without an encoder is an
  // internal error.
  P prompt = base();
  EXPECT_NO_THROW(make_vision_prefill_plan(f.inputs(prompt, 0, true)));
  EXPECT_NO_THROW(make_vision_prefill_plan(f.inputs(prompt, 0, false)));
  I in = f.inputs(prompt, 0, true);
  in.weights = nullptr;
  EXPECT_THROW(make_vision_prefill_plan(in), std::logic_error);
}

// Calls encode_item with one wrong argument at a time, then repeats a refusal through next_chunk
// to show that the session can go on afterwards.
TEST(VisionSession, EncodeRefusalsLeaveTheItemUnencoded) {
  VisionFixture f(8);
  PreparedPromptContents prompt = VisionFixture::prompt(40, {{1, 1, 4, 6, {18}}, {2, 2, 4, 4, {26, 31}}}, 4);
  VisionSessionInputs in = f.inputs(prompt, 0, false);
  const auto control = in.control;
  auto session = make_vision_prefill_plan(in);
  const VisionItemControl* item = &control->items[1];
  const PreparedMediaPayload& payload = *prompt.payloads[1];
  const Tensor output = bind_vision_output(f.span(), f.workspace(), 8);
  const auto encode = [&](const std::uint16_t* data, std::uint64_t count, const VisionItemControl* c,
                          const Tensor& out, const VisionRequestWorkspace& ws) {
    const DeviceSpan span = f.span();
    // The closure copies its arguments, so a temporary such as the reshaped view stays valid until
    // the call; only the session is held by reference.
    return [=, &session] { session->encode_item(data, count, c, out, span, ws); };
  };
  const auto& ws = f.workspace();
  const std::uint16_t* data = payload.data.get();
  const std::uint64_t count = payload.element_count;
  expect_refused<std::invalid_argument>(encode(data, count, nullptr, output, ws),
                                        "Vision item control is null");
  const std::string pixels = "Vision processor patch buffer has invalid shape";
  expect_refused<std::invalid_argument>(encode(nullptr, count, item, output, ws), pixels);
  // One patch of 1536 elements short of the video's 32.
  expect_refused<std::invalid_argument>(encode(data, count - 1536, item, output, ws), pixels);
  const std::string shape = "Vision output must be contiguous BF16 [H,V]";
  // The same 2048 elements with the axes swapped, so only the shape can be the reason for the
  // refusal.
  expect_refused<std::invalid_argument>(encode(data, count, item, output.view({8, 256}), ws), shape);
  Tensor wide = output;
  wide.dtype = DType::FP32;
  expect_refused<std::invalid_argument>(encode(data, count, item, wide, ws), shape);
  Tensor moved = output;
  // Still a BF16 [256, 8] tensor, but 256 bytes past the start of the handoff.
  moved.data += 256;
  expect_refused<std::invalid_argument>(encode(data, count, item, moved, ws),
                                        "Vision output does not name the planned handoff region");
  VisionRequestWorkspace small = ws;
  small.plan_bytes -= 1;
  expect_refused<std::invalid_argument>(encode(data, count, item, output, small),
                                        "Vision workspace capacity is too small for request");

  // A failed encode is not recorded: the chunk encodes again once the
  // payload is back.
  auto saved = prompt.payloads[0];
  // The session reads the payload through the prompt when it encodes, so removing it after
  // creation still has an effect.
  prompt.payloads[0].reset();
  expect_refused<std::invalid_argument>([&] { session->next_chunk(10, 20); }, pixels);
  EXPECT_EQ(session->encode_count(), 0u);
  prompt.payloads[0] = saved;
  EXPECT_EQ(session->next_chunk(10, 20).length, 16u);  // capped at the video's first span
  // Starts right at the video's first token, so the chunk runs to the prompt's end, 40, and
  // carries the second encode.
  EXPECT_EQ(session->next_chunk(26, 14).length, 14u);
  EXPECT_EQ(session->encode_count(), 2u);

  // Released payloads are gone; an item forgotten afterwards cannot be
  // encoded again.
  f.device().synchronize();
  EXPECT_GE(session->encode_seconds(), 0.0);
  // From here on `payload` and `data` must not be used, because the prompt held the only reference
  // to the video's payload. The image's payload lives on in `saved`, so the check below is about
  // the prompt's own pointer.
  session->release_encoded_items();
  EXPECT_EQ(prompt.payloads[0], nullptr);
  EXPECT_EQ(prompt.payloads[1], nullptr);
  // Position 30 is the gap between the slices, yet the range lies within the video's span, so the
  // kept output is returned without needing the payload.
  EXPECT_EQ(session->next_chunk(30, 2).item, item);  // still the last encoded
  session->forget_last_encoded();
  expect_refused<std::invalid_argument>([&] { session->next_chunk(31, 2); }, pixels);
}

// The weights are copied, so the fixture's own stay intact, and the copy is declared before the
// session that points to it.
TEST(VisionSession, AnEncodeRefusedMidwayWaitsForItsQueuedCopies) {
  VisionFixture f(8);
  PreparedPromptContents prompt = VisionFixture::prompt(40, {{1, 1, 4, 6, {18}}}, 6);
  // The first layer's bias is refused after the patches were queued for copying.
  VisionWeights broken = f.weights();
  broken.layers[0].qkv_bias = broken.layers[0].output_bias;
  VisionSessionInputs in = f.inputs(prompt, 0, false);
  in.weights = &broken;
  auto session = make_vision_prefill_plan(in);
  // Deferred work stays queued until something waits for it, so a pending count of zero after the
  // throw shows that the failing encode waited itself. Otherwise a queued copy could read patches
  // that the caller has since freed.
  host::set_stream_mode(host::StreamMode::kDeferred);
  EXPECT_THROW(session->next_chunk(0, 40), std::invalid_argument);
  EXPECT_EQ(host::pending_work(f.device().stream()), 0u);
  // The stream mode is global to the host backend and would carry over into later tests. The
  // checks above are EXPECTs, so the reset runs even if they fail.
  host::reset_controls();
  EXPECT_EQ(session->encode_count(), 0u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution::testing
