// A prompt whose every position was reused: its first token is sampled from
// the stored hidden state of the prompt's last position, as the final chunk
// of a prefill samples it (the MTP bridge then runs over that position).
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/scratch.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/text_forward_recipes.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/scalar.h"
#include "ops/linear/linear.h"
#include "ops/sampling/sample.h"

namespace drelix::models::qwen3_5::execution {

void TextContext::resume_at_prompt_end(std::span<const std::int32_t> prompt, const Tensor& tail_hidden) {
  const std::int32_t h = model_extent(config_.hidden_size);
  if (tail_hidden.dtype != DType::BF16 || tail_hidden.ne[0] != h || tail_hidden.ne[1] != 1 ||
      tail_hidden.ne[2] != 1 || tail_hidden.ne[3] != 1 || tail_hidden.data == 0) {
    throw std::invalid_argument("sample_from_hidden requires BF16 [hidden,1]");
  }
  if (prompt.empty() || prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::overflow_error("sample position");
  const auto end = static_cast<std::int32_t>(prompt.size());
  const cudaStream_t stream = device_.stream();
  const detail::ForwardModel m = detail::forward_model(weights_);
  const NativeProjectionWeight& head = weights_.output_head;
  const Tensor logits = matrix_window(io_.step.logits, 1);
  arena_.reset();
  ops::linear(tail_hidden, head.weight, logits, ops_policy(head.policy), &arena_, stream);
  ops::set_i32_scalar(io_.step.pos, end, stream);
  ops::set_i32_scalar(io_.step.rope_delta, rope_delta_, stream);
  ops::set_i32_scalar(io_.step.rope_position, end + rope_delta_, stream);
  if (sampling_configs_ != nullptr) {
    ops::sample(logits, io_.step.token, m.token_domain, sampling_configs_, io_.step.pos, 0, arena_, stream);
  } else {
    ops::argmax(logits, m.token_domain, io_.step.token, stream);
  }
  arena_.reset();
}

}  // namespace drelix::models::qwen3_5::execution
