// One drelix run end to end against the scripted engine: what reaches
// standard output and standard error, the exit status, and the engine and
// request configuration the command line turns into.
#include "cli/cli_main.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "argv.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace drelix {
namespace {

using testing::Argv;
using testing::ScriptedEngine;
using testing::ScriptedEngineConfig;
using testing::ScriptedReply;
using testing::ScriptedRound;

ScriptedRound round(std::vector<std::string> pieces) {
  ScriptedRound r;
  r.pieces = std::move(pieces);
  return r;
}

ScriptedReply thinking_reply() {
  ScriptedReply reply;
  reply.rounds = {round({"Let me", " think"}), round({"</think>", "\n\n", "Hello"}), round({" world", "<|im_end|>"})};
  return reply;
}

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

class CliMainTest : public ::testing::Test {
 protected:
  CliMainTest() {
    config_.vocabulary = {"Hello", " world", "Let me", " think"};
    config_.statistics.kv_capacity = 4096;
    config_.statistics.kv_cache = 3;
  }

  RunOutput run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "drelix");
    Argv argv(std::move(arguments));
    const EngineFactory factory = [this](EngineOptions options) {
      ++engines_created_;
      engine_options_ = options;
      if (startup_failure_) {
        StartupPhaseScope startup(&options.startup_observer, StartupPhase::EngineStartup, StartupUnit::None, 0);
        throw std::runtime_error("artifact: bad magic");
      }
      ScriptedEngineConfig config = config_;
      config.options = std::move(options);
      auto [engine, scripted] = ScriptedEngine::create(config);
      for (const ScriptedReply& reply : replies_) scripted->push_reply(reply);
      scripted_ = scripted;
      return std::move(engine);
    };
    RunOutput result;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.status = cli_main(argv.argc(), argv.argv(), factory);
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
  }

  ScriptedEngineConfig config_;
  std::vector<ScriptedReply> replies_;
  bool startup_failure_ = false;
  int engines_created_ = 0;
  EngineOptions engine_options_;
  std::shared_ptr<ScriptedEngine> scripted_;
  testing::TempDir dir_;
};

TEST_F(CliMainTest, HelpAndCommandLineErrors) {
  const RunOutput help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, print_usage("drelix"));
  EXPECT_EQ(help.err, "");
  const RunOutput bad = run({"model.drelix", "--prompt", "hi", "--max-new", "0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: invalid max-new: 0\n" + print_usage("drelix"));
  EXPECT_EQ(engines_created_, 0);
}

TEST_F(CliMainTest, StreamsAnswerAndReasoningThenTheReport) {
  replies_ = {thinking_reply()};
  const RunOutput r = run({"model.drelix", "--prompt", "hi", "--print-token-ids", "--temperature", "0.5", "--greedy",
                     "--stop", "END", "--max-new", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  const std::size_t reasoning = r.err.find("Let me think\n");
  const std::size_t header = r.err.find("phase       detail                      elapsed/progress\n");
  ASSERT_NE(reasoning, std::string::npos) << r.err;
  ASSERT_NE(header, std::string::npos) << r.err;
  EXPECT_LT(reasoning, header);
  EXPECT_NE(r.err.find("\ntokens      generated ids             ", header), std::string::npos);
  EXPECT_NE(r.err.find("summary     sampling                  greedy (temperature 0)\n"), std::string::npos);
  EXPECT_NE(r.err.find("summary     finish reason             stop-token\n"), std::string::npos);
  EXPECT_NE(r.err.find("summary     KV capacity               4096\n"), std::string::npos);
  EXPECT_NE(r.err.find("summary     kv cache dtype            nvfp4\n"), std::string::npos);

  const auto submitted = scripted_->submitted();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].prompt_text, "hi");
  EXPECT_EQ(submitted[0].mode, OutputConsumerMode::Streaming);
  EXPECT_FALSE(submitted[0].observations.timing || submitted[0].observations.prompt_progress);
  EXPECT_EQ(submitted[0].options.sampling.temperature, 0.0f);
  EXPECT_EQ(submitted[0].options.max_new_tokens, 50u);
  ASSERT_EQ(submitted[0].options.stop_policy.stop_strings.size(), 1u);
  EXPECT_EQ(submitted[0].options.stop_policy.stop_strings[0].text, "END");
  EXPECT_TRUE(submitted[0].options.stop_policy.default_stops);
}

