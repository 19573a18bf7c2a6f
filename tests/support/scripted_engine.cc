/*
 * Plays scripted replies through a real output session in place of a model. prepare_prompt turns
 * the text of a prompt into token ids; enqueue claims a slot, takes the next reply and builds the
 * session; the returned submission then runs a Playback on the thread that calls wait. Playback
 * feeds the tokens to the session in previewed and committed slices and passes the output to the
 * result and the sink. A slot counted in pending_ is given back when enqueue fails after claiming
 * it, when wait ends, or when the submission is dropped unwaited.
 */
#include "support/scripted_engine.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "runtime/engine/output_session.h"

namespace drelix::testing {

namespace fe = models::qwen3_5::frontend;
using Clock = std::chrono::steady_clock;

namespace {

// The constructor adds this whole text as a vocabulary piece, so longest_match encodes it as
// exactly one token.
const std::string kControlSuffix =
    "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
    "directly "
    "now.\n</think>\n\n";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t ns_between(Clock::time_point from, Clock::time_point to) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

}  // namespace

// Everything one playback needs, filled by enqueue and owned by the submission until wait takes it
// over. The reply stays default-constructed, with no rounds, when the script queue was empty.
struct ScriptedEngine::Request {
  std::string prompt_text;
  PromptSummary summary;
  double preparation_seconds = 0;
  ResolvedRequestOptions options;
  OutputConsumerMode mode = OutputConsumerMode::Buffered;
  GenerationObservationOptions observations;
  ScriptedReply reply;
  OutputSession session;
};

namespace {

// Plays one request's script on the waiting thread.
class Playback {
 public:
  // Holds references to the request and the cancel predicate, so both must outlive the playback;
  // wait keeps them alive for the whole of run.
  Playback(ScriptedEngine& engine, ScriptedEngine::Request& request, OutputSink* sink,
           const std::function<bool()>& cancelled)
      : engine_(engine), request_(request), sink_(sink), cancelled_(cancelled) {}

  void run(GenerationResult& result) {
    const Clock::time_point submitted = Clock::now();
    const ScriptedReply& reply = request_.reply;
    const std::uint32_t prompt_tokens = request_.summary.prompt_tokens;
    // With max_context 100 and a 90-token prompt the room is 11 tokens. prepare_prompt refuses
    // prompts above max_context, which keeps the room at 1 or more.
    const std::uint64_t context_room = std::uint64_t{engine_.options().max_context} + 1 - prompt_tokens;
    const std::uint32_t max_new = request_.options.max_new_tokens;
    budget_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_new, context_room));
    // A tie counts as the request's own limit: with room for 11, max_new 11 gives reason 1 and
    // max_new 12 gives reason 2.
    limit_reason_ = max_new <= context_room ? 1 : 2;

