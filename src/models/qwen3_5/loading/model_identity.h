// The model identity digest: the lower-case hexadecimal SHA-256 of a
// canonical JSON text naming the mathematics of a loaded model (architecture,
// dimensions, layer pattern, attention, RoPE, GDN, feed-forward and vision
// geometry, and the structure of every text and vision weight: shape, how it
// is cut from artifact objects, each object's format and geometry, and its
// uses). Weight values, file names, metadata and provenance do not enter it,
// so two artifacts packing the same model the same way have one digest.
// Computed once by the model instance after binding; pure, thread-safe.
#pragma once

#include <string>

#include "models/qwen3_5/loading/model_load_plan.h"

namespace drelix::models::qwen3_5 {

// The canonical identity text (compact JSON, keys in byte order).
std::string model_identity_text(const LoadedModel& model);

// 64 lower-case hexadecimal characters.
std::string make_model_identity_digest(const LoadedModel& model);

}  // namespace drelix::models::qwen3_5
