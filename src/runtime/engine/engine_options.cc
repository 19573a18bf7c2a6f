/*
 * Brings EngineOptions to a complete, consistent form and refuses combinations that cannot run,
 * working on the values alone. Normalisation takes a copy, overrides what the purpose dictates,
 * then fills and bounds the context-cache capacities; validation only reads and changes nothing.
 * Normalisation leaves the artifact path, the KV policy and the pending limits unchecked, so its
 * success alone does not make options acceptable. Both use exceptions as their only failure
 * report.
 */
#include "runtime/engine/engine_options.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace drelix {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The file name from its last dot; "." and ".." have none.
std::string path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return {};
  // "a.b.drelix" gives ".drelix". A file named just ".drelix" gives ".drelix" too, where
  // std::filesystem::path::extension would return nothing.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot);
}

}  // namespace

EngineOptions normalize_engine_options(EngineOptions options) {
  if (options.purpose != EnginePurpose::Generation && options.purpose != EnginePurpose::CausalScoring) {
    throw std::invalid_argument("Engine purpose is invalid");
  }
  // Scoring overrides the caller's values instead of refusing them, and does so before the checks
  // below, which therefore see the forced values.
  if (options.purpose == EnginePurpose::CausalScoring) {
    options.max_concurrency = 1;
    options.max_pending_requests = 1;
    options.prefill_chunk = 1024;
    // Explicit mode must carry zero headroom. A max_context of 0 passes through here as zero
    // tokens and is left to validate_engine_options.
    options.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, options.max_context, 0};
    options.speculative_backend = 0;
    options.draft_tokens = 0;
    options.lm_head_draft = false;
    options.vision = false;
    options.cuda_graph = false;
    // Replacing the whole record drops capacities the caller set, which the disabled-cache check
    // below could otherwise refuse.
    options.context_cache = ContextCacheOptions{};
    options.context_cache.enabled = false;
  }
  const std::uint32_t lanes = options.max_concurrency;
  if (lanes < 1 || lanes > 8) throw std::invalid_argument("Engine max_concurrency must be in [1,8]");
  ContextCacheOptions& cache = options.context_cache;
  if (!cache.enabled) {
    // An unset capacity counts as root-only. With 4 lanes, max_private_continuations may be unset
    // or 4, while 8 throws. The host capacities are not tested, just overwritten with zero.
    const bool root_only = cache.device_state_slots.value_or(0) == 0 &&
                           cache.max_private_continuations.value_or(lanes) == lanes &&
                           cache.max_shared_prefixes.value_or(0) == 0 &&
                           cache.max_long_anchors_per_continuation.value_or(0) == 0;
    if (!root_only) throw std::invalid_argument("disabled context cache accepts only root-only capacities");
    cache.device_state_slots = 0;
    cache.host_state_slots = 0;
    cache.host_kv_capacity_bytes = 0;
    cache.max_private_continuations = lanes;
    cache.max_shared_prefixes = 0;
    cache.max_long_anchors_per_continuation = 0;
    return options;
  }
  // Only unset capacities get a default; an explicit 0 is kept. With 3 lanes the defaults are 3
  // device slots, 6 private continuations, 4 shared prefixes and 2 anchors.
  if (!cache.device_state_slots) cache.device_state_slots = lanes;
  if (!cache.max_private_continuations) cache.max_private_continuations = 2 * lanes;
  if (!cache.max_shared_prefixes) cache.max_shared_prefixes = std::max<std::uint32_t>(lanes, 4);
  if (!cache.max_long_anchors_per_continuation) cache.max_long_anchors_per_continuation = 2;
  const std::uint64_t private_count = *cache.max_private_continuations;
  const std::uint64_t anchors = *cache.max_long_anchors_per_continuation;
  if (private_count < lanes) {
    throw std::invalid_argument("context cache max_private_continuations must cover every active request");
  }
  // Widened to 64 bits before adding, so a sum past uint32 is seen instead of wrapping: 4294967295
  // slots plus 1 lane throws.
  if (std::uint64_t{*cache.device_state_slots} + lanes > kU32Max) {
    throw std::overflow_error("context cache Device state capacity exceeds uint32");
  }
  if (std::uint64_t{*cache.max_shared_prefixes} + private_count > kU32Max) {
    throw std::overflow_error("context cache address-space capacity exceeds uint32");
  }
  // Dividing the limit tests the product without forming it; zero anchors are excluded first
  // because they would be the divisor.
  if (anchors != 0 && private_count > std::numeric_limits<std::uint64_t>::max() / anchors) {
    throw std::overflow_error("context cache long-anchor capacity exceeds size_t");
  }
  return options;
}

void validate_engine_options(const EngineOptions& options) {
  if (options.artifact_path.empty()) throw std::invalid_argument("Engine artifact_path must not be empty");
  // The comparison is case-sensitive, so "model.DRELIX" is refused.
  if (path_extension(options.artifact_path) != ".drelix") {
    throw std::invalid_argument("Drelix accepts only .drelix artifacts");
  }
  if (options.max_context == 0) throw std::invalid_argument("Engine max_context must be nonzero");
  // Each mode refuses the other mode's field, so a mixed policy is an error and no setting is
  // silently ignored.
  const KvCapacityPolicy& kv = options.kv_capacity;
  if (kv.mode == KvCapacityMode::Explicit) {
    if (kv.tokens == 0) throw std::invalid_argument("Engine explicit kv_capacity must be nonzero");
    if (kv.headroom_bytes != 0) {
      throw std::invalid_argument("Engine explicit kv_capacity must not carry automatic headroom");
    }
  } else if (kv.mode == KvCapacityMode::Automatic) {
    if (kv.tokens != 0)
      throw std::invalid_argument("Engine automatic kv_capacity must not carry explicit tokens");
  } else {
    throw std::invalid_argument("Engine kv_capacity mode is invalid");
  }
  if (options.max_concurrency < 1 || options.max_concurrency > 8) {
    throw std::invalid_argument("Engine max_concurrency must be in [1,8]");
  }
  if (options.max_pending_requests == 0 || options.pending_timeout_ms == 0) {
    throw std::invalid_argument("Engine pending request capacity and timeout must be nonzero");
  }
  // With vision off, zero live bytes are accepted.
  if (options.vision && options.media_live_bytes == 0) {
    throw std::invalid_argument("Engine media_live_bytes must be nonzero when Vision is enabled");
  }
  if (options.media_preprocess_threads > 64) {
    throw std::invalid_argument("Engine media_preprocess_threads must be in [0,64]");
  }
}

}  // namespace drelix