    result.prompt = request_.summary;
    result.thinking_budget = request_.options.thinking_budget;
    result.prepare_seconds = request_.preparation_seconds;
    // A cancel during the admission delay ends the request before the sink has been called and
    // before any token is played.
    if (!wait_for(reply.admission_delay)) {
      result.finish_reason = FinishReason::Cancelled;
      finish_result(result, submitted);
      return;
    }
    admitted_ = Clock::now();
    result.queue_wait_seconds = std::chrono::duration<double>(admitted_ - submitted).count();
    result.reused_prompt_tokens = reply.reused_prompt_tokens;
    if (sink_ != nullptr) {
      deliver([&] {
        sink_->on_generation_start(GenerationStart{request_.summary, reply.reused_prompt_tokens});
      });
      if (request_.observations.prompt_progress) {
        const PromptProgress progress{prompt_tokens, reply.reused_prompt_tokens, prompt_tokens,
                                      ns_between(admitted_, Clock::now())};
        deliver([&] { sink_->on_prompt_progress(progress); });
      }
    }
    std::uint8_t finish = 0;
    for (const ScriptedRound& round : reply.rounds) {
      // Leaving the loop here keeps finish at 0, so the session is closed as cancelled below.
      if (!wait_for(round.delay)) break;
      // The error comes after the round's delay and replaces its tokens. The engine is marked
      // failed before the throw, so ready() is already false when the caller catches it.
      if (round.error) {
        if (round.engine_failure) engine_.mark_failed();
        std::rethrow_exception(round.error);
      }
      std::vector<TokenId> ids;
      for (const std::string& piece : round.pieces) {
        // Each piece is matched on its own, so no token spans two pieces even if their joined text
        // is in the vocabulary.
        const std::vector<TokenId> piece_ids = engine_.vocabulary().longest_match(piece);
        ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
      }
      ids.insert(ids.end(), round.tokens.begin(), round.tokens.end());
      finish = play_tokens(ids, result);
      if (finish != 0) break;
    }
    // Zero means the session did not finish by itself: the script ran out or the request was
    // cancelled. Cancellation wins with 5; a scripted reason other than 1, 2 or 5 falls back to 1.
    if (finish == 0) {
      std::uint8_t reason = static_cast<std::uint8_t>(reply.end_reason);
      if (cancel_requested_ || (reason != 1 && reason != 2 && reason != 5))
        reason = cancel_requested_ ? 5 : 1;
      finish = request_.session.terminate_between_rounds(reason).finish_reason;
      publish(request_.session.commit(), result);
    }
    result.finish_reason = static_cast<FinishReason>(finish);
    finish_result(result, submitted);
    // Rethrown only after finish_result, so the result is already filled in when the caller sees
    // the exception.
    if (delivery_error_) std::rethrow_exception(delivery_error_);
  }

