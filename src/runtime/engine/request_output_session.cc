/*
 * Builds the output session of one request from its prepared prompt, its stop conditions and the
 * frontend's tokenizer.
 */
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/frontend/frontend.h"
#include "runtime/engine/output_session.h"

namespace drelix {

OutputSession create_output_session(const models::qwen3_5::Frontend& frontend,
                                    const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                    const StopPolicy& stop_conditions, const DecodeOptions& output_options,
                                    std::optional<std::uint32_t> thinking_budget) {
  if (prompt.empty()) throw std::invalid_argument("prepared prompt is empty");
  StopPolicy policy = models::qwen3_5::build_stop_policy(*frontend.tokenizer(), stop_conditions);
  // Raw output overrides the caller's choice and keeps the stop token's text. The change is made
  // on the local policy, after it is built and before it is moved into the session;
  // `stop_conditions` stays as it was.
  if (output_options.raw_output) policy.keep_stop_token_text = true;
  const auto& record = prompt.impl();
  return make_output_session(frontend.tokenizer(), std::move(policy), output_options, record.thinking,
                             thinking_budget, frontend.thinking_control_suffix(), record.tool_contract);
}

}  // namespace drelix
