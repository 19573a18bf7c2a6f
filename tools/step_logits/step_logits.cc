/*
 * Loads a model, installs a text prompt through a context transaction, then repeatedly obtains a
 * pending batch from the Program, copies its tokens and logits into the result and commits it. The
 * prefill and the decode rounds share the lambda keep for the copy and the commit, so both grow
 * the same result in order. The sequence of calls matters: plan, capacity check, materialization,
 * release of the transaction, prefill, then decoding until enough tokens are held.
 */
#include "step_logits/step_logits.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "cli/cli_main.h"
#include "cli/messages_file.h"
#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/model_instance.h"
#include "runtime/engine/request_options.h"

namespace drelix::tools {
namespace {

using models::qwen3_5::PendingBatch;
using models::qwen3_5::PendingDecision;
using models::qwen3_5::Program;
using models::qwen3_5::SequenceCapability;

// Appends column `column` of a BF16 logits tensor [vocab, C, ...], its
// first `rows` rows (a [vocab, B] tensor's column 0 is row 0's).
void append_column(const Tensor& logits, std::int32_t column, std::size_t rows, std::vector<float>& out) {
  std::vector<std::uint16_t> bits(rows);
  // The byte cast makes the stride nb[1] count in bytes: column 2 starts 2 * nb[1] bytes after
  // data. The copy then takes the rows as adjacent 2-byte values.
  const auto* first = reinterpret_cast<const std::byte*>(logits.data) + column * logits.nb[1];
  CUDA_CHECK(cudaMemcpy(bits.data(), first, rows * sizeof(std::uint16_t), cudaMemcpyDeviceToHost));
  for (const std::uint16_t b : bits) out.push_back(bf16_to_float(b));
}

}  // namespace

StepLogits trace_greedy_steps(const CommandLineOptions& options) {
  // Checked before the device and model are set up, so an unsuitable command line fails early.
  if (options.prompt.empty() || !options.messages_path.empty() || options.vision) {
    throw std::invalid_argument("a text prompt (--prompt) without --messages or --vision");
  }
  const EngineOptions engine = normalize_engine_options(make_engine_options(options, {}));
  // Declared before the instance that uses it, so it is destroyed after it.
  CudaDevice device(engine.device);
  runtime::ModelInstance instance(engine, device);
  models::qwen3_5::frontend::FrontendPrompt prompt =
      instance.frontend().prepare(make_prompt_input(options.prompt, options.thinking), PreparationControl{});
  StepLogits result;
  // Copied now because the prompt is moved into begin_materialization below.
  result.prompt_ids = prompt.impl().ids;
  // Only the low byte counts: 0x0100 gives non-thinking, 0x0101 does not.
  const bool non_thinking = (prompt.summary().thinking & 0xffu) == 0;
  RequestOptions request = make_request_options(options);
  request.cache_participation = false;  // no capture offers stop the prefill
  request.default_stops = false;
  const ResolvedRequestOptions resolved =
      resolve_request_options(instance.frontend().sampling_defaults(), non_thinking, std::move(request));
  // The prefill's token counts towards this total: with 4, decoding has 3 left to produce.
  const std::uint32_t steps = resolved.max_new_tokens;

  Program& program = instance.program();
  const models::qwen3_5::RequestPlan plan = program.plan_request(prompt, resolved);
  if (!program.request_fits_capacity(plan))
    throw std::invalid_argument("the request exceeds the KV capacity");
  models::qwen3_5::PressurePlanningCandidate candidate;
  candidate.assessment =
      program.assess_identity_materialization(prompt, plan, 0, nullptr, nullptr, std::nullopt, 0);
  candidate.epoch = program.epoch();
  if (program.begin_materialization(candidate, std::move(prompt), nullptr) != 0) {
    throw std::runtime_error("the prompt was not installed");
  }
  const models::qwen3_5::ContextTransactionProgress progress = program.progress_context_transaction();
  // Released before the outcome is checked, so the throw below does not leave the transaction
  // held.
  program.release_context_transaction();
  if (progress.kind != 1 || !progress.materialization || progress.materialization->status != 1 ||
      !progress.materialization->published)
    throw std::runtime_error("the prompt was not published");
  const SequenceCapability sequence = *progress.materialization->published;

  result.domain = instance.loaded_model().frontend.public_token_count;
  models::qwen3_5::RoundState& io = program.impl()->round_state();
  result.vocab = static_cast<std::uint32_t>(io.step.logits.ne[0]);
  // A speculative round verifies its columns through the target: column j's
  // logits chose the round's token j, and the round keeps all it produced.
  const Tensor* verified = nullptr;
  if (io.mtp_decode) verified = &io.mtp_decode->target_logits;
  // If both decoders are present, this later assignment wins; if neither is, verified stays null
  // and the ordinary decode logits are used.
  if (io.dflash_decode) verified = &io.dflash_decode->target_logits;
  const auto keep = [&](PendingBatch batch, const Tensor& logits) {
    // Device work must finish before the host reads the round's tokens and the logits.
    device.synchronize();
    // A null produced array means one token. Only row 0 is read, as every batch here carries the
    // one sequence.
    const std::uint32_t produced =
        batch.round.produced != nullptr ? static_cast<std::uint32_t>(batch.round.produced[0]) : 1;
    for (std::uint32_t j = 0; j < produced; ++j) {
      result.token_ids.push_back(batch.round.tokens[j]);
      append_column(logits, static_cast<std::int32_t>(j), result.domain, result.logits);
    }
    result.round_tokens.push_back(produced);
    // Computed after the new tokens are appended: with steps 4 and 3 tokens held, a round of 1
    // makes this true.
    const bool last = result.token_ids.size() >= steps;
    const std::vector<PendingDecision> decisions(batch.count,
                                                 PendingDecision{produced, last, false, 0, false});
    // Comes last because it gives the batch away; its tokens and logits are already in the result.
    program.commit_pending_batch(std::move(batch), decisions, false, nullptr);
  };
  for (;;) {
    models::qwen3_5::PrefillAdvance advance = program.advance_prefill(sequence, nullptr);
    if (advance.offer) program.skip_capture_offer(*advance.offer);
    // An advance without a pending batch means the prefill has more to do, so the loop goes round
    // again.
    if (!advance.pending) continue;
    keep(std::move(*advance.pending), io.step.logits);
    break;
  }
  while (result.token_ids.size() < steps) {
    // The lane's generation is read afresh for each round, so a change since the previous one is
    // picked up.
    const std::vector<SequenceCapability> rows{SequenceCapability{
        &program, sequence.lane, program.impl()->storage().lane(sequence.lane).generation}};
    // What is left of the total: 10 steps with 7 tokens held gives 3. The loop condition keeps
    // this unsigned subtraction above zero.
    const std::vector<std::uint32_t> budgets{steps - static_cast<std::uint32_t>(result.token_ids.size())};
    keep(program.decode(rows, budgets, nullptr), verified != nullptr ? *verified : io.ordinary->logits);
  }
  device.synchronize();
  return result;
}

}  // namespace drelix::tools