 private:
  // Sleeps in 10 ms slices, asking the cancel predicate; false when cancelled.
  bool wait_for(std::chrono::milliseconds delay) {
    // The predicate is asked before the clock is looked at, so even a zero delay offers one chance
    // to cancel. A 25 ms delay sleeps about 10, 10 and 5 ms.
    const Clock::time_point until = Clock::now() + delay;
    for (;;) {
      ask_cancel();
      if (cancel_requested_) return false;
      const Clock::time_point now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
  }

  // An exception from the predicate is stored and treated as a cancel instead of unwinding through
  // the playback; after that the predicate is not asked again.
  void ask_cancel() {
    if (delivery_error_ || !cancelled_) return;
    try {
      if (cancelled_()) cancel_requested_ = true;
    } catch (...) {
      delivery_error_ = std::current_exception();
      cancel_requested_ = true;
    }
  }

  // Runs one sink call. The first exception is kept, further sink calls are skipped, and the
  // cancel flag makes play_tokens stop before its next slice.
  template <typename F>
  void deliver(F&& f) {
    if (delivery_error_) return;
    try {
      f();
    } catch (...) {
      delivery_error_ = std::current_exception();
      cancel_requested_ = true;
    }
  }

  // Feeds the ids as the scheduler would: within the output budget and the
  // thinking licence, with the control suffix injected when it is pending.
  std::uint8_t play_tokens(const std::vector<TokenId>& ids, GenerationResult& result) {
    OutputSession& session = request_.session;
    std::size_t at = 0;
    while (at < ids.size()) {
      // Returning 0 leaves it to run to terminate the session with the cancel reason.
      if (cancel_requested_) return 0;
      // Pending control goes in before any further script token and uses up none of the ids, but
      // its accepted tokens count against the budget. If it becomes pending on the last id of a
      // round, it waits until a later round brings more ids.
      const std::span<const TokenId> control = session.pending_control_span();
      if (!control.empty()) {
        const RoundPreview preview = session.preview_thinking_control(control, budget_ - generated_);
        result.token_ids.insert(result.token_ids.end(), control.begin(), control.end());
        generated_ += preview.accepted_tokens;
        ++result.control_rounds;
        publish(session.commit(), result);
        continue;
      }
      const std::uint32_t left = static_cast<std::uint32_t>(ids.size() - at);
      // The slice is the smallest of three bounds: with 10 ids left, a licence of 4 and a budget
      // of 6, 4 ids go in and the loop comes round for the rest.
      const std::uint32_t n = std::min({session.licensed_model_tokens(left), left, budget_ - generated_});
      const std::span<const TokenId> round(ids.data() + at, n);
      const RoundPreview preview = session.preview_round(round, budget_ - generated_, limit_reason_);
      // Only the accepted prefix is recorded, so ids that the session cuts off at a stop do not
      // reach the result.
      result.token_ids.insert(result.token_ids.end(), round.begin(), round.begin() + preview.accepted_tokens);
      generated_ += preview.accepted_tokens;
      at += n;
      ++result.decode_rounds;
      // Published before the finish check, so the output of the last slice is delivered too.
      publish(session.commit(), result);
      if (preview.finish_reason != 0) return preview.finish_reason;
    }
    return 0;
  }

  // Expects generated_ to include the slice just committed, because the timing observation reports
  // it. The first call fixes the first-output time even if the commit carried no text. Text is
  // added to the result before the sink is called, so it is kept when the sink throws.
  void publish(const RoundOutput& out, GenerationResult& result) {
    const Clock::time_point now = Clock::now();
    if (!first_output_) first_output_ = now;
    latest_output_ = now;
    if (sink_ != nullptr && request_.observations.timing) {
      const GenerationTimingObservation timing{generated_, ns_between(admitted_, *first_output_),
                                               ns_between(*first_output_, now)};
      deliver([&] { sink_->on_timing(timing); });
    }
    for (std::uint32_t i = 0; i < out.count; ++i) {
      const OutputText& piece = out.pieces[i];
      (piece.channel == OutputChannel::Reasoning ? result.reasoning : result.content) += piece.text;
      if (sink_ != nullptr && !piece.text.empty()) deliver([&] { sink_->on_text(piece); });
    }
  }

  // Total time and time to first token both include the preparation time, which passed before
  // submission: 0.2 s of preparation and 0.5 s of waiting give 0.7 s.
  void finish_result(GenerationResult& result, Clock::time_point submitted) {
    OutputSession& session = request_.session;
    result.tool_calls = session.take_tool_calls();
    result.tool_call_parse = session.tool_call_parse();
    result.reasoning_tokens = session.reasoning_tokens();
    result.matched_stop = session.matched_stop();
    const ThinkingSummary thinking = session.thinking_summary();
    result.model_thinking_tokens = thinking.model_thinking_tokens;
    result.thinking_control_tokens = thinking.control_tokens;
    result.thinking_control_applied = thinking.control_applied;
    result.total_seconds = seconds_since(submitted) + result.prepare_seconds;
    // Without a single commit, as after a cancel during admission, the first-output and decode
    // times are left untouched.
    if (first_output_) {
      result.ttft_seconds =
          std::chrono::duration<double>(*first_output_ - submitted).count() + result.prepare_seconds;
      result.decode_seconds = std::chrono::duration<double>(*latest_output_ - *first_output_).count();
      if (request_.observations.generation_start) {
        // Measured from admission, so unlike ttft_seconds it leaves out the queue wait and the
        // preparation.
        result.observed_first_output_seconds = ns_between(admitted_, *first_output_) * 1e-9;
        result.observed_decode_seconds = ns_between(*first_output_, *latest_output_) * 1e-9;
      }
    }
  }

  ScriptedEngine& engine_;
  ScriptedEngine::Request& request_;
  OutputSink* sink_;
  const std::function<bool()>& cancelled_;
  std::uint32_t budget_ = 0;
  std::uint8_t limit_reason_ = 1;
  std::uint32_t generated_ = 0;
  bool cancel_requested_ = false;
  // The first exception from the sink or the cancel predicate; while set, it also blocks further
  // calls to either.
  std::exception_ptr delivery_error_;
  Clock::time_point admitted_;
  std::optional<Clock::time_point> first_output_;
  std::optional<Clock::time_point> latest_output_;
};

// A non-null request_ means that this object still owes the engine a slot. wait empties it, which
// keeps the destructor from releasing the slot a second time, and so wait may be called only once.
class ScriptedSubmission final : public GenerationHandle::Concept {
 public:
  ScriptedSubmission(std::shared_ptr<ScriptedEngine> engine, std::unique_ptr<ScriptedEngine::Request> request)
      : engine_(std::move(engine)), request_(std::move(request)) {}

