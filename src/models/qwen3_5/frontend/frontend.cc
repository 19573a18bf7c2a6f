/*
 * Builds the state that copies of a Frontend share and serves its read-only accessors. The Impl
 * constructor runs one pass: template and tokenizer, then vision limits, the optional media cache,
 * and last the sampling defaults, stop ids and thinking suffix. Later steps rely on earlier ones,
 * so their order matters. A failed check throws out of the constructor, so an Impl that exists has
 * passed them all.
 */
#include "models/qwen3_5/frontend/frontend.h"

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/frontend/frontend_config.h"
#include "models/qwen3_5/frontend/frontend_impl.h"

namespace drelix::models::qwen3_5 {

namespace {

constexpr std::uint64_t kMaxVisionTokens = 32768;
constexpr std::uint64_t kRawPatchesPerVisionToken = 4;
constexpr std::uint64_t kMediaBytesPerVisionToken = 12288;  // 4 raw patches of 3,072 bytes

// Stands in for the processor configurations when Vision is off; those files are then not read, so
// their contents cannot fail the construction.
frontend::ProcessorLimits placeholder_limits() {
  frontend::ProcessorLimits limits;
  limits.image_min_pixels = 1024;
  limits.image_max_pixels = 1048576;
  limits.video_min_pixels = 131072;
  limits.video_max_pixels = 4194304;
  return limits;
}

// The preset changes one value, the 1.5 in the thinking set; a preset other than 1 leaves it at 0.
// The initialisers are positional and depend on the field order of the sampling struct.
SamplingDefaults model_sampling_defaults(std::int32_t preset) {
  SamplingDefaults defaults;
  defaults.thinking = {1.0f, 20, 0.95f, 0.0f, preset == 1 ? 1.5f : 0.0f, 0.0f};
  defaults.non_thinking = {0.7f, 20, 0.8f, 0.0f, 1.5f, 0.0f};
  return defaults;
}

StopPolicy model_default_stops(const frontend::Tokenizer& tokenizer) {
  StopPolicy stops;
  for (const TokenId id : tokenizer.eos_token_ids()) {
    if (!tokenizer.contains(id)) {
      throw std::invalid_argument("generation_config.json contains a stop token outside the vocabulary");
    }
    stops.stop_token_ids.push_back(id);
  }
  stops.default_stops = true;
  stops.keep_stop_token_text = false;
  return stops;
}

// Encodes the suffix once and proves it survives a round trip. Decoding must return the exact
// text, and "</think>" must remain even when special tokens are skipped, or output decoded that
// way would lose the end of the reasoning.
ControlSuffix encode_control_suffix(const frontend::Tokenizer& tokenizer, const StopPolicy& default_stops) {
  frontend::TokenizerEncodeOptions options;
  options.match_added_tokens = true;
  std::vector<TokenId> ids = tokenizer.encode(kThinkingControlSuffix, options);
  if (ids.empty())
    throw std::invalid_argument("Qwen tokenizer cannot encode the canonical thinking control suffix");
  frontend::TokenizerDecodeOptions keep;
  frontend::TokenizerDecodeOptions skip;
  skip.skip_special_tokens = true;
  const std::string kept = tokenizer.decode(ids, keep);
  const std::string skipped = tokenizer.decode(ids, skip);
  if (kept != kThinkingControlSuffix || skipped.size() < 8 || skipped.find("</think>") == std::string::npos) {
    throw std::invalid_argument("Qwen tokenizer cannot present the canonical thinking control suffix");
  }
  // An id that is also a default stop is refused, because it would mean both "go on to the answer"
  // and "end here".
  for (const TokenId id : ids) {
    if (std::find(default_stops.stop_token_ids.begin(), default_stops.stop_token_ids.end(), id) !=
        default_stops.stop_token_ids.end()) {
      throw std::invalid_argument("canonical thinking control suffix contains a default terminal token");
    }
  }
  return std::make_shared<const std::vector<TokenId>>(std::move(ids));
}

}  // namespace

Frontend::Impl::Impl(const FrontendResources& resources, const FrontendOptions& options)
    : chat_template(build_chat_template(resources, options)), tokenizer(resources.tokenizer) {
  limits = options.vision_enabled ? read_processor_limits(resources) : placeholder_limits();
  vision_enabled = options.vision_enabled;
  max_context = options.max_context;
  if (max_context == 0) throw std::invalid_argument("frontend max_context must be nonzero");
  // The context caps the vision budget: max_context 8192 gives 8192 vision tokens, 32768 raw
  // patches and a need for 100663296 live bytes, while 40000 is cut to 32768 tokens.
  const std::uint64_t vision_tokens = std::min<std::uint64_t>(max_context, kMaxVisionTokens);
  limits.max_vision_tokens = vision_tokens;
  limits.max_raw_patches = kRawPatchesPerVisionToken * vision_tokens;
  if (vision_enabled) {
    if (options.media_live_bytes < vision_tokens * kMediaBytesPerVisionToken) {
      throw std::invalid_argument("media live-byte capacity cannot hold the maximum supported Vision prompt");
    }
    media_cache = std::make_shared<frontend::MediaPreprocessCache>(
        options.media_cache_bytes, options.media_live_bytes, options.media_preprocess_threads,
        vision_tokens * kMediaBytesPerVisionToken);
  }
  // Must come before the two tokenizer-based steps below, which dereference the pointer.
  if (!tokenizer || tokenizer->token_count() != resources.public_token_count) {
    throw std::invalid_argument("Frontend requires the parsed model tokenizer and public token domain");
  }
  sampling_defaults = model_sampling_defaults(options.sampling_preset);
  default_stops = model_default_stops(*tokenizer);
  // Reads default_stops, so it has to follow the line that fills them.
  thinking_control_suffix = encode_control_suffix(*tokenizer, default_stops);
}

Frontend::Frontend(const FrontendResources& resources, FrontendOptions options)
    : impl_(std::make_shared<const Impl>(resources, options)) {}

const SamplingDefaults& Frontend::sampling_defaults() const { return impl_->sampling_defaults; }

frontend::MediaCacheStats Frontend::media_cache_stats() const {
  return impl_->media_cache ? impl_->media_cache->stats() : frontend::MediaCacheStats{};
}

// The returned references point into the shared Impl and stay valid while some copy of this
// Frontend holds it.
const frontend::CompiledChatTemplate& Frontend::chat_template() const { return impl_->chat_template; }
const frontend::ProcessorLimits& Frontend::limits() const { return impl_->limits; }
const StopPolicy& Frontend::default_stops() const { return impl_->default_stops; }
const ControlSuffix& Frontend::thinking_control_suffix() const { return impl_->thinking_control_suffix; }

const std::shared_ptr<const frontend::Tokenizer>& Frontend::tokenizer() const { return impl_->tokenizer; }
std::uint32_t Frontend::max_context() const { return impl_->max_context; }
bool Frontend::vision_enabled() const { return impl_->vision_enabled; }

}  // namespace drelix::models::qwen3_5
