// Capture opportunities of a request: the prompt positions at which its
// prefill may stop to keep its state for later requests (the rewrite
// checkpoint and the cache markers the prompt frontend resolved), each with
// the identity of the prefix it would keep. Made once when a request is
// planned; the shared pieces are immutable and outlive the plan when later
// records hold them. Scheduler thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// The prompt prefix every identity of one plan cuts from: the first N token
// ids and the prompt's resident identity cut to N tokens, N being the last
// capture frontier of either list.
struct PreparedCaptureBacking {
  std::vector<TokenId> token_ids;
  ResidentPrefixIdentity identity;
};

struct PreparedCaptureIdentity {
  std::shared_ptr<const PreparedCaptureBacking> backing;
  IdentityHash prefix_hash;
  std::uint32_t frontier = 0;
  std::uint32_t identity_flags = 0;
  PrefillWork rebuild_work;  // rebuilding [0, frontier) from scratch
};

struct CaptureOpportunity {
  std::shared_ptr<const PreparedCaptureIdentity> identity;  // null while the lists are built
  std::optional<std::uint8_t> rewrite_tag;                  // set for the rewrite checkpoint's entry
  std::uint32_t frontier = 0;                               // in [1, prompt tokens], unique per list
  std::uint32_t marker_ordinal = 0;                         // lowest asking marker; 0 for the rewrite entry
  bool shared_marker = false;                               // a kind-0 marker asked for it
  bool private_marker = false;                              // a kind-1 marker asked for it
  std::uint8_t shared_evidence = 0;                         // OR of the kind-0 markers' flags
};

}  // namespace drelix::models::qwen3_5
