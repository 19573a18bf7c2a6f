// What a caller passes to Engine::submit besides the prompt: sampling
// overrides, the output limit, the thinking budget, the stop policy and the
// decode options; and their resolution into the engine's form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "ops/sampling_config.h"
#include "runtime/engine/sampling.h"

namespace drelix {

enum class OutputChannel : std::uint8_t {
  Content = 0,
  Reasoning = 1,
};

struct StopString {
  std::string text;
  OutputChannel channel = OutputChannel::Content;
  bool include_in_output = false;  // the matched text stays in the output
};

// The stop rules of a request as they travel to its output session.
struct StopPolicy {
  std::vector<TokenId> stop_token_ids;
  std::vector<StopString> stop_strings;
  bool default_stops = true;
  bool keep_stop_token_text = false;
};

struct DecodeOptions {
  bool raw_output = false;
  bool keep_special_tokens = false;
  std::uint32_t tool_call_limit = 128;  // longest accepted tool-call function name, bytes
};

struct RequestOptions {
  SamplingOverrides sampling;
  std::uint32_t max_new_tokens = 0;  // 0 finishes at once with OutputLimit
  bool cache_participation = true;
  std::optional<std::uint32_t> thinking_budget;  // a present 0 is refused
  std::vector<TokenId> stop_token_ids;
  std::vector<StopString> stop_strings;
  bool default_stops = true;
  bool keep_stop_token_text = false;
  bool raw_output = false;
  bool keep_special_tokens = false;
  std::uint32_t tool_call_limit = 128;
};

struct ResolvedRequestOptions {
  ops::SamplingConfig sampling = ops::default_sampling_row();
  std::uint32_t max_new_tokens = 0;
  bool cache_participation = true;
  std::optional<std::uint32_t> thinking_budget;
  StopPolicy stop_policy;
  DecodeOptions decode_options;
};

// Refuses a present thinking budget of 0 ("thinking budget must be
// positive") before anything else, then resolves the sampling and moves the
// stop policy and decode options out of `options`.
ResolvedRequestOptions resolve_request_options(const SamplingDefaults& defaults,
                                               bool use_non_thinking_defaults, RequestOptions options);

}  // namespace drelix
