// RequestRecord: one queued or running generation request of the generation
// core. Born in EngineCore::enqueue, shared by the core (FIFO, lanes) and the
// waiting thread's submission; destroyed when both have let go.
//
// Locking: the fields under "immutable" never change after enqueue. The
// scheduler fields are touched only by the scheduler thread while it holds
// the core's execution mutex. The exchange fields are guarded by `mutex`; the
// scheduler writes events and the outcome there, the waiter takes them.
// `cancel_requested` is written by any thread without a lock. `mutex` is
// never held while the core's queue mutex is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/engine/core_program.h"
#include "runtime/engine/generation.h"
#include "runtime/engine/output_session.h"
#include "runtime/engine/public/trace.h"

namespace drelix::runtime {

enum class RequestState : std::uint8_t {
  Waiting = 0,
  Materializing = 1,
  Prefilling = 2,
  DecodeReady = 3,
  ControlReady = 4,
  Terminal = 5,
};

// Scheduler time charged to one request, nanoseconds.
struct RequestTimes {
  std::uint64_t engine_boundary_ns = 0;
  std::uint64_t program_submit_ns = 0;
  std::uint64_t program_post_ns = 0;
  std::uint64_t commit_output_ns = 0;
  std::uint64_t maintenance_ns = 0;
  std::uint64_t device_wait_ns = 0;
  std::uint64_t decode_member_host_ns = 0;
  std::uint64_t decode_member_device_wait_ns = 0;
};

// One event for a streaming waiter, in publication order.
using OutputEvent = std::variant<GenerationTimingObservation, OutputText>;

struct RequestRecord {
  // Immutable after enqueue.
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;  // submission order, never 0
  std::int64_t deadline_ns = 0;
  std::int64_t submitted_ns = 0;
  PromptSummary summary;
  double preparation_seconds = 0;
  ResolvedRequestOptions options;
  OutputConsumerMode mode = OutputConsumerMode::Buffered;
  GenerationObservationOptions observations;

  std::atomic<bool> cancel_requested{false};
  // The request's "generate" range (its payload the request ID): from
  // enqueue until the record goes.
  CrossThreadTraceRange generate_range;

  // Scheduler thread, execution mutex held.
  models::qwen3_5::frontend::FrontendPrompt prompt;
  OutputSession session;
  RequestState state = RequestState::Waiting;
  bool capture_pending = false;
  bool terminal_pending = false;
  FinishReason terminal_reason = FinishReason::None;
  std::uint32_t lane = 0;
  bool admitted = false;
  std::optional<SequenceCapability> sequence_capability;
  std::optional<GenerationBudget> generation_budget;
  RequestPlanHandle request_plan;
  std::uint64_t service_quanta = 0;    // nonzero while admission accounting is present
  std::uint64_t protection_owner = 0;  // the protection whose backfill admitted it
  std::uint8_t admission_role = 0;     // 1 persistent borrower
  std::optional<AdmissionSummary> admission_summary;
  std::optional<AdmissionSummary> reuse_result;
  MaterializationSummary materialization;  // the planner's report on the admission
  std::uint32_t prefilled_tokens = 0;
  std::optional<std::int64_t> admitted_ns;
  std::optional<std::int64_t> first_output_ns;
  std::optional<std::int64_t> last_output_ns;
  std::optional<std::uint64_t> queue_wait_ns;
  std::vector<TokenId> token_ids;
  LaneSummary final_summary;
  RequestTimes times;
  std::uint64_t prefill_units = 0;
  std::uint64_t decode_rounds = 0;
  std::uint64_t control_rounds = 0;
  bool generation_start_published = false;

  // Exchange with the waiter, guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable cv;
  std::string content;
  std::string reasoning;
  std::optional<GenerationStart> pending_start;
  std::optional<PromptProgress> pending_progress;
  std::vector<OutputEvent> events;
  bool finished = false;
  bool detached = false;  // the waiter has collected the outcome or dropped the handle
  bool released = false;  // the queue slot was given back
  GenerationResult result;
  std::exception_ptr error;

  // True when the request records its admission time.
  bool observes_anything() const {
    return observations.generation_start || observations.timing || observations.prompt_progress;
  }
};

}  // namespace drelix::runtime
