// Steps of a capture through a Program on the tiny model, shared by the
// capture tests: a cache marker, prefilling until the lane offers a
// capture, stepping the capture to its end, and a hand-made pressure plan
// sealed as the capture planner seals one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5::testing {

// The capture tests' prompt: two prefill chunks of 128.
inline constexpr std::uint32_t kPrompt = 150;
inline constexpr std::uint32_t kSeed = 3;

// A cache marker at `frontier`: kind 0 shared, kind 1 a private long anchor.
inline PromptShape marker_at(std::uint32_t frontier, std::uint8_t kind) {
  return [=](frontend::FrontendPrompt::Impl& p) {
    p.cache_plan.markers.push_back(frontend::PlannedCacheMarker{kind, 1, frontier, 1});
  };
}

// Prefills until the lane offers a capture; fails the test past the prompt.
inline CaptureOffer prefill_to_offer(TinyProgram& p, const SequenceCapability& s) {
  for (int i = 0; i < 8; ++i) {
    PrefillAdvance a = p.program->advance_prefill(s, nullptr);
    if (a.offer) return *a.offer;
    EXPECT_FALSE(a.pending) << "the prompt ended without an offer";
    if (a.pending) break;
  }
  ADD_FAILURE() << "no capture offer";
  return CaptureOffer{};
}

// A finished 60-token request in lane 1, retained as a continuation: the
// cached owner a capture under pressure gives way to.
inline std::optional<ContinuationHandle> retained_continuation(TinyProgram& p) {
  const SequenceCapability done = p.admit(60, 9, 1, {}, true);
  p.prefill(done);
  p.round({1}, true);
  return p.program->retain_terminal_sequence(done).continuation;
}

inline CaptureOutcome step_to_terminal(TinyProgram& p) {
  for (int i = 0; i < 8; ++i) {
    ContextTransactionProgress r = p.program->progress_context_transaction();
    if (r.kind == 2) {
      p.program->release_context_transaction();
      return std::move(*r.capture);
    }
  }
  ADD_FAILURE() << "capture did not finish";
  return CaptureOutcome{};
}

// A 150-token request in lane 1 whose shared capture at token 100 is
// published, then discarded: the prefix no request holds, with its pages
// alone (they can move to Host).
inline std::optional<SharedPrefixHandle> unheld_shared_prefix(TinyProgram& p) {
  const SequenceCapability s = p.admit(150, 7, 1, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  EXPECT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
  const CaptureOutcome out = step_to_terminal(p);
  EXPECT_FALSE(p.program->discard_sequence(s).refused);
  return out.shared_prefix;
}

// After abort_all nothing is held: every image, Device slot, space, page and
// shared slot is free again.
inline void expect_everything_free(TinyProgram& p) {
  p.program->abort_all();
  ProgramImpl& impl = *p.program->impl();
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_EQ(impl.state_store().free_count(), impl.state_store().capacity());
  EXPECT_EQ(impl.state_store().free_device_slot_count(), impl.state_slots().slot_count());
  EXPECT_EQ(impl.main_spaces().free_count(), impl.main_spaces().capacity());
  EXPECT_EQ(impl.main_pages().free_count(), impl.main_pages().capacity());
  for (std::uint32_t s = 0; s < impl.storage().config().shared_capacity; ++s)
    EXPECT_EQ(impl.storage().shared_header(s).state, SlotState::free);
}

// Points a hand-made plan at the assessed capture: its frontier and net
// requirement at the Program's current epoch.
inline void aim_at_capture(CapturePressurePlan& plan, TinyProgram& p, const CaptureAssessment& a) {
  plan.frontier = a.frontier;
  plan.epoch = p.program->epoch();
  plan.requirement = a.resources->net_requirement;
}

// A hand-made plan sealed as the capture planner would seal it, at the
// plan's epoch.
inline AssessedCapturePlan sealed(const CapturePressurePlan& plan) {
  return {CapturePressureCandidate(std::make_unique<CapturePressurePlan>(plan)), plan.epoch};
}

}  // namespace drelix::models::qwen3_5::testing