  ~ScriptedSubmission() override {
    if (request_) engine_->release_slot();  // dropped unwaited: cancelled
  }

  void wait(GenerationResult& result, OutputSink* sink, const std::function<bool()>& cancelled) override {
    // Checked before the request is moved out: if this throws, request_ is still set and the
    // destructor returns the slot.
    check_wait_sink(request_->mode, sink);
    const std::unique_ptr<ScriptedEngine::Request> request = std::move(request_);
    // Returns the slot on every way out of wait, including a scripted failure or a rethrown sink
    // error.
    struct Release {
      ScriptedEngine& engine;
      ~Release() { engine.release_slot(); }
    } release{*engine_};
    Playback(*engine_, *request, sink, cancelled).run(result);
  }

 private:
  // Shared ownership keeps the engine alive for as long as a handle exists.
  std::shared_ptr<ScriptedEngine> engine_;
  std::unique_ptr<ScriptedEngine::Request> request_;
};

}  // namespace

// options_ is built from config_ after the move, which relies on config_ being declared first in
// the class.
ScriptedEngine::ScriptedEngine(ScriptedEngineConfig config)
    : config_(std::move(config)), options_(normalize_engine_options(config_.options)) {
  std::vector<std::string> pieces = {"<think>",     "</think>",     "\n\n",        "\n",
                                     "<tool_call>", "</tool_call>", "<function=",  "</function>",
                                     "<parameter=", "</parameter>", kControlSuffix};
  pieces.insert(pieces.end(), config_.vocabulary.begin(), config_.vocabulary.end());
  vocabulary_ =
      std::make_unique<PieceTokenizer>(pieces, 0, std::vector<std::string>{"<|im_end|>", "<|endoftext|>"});
  // Needs the finished vocabulary, so it must stay after the line that builds it.
  control_suffix_ = std::make_shared<const std::vector<TokenId>>(vocabulary_->longest_match(kControlSuffix));
  published_ = config_.runtime_statistics;
}

ScriptedEngine::~ScriptedEngine() = default;

std::pair<Engine, std::shared_ptr<ScriptedEngine>> ScriptedEngine::create(ScriptedEngineConfig config) {
  auto engine = std::make_shared<ScriptedEngine>(std::move(config));
  return {Engine(engine), engine};
}

