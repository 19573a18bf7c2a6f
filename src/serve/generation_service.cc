// Admission, preparation, submission and token counting of the generation
// service. Running a generation lives in generation_run.cc.
#include "serve/generation_service.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "media/media_acquire.h"
#include "serve/prompt_input.h"
#include "serve/request_resolution.h"

namespace drelix::serve {
namespace {

constexpr std::uint64_t kMaxRequestMediaBytes = 268435456;  // 256 MiB per request

// Gathers the server-wide fallbacks that thinking and sampling resolution consult. Generation and
// token counting both start from here, so a new default belongs in this function.
GenerationDefaults generation_defaults(const ServeOptions& options) {
  GenerationDefaults defaults;
  defaults.enable_thinking = options.default_enable_thinking;
  defaults.preserve_thinking = options.default_preserve_thinking;
  defaults.thinking_budget = options.default_thinking_budget;
  defaults.sampling = options.sampling;
  defaults.greedy = options.greedy;
  return defaults;
}

// Callers run this before taking a slot or fetching anything, so a refused request costs neither.
// Text-only requests pass even when vision is off.
void check_vision(const GenerationRequest& request, const ServeOptions& options) {
  if (count_media_parts(request) > 0 && !options.vision) {
    throw ApiException(ApiError{400, "invalid_request_error", "Vision is disabled for this server",
                                "messages", "vision_disabled"});
  }
}

// The engine's time point for a deadline in nanoseconds; kNoDeadline is the
// largest representable time, which is never reached.
SteadyTimePoint engine_deadline(std::int64_t deadline_ns) {
  if (deadline_ns == kNoDeadline) return SteadyTimePoint::max();
  return SteadyTimePoint(std::chrono::nanoseconds(deadline_ns));
}

// The smaller limit wins: a max_request_bytes of 64 MiB gives 64 MiB, while 1 GiB gives 256 MiB.
std::uint64_t media_budget(const ServeOptions& options) {
  return std::min<std::uint64_t>(options.max_request_bytes, kMaxRequestMediaBytes);
}

std::int64_t pending_deadline(std::int64_t now_ns, std::uint32_t pending_timeout_ms) {
  // Widened before multiplying because nanoseconds soon outgrow 32 bits: a timeout of 30000 ms is
  // 30000000000 ns.
  return now_ns + static_cast<std::int64_t>(pending_timeout_ms) * 1000000;
}

// Step checks between preparation phases: a gone client, then the deadline.
void check_preparation(const CancellationCheck& cancelled, std::int64_t deadline_ns) {
  // Asked first, so a request that is both abandoned and late is reported as a disconnect.
  if (cancelled && cancelled()) throw_client_disconnected();
  // A request expires at the exact deadline, not one tick after it.
  if (deadline_ns != kNoDeadline && steady_now_ns() >= deadline_ns) {
    throw RequestError(RequestErrorKind::Expired, "inference request expired during preparation");
  }
}

// Runs `body`, converting the failures of prompt building and the engine's
// preparation into ApiExceptions.
template <typename Body>
auto with_preparation_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const ApiException&) {
    // Already in API form, for example from acquire_media, so it passes through unchanged.
    // Exception types not listed here also leave unconverted.
    throw;
  } catch (const RequestError& error) {
    throw_request_error(error);
  } catch (const std::invalid_argument& error) {
    throw_invalid_argument_as(error, "invalid_prompt");
  }
}

// Inline media gets a fixed label in place of a location; all other kinds are labelled with their
// location.
std::string source_label(const MediaSource& source) {
  switch (source.kind) {
    case MediaSource::kDataUri:
      return "inline-data";
    case MediaSource::kInlineBytes:
      return "inline-bytes";
    default:
      return source.location;
  }
}

}  // namespace

// Admission times and deadlines are both taken from this clock, so they can be compared directly
// and a change of the system's wall clock does not move them. The values mean nothing outside this
// process.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

RequestLifetime::~RequestLifetime() {
  if (!capacity) return;
  std::lock_guard<std::mutex> lock(capacity->mutex);
  // The counter is unsigned, so the test keeps it from wrapping to a huge value that would refuse
  // every later request. The capacity member is destroyed after this body, so the mutex outlives
  // the lock.
  if (capacity->active > 0) --capacity->active;
}

