// Host-side time of one decode round (its commit included) on the tiny
// model, with the host runtime deferring every device operation to the
// round's single wait, so the submit and post phases hold the Program's own
// work: row checks, ingress fill, KV bookkeeping, booking the tokens and the
// commit. Reports the median over the rounds for 1 and 8 lanes, with the
// forward enqueued eagerly each round and with the rounds replaying their
// captured graphs (the engine's default).
// Usage: bench_program_decode_round [rounds] [eager|graphs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/host_control.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/sequence_planner.h"
#include "program_fixture.h"

namespace q = drelix::models::qwen3_5;

namespace {

q::frontend::FrontendPrompt prompt_of(std::uint32_t n, std::uint32_t seed) {
  auto impl = std::make_unique<q::frontend::FrontendPrompt::Impl>();
  for (std::uint32_t i = 0; i < n; ++i)
    impl->ids.push_back(static_cast<std::int32_t>((i * 37 + seed * 11) % 200));
  q::frontend::fill_text_positions(*impl);
  return q::frontend::FrontendPrompt(std::move(impl));
}

double median_round_us(std::uint32_t lanes, std::uint32_t rounds, bool graphs) {
  drelix::CudaDevice device(0);
  drelix::EngineOptions options = q::testing::small_options();
  options.cuda_graph = graphs;
  options.max_concurrency = lanes;
  // Room for the prompt and every round's token (whole 64-token pages).
  options.max_context = std::max<std::uint32_t>(256, (rounds + 16 + 63) / 64 * 64);
  options.kv_capacity.tokens = options.max_context * lanes;
  options.context_cache.max_private_continuations = lanes;
  auto loaded = q::testing::load_test_model("tiny", device, options, drelix::QType::Q8_G32_FP16);
  // Every lane's pages up to the context: the plan at the curve's most pages.
  q::SequencePlanner planner =
      q::SequencePlanner::create(*loaded.model, device, options, loaded.model->frontend.public_token_count);
  auto program =
      q::Program::create(*loaded.model, planner.plan(planner.capacity_curve().max_pages), device, {});
  std::vector<q::SequenceCapability> rows;
  for (std::uint32_t l = 0; l < lanes; ++l) {
    drelix::ResolvedRequestOptions o;
    o.max_new_tokens = rounds + 2;
    const q::frontend::FrontendPrompt prompt = prompt_of(8, l);
    const q::RequestPlan plan = program->plan_request(prompt, o);
    q::PressurePlanningCandidate candidate;
    candidate.assessment =
        program->assess_identity_materialization(prompt, plan, l, nullptr, nullptr, std::nullopt, 0);
    candidate.epoch = program->epoch();
    if (candidate.assessment.outcome().blocked != 0) {
      const auto& f = candidate.assessment.impl()->shortfall;
      std::fprintf(stderr, "lane %u blocked: shortfall %u %u %u %u\n", l, f.lanes, f.state_images,
                   f.main_kv_pages, f.backend_kv_pages);
      std::exit(1);
    }
    program->begin_materialization(candidate, prompt_of(8, l), nullptr);
    const q::SequenceCapability s = *program->impl()->rounds()->progress_context_transaction().published;
    program->release_context_transaction();
    for (;;) {
      q::PrefillAdvance a = program->advance_prefill(s, nullptr);
      if (!a.pending) continue;
      const std::vector<q::PendingDecision> keep{{1, false, false, 0, false}};
      program->commit_pending_batch(std::move(*a.pending), keep, false, nullptr);
      break;
    }
    rows.push_back(s);
  }
  drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  const std::vector<std::uint32_t> budgets(lanes, rounds + 1);
  const std::vector<q::PendingDecision> keep(lanes, q::PendingDecision{1, false, false, 0, false});
  std::vector<double> host_us;
  for (std::uint32_t r = 0; r < rounds; ++r) {
    for (std::uint32_t l = 0; l < lanes; ++l)
      rows[l].generation = program->impl()->storage().lane(l).generation;
    q::PhaseTimes times;
    q::PendingBatch batch = program->decode(rows, budgets, &times);
    const q::PendingCommitResult commit =
        program->commit_pending_batch(std::move(batch), keep, false, nullptr);
    host_us.push_back(
        static_cast<double>(times.submit_ns + times.post_ns + commit.times.submit_ns + commit.times.post_ns) /
        1000.0);
  }
  drelix::host::set_stream_mode(drelix::host::StreamMode::kEager);
  std::sort(host_us.begin(), host_us.end());
  return host_us[host_us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t rounds = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 48;
  const char* only = argc > 2 ? argv[2] : "";
  for (const bool graphs : {false, true}) {
    if (only[0] != '\0' && std::strcmp(only, graphs ? "graphs" : "eager") != 0) continue;
    for (const std::uint32_t lanes : {1u, 8u}) {
      std::printf("%u lane(s), %s: median host time per decode round %.1f us over %u rounds\n", lanes,
                  graphs ? "graphs replayed" : "eager", median_round_us(lanes, rounds, graphs), rounds);
    }
  }
  return 0;
}
