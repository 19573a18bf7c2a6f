/*
 * Checks the media item spans of one prompt suffix against the control plan, the prepared prompt
 * and the workspace reservation, then serves the prefill chunk by chunk. make_vision_prefill_plan
 * refuses bad input before a session exists, so next_chunk can walk ordered spans with a cursor
 * that only moves forward. Items share one handoff region, so an item's output holds only until
 * the next encode. Timers and encoded indices accumulate for encode_seconds and
 * release_encoded_items.
 */
#include "models/qwen3_5/execution/vision/vision_session.h"

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/frontend/media_cache_records.h"

namespace drelix::models::qwen3_5::execution {
namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

bool describes(const VisionItemControl& control, const frontend::VisionItem& item) {
  return control.modality == item.kind && control.grid_t == item.grid_t && control.grid_h == item.grid_h &&
         control.grid_w == item.grid_w && control.patch_offset == item.patch_offset &&
         control.patch_count == item.patch_count;
}

void check_span(const VisionSessionInputs& in, const VisionSuffixSpan& span, std::uint64_t previous_end,
                std::optional<std::uint32_t> previous_prepared) {
  const PreparedPromptContents& prompt = *in.prompt;
  const VisionControlPlan& plan = *in.control;
  if (span.first >= span.end || span.first < previous_end || span.end > prompt.ids.size())
    refuse("Vision suffix item spans are invalid or unordered");
  // The control plan covers a run of the prompt's items starting at first_item: with first_item 2,
  // control index 1 must pair with prepared index 3. Prepared indices must rise strictly, which
  // rules out duplicates.
  if (span.control_index >= plan.items.size() || span.prepared_index >= prompt.items.size() ||
      std::uint64_t{span.control_index} + plan.first_item != span.prepared_index ||
      (previous_prepared && span.prepared_index <= *previous_prepared)) {
    refuse("Vision suffix item indices are invalid or unordered");
  }
  const VisionItemControl& control = plan.items[span.control_index];
  const std::vector<std::int32_t>& positions = control.scatter_indices;
  // The span ends right after the last scatter position and may start one position early for a
  // leading marker. Scatter positions 11 to 14 need end 15 and first 10 or 11.
  if (positions.empty() || std::uint64_t{span.end} != static_cast<std::uint64_t>(positions.back()) + 1 ||
      (span.first != static_cast<std::uint64_t>(positions.front()) &&
       std::uint64_t{span.first} + 1 != static_cast<std::uint64_t>(positions.front())) ||
      !describes(control, prompt.items[span.prepared_index])) {
    refuse("Vision suffix plan does not describe the prepared item");
  }
  if (control.merged_tokens > in.request_extent)
    refuse("Vision suffix item exceeds its request workspace extent");
  const Tensor output = bind_vision_output(in.workspace_span, in.workspace, control.merged_tokens);
  const auto& payload =
      prompt.payloads.size() > span.prepared_index ? prompt.payloads[span.prepared_index] : nullptr;
  if (output.bytes() > in.workspace.handoff_bytes || !payload || !payload->data ||
      payload->element_count !=
          vision_checked_mul(control.patch_count, in.config->patch_width(), "item patch elements")) {
    refuse("Vision suffix item storage has an invalid shape");
  }
}

}  // namespace

std::unique_ptr<VisionSession> make_vision_prefill_plan(VisionSessionInputs in) {
  if (in.config == nullptr || in.weights == nullptr || in.device == nullptr || in.prompt == nullptr ||
      in.output_high_water == nullptr) {
    throw std::logic_error("Vision prefill needs a model with a vision encoder");
  }
  if (!in.control || in.control->items.empty() || in.spans.empty())
    refuse("Vision prefill plan has no suffix item spans");
  if (in.workspace_span.address == 0 || in.workspace_span.bytes < in.workspace.total_bytes ||
      in.request_extent == 0 || in.request_extent > in.workspace.capacity_tokens) {
    refuse("Vision prefill workspace plan is invalid");
  }
  std::uint64_t previous_end = 0;
  std::optional<std::uint32_t> previous_prepared;
  bool extent_reached = false;
  for (const VisionSuffixSpan& span : in.spans) {
    check_span(in, span, previous_end, previous_prepared);
    previous_end = span.end;
    previous_prepared = span.prepared_index;
    // check_span refuses items above the extent, so one item equal to it proves the extent is the
    // exact maximum: items of 64 and 256 tokens pass with extent 256 but not with 300.
    extent_reached |= in.control->items[span.control_index].merged_tokens == in.request_extent;
  }
  if (!extent_reached) refuse("Vision request workspace extent has no matching suffix item");
  return std::make_unique<VisionSession>(std::move(in));
}

