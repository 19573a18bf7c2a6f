// The shared, immutable state behind Frontend.
#pragma once

#include <memory>

#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/media_cache.h"

namespace drelix::models::qwen3_5 {

// Copies of a Frontend share one const Impl, whose constructor initialises the template and
// tokenizer in declaration order and assigns the rest in its body; media_cache points to a
// non-const object, which const methods can still change.
struct Frontend::Impl {
  Impl(const FrontendResources& resources, const FrontendOptions& options);

  frontend::CompiledChatTemplate chat_template;
  std::shared_ptr<const frontend::Tokenizer> tokenizer;
  frontend::ProcessorLimits limits;
  std::shared_ptr<frontend::MediaPreprocessCache> media_cache;  // null without Vision
  StopPolicy default_stops;
  SamplingDefaults sampling_defaults;
  ControlSuffix thinking_control_suffix;
  bool vision_enabled = false;
  std::uint32_t max_context = 0;
};

}  // namespace drelix::models::qwen3_5
