// The generation core under load: eight streaming clients run a few hundred
// requests with random disconnects, deadlines and cancellations against a
// scripted program. Every request must end (completed, cancelled or refused
// with its error), the core must return to idle with no slot or lane held,
// and it must serve the next request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "runtime/engine/engine_core.h"
#include "runtime/engine/public/request_error.h"
#include "scripted_program.h"
#include "support/piece_tokenizer.h"

namespace drelix::testing {
namespace {

using namespace std::chrono_literals;
namespace fe = models::qwen3_5::frontend;

// A streaming client that may leave after some text.
class LeavingSink : public OutputSink {
 public:
  // A value of 1 throws on the first text. With -1 the sink never leaves, because the count starts
  // at zero and only rises.
  explicit LeavingSink(int leave_after) : leave_after_(leave_after) {}
  void on_generation_start(const GenerationStart&) override { ++starts; }
  void on_prompt_progress(const PromptProgress&) override {}
  void on_timing(const GenerationTimingObservation&) override {}
  void on_text(OutputText) override {
    // A logic_error, so that the clients' runtime_error handler cannot count a broken event order
    // as an ordinary disconnect.
    if (starts != 1) throw std::logic_error("text before the generation start");
    if (++texts == leave_after_) throw std::runtime_error("client disconnected");
  }
  int starts = 0;
  int texts = 0;