// Does no checking of its own; it relies on make_vision_prefill_plan having validated the inputs.
VisionSession::VisionSession(VisionSessionInputs inputs) : in_(std::move(inputs)) {
  encoded_.reserve(in_.spans.size());
  timers_.reserve(in_.spans.size());
}

// With 100 ids and spans [10, 20) and [30, 40), a request for (0, 50) is cut at 30 and returns
// length 30 with the first item. The follow-up (30, 50) moves the cursor on and returns length 50
// with the second.
VisionChunk VisionSession::next_chunk(std::uint32_t a, std::uint32_t n) {
  const std::uint64_t length = in_.prompt->ids.size();
  if (n == 0 || a >= length) refuse("Vision chunk range is empty or outside the prompt");
  std::uint64_t d = std::min<std::uint64_t>(length, std::uint64_t{a} + n);
  while (cursor_ < in_.spans.size() && in_.spans[cursor_].end <= a) ++cursor_;
  if (cursor_ == in_.spans.size() || in_.spans[cursor_].first >= d)
    return {static_cast<std::uint32_t>(d - a), nullptr, Tensor()};
  if (cursor_ + 1 < in_.spans.size()) d = std::min<std::uint64_t>(d, in_.spans[cursor_ + 1].first);
  // Validated spans do not overlap, so the next one starts at or after the current end, which is
  // already past a.
  if (a >= d) throw std::logic_error("Vision chunk cap made no forward progress");

  const VisionSuffixSpan& span = in_.spans[cursor_];
  const VisionItemControl& control = in_.control->items[span.control_index];
  const Tensor output = bind_vision_output(in_.workspace_span, in_.workspace, control.merged_tokens);
  // An item longer than a chunk is met by several chunks in a row; the later ones reuse the output
  // still in the handoff region.
  if (!last_encoded_ || *last_encoded_ != span.prepared_index) {
    const auto& payloads = in_.prompt->payloads;
    const auto& payload = span.prepared_index < payloads.size() ? payloads[span.prepared_index] : nullptr;
    CudaTimer timer(*in_.device);
    timer.record_start();
    encode_item(payload ? payload->data.get() : nullptr, payload ? payload->element_count : 0, &control,
                output, in_.workspace_span, in_.workspace);
    timer.record_stop();
    timers_.push_back(std::move(timer));
    // Set only after encode_item returns, so an encode that throws is not mistaken for a finished
    // one and the next request tries again.
    last_encoded_ = span.prepared_index;
    last_output_bytes_ = output.bytes();
    *in_.output_high_water = std::max(*in_.output_high_water, last_output_bytes_);
    // An index can appear twice after forget_last_encoded; release_encoded_items copes, since
    // resetting an empty payload does nothing.
    encoded_.push_back(span.prepared_index);
    ++encodes_;
  }
  return {static_cast<std::uint32_t>(d - a), &control, output};
}

double VisionSession::encode_seconds() const {
  double milliseconds = 0;
  for (const CudaTimer& timer : timers_) milliseconds += timer.elapsed_ms();
  return milliseconds / 1000.0;
}

// Drops the prompt's own reference to each payload. An item encoded again after this finds no
// pixels, so call it once no further encode of these items is needed.
void VisionSession::release_encoded_items() {
  auto& payloads = in_.prompt->payloads;
  for (const std::uint32_t index : encoded_) {
    if (index < payloads.size()) payloads[index].reset();
  }
  encoded_.clear();
}

// Leaves the cursor, timers, encode count and list of encoded items as they are, so the repeated
// encode is timed and counted as well.
void VisionSession::forget_last_encoded() {
  last_encoded_.reset();
  last_output_bytes_ = 0;
}

}  // namespace drelix::models::qwen3_5::execution
