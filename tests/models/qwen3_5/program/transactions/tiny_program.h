// A Program on the tiny test model with the request path of its tests:
// plan, root admission, prefill to the first token, decode rounds that keep
// every token. Prompts are a seeded token pattern; `shape` may add a rewrite
// checkpoint or cache markers before the request is planned.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/shared_capture_selection.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5::testing {

using PromptShape = std::function<void(frontend::FrontendPrompt::Impl&)>;

inline frontend::FrontendPrompt prompt_of(std::uint32_t n, std::uint32_t seed,
                                          const PromptShape& shape = {}) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  for (std::uint32_t i = 0; i < n; ++i)
    impl->ids.push_back(static_cast<TokenId>((i * 37 + seed * 101 + 5) % 200));
  frontend::fill_text_positions(*impl);
  if (shape) shape(*impl);
  return frontend::FrontendPrompt(std::move(impl));
}

inline EngineOptions options_with_graphs(bool graphs, std::uint32_t max_context,
                                         ProgramOptions variation = {}) {
  variation.max_context = max_context;
  variation.kv_tokens = 2 * max_context;
  EngineOptions options = testing::small_options(variation);
  options.cuda_graph = graphs;
  return options;
}

// The keys the lane's DFlash local ring (first sliding draft layer) holds
// for the positions [0, n), every head's.
inline std::vector<std::uint8_t> dflash_ring_keys(ProgramImpl& impl, std::uint32_t lane, std::uint32_t n) {
  impl.device().synchronize();
  const PrivateContinuation& c = impl.storage().active_sequence(lane);
  const ExecutionSlots slots = impl.storage().active_state_binding(c);
  const Tensor k = impl.state_slots().dflash_local()->layer(0).k;  // [D, ring, heads, slots]
  std::vector<std::uint8_t> keys;
  for (std::int32_t h = 0; h < k.ne[2]; ++h) {
    const auto* row =
        reinterpret_cast<const std::uint8_t*>(k.data + slots.destination * k.nb[3] + h * k.nb[2]);
    keys.insert(keys.end(), row, row + n * k.nb[1]);
  }
  return keys;
}

// `model`: "tiny" or one of its variants with a draft head.
struct TinyProgram {
  explicit TinyProgram(bool graphs = false, std::uint32_t max_context = 256,
                       const ProgramOptions& variation = {}, const char* model = "tiny")
      : options(options_with_graphs(graphs, max_context, variation)),
        loaded(testing::load_test_model(model, device, options, QType::Q8_G32_FP16)),
        program(Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device,
                                events.observer())) {}

  // Plans and admits a prompt of `n` tokens into `lane`.
  SequenceCapability admit(std::uint32_t n, std::uint32_t seed, std::uint32_t lane,
                           const PromptShape& shape = {}, bool cache = false) {
    ResolvedRequestOptions o;
    o.max_new_tokens = 8;
    o.cache_participation = cache;
    const frontend::FrontendPrompt prompt = prompt_of(n, seed, shape);
    const RequestPlan plan = program->plan_request(prompt, o);
    EXPECT_TRUE(program->request_fits_capacity(plan));
    PressurePlanningCandidate candidate;
    candidate.assessment =
        program->assess_identity_materialization(prompt, plan, lane, nullptr, nullptr, std::nullopt, 0);
    candidate.epoch = program->epoch();
    EXPECT_EQ(candidate.assessment.outcome().blocked, 0u);
    if (cache) {  // every shared capture opportunity is selected
      AdmissionAssessmentRecord& record = *candidate.assessment.impl();
      std::vector<std::uint32_t> selection;
      for (const CaptureOpportunity& c : record.shared_captures) selection.push_back(c.frontier);
      select_shared_capture(record, prompt.impl(), selection, options.prefill_chunk, candidate.epoch);
    }
    EXPECT_EQ(program->begin_materialization(candidate, prompt_of(n, seed, shape), nullptr), 0u);
    const MaterializationResult r = program->impl()->rounds()->progress_context_transaction();
    program->release_context_transaction();
    EXPECT_EQ(r.status, 1u);
    return *r.published;
  }

  std::int32_t prefill(const SequenceCapability& s) {
    for (;;) {
      PrefillAdvance a = program->advance_prefill(s, nullptr);
      if (!a.pending) continue;
      const std::int32_t token = a.pending->round.tokens[0];
      keep(std::move(*a.pending));
      return token;
    }
  }

  // Keeps every token each row produced; rows finish with `finish` or when
  // they are row `finishing` of the batch.
  void keep(PendingBatch batch, bool finish = false, std::int32_t finishing = -1) {
    std::vector<PendingDecision> d(batch.count, PendingDecision{1, finish, false, 0, false});
    for (std::size_t k = 0; k < d.size() && batch.round.produced != nullptr; ++k)
      d[k].accepted_tokens = static_cast<std::uint32_t>(batch.round.produced[k]);
    if (finishing >= 0) d.at(static_cast<std::size_t>(finishing)).finish = true;
    program->commit_pending_batch(std::move(batch), d, false, nullptr);
  }

  // Prefills the request of `lane` and decodes `rounds` tokens after the
  // first, the last round finishing the request; the tokens in order.
  std::vector<std::int32_t> generate(std::uint32_t lane, std::uint32_t rounds) {
    std::vector<std::int32_t> tokens{
        prefill(SequenceCapability{program.get(), lane, program->impl()->storage().lane(lane).generation})};
    for (std::uint32_t i = 0; i < rounds; ++i) tokens.push_back(round({lane}, i + 1 == rounds)[0]);
    return tokens;
  }

  std::vector<std::int32_t> round(const std::vector<std::uint32_t>& lanes, bool finish = false,
                                  std::int32_t finishing = -1) {
    std::vector<SequenceCapability> rows;
    for (std::uint32_t l : lanes) {
      rows.push_back(SequenceCapability{program.get(), l, program->impl()->storage().lane(l).generation});
    }
    const std::vector<std::uint32_t> budgets(rows.size(), 100);
    PendingBatch batch = program->decode(rows, budgets, nullptr);
    std::vector<std::int32_t> tokens(batch.round.tokens, batch.round.tokens + rows.size());
    keep(std::move(batch), finish, finishing);
    return tokens;
  }

  CudaDevice device{0};
  testing::EventLog events;
  EngineOptions options;
  testing::LoadedTestModel loaded;
  std::unique_ptr<Program> program;
};

}  // namespace drelix::models::qwen3_5::testing
