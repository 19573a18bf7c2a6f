// Causal scoring: the log-probability of every prompt token from a first
// target on, through the same text forward as generation. Each call prefills
// the prompt into a private KV address space and StateImage, stages the
// final hidden columns of the positions whose next token is a target, and
// scores them in batches of up to 1024 with the LM head.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "ops/launcher/target_logprobs.h"
#include "ops/linear/linear.h"

namespace drelix::models::qwen3_5 {
namespace {

// Scoring walks the prompt chunk by chunk and gathers two things in step: hidden columns in a
// device staging tensor and the ids they must predict in a host vector. Whenever the staging
// tensor is full, and once more at the end, flush turns the pair into log-probabilities, appends
// them to the result and empties both. The result therefore holds one float per target, in prompt
// order. The address space and image used on the way are held by a guard object, so a throw at any
// step gives them back.
constexpr std::uint32_t kStagingColumns = 1024;

// What one scoring call holds; given back on every exit.
struct ScoringResources {
  // The stores are borrowed and must outlive this object; the handles below are filled in as they
  // are acquired, so a partly built set can be released too.
  KvAddressSpaceTable* spaces = nullptr;
  StateImageStore* images = nullptr;
  std::optional<KvAddressSpaceHandle> space;
  std::optional<StateImageHandle> image;