EngineOptions make_engine_options(const ServeOptions& options, StartupObserver observer) {
  EngineOptions engine;
  const std::string& artifact = options.artifact_path;
  // Going through u8string makes the path constructor read the bytes as UTF-8 on every platform
  // instead of in the platform's narrow encoding.
  engine.artifact_path = std::filesystem::path(std::u8string(artifact.begin(), artifact.end()));
  engine.chat_template_path = options.chat_template_path;
  engine.purpose = EnginePurpose::Generation;
  engine.device = static_cast<std::int32_t>(options.device);
  engine.max_context = options.max_context;
  engine.kv_capacity = options.kv_capacity;
  engine.max_concurrency = options.max_concurrency;
  engine.max_pending_requests = options.max_pending_requests;
  engine.pending_timeout_ms = options.pending_timeout_ms;
  engine.prefill_chunk = options.prefill_chunk;
  engine.kv_dtype = options.kv_dtype;
  engine.speculative_backend = options.speculative_backend;
  engine.draft_tokens = options.draft_tokens;
  engine.lm_head_draft = options.lm_head_draft;
  engine.media_cache_bytes = options.media_cache_bytes;
  engine.media_live_bytes = options.media_live_bytes;
  engine.media_preprocess_threads = options.media_preprocess_threads;
  engine.vision = options.vision;
  engine.cuda_graph = options.cuda_graphs;
  const ContextCacheSettings& cache = options.context_cache;
  engine.context_cache.enabled = cache.enabled;
  engine.context_cache.device_state_slots = cache.device_state_slots;
  engine.context_cache.host_state_slots = cache.host_state_slots;
  engine.context_cache.host_kv_capacity_bytes = cache.host_kv_bytes;
  engine.context_cache.max_private_continuations = cache.max_private_continuations;
  engine.context_cache.max_shared_prefixes = cache.max_shared_prefixes;
  engine.context_cache.max_long_anchors_per_continuation = cache.max_long_anchors_per_continuation;
  engine.context_cost_presets = options.context_cost_presets;
  engine.startup_observer = std::move(observer);
  return engine;
}

// The initializers run in member declaration order and read options_, since the parameter has been
// moved from; options_ must therefore stay the first member. The limit is added in 64 bits: 4
// concurrent plus 16 pending requests admit 20. Media counts get a counter of their own with the
// same limit, so they do not use up generation slots.
GenerationService::GenerationService(ServeOptions options, StartupObserver observer)
    : options_(std::move(options)),
      engine_(std::make_unique<Engine>(make_engine_options(options_, std::move(observer)))),
      capacity_(std::make_shared<RequestCapacity>(std::uint64_t{options_.max_concurrency} +
                                                  options_.max_pending_requests)),
      media_counts_(std::make_shared<RequestCapacity>(capacity_->limit)) {}

// The options are not applied to the given engine here, but they still set the admission limits
// and the request defaults.
GenerationService::GenerationService(ServeOptions options, Engine engine)
    : options_(std::move(options)),
      engine_(std::make_unique<Engine>(std::move(engine))),
      capacity_(std::make_shared<RequestCapacity>(std::uint64_t{options_.max_concurrency} +
                                                  options_.max_pending_requests)),
      media_counts_(std::make_shared<RequestCapacity>(capacity_->limit)) {}

GenerationService::~GenerationService() {
  // Drops only the service's reference. Tokens still held elsewhere keep the shared state alive
  // and can release their slot later.
  capacity_.reset();
  media_counts_.reset();
  engine_.reset();
}

std::uint64_t GenerationService::active_requests() const {
  // The value is a snapshot and may be out of date as soon as the lock is released.
  std::lock_guard<std::mutex> lock(capacity_->mutex);
  return capacity_->active;
}

namespace {

std::shared_ptr<RequestLifetime> take_slot(const std::shared_ptr<RequestCapacity>& capacity,
                                           std::int64_t admitted, std::int64_t deadline, const char* full) {
  {
    std::lock_guard<std::mutex> lock(capacity->mutex);
    // Test and increment share one lock; split, two threads could both take the last slot. With a
    // limit of 20, the request that finds active at 20 is refused and changes nothing.
    if (capacity->active >= capacity->limit) throw RequestError(RequestErrorKind::QueueFull, full);
    ++capacity->active;
  }
  try {
    return std::make_shared<RequestLifetime>(capacity, admitted, deadline);
  } catch (...) {
    // No token exists yet whose destructor could give the slot back, so a failed allocation has to
    // undo the increment by hand.
    std::lock_guard<std::mutex> lock(capacity->mutex);
    --capacity->active;
    throw;
  }
}

}  // namespace

