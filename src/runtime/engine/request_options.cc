/*
 * Turns the options of one request into the engine's resolved form: sampling is merged with the
 * model's defaults and validated by `resolve_sampling`, and the remaining fields are carried over
 * unchanged.
 */
#include "runtime/engine/request_options.h"

#include <stdexcept>
#include <utility>

namespace drelix {

ResolvedRequestOptions resolve_request_options(const SamplingDefaults& defaults,
                                               bool use_non_thinking_defaults, RequestOptions options) {
  // An absent budget passes and stays absent in the result; only a present 0 is refused.
  if (options.thinking_budget && *options.thinking_budget == 0) {
    throw std::invalid_argument("thinking budget must be positive");
  }
  ResolvedRequestOptions resolved;
  resolved.sampling = resolve_sampling(defaults, use_non_thinking_defaults, options.sampling);
  resolved.max_new_tokens = options.max_new_tokens;
  resolved.cache_participation = options.cache_participation;
  resolved.thinking_budget = options.thinking_budget;
  // `options` is this function's own by-value copy, so its stop lists can be moved out without
  // touching the caller's object.
  resolved.stop_policy.stop_token_ids = std::move(options.stop_token_ids);
  resolved.stop_policy.stop_strings = std::move(options.stop_strings);
  resolved.stop_policy.default_stops = options.default_stops;
  resolved.stop_policy.keep_stop_token_text = options.keep_stop_token_text;
  resolved.decode_options.raw_output = options.raw_output;
  resolved.decode_options.keep_special_tokens = options.keep_special_tokens;
  resolved.decode_options.tool_call_limit = options.tool_call_limit;
  return resolved;
}

}  // namespace drelix