void ScriptedEngine::push_reply(ScriptedReply reply) {
  const std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// Holds one exception at a time; a second call before the next preparation replaces the first.
void ScriptedEngine::fail_next_prepare(std::exception_ptr error) {
  const std::lock_guard lock(mutex_);
  prepare_error_ = std::move(error);
}

void ScriptedEngine::set_runtime_statistics(const EngineRuntimeStatistics& statistics) {
  const std::lock_guard lock(mutex_);
  published_ = statistics;
}

void ScriptedEngine::set_unavailable() { mark_failed(); }

void ScriptedEngine::mark_failed() {
  const std::lock_guard lock(mutex_);
  unavailable_ = true;
}

std::uint64_t ScriptedEngine::pending_requests() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

// Returns a copy taken under the lock, so a test can read it while other threads go on submitting.
std::vector<ScriptedEngine::SubmittedRequest> ScriptedEngine::submitted() const {
  const std::lock_guard lock(mutex_);
  return submitted_;
}

bool ScriptedEngine::ready() const {
  const std::lock_guard lock(mutex_);
  return !unavailable_;
}

EngineRuntimeStatistics ScriptedEngine::runtime_statistics() const {
  const std::lock_guard lock(mutex_);
  return published_;
}

void ScriptedEngine::release_slot() {
  const std::lock_guard lock(mutex_);
  if (pending_ > 0) --pending_;
}

// Joins the text parts with no role markers or separators, so messages "a" and "b" give "ab".
// Media adds no text and only sets the flag.
std::string ScriptedEngine::render(const PromptInput& input, bool& has_media) const {
  std::string text;
  has_media = false;
  for (const PromptMessage& message : input.messages) {
    for (const PromptPart& part : message.content) {
      if (part.kind == PromptPartKind::Text) {
        text += part.text;
      } else {
        has_media = true;
      }
    }
  }
  return text;
}

fe::FrontendPrompt ScriptedEngine::prepare_prompt(PromptInput input, const PreparationControl& control) {
  const Clock::time_point start = Clock::now();
  {
    std::unique_lock lock(mutex_);
    // Taken out under the lock, so exactly one preparation fails and the next one proceeds
    // normally.
    if (prepare_error_) {
      std::exception_ptr error = std::move(prepare_error_);
      prepare_error_ = nullptr;
      lock.unlock();
      std::rethrow_exception(error);
    }
  }
  control.check("preparation");
  bool has_media = false;
  const std::string text = render(input, has_media);
  if (has_media && !options_.vision) throw std::invalid_argument("Vision is disabled for this Engine");
  control.check("tokenization");
  auto impl = std::make_unique<fe::FrontendPrompt::Impl>();
  impl->ids = vocabulary_->longest_match(text);
  // A prompt made of media alone also ends here, since media contributes no text to tokenize.
  if (impl->ids.empty()) throw std::invalid_argument("prepared prompt must contain at least one token");
  // A prompt of exactly max_context tokens is accepted and leaves room for one generated token.
  if (impl->ids.size() > options_.max_context) {
    throw RequestError(RequestErrorKind::ContextLength,
                       "prepared prompt exceeds Engine max_context " + std::to_string(options_.max_context));
  }
  fe::fill_text_positions(*impl);
  for (const PromptMessage& message : input.messages) {
    for (const PromptPart& part : message.content) {
      if (part.kind != PromptPartKind::Media) continue;
      fe::VisionItem item;
      item.kind = part.media.kind == MediaKind::Image ? 1 : 2;
      impl->items.push_back(item);
    }
  }
  impl->tool_contract = fe::make_tool_call_output_contract(input.tools);
  impl->thinking = input.enable_thinking.value_or(config_.thinking_by_default);
  impl->statistics.total = seconds_since(start);
  return fe::FrontendPrompt(std::move(impl));
}

// Runs the full preparation, so it rejects the same prompts and also consumes an exception set by
// fail_next_prepare.
std::uint64_t ScriptedEngine::count_prompt_tokens(PromptInput input, const PreparationControl& control) {
  return prepare_prompt(std::move(input), control).summary().prompt_tokens;
}

std::unique_ptr<GenerationHandle::Concept> ScriptedEngine::enqueue(
    fe::FrontendPrompt prompt, const PromptSummary& summary, double preparation_seconds,
    ResolvedRequestOptions options, OutputConsumerMode mode, GenerationObservationOptions observations,
    SteadyTimePoint deadline) {
  const SteadyTimePoint now = steady_now();
  // A zero time point means that no deadline was given. The deadline is compared only once, below;
  // the scripted delays are not measured against it.
  if (deadline.time_since_epoch().count() == 0) {
    deadline = now + std::chrono::milliseconds(options_.pending_timeout_ms);
  }
  if (now >= deadline) {
    throw RequestError(RequestErrorKind::Expired, "inference request expired before submission");
  }
  auto request = std::make_unique<Request>();
  {
    const std::lock_guard lock(mutex_);
    if (unavailable_) throw RequestError(RequestErrorKind::Unavailable, "inference engine is unavailable");
    // Requests being played count as well as those not yet waited on: with a concurrency of 2 and
    // 3 pending places, the sixth is refused.
    if (pending_ >= std::uint64_t{options_.max_concurrency} + options_.max_pending_requests) {
      throw RequestError(RequestErrorKind::QueueFull, "inference request queue is full");
    }
    // The slot and the reply are taken under the same lock as the check, so concurrent callers
    // cannot exceed the limit or share a reply. A reply taken by a request that fails validation
    // below is not put back.
    ++pending_;
    if (!replies_.empty()) {
      request->reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  // The slot is already counted, so every exception from here on must pass through the handler
  // that releases it.
  try {
    const fe::Tokenizer& tokenizer = *vocabulary_->tokenizer();
    const fe::FrontendPrompt::Impl& record = prompt.impl();
    // Decoded from the ids rather than copied from the input, so submitted() shows what was
    // actually tokenized.
    request->prompt_text = tokenizer.decode(record.ids, fe::TokenizerDecodeOptions{});
    StopPolicy policy;
    auto add_id = [&](TokenId id) {
      if (!tokenizer.contains(id)) {
        throw std::invalid_argument("stop token id is outside the checkpoint vocabulary: " +
                                    std::to_string(id));
      }
      if (std::find(policy.stop_token_ids.begin(), policy.stop_token_ids.end(), id) ==
          policy.stop_token_ids.end()) {
        policy.stop_token_ids.push_back(id);
      }
    };
    if (options.stop_policy.default_stops) {
      for (const TokenId id : tokenizer.eos_token_ids()) add_id(id);
    }
    for (const TokenId id : options.stop_policy.stop_token_ids) add_id(id);
    for (const StopString& stop : options.stop_policy.stop_strings) {
      if (stop.text.empty()) throw std::invalid_argument("stop string must not be empty");
      // Duplicates must agree in text, channel and inclusion; the same text on two channels stays
      // as two entries.
      const bool seen =
          std::any_of(policy.stop_strings.begin(), policy.stop_strings.end(), [&](const StopString& s) {
            return s.text == stop.text && s.channel == stop.channel &&
                   s.include_in_output == stop.include_in_output;
          });
      if (!seen) policy.stop_strings.push_back(stop);
    }
    policy.default_stops = options.stop_policy.default_stops;
    policy.keep_stop_token_text =
        options.stop_policy.keep_stop_token_text || options.decode_options.raw_output;
    request->session =
        make_output_session(vocabulary_->tokenizer(), std::move(policy), options.decode_options,
                            record.thinking, options.thinking_budget, control_suffix_, record.tool_contract);
    // The same bound that Playback computes as its budget: max_context 100 and 90 prompt tokens
    // allow at most 11.
    const std::uint32_t capacity =
        std::min(options_.max_context - summary.prompt_tokens + 1, options.max_new_tokens);
    // Only this check is turned into a ThinkingBudgetCapacity error; the invalid stop settings
    // above stay plain invalid_argument.
    try {
      request->session.check_effective_capacity(capacity);
    } catch (const std::invalid_argument& e) {
      throw RequestError(RequestErrorKind::ThinkingBudgetCapacity, e.what());
    }
    request->summary = summary;
    request->preparation_seconds = preparation_seconds;
    // Copied, because options is moved into the submitted_ record below.
    request->options = options;
    request->mode = mode;
    request->observations = observations;
    // Recorded after all the checks, so refused requests do not appear in submitted(). The lock
    // ends with the try block, before the handler runs; otherwise release_slot would lock the same
    // mutex twice.
    const std::lock_guard lock(mutex_);
    submitted_.push_back(SubmittedRequest{request->prompt_text, std::move(options), mode, observations});
  } catch (...) {
    release_slot();
    throw;
  }
  // From here the submission is responsible for the slot. shared_from_this requires the engine to
  // be owned by a shared_ptr, as create arranges.
  return std::make_unique<ScriptedSubmission>(std::static_pointer_cast<ScriptedEngine>(shared_from_this()),
                                              std::move(request));
}

}  // namespace drelix::testing
