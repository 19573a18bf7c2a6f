// What a caller passes to Engine::submit besides the prompt: sampling
// overrides, the output limit, the thinking budget, the stop policy and the
// decode options; and the engine's resolved form of them (the resolution:
// runtime/engine/request_options.h). Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/sampling_config.h"
#include "runtime/engine/public/sampling.h"
#include "runtime/engine/public/token_id.h"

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

// The token ids that close a reasoning section when a request's thinking
// budget is used up.
using ControlSuffix = std::shared_ptr<const std::vector<TokenId>>;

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

}  // namespace drelix