 private:
  int leave_after_;
};

TEST(EngineCoreLoad, EightStreamingClientsWithDisconnectsDeadlinesAndCancellations) {
  PieceTokenizer vocabulary({"a", "b"}, 0, {"<|im_end|>"});
  ScriptedProgram program;
  program.filler = vocabulary.id("a");
  // Prompts have at most 16 tokens and outputs at most 24, so no request comes near this limit and
  // the context never ends one.
  program.max_context = 128;
  // Slows each round a little so that requests overlap, and cancellations and deadlines have work
  // to interrupt.
  program.on_decode = [] { std::this_thread::sleep_for(50us); };
  auto tokenizer = vocabulary.tokenizer();
  auto sessions = [tokenizer](const fe::FrontendPrompt&, const StopPolicy& stops, const DecodeOptions& decode,
                              std::optional<std::uint32_t> budget) {
    return make_output_session(tokenizer, stops, decode, false, budget, nullptr, nullptr);
  };
  // The limits are the context, 4 lanes, 8 pending requests and a 30000 ms timeout. The core is
  // declared after the program it drives, so it is released first.
  auto core = std::make_shared<runtime::EngineCore>(
      program, sessions, runtime::CoreLimits{128, 4, 8, 30000, std::nullopt}, nullptr);

  constexpr int kClients = 8;
  constexpr int kRequestsPerClient = 40;
  std::atomic<int> completed{0}, cancelled{0}, refused{0}, disconnected{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A fixed seed for each client repeats the same choices on every run; thread timing still
      // decides how the requests interleave and end.
      std::mt19937 rng(1234 + c);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const int kind = static_cast<int>(rng() % 5);  // 0 plain, 1 disconnect, 2 deadline, 3 cancel, 4 drop
        auto impl = std::make_unique<fe::FrontendPrompt::Impl>();
        impl->ids.assign(1 + rng() % 16, vocabulary.id("b"));
        // Read before the prompt is moved into the enqueue call below.
        const auto prompt_tokens = static_cast<std::uint32_t>(impl->ids.size());
        ResolvedRequestOptions options;
        options.max_new_tokens = 1 + rng() % 24;
        SteadyTimePoint deadline{};
        // One millisecond can run out before enqueue or while the request is queued. Expiry
        // therefore surfaces from either call, and both handlers count it as refused.
        if (kind == 2)
          deadline = SteadyTimePoint((std::chrono::steady_clock::now() + 1ms).time_since_epoch());
        GenerationHandle handle;
        try {
          auto h = std::make_unique<GenerationHandle::Impl>();
          h->model =
              core->enqueue(core, fe::FrontendPrompt(std::move(impl)), PromptSummary{0, prompt_tokens, 0}, 0,
                            std::move(options), OutputConsumerMode::Streaming, {}, deadline);
          handle = GenerationHandle(std::move(h));
        } catch (const RequestError& e) {
          (e.kind() == RequestErrorKind::QueueFull || e.kind() == RequestErrorKind::Expired ? refused
                                                                                            : other)++;
          continue;
        }
        // Leaving the iteration destroys the handle, which cancels the request. It may still hold
        // a slot for a while, so a later enqueue can find the queue full although only eight
        // clients submit.
        if (kind == 4) continue;  // dropped unwaited
        // A disconnecting client leaves after one to three texts. If its answer is shorter than
        // that, the request simply counts as completed.
        LeavingSink sink(kind == 1 ? 1 + static_cast<int>(rng() % 3) : -1);
        std::function<bool()> cancel;
        if (kind == 3) {
          const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 2000);
          // The waiter polls this, and the chosen moment lies less than 2 ms ahead, so a cancel
          // may land in the queue, during generation or after the end.
          cancel = [at] { return std::chrono::steady_clock::now() >= at; };
        }
        try {
          const GenerationResult r = handle.wait(&sink, cancel);
          (r.finish_reason == FinishReason::Cancelled ? cancelled : completed)++;
          // A cancelled request may end before it ever starts, but a completed one must have
          // announced its start exactly once.
          if (sink.starts != 1 && r.finish_reason != FinishReason::Cancelled) other++;
        } catch (const RequestError& e) {
          (e.kind() == RequestErrorKind::Expired ? refused : other)++;
        } catch (const std::runtime_error&) {
          // The sink's own exception, which wait rethrows once the request has ended.
          disconnected++;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  // Timing decides how the 320 requests divide, so only the presence of each outcome is checked,
  // not its count.
  EXPECT_GT(completed.load(), 0);
  EXPECT_GT(disconnected.load() + cancelled.load(), 0);

  // Back to idle: nothing waits or runs, and every slot came back, so the
  // bound (4 lanes + 8) takes twelve requests at once again.
  EngineRuntimeStatistics idle = core->runtime_statistics();
  for (int i = 0; i < 5000 && !(idle.running == 0 && idle.waiting == 0 && program.active() == 0); ++i) {
    std::this_thread::sleep_for(1ms);
    idle = core->runtime_statistics();
  }
  EXPECT_EQ(idle.running, 0u);
  EXPECT_EQ(idle.waiting, 0u);
  EXPECT_EQ(program.active(), 0u);
  EXPECT_TRUE(program.logically_idle());
  std::vector<GenerationHandle> next;
  for (int i = 0; i < 12; ++i) {
    auto impl = std::make_unique<fe::FrontendPrompt::Impl>();
    impl->ids.assign(4, vocabulary.id("b"));
    ResolvedRequestOptions options;
    options.max_new_tokens = 2;
    auto h = std::make_unique<GenerationHandle::Impl>();
    bool queued = false;
    // Cancelled requests may still be giving back their slots, so a full queue is retried, up to
    // 2000 times with 1 ms between attempts.
    for (int attempt = 0; attempt < 2000 && !queued; ++attempt) {
      try {
        h->model = core->enqueue(core, fe::FrontendPrompt(std::move(impl)), PromptSummary{0, 4, 0}, 0,
                                 options, OutputConsumerMode::Buffered, {}, {});
        queued = true;
      } catch (const RequestError& e) {
        ASSERT_EQ(e.kind(), RequestErrorKind::QueueFull);  // a dropped request still finishing
        // The failed call had already taken the prompt by move, so each retry needs a new one. The
        // options are passed by copy and can be reused.
        impl = std::make_unique<fe::FrontendPrompt::Impl>();
        impl->ids.assign(4, vocabulary.id("b"));
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(queued);
    // The handles are kept without waiting, so all twelve slots are held at once; waiting here
    // would free each slot for the next request and prove nothing about the bound.
    next.emplace_back(std::move(h));
  }
  for (GenerationHandle& h : next) EXPECT_EQ(h.wait(nullptr).finish_reason, FinishReason::OutputLimit);
  EXPECT_TRUE(core->available());
}

}  // namespace
}  // namespace drelix::testing
