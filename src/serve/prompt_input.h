// Conversion of a resolved GenerationRequest into the prompt frontend's
// PromptInput: chat messages with acquired media, render options, tool texts
// and explicit context-cache markers. Called by the generation service on the
// request's HTTP worker thread when preparing a request or counting its
// tokens.
#pragma once

#include <functional>

#include "models/qwen3_5/frontend/prompt_input.h"
#include "serve/generation_request.h"
#include "serve/request_resolution.h"

namespace drelix::serve {

// Acquires the bytes of one image or video part within the request's media
// budget; may throw errors of its own, which pass through unchanged.
using MediaCallback = std::function<OwnedMedia(const ContentPart&)>;

// Throws a 400 ApiException (code "modality_not_supported") for a part kind
// the prompt cannot carry, std::logic_error for media without a callback,
// std::invalid_argument / std::overflow_error for positions beyond 32 bits.
PromptInput build_prompt_input(const GenerationRequest& request, const ThinkingOptions& thinking,
                               const MediaCallback& media);

}  // namespace drelix::serve
