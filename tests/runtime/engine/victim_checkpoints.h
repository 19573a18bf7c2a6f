// A kept continuation with an endpoint, a rewrite checkpoint and one long
// anchor, as the victim checks of the pressure and capture plans see it.
#pragma once

#include "runtime/planning/checkpoint_summary.h"

namespace drelix::runtime::testing {

inline const models::qwen3_5::CheckpointKey kEndpoint{0, 60, 0};
inline const models::qwen3_5::CheckpointKey kRewrite{1, 52, 0};
inline const models::qwen3_5::CheckpointKey kAnchor{4, 32, 1};

inline models::qwen3_5::ContinuationSummary three_checkpoints() {
  const auto named = [](const models::qwen3_5::CheckpointKey& key) {
    models::qwen3_5::CheckpointSummary c;
    c.key = key;
    c.prefix.frontier = key.frontier;
    c.main_kv_frontier = key.frontier;
    c.main_kv_pages = 1;
    c.rebuild_work.tokens = key.frontier;
    return c;
  };
  models::qwen3_5::ContinuationSummary s;
  s.endpoint = named(kEndpoint);
  s.rewrite = named(kRewrite);
  s.long_anchors.push_back(named(kAnchor));
  return s;
}

}  // namespace drelix::runtime::testing