TEST_F(CliMainTest, EngineIsBuiltForOneRequest) {
  const RunOutput r = run({"model.drelix", "--prompt", "hi", "--max-context", "1024", "--kv-capacity", "auto", "--device",
                     "2", "--kv-dtype", "fp8", "--spec", "mtp", "--draft-tokens", "3", "--vision", "--no-cuda-graph",
                     "--chat-template", "t.jinja", "--prefill-chunk", "256"});
  ASSERT_EQ(r.status, 0) << r.err;
  const EngineOptions& o = engine_options_;
  EXPECT_EQ(o.artifact_path, "model.drelix");
  EXPECT_EQ(o.chat_template_path, "t.jinja");
  EXPECT_EQ(o.purpose, EnginePurpose::Generation);
  EXPECT_EQ(o.device, 2);
  EXPECT_EQ(o.max_context, 1024u);
  EXPECT_EQ(o.kv_capacity.mode, KvCapacityMode::Automatic);
  EXPECT_EQ(o.kv_capacity.headroom_bytes, 1073741824u);
  EXPECT_EQ(o.max_concurrency, 1u);
  EXPECT_EQ(o.max_pending_requests, 16u);
  EXPECT_EQ(o.pending_timeout_ms, 30000u);
  EXPECT_EQ(o.prefill_chunk, 256u);
  EXPECT_EQ(o.kv_dtype, 2);
  EXPECT_EQ(o.speculative_backend, 1);
  EXPECT_EQ(o.draft_tokens, 3u);
  EXPECT_TRUE(o.vision);
  EXPECT_FALSE(o.cuda_graph);
  EXPECT_EQ(o.media_cache_bytes, 1073741824u);
  EXPECT_EQ(o.media_live_bytes, 2147483648u);
  EXPECT_FALSE(o.context_cache.enabled);
  EXPECT_EQ(o.context_cache.host_state_slots, 0u);
  EXPECT_EQ(o.context_cache.host_kv_capacity_bytes, 0u);
  EXPECT_FALSE(o.context_cache.device_state_slots.has_value());
  EXPECT_TRUE(static_cast<bool>(o.startup_observer));
}

TEST_F(CliMainTest, RawOutputKeepsStandardErrorForTheReport) {
  replies_ = {thinking_reply()};
  const RunOutput r = run({"model.drelix", "--prompt", "hi", "--raw-output", "--thinking-budget", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Let me think", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find("Let me think"), std::string::npos);
  EXPECT_NE(r.err.find("summary     thinking budget           100\n"), std::string::npos);
  EXPECT_TRUE(scripted_->submitted().at(0).options.decode_options.raw_output);
}

TEST_F(CliMainTest, FailureWhileStreamingEndsTheContentLine) {
  ScriptedReply reply;
  reply.rounds = {round({"abc"}), ScriptedRound{}};
  reply.rounds[1].error = std::make_exception_ptr(std::runtime_error("device lost\nbadly"));
  replies_ = {reply};
  const RunOutput r = run({"model.drelix", "--prompt", "hi", "--no-thinking"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "abc\n");
  EXPECT_NE(r.err.find("error: device lost badly\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("phase "), std::string::npos);
}

TEST_F(CliMainTest, StartupFailureIsReportedOnce) {
  startup_failure_ = true;
  const RunOutput r = run({"model.drelix", "--prompt", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::size_t error = r.err.find("error: artifact: bad magic\n");
  ASSERT_NE(error, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("error: artifact", error + 1), std::string::npos);
  EXPECT_LT(r.err.find("fail"), error) << r.err;  // the renderer's failure line comes first
}

TEST_F(CliMainTest, MessagesAreLoadedBeforeTheEngine) {
  const RunOutput quiet = run({"model.drelix", "--messages", (dir_.path() / "absent.json").string(), "--log-level", "off"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(engines_created_, 0);
  const std::string file = dir_.write("m.json", R"([{"role": "user", "content": [{"type": "image", "image": "x"}]}])");
  const RunOutput vision_off = run({"model.drelix", "--messages", file});
  EXPECT_EQ(vision_off.status, 1);
  EXPECT_NE(vision_off.err.find("error: Vision is disabled for this Engine\n"), std::string::npos);
  EXPECT_EQ(engines_created_, 0);

  replies_ = {thinking_reply()};
  const std::string good = dir_.write("ok.json", R"({"messages": [{"role": "user", "content": "hello"}]})");
  const RunOutput ok = run({"model.drelix", "--messages", good, "--reasoning-effort", "none"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(scripted_->submitted().at(0).prompt_text, "hello");
}

TEST(CliMainRealEngineTest, LoadingFailsCleanly) {
  Argv argv({"drelix", "/nonexistent/model.drelix", "--prompt", "hi"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = cli_main(argv.argc(), argv.argv());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("error: "), std::string::npos) << err;
}

}  // namespace
}  // namespace drelix
