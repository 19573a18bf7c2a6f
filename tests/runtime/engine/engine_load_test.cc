// The engine over the tiny model under load: eight streaming clients with
// random disconnects, deadlines, cancellations and dropped handles. Every
// request ends (completed, cancelled or refused with its error), the core
// and the program's accounting return to idle, and the engine then serves
// a request exactly as it serves one alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "device/host_control.h"
#include "engine_residency.h"
#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {

using namespace std::chrono_literals;

using testing::user_says;

class LeavingSink : public OutputSink {
 public:
  explicit LeavingSink(int leave_after) : leave_after_(leave_after) {}
  void on_generation_start(const GenerationStart&) override { ++starts; }
  void on_prompt_progress(const PromptProgress&) override {}
  void on_timing(const GenerationTimingObservation&) override {}
  void on_text(OutputText) override {
    if (++texts == leave_after_) throw std::runtime_error("client disconnected");
  }
  int starts = 0;
  int texts = 0;

 private:
  int leave_after_;
};

TEST(EngineLoad, StreamingClientsWithDisconnectsDeadlinesAndCancellationsLeaveTheEngineIdle) {
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = 256;
  options.kv_capacity.tokens = 1024;
  options.cuda_graph = false;
  options.max_concurrency = 4;
  options.max_pending_requests = 8;
  Engine engine(std::move(options));
  RequestOptions greedy;
  greedy.sampling.temperature = 0.0f;
  greedy.max_new_tokens = 4;
  const std::vector<TokenId> alone =
      engine.submit(engine.prepare(user_says("Hello"), {}), greedy, OutputConsumerMode::Buffered, {})
          .wait(nullptr)
          .token_ids;

  std::atomic<int> ended{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(77 + c);
      for (int i = 0; i < 4; ++i) {
        const int kind = static_cast<int>(rng() % 5);  // 0 plain, 1 disconnect, 2 deadline, 3 cancel, 4 drop
        RequestOptions request;
        request.max_new_tokens = 1 + rng() % 6;
        SteadyTimePoint deadline{};
        if (kind == 2)
          deadline = SteadyTimePoint((std::chrono::steady_clock::now() + 2ms).time_since_epoch());
        try {
          GenerationHandle handle =
              engine.submit(engine.prepare(user_says("Client " + std::to_string(c)), {}), request,
                            OutputConsumerMode::Streaming, {}, deadline);
          if (kind == 4) {
            ++ended;
            continue;
          }
          LeavingSink sink(kind == 1 ? 1 : -1);
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 40);
          const GenerationResult r = handle.wait(&sink, kind == 3 ? std::function<bool()>([until] {
            return std::chrono::steady_clock::now() >= until;
          })
                                                                  : std::function<bool()>());
          // Exactly one start for an admitted request; one cancelled while
          // queued gets none.
          if (sink.starts > 1 || (sink.starts == 0 && r.finish_reason != FinishReason::Cancelled)) ++other;
          if (r.finish_reason != FinishReason::OutputLimit && r.finish_reason != FinishReason::Cancelled &&
              r.finish_reason != FinishReason::StopToken) {
            ++other;
          }
          ++ended;
        } catch (const RequestError& e) {
          (e.kind() == RequestErrorKind::Expired || e.kind() == RequestErrorKind::QueueFull ? ended
                                                                                            : other)++;
        } catch (const std::runtime_error&) {
          ++ended;  // the client left
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ended.load(), 32);

  // What stays is what finished requests keep for reuse: continuations in
  // the private cells and, for a client's prompt asked again while its
  // earlier request still ran (a dropped handle, a client that left), its
  // whole prompt published as a shared prefix with a copy of its partial
  // last page; every prompt and answer fits one page. How many of each
  // depends on the interleaving, but every page and image in use must be
  // one of theirs: one lost by the load would stay counted beside them.
  // Twelve requests with new prompts then displace earlier owners, which
  // must give their pages back.
  const ContextCacheOptions cache = engine.options().context_cache;
  const std::uint32_t owners = *cache.max_private_continuations + *cache.max_shared_prefixes;
  auto expect_pages_owned = [&] {
    testing::expect_engine_idle_and_resources_owned(engine);
    EXPECT_LE(testing::engine_residency(engine).owned.main_kv_pages, owners);
  };
  expect_pages_owned();
  for (int j = 0; j < 12; ++j) {
    engine
        .submit(engine.prepare(user_says("Other words " + std::to_string(j * 7919)), {}), greedy,
                OutputConsumerMode::Buffered, {})
        .wait(nullptr);
  }
  expect_pages_owned();
  EXPECT_TRUE(engine.ready());
  EXPECT_EQ(engine.submit(engine.prepare(user_says("Hello"), {}), greedy, OutputConsumerMode::Buffered, {})
                .wait(nullptr)
                .token_ids,
            alone);
}

// A device fault inside a round takes the CUDA failure path, which reports
// the failing call and ends the process: the request never hangs.
TEST(EngineLoadDeathTest, ADeviceFaultInARoundEndsTheProcessWithTheFailingCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = testing::cached_test_model(model);
  EXPECT_DEATH(
      {
        EngineOptions options;
        options.artifact_path = artifact;
        options.max_context = 256;
        options.kv_capacity.tokens = 256;
        options.cuda_graph = false;
        Engine engine(std::move(options));
        RequestOptions request;
        request.max_new_tokens = 4;
        host::inject_fault("cudaStreamSynchronize", 3, cudaErrorLaunchFailure);
        engine.submit(engine.prepare(user_says("hi"), {}), request, OutputConsumerMode::Buffered, {})
            .wait(nullptr);
      },
      "CUDA_CHECK\\(.*\\) failed: cudaErrorLaunchFailure");
}

}  // namespace
}  // namespace drelix
