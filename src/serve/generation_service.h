// GenerationService: the layer between drelix-serve's HTTP handlers and the
// engine it owns. It admits at most --max-concurrency + --max-pending-requests
// requests at once (a refused request is not queued), gives each admitted
// request a deadline, turns a GenerationRequest into the engine's prompt input
// (fetching its media within the request's budget), prepares and submits it,
// runs a submitted generation to its outcome while forwarding streamed output
// to the handler's StreamSink, and counts prompt tokens without admitting.
//
// Threads: prepare, run, count_prompt_tokens and the media callback run on
// the HTTP worker of their request, many at once. Locks: RequestCapacity's
// mutex guards its `active` counter and is held only for the test-and-
// increment and the decrement, never while calling the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "ops/sampling_config.h"
#include "runtime/engine/engine.h"
#include "serve/generation_errors.h"
#include "serve/generation_outcome.h"
#include "serve/generation_request.h"
#include "serve/serve_options.h"

namespace drelix::serve {

// The admission state shared by the service and every admission token.
struct RequestCapacity {
  explicit RequestCapacity(std::uint64_t limit_value) : limit(limit_value) {}
  std::mutex mutex;
  std::uint64_t active = 0;  // guarded by mutex
  const std::uint64_t limit;
};

inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// One admitted request's slot; destroying the last reference releases it.
struct RequestLifetime {
  RequestLifetime(std::shared_ptr<RequestCapacity> capacity_value, std::int64_t admitted_at_ns,
                  std::int64_t deadline_ns)
      : capacity(std::move(capacity_value)), admitted_at(admitted_at_ns), deadline(deadline_ns) {}
  RequestLifetime(const RequestLifetime&) = delete;
  RequestLifetime& operator=(const RequestLifetime&) = delete;
  ~RequestLifetime();

  std::shared_ptr<RequestCapacity> capacity;
  std::int64_t admitted_at;  // steady clock, nanoseconds
  std::int64_t deadline;     // steady clock, nanoseconds; kNoDeadline means none
};

// A submitted request. Moved, never copied.
struct PreparedRequest {
  PreparedRequest() = default;
  PreparedRequest(PreparedRequest&&) noexcept = default;
  PreparedRequest& operator=(PreparedRequest&&) noexcept = default;
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(const PreparedRequest&) = delete;

  GenerationHandle handle;
  ops::SamplingConfig sampling = ops::default_sampling_row();  // effective, as the handle reports it
  double preparation_seconds = 0;  // admission to the end of the engine's preparation
  double media_seconds = 0;        // building the prompt input, media included
  models::qwen3_5::frontend::FrontendPreparationStats preparation_stats{};
  std::uint32_t prompt_tokens = 0;
  bool thinking = true;                          // the rendered prompt thinks
  std::optional<std::uint32_t> thinking_budget;  // absent when thinking is false
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> preserve_thinking;
  std::shared_ptr<RequestLifetime> lifetime;  // the admission token
};

enum class GenerationConsumerMode : std::uint8_t { Buffered = 0, Streaming = 1 };

// The handler's receivers of a streaming generation; each may be empty.
// Called on the thread that runs the generation.
struct StreamSink {
  std::function<void(const GenerationStart&)> on_start;
  std::function<void(const PromptProgress&)> on_progress;
  std::function<void(const GenerationTimingObservation&)> on_timing;
  std::function<void(const std::string&)> on_content;
  std::function<void(const std::string&)> on_reasoning;
  std::function<bool()> is_cancelled;
};

using CancellationCheck = std::function<bool()>;

class GenerationService {
 public:
  enum class CacheParticipation : std::uint8_t { No = 0, Yes = 1 };
  enum class DeadlinePolicy : std::uint8_t { PendingTimeout = 0, None = 1 };

  // Builds the engine from the options (loading the model, reporting the
  // start-up phases to `observer`); throws whatever loading throws.
  GenerationService(ServeOptions options, StartupObserver observer);
  // Serves an engine that already exists (a scripted one in tests).
  GenerationService(ServeOptions options, Engine engine);
  GenerationService(const GenerationService&) = delete;
  GenerationService& operator=(const GenerationService&) = delete;
  // Releases the admission state, then the engine, then the options.
  ~GenerationService();

  Engine& engine() { return *engine_; }
  const ServeOptions& options() const { return options_; }

  // Admits, prepares and submits. Throws ApiException for refusals and
  // RequestError for a full queue (mapped by to_api_error).
  PreparedRequest prepare(const GenerationRequest& request, GenerationConsumerMode mode,
                          GenerationObservationOptions observations, CancellationCheck cancelled,
                          ContextCacheHints hints);

  // Waits for the submitted generation, forwarding its events to `sink`
  // (null for a buffered request). Engine refusals become ApiException;
  // exceptions of the sink pass unchanged. The handle is empty afterwards.
  GenerationOutcome run(PreparedRequest& prepared, const StreamSink* sink,
                        const CancellationCheck& cancelled);

  // One tiny generation whose outcome is discarded; throws on failure.
  void warmup();

  // The prompt's token count, without admitting or submitting anything.
  // A request with media takes one of max-concurrency + max-pending-requests
  // counting slots while it runs: 429 "server_overloaded" when none is free.
  std::int32_t count_prompt_tokens(const GenerationRequest& request, const CancellationCheck& cancelled);

  // A new admission token, or RequestError kind 4 when the limit is reached.
  std::shared_ptr<RequestLifetime> acquire_capacity(DeadlinePolicy policy);

  // The bytes of one image or video part within `remaining_budget`, which is
  // decreased by their size. Errors are ApiExceptions.
  OwnedMedia acquire_media(const ContentPart& part, std::int64_t deadline_ns,
                           const CancellationCheck& cancelled, std::uint64_t& remaining_budget);

  // Admitted requests not yet released.
  std::uint64_t active_requests() const;

 private:
  // Whether a request without its own thinking budget gets
  // --default-thinking-budget. The warm-up omits it: its four output tokens
  // cannot hold a small budget's closing text, which the engine refuses.
  enum class DefaultThinkingBudget : std::uint8_t { Apply, Omit };

  PreparedRequest prepare_impl(const GenerationRequest& request, GenerationConsumerMode mode,
                               GenerationObservationOptions observations, CancellationCheck cancelled,
                               ContextCacheHints hints, CacheParticipation participation,
                               DeadlinePolicy policy,
                               DefaultThinkingBudget budget_default = DefaultThinkingBudget::Apply);

  ServeOptions options_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<RequestCapacity> capacity_;
  // Token counts with media in flight; the same limit as capacity_.
  std::shared_ptr<RequestCapacity> media_counts_;
};

// The engine options drelix-serve's options stand for.
EngineOptions make_engine_options(const ServeOptions& options, StartupObserver observer);

// The steady clock in nanoseconds.
std::int64_t steady_now_ns();

}  // namespace drelix::serve