std::shared_ptr<RequestLifetime> GenerationService::acquire_capacity(DeadlinePolicy policy) {
  // One clock reading serves as admission time and as the base of the deadline, so the two differ
  // by exactly the pending timeout.
  const std::int64_t admitted = steady_now_ns();
  const std::int64_t deadline =
      policy == DeadlinePolicy::None ? kNoDeadline : pending_deadline(admitted, options_.pending_timeout_ms);
  return take_slot(capacity_, admitted, deadline, "inference request queue is full");
}

OwnedMedia GenerationService::acquire_media(const ContentPart& part, std::int64_t deadline_ns,
                                            const CancellationCheck& cancelled,
                                            std::uint64_t& remaining_budget) {
  namespace ma = product::media_acquire;
  try {
    // A budget used up by earlier parts is refused before any fetch starts. The throw is inside
    // the try block so that it becomes an API error like other media failures.
    if (remaining_budget == 0)
      throw ma::Error("request media exceeds aggregate byte limit", ma::Error::kByteLimit);
    MediaAcquisitionOptions acquisition;
    // Each part may use only what earlier parts left: from 100 MiB, a 30 MiB image leaves 70 MiB
    // for the next part.
    acquisition.byte_limit = std::min<std::uint64_t>(remaining_budget, kMaxRequestMediaBytes);
    acquisition.connect_timeout_ms = 5000;
    acquisition.total_timeout_ms = 60000;
    acquisition.max_redirects = 3;
    acquisition.allow_remote_urls = true;
    acquisition.allow_private_addresses = false;
    // Without a deadline the acquisition keeps its default one, and the timeouts above still
    // apply.
    if (deadline_ns != kNoDeadline) {
      acquisition.deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
    }
    acquisition.cancelled = cancelled;
    acquisition.allow_file_sources = false;  // a client never names server files

    OwnedMedia media;
    media.bytes = ma::acquire(part.source, acquisition);
    // The inner minimum keeps the unsigned budget from wrapping below zero.
    remaining_budget -= std::min<std::uint64_t>(remaining_budget, media.bytes.size());
    // Any kind other than Image is labelled as video, so callers must pass only image and video
    // parts.
    media.kind = part.kind == ContentKind::Image ? MediaKind::Image : MediaKind::Video;
    media.media_type = part.source.media_type;
    media.source = source_label(part.source);
    media.oversized_image_error = part.reject_oversized;
    return media;
  } catch (const ma::Error& error) {
    throw_media_error(error);
  } catch (const RequestError&) {
    // Left as it is for the caller; with_preparation_errors converts it during preparation and
    // counting.
    throw;
  } catch (const std::invalid_argument& error) {
    throw_invalid_argument_as(error, "invalid_media");
  }
}

PreparedRequest GenerationService::prepare(const GenerationRequest& request, GenerationConsumerMode mode,
                                           GenerationObservationOptions observations,
                                           CancellationCheck cancelled, ContextCacheHints hints) {
  try {
    // The server's prefix_reuse option alone decides cache participation here; the caller's hints
    // do not change it.
    return prepare_impl(request, mode, observations, std::move(cancelled), std::move(hints),
                        options_.prefix_reuse ? CacheParticipation::Yes : CacheParticipation::No,
                        DeadlinePolicy::PendingTimeout);
  } catch (const RequestError& error) {
    // A full queue at admission reaches the handlers as its API error.
    throw_request_error(error);
  }
}