  // False when a release was refused.
  bool release() noexcept {
    bool released = true;
    if (space) {
      // An active space is deactivated before its release.
      if (spaces->activity(*space)) spaces->deactivate(*space);
      // The release call stands left of the && so that it runs whatever the earlier outcome;
      // resetting the handle then makes a second release() do nothing.
      released = spaces->release(*space) && released;
      space.reset();
    }
    if (image) {
      released = images->release(*image) && released;
      image.reset();
    }
    return released;
  }
  // A refusal is dropped here, which is why the success path calls release() itself and checks the
  // answer.
  ~ScoringResources() { release(); }
};

}  // namespace

std::vector<float> ProgramImpl::score_causal(frontend::FrontendPrompt& prompt, std::uint32_t first_target) {
  if (inputs_.causal_scoring == 0 || !causal_score_staging_ ||
      pinned_.score_logprobs_host.data() == nullptr || workspace_dims_.causal_scoring == 0) {
    throw std::logic_error("Program was not constructed for causal scoring");
  }
  if (inputs_.speculative_backend != 0 || inputs_.vision != 0 || inputs_.cuda_graphs != 0 ||
      inputs_.context_cache.enabled) {
    throw std::logic_error("causal scoring Program has generation-only startup features");
  }
  const frontend::FrontendPrompt::Impl& p = prompt.impl();
  const std::uint64_t n = p.ids.size();
  if (n < 2 || n > inputs_.max_context) {
    throw std::invalid_argument("causal score token count must be in [2,capacity]");
  }
  if (first_target == 0 || first_target >= n) {
    throw std::invalid_argument("causal score first_target is outside the token window");
  }
  if (!p.items.empty()) throw std::invalid_argument("causal scoring accepts text tokens only");
  // The last token has no successor to predict, so only n - 1 tokens are run. With n = 130, t is
  // 129 and the entitlement rounds up to 3 pages of 64.
  const auto t = static_cast<std::uint32_t>(n - 1);
  const std::uint32_t entitlement = (t + 63) / 64;
  if (entitlement == 0) throw std::logic_error("causal score has no KV entitlement");

  std::vector<float> result;
  result.reserve(n - first_target);
  std::vector<TokenId> targets;
  targets.reserve(kStagingColumns);
  const cudaStream_t stream = device_->stream();
  // Declared before anything is acquired, so a failure to get the address space still returns the
  // image.
  ScoringResources held{main_spaces_.get(), state_store_.get(), std::nullopt, std::nullopt};
  held.image = state_store_->allocate_active(stream);
  if (!held.image) throw std::bad_alloc();
  held.space = activate_kv_address_space_unreserved(*main_spaces_, entitlement, 0, stream);
  if (!held.space) throw std::bad_alloc();
  // The scalar uploaded below names row 0, so the space must be bound to that row.
  if (main_spaces_->execution_row(*held.space).row() != 0) {
    throw std::logic_error("causal score did not bind the unique Main KV row");
  }
  map_kv_coverage(*main_spaces_, *held.space, t, stream);
  const std::uint32_t slot = state_store_->device_slot(*held.image);
  upload_device_scalar(stream, round_state_.step.text_kv_row, 0);

  const Tensor& staging = *causal_score_staging_;
  const NativeProjectionWeight& head = weights_.output_head;
  const auto valid_rows = static_cast<int>(checked_tensor_dim(model_->config.text.vocab_size));
  const std::int32_t head_rows = checked_tensor_dim(static_cast<std::uint64_t>(head.weight.rows));
  std::uint32_t staged = 0;
  const auto flush = [&] {
    // Makes the final flush harmless when the last batch was exactly full.
    if (staged == 0) return;
    if (staged != targets.size() || staged > kStagingColumns) {
      throw std::logic_error("causal score staging has an invalid shape");
    }
    DeviceArena& arena = *text_workspace_;
    // The prefill uses this same workspace, so nothing that must survive a flush may be allocated
    // in it.
    arena.reset();
    note_workspace_peak(workspace_dims_.causal_scoring);
    const auto columns = static_cast<std::int32_t>(staged);
    const Tensor logits = arena.allocate_tensor(DType::BF16, {head_rows, columns});
    const Tensor ids = arena.allocate_tensor(DType::I32, {columns});
    const Tensor logprobs = arena.allocate_tensor(DType::FP32, {columns});
    ops::linear(staging.slice(1, 0, columns), head.weight, logits, execution::ops_policy(head.policy), &arena,
                stream);
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(ids.data), targets.data(), ids.bytes(),
                               cudaMemcpyHostToDevice, stream));
    ops::target_logprobs(logits, valid_rows, ids, logprobs, stream);
    CUDA_CHECK(cudaMemcpyAsync(pinned_.score_logprobs_host.data(),
                               reinterpret_cast<const void*>(logprobs.data), logprobs.bytes(),
                               cudaMemcpyDeviceToHost, stream));
    // The wait must come before the host buffer is read and before targets, the source of an
    // asynchronous copy, is cleared.
    device_->synchronize();
    const auto* values = static_cast<const float*>(pinned_.score_logprobs_host.data());
    result.insert(result.end(), values, values + staged);
    targets.clear();
    staged = 0;
    arena.reset();
  };

  const std::span<const std::int32_t> tokens(p.ids.data(), t);
  for (std::uint32_t v = 0; v < t;) {
    const std::uint32_t limit = std::min(t - v, inputs_.prefill_chunk);
    if (!main_spaces_->activity(*held.space)) throw std::logic_error("KV address space has no execution row");
    execution::TextContext text(*device_, weights_, *text_workspace_, execution::PagedKVExecutionView{},
                                kv_->main(), nullptr, state_slots_->linear_state(), round_state_,
                                step_prefill_hidden_, static_cast<std::int32_t>(inputs_.prefill_chunk), v);
    text.set_linear_attention_slots(slot, slot);
    const execution::PrefillChunkResult chunk = text.prefill_text_window(tokens, v, limit, false);
    // Zero progress would loop forever, and more than limit would run past the requested window.
    if (chunk.processed_tokens < 1 || static_cast<std::uint32_t>(chunk.processed_tokens) > limit ||
        chunk.sampled) {
      throw std::logic_error("causal score Prefill made invalid progress");
    }
    const std::uint32_t j = v + static_cast<std::uint32_t>(chunk.processed_tokens);
    main_spaces_->commit_frontier(*held.space, j);
    // The column at pos predicts token pos + 1, hence first_target - 1, which cannot wrap because
    // 0 was refused. With first_target = 100 and chunks of 64, the first chunk stages nothing; the
    // second, v = 64 to j = 128, starts at pos 99, column 35, and stages 29 columns for tokens 100
    // to 128.
    for (std::uint32_t pos = std::max(v, first_target - 1); pos < j;) {
      // A piece stops at the staging limit: with 1000 columns staged and 64 left in the chunk, 24
      // are taken, a flush follows, and the other 40 start the next batch.
      const std::uint32_t piece = std::min(j - pos, kStagingColumns - staged);
      const Tensor from =
          step_prefill_hidden_.slice(1, static_cast<std::int32_t>(pos - v), static_cast<std::int32_t>(piece));
      const Tensor to = staging.slice(1, static_cast<std::int32_t>(staged), static_cast<std::int32_t>(piece));
      CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(to.data), reinterpret_cast<const void*>(from.data),
                                 from.bytes(), cudaMemcpyDeviceToDevice, stream));
      targets.insert(targets.end(), p.ids.begin() + pos + 1, p.ids.begin() + pos + 1 + piece);
      staged += piece;
      pos += piece;
      // Flushing as soon as the tensor is full keeps staged below the limit at the top of the
      // loop, so each piece has at least one column.
      if (staged == kStagingColumns) flush();
    }
    v = j;
  }
  flush();
  if (result.size() != n - first_target) {
    throw std::logic_error("causal score produced the wrong number of logprobs");
  }
  if (!held.release()) throw std::logic_error("causal score resources could not be released");
  return result;
}

}  // namespace drelix::models::qwen3_5
