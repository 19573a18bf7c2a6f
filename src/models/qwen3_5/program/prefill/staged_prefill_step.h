// One staged prefill step of a prefilling lane: at most one prefill chunk of
// its prompt, run as one or more forward passes that stop at rewrite
// execution frontiers, each committing the KV and recurrent state it
// produced; the pass that reaches the prompt end samples the first token,
// which the step downloads and books as the lane's pending token. Text
// prompts, with or without the MTP head (which fills its own KV cache beside
// the text model's and proposes the first drafts at the prompt end); the
// other forms refuse until their prefill exists. Scheduler thread; device
// work on the compute stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/tensor.h"
#include "models/qwen3_5/execution/vision/vision_session.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

struct PrefillPassResult {
  std::uint32_t consumed = 0;
  bool sampled = false;
  PhaseTimes times;
};

// One forward pass over positions [cursor, cursor + count) of `tokens` (the
// prompt, or a sequence's ledger), stopping exactly at `stop` when it lies
// inside; samples the first generated token into the step token cell when
// `final` is set and the whole count was processed. Returns once the stream
// has passed the pass's work.
struct PrefillPassRequest {
  std::uint32_t lane = 0;
  std::span<const TokenId> tokens;
  std::uint32_t cursor = 0;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> stop;
  // The stop is a capture point: a pass that ends there leaves its last
  // hidden column in the destination slot's continuation row, which the
  // captured checkpoint keeps as its tail hidden state.
  bool capture_hidden = false;
  bool final = false;
  ExecutionSlots slots;
  std::int32_t kv_row = -1;     // the lane's Main KV execution row
  std::int32_t rope_delta = 0;  // the prompt's RoPE delta
  // An MTP lane: its Backend KV execution row (-1 otherwise) and the drafts
  // the prompt's end proposes.
  std::int32_t backend_kv_row = -1;
  std::uint32_t draft_extent = 0;
  const ops::SamplingConfig* sampling = nullptr;
  // A prompt with media items in its suffix: the pass also ends where the
  // next item starts, and takes the items' embeddings from the session.
  execution::VisionSession* vision = nullptr;
  const PreparedPromptContents* prompt = nullptr;
};
using PrefillPass = std::function<PrefillPassResult(const PrefillPassRequest&)>;

// The MTP bridge of a resumed prefix: the MTP head runs once at `position`
// (the reused prefix's last position) on the target's hidden state there and
// the prompt token that follows, writing that MTP KV entry again, since the
// reused one paired the position with the source's next token, and the MTP
// AR hidden state. With `propose` it also proposes `draft_extent` drafts
// (the exact-hit bridge of a prompt reused whole, whose token is the one
// just sampled, `device_token`). `input_embeddings` (BF16 [hidden, 1]), when
// given, stand in for the token's embedding: the encoder row of a Vision
// token.
struct MtpBridgeRequest {
  TokenId token = 0;
  const Tensor* device_token = nullptr;  // device I32 [1]; in place of `token` when given
  bool propose = false;
  std::uint32_t draft_extent = 0;
  std::uint32_t position = 0;
  std::array<std::int32_t, 3> rope{};  // the position's three RoPE positions
  bool multimodal_rope = false;        // rotate on three axes (a prompt with media)
  Tensor tail_hidden;                  // BF16 [hidden, 1]
  std::int32_t backend_kv_row = -1;    // the lane's MTP KV execution row
  const Tensor* input_embeddings = nullptr;
};
using MtpBridge = std::function<void(const MtpBridgeRequest&)>;

// The first token of a prompt reused up to its end: sampled from the tail
// hidden state of its last position into the step token cell; an MTP lane
// also writes that position's MTP KV entry with the sampled token and, when
// `draft_extent` > 0, proposes the first drafts (the exact-hit bridge).
struct PromptEndRequest {
  std::uint32_t lane = 0;
  std::span<const TokenId> tokens;     // the whole prompt
  Tensor tail_hidden;                  // BF16 [hidden, 1]
  std::array<std::int32_t, 3> rope{};  // the last position's three RoPE positions
  bool multimodal_rope = false;
  std::int32_t rope_delta = 0;
  std::int32_t backend_kv_row = -1;  // an MTP lane's MTP KV execution row
  std::uint32_t draft_extent = 0;
  const ops::SamplingConfig* sampling = nullptr;
};
using PromptEndResume = std::function<void(const PromptEndRequest&)>;

struct PrefillStepIo {
  Tensor step_token;                   // device I32 [1]: the sampled token
  std::int32_t* host_token = nullptr;  // pinned
  Tensor mtp_drafts;                   // device I32 [K]: the prompt end's drafts (MTP only)
};

struct PrefillStepResult {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t reused_tokens = 0;
  std::uint8_t reuse_path = 0;
  const std::int32_t* sampled_tokens = nullptr;  // the host token cell when sampled
  std::uint64_t sampled_count = 0;
  std::uint32_t advanced = 0;
  bool sampled = false;
  PhaseTimes times;
};

// std::out_of_range "request lane is out of range"; std::logic_error
// "staged prefill step requires an active concurrent request", "prefill
// cannot advance while a capture offer is pending", "ordinary prefill chunk
// made invalid progress", "staged prefill reached the prompt without
// sampling", "staged prefill sampled before the prompt frontier",
// "candidate token ledger does not match prompt length"; the egress check of
// the sampled token. The sink receives the totals only when the step throws.
// A lane that resumed a prefix with the MTP head first runs `bridge`:
// std::logic_error "staged MTP bridge is outside the reusable suffix", "MTP
// bridge requires MTP storage" (no bridge or no tail hidden state),
// "multimodal MTP bridge does not match the reusable frontier", "visual MTP
// bridge has no encoded Vision item", "visual MTP bridge does not match
// Vision scatter metadata"; std::invalid_argument "MTP bridge position is
// outside prepared prompt metadata". A lane whose whole prompt was reused
// samples through `resume`: std::logic_error "zero-suffix reuse has no
// target tail hidden", "zero-suffix MTP reuse has no exact-hit bridge",
// "zero-suffix reuse is unavailable" (no `resume`).
PrefillStepResult staged_prefill_step(RoundEnvironment& env, const PrefillStepIo& io, std::uint32_t lane,
                                      const PrefillPass& pass, PhaseTimes* sink, const MtpBridge& bridge = {},
                                      const PromptEndResume& resume = {});

}  // namespace drelix::models::qwen3_5
