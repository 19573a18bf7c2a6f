// Runs the numpy reference forward pass (reference_forward.py, in the project
// venv) on a model artifact and returns its JSON record: per-step logits (top
// entries, digest, optionally all), greedy ids, margins and the logit
// tolerance, the MTP or DFlash head's drafts after the prompt when asked, or
// log-probabilities in scoring mode. The record's fields are
// described in the script's header. The runs of a test process go to one
// kept process of the script (--serve), which keeps the weights it decoded.
// Blocking; any thread (one run at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace drelix::testing {

struct ReferenceRequest {
  std::filesystem::path artifact;
  std::string kv_dtype = "bf16";  // bf16, int8, fp8, nvfp4 or k8v4
  std::vector<std::int32_t> tokens;
  int chunk = 0;                     // prefill chunk; 0: the whole prompt
  int steps = 1;                     // greedy steps (generation)
  std::vector<std::int32_t> forced;  // ids fed after each step instead of the greedy ones
  int top_k = 8;
  bool full_logits = false;
  bool score = false;     // log-probabilities of tokens[i] given tokens[0..i-1]
  int token_domain = 0;   // rows of greedy ids and log-probabilities; 0: the tokenizer's ids
  int mtp_drafts = 0;     // 1..5: the MTP head's drafts after the prompt ("mtp" record)
  int dflash_drafts = 0;  // 1..15: the DFlash head's drafts after the prompt ("dflash" record)
  // A media prompt: {"rope_positions", "rope_delta", "positions",
  // "embeddings"} as the script's --media file describes; null for none.
  nlohmann::json media;
};

// Throws std::runtime_error with the script's output when it fails.
nlohmann::json run_reference_forward(const ReferenceRequest& request);

}  // namespace drelix::testing