PreparedRequest GenerationService::prepare_impl(const GenerationRequest& request, GenerationConsumerMode mode,
                                                GenerationObservationOptions observations,
                                                CancellationCheck cancelled, ContextCacheHints hints,
                                                CacheParticipation participation, DeadlinePolicy policy,
                                                DefaultThinkingBudget budget_default) {
  PreparedRequest result;
  GenerationDefaults defaults = generation_defaults(options_);
  // Removes only the server's default budget; the request itself is left untouched.
  if (budget_default == DefaultThinkingBudget::Omit) defaults.thinking_budget.reset();
  const ThinkingOptions thinking = resolve_thinking_options(request, defaults);
  RequestOptions engine_options =
      resolve_sampling(request, defaults, thinking, participation == CacheParticipation::Yes);
  result.thinking_budget = engine_options.thinking_budget;
  result.reasoning_effort = thinking.reasoning_effort;
  result.preserve_thinking = thinking.preserve_thinking;

  check_vision(request, options_);
  // Taken after option resolution and the vision check, so requests they refuse never occupy a
  // slot. The token lives in `result`: if a later step throws, destroying `result` releases the
  // slot.
  result.lifetime = acquire_capacity(policy);
  const std::int64_t deadline = result.lifetime->deadline;
  // Captured by reference below, so all media parts of the request draw on this one budget.
  std::uint64_t budget = media_budget(options_);

  with_preparation_errors([&] {
    const std::int64_t media_start = steady_now_ns();
    const MediaCallback media = [&](const ContentPart& part) {
      return acquire_media(part, deadline, cancelled, budget);
    };
    PromptInput input = build_prompt_input(request, thinking, media);
    ContextCacheHints merged = std::move(hints);
    // The request's own cache markers go after those the caller supplied. Only the markers are
    // kept from input.cache; its other fields are replaced by the caller's hints.
    merged.markers.insert(merged.markers.end(), input.cache.markers.begin(), input.cache.markers.end());
    // Either side can switch automatic markers off, and neither can switch them back on for the
    // other.
    merged.automatic_markers = merged.automatic_markers && request.automatic_cache_markers;
    input.cache = std::move(merged);
    result.media_seconds = static_cast<double>(steady_now_ns() - media_start) * 1e-9;

    // Fetching media may have used up the time, so this is checked before the engine's preparation
    // begins.
    check_preparation(cancelled, deadline);
    PreparationControl control;
    control.deadline = engine_deadline(deadline);
    // Copied, not moved, because the check after prepare() calls it again.
    control.is_cancelled = cancelled;
    PreparedPrompt prompt = engine_->prepare(std::move(input), control);
    check_preparation(cancelled, deadline);

    result.thinking = (prompt.summary().thinking & 0xffu) != 0;
    // A prompt that does not think must not carry a budget. It is cleared in both the engine's
    // options and the reported result so that they agree.
    if (!result.thinking) {
      engine_options.thinking_budget.reset();
      result.thinking_budget.reset();
    }
    // The summary and statistics have to be read before the prompt is moved into submit().
    result.prompt_tokens = prompt.summary().prompt_tokens;
    result.preparation_stats = prompt.preparation_stats();
    // Counts from admission, so it includes the media time but not submission. run() later adds it
    // to the engine's first-output and total times.
    result.preparation_seconds = static_cast<double>(steady_now_ns() - result.lifetime->admitted_at) * 1e-9;

    result.handle = engine_->submit(std::move(prompt), std::move(engine_options),
                                    mode == GenerationConsumerMode::Streaming ? OutputConsumerMode::Streaming
                                                                              : OutputConsumerMode::Buffered,
                                    observations, engine_deadline(deadline));
    // Read back from the handle so that callers see the values in effect rather than those
    // requested.
    result.sampling = result.handle.sampling();
  });
  return result;
}

std::int32_t GenerationService::count_prompt_tokens(const GenerationRequest& request,
                                                    const CancellationCheck& cancelled) {
  check_vision(request, options_);
  const std::int64_t now = steady_now_ns();
  // Counting gets the same time allowance as a queued generation, although it never enters that
  // queue.
  const std::int64_t deadline = pending_deadline(now, options_.pending_timeout_ms);
  // Counting takes no generation slot, but fetching media costs bandwidth
  // and memory: counts with media are bounded like admitted requests.
  std::shared_ptr<RequestLifetime> media_slot;
  // Text-only counts skip the limit. For the others the slot is held until this function returns
  // or throws.
  if (count_media_parts(request) > 0) {
    try {
      media_slot = take_slot(media_counts_, now, deadline, "too many token counts with media are running");
    } catch (const RequestError& error) {
      // Converted here because this step runs outside with_preparation_errors.
      throw_request_error(error);
    }
  }
  // Uses the same defaults and resolution as a generation, because the thinking options go into
  // the prompt input and could change the count.
  const ThinkingOptions thinking = resolve_thinking_options(request, generation_defaults(options_));
  std::uint64_t budget = media_budget(options_);
  return with_preparation_errors([&] {
    const MediaCallback media = [&](const ContentPart& part) {
      return acquire_media(part, deadline, cancelled, budget);
    };
    PromptInput input = build_prompt_input(request, thinking, media);
    check_preparation(cancelled, deadline);
    PreparationControl control;
    control.deadline = engine_deadline(deadline);
    control.is_cancelled = cancelled;
    const int count = engine_->count_prompt_tokens(std::move(input), control);
    // Checked again after the engine returns, so a count that finishes too late is reported as
    // expired rather than returned.
    check_preparation(cancelled, deadline);
    return static_cast<std::int32_t>(count);
  });
}

}  // namespace drelix::serve
