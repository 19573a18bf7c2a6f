// Sequence storage with the round machinery of a Program around it: a device,
// the ordinary RoundState buffers, pinned ingress and egress records, a step
// token cell, and a fake forward that plays the model: each row's sampled
// token is a fixed function of the token it feeds and its position, written
// on the stream like the real head would. Helpers build decode-ready and
// prefilling sequences whose ledgers, identities and shortlists agree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/arena.h"
#include "core/device.h"
#include "device/host_control.h"
#include "models/qwen3_5/program/decode/ordinary_decode.h"
#include "models/qwen3_5/program/prefill/staged_prefill_step.h"
#include "models/qwen3_5/program/storage/context/storage_fixture.h"

namespace drelix::models::qwen3_5::testing {

inline constexpr std::uint64_t kTokenDomain = 1000;

// The token the fake model samples after `token` at `position`.
inline std::int32_t next_token(std::int32_t token, std::int32_t position) {
  return static_cast<std::int32_t>((std::int64_t{token} * 31 + position * 7 + 11) % 997);
}

// Four lanes over a Main pool that holds four 1024-token sequences.
inline StorageOptions round_options() {
  StorageOptions o;
  o.lanes = 4;
  o.private_capacity = 4;
  o.main_physical_pages = 64;
  o.pages_per_space = 16;
  o.spaces = 6;
  o.max_context = 1024;
  return o;
}

struct RoundFixture : StorageFixture {
  explicit RoundFixture(StorageOptions o = round_options())
      : StorageFixture(o),
        device(0),
        round_layout(plan(workspace_layout)),
        round_backing(workspace_layout.total_bytes(256)),
        round(bind_round_state(round_backing.span(), round_layout)),
        pinned(sizeof(OrdinaryDecodeIngress) + sizeof(OrdinaryDecodeEgress) + 64) {
    env.storage = &storage;
    env.device = &device;
    env.prefill_chunk = 64;
    env.max_context = 1024;
    env.public_token_domain = kTokenDomain;
    io.host_ingress = static_cast<OrdinaryDecodeIngress*>(pinned.data());
    io.host_egress = reinterpret_cast<OrdinaryDecodeEgress*>(static_cast<char*>(pinned.data()) +
                                                             sizeof(OrdinaryDecodeIngress));
    io.device = &*round.ordinary;
    prefill_io.step_token = round.step.token;
    prefill_io.host_token = reinterpret_cast<std::int32_t*>(
        static_cast<char*>(pinned.data()) + sizeof(OrdinaryDecodeIngress) + sizeof(OrdinaryDecodeEgress));
  }

  static RoundStateLayout plan(WorkspaceLayout& layout) {
    RoundStateLayout r = plan_round_state_layout(layout, RoundStateConfig{16, 32, 8, 0, 0, false});
    complete_round_state_layout(layout, r);
    return r;
  }

  // The fake model: reads each row's ingress on the stream and writes its
  // sampled token into the egress view.
  OrdinaryForward forward() {
    return [this](std::int32_t batch, ops::CausalAttentionExecutionEnvelope envelope) {
      ++forward_calls;
      last_envelope = envelope;
      const OrdinaryDecodeViews v = io.device->views;
      host::enqueue(
          device.stream(),
          [v, batch] {
            const auto* token = reinterpret_cast<const std::int32_t*>(v.token.data);
            const auto* position = reinterpret_cast<const std::int32_t*>(v.cache_position.data);
            auto* out = reinterpret_cast<std::int32_t*>(v.egress_token.data);
            for (std::int32_t i = 0; i < batch; ++i) out[i] = next_token(token[i], position[i]);
          },
          "fake_ordinary_forward");
    };
  }

  // The fake prefill: consumes up to the stop and samples at the prompt end.
  PrefillPass prefill_pass() {
    return [this](const PrefillPassRequest& r) {
      ++pass_calls;
      std::uint32_t consumed = r.count;
      if (r.stop && *r.stop > r.cursor && *r.stop < r.cursor + r.count) consumed = *r.stop - r.cursor;
      const bool sample = r.final && consumed == r.count;
      if (sample) {
        const std::int32_t last = r.tokens[r.cursor + consumed - 1];
        const std::int32_t token = next_token(last, static_cast<std::int32_t>(r.cursor + consumed - 1));
        const Tensor cell = prefill_io.step_token;
        host::enqueue(
            device.stream(), [cell, token] { *reinterpret_cast<std::int32_t*>(cell.data) = token; },
            "fake_prefill_sample");
      }
      return PrefillPassResult{consumed, sample, {}};
    };
  }

  // A sequence of `prompt` tokens bound to `lane` whose KV and state hold all
  // but the last ledger token: the state a first token's commit leaves.
  PrivateContinuation& decode_ready(std::uint32_t slot, std::uint32_t lane, std::uint32_t frontier,
                                    std::uint32_t entitlement = 4) {
    PrivateContinuation& c = bind(slot, lane, frontier, entitlement, LaneState::decode_ready);
    PreparedPromptContents prompt;
    for (std::uint32_t i = 0; i <= frontier; ++i)
      prompt.ids.push_back(static_cast<TokenId>((i * 13 + lane) % 500));
    frontend::fill_text_positions(prompt);
    c.candidate_tokens = prompt.ids;
    clear_resident_prefix_identity(c.identity);
    build_resident_prefix_identity(c.identity, prompt);
    build_prefix_shortlist(c.shortlist, prompt);
    c.verified_frontier = frontier;
    c.verified_ledger_length = frontier + 1;
    c.committed_frontier = frontier;
    c.endpoint_work =
        PrefillWork{(frontier + 63) / 64, frontier, std::uint64_t{frontier} * (frontier + 1) / 2, 0, 0};
    storage.lane(lane).sampling = ops::default_sampling_row();
    return c;
  }

  // A prefilling sequence of an empty ledger with a staged prompt.
  PrivateContinuation& prefilling(std::uint32_t slot, std::uint32_t lane, std::uint32_t prompt_tokens,
                                  std::uint32_t entitlement = 4) {
    PrivateContinuation& c = bind(slot, lane, 0, entitlement, LaneState::prefilling);
    PreparedPromptContents prompt;
    for (std::uint32_t i = 0; i < prompt_tokens; ++i)
      prompt.ids.push_back(static_cast<TokenId>((i * 17 + lane) % 500));
    frontend::fill_text_positions(prompt);
    c.candidate_tokens = prompt.ids;
    clear_resident_prefix_identity(c.identity);
    build_resident_prefix_identity(c.identity, prompt);
    build_prefix_shortlist(c.shortlist, prompt);
    c.verified_frontier = 0;
    c.verified_ledger_length = 0;
    c.committed_frontier = 0;
    c.endpoint_work = PrefillWork{};
    storage.materialize_kv(c, prompt_tokens, 0);
    StagedPrefill staged;
    staged.prompt_tokens = prompt_tokens;
    staged.prompt = std::move(prompt);
    storage.lane(lane).staged = std::move(staged);
    return c;
  }

  CudaDevice device;
  WorkspaceLayout workspace_layout;
  RoundStateLayout round_layout;
  drelix::testing_support::Backing round_backing;
  RoundState round;
  PinnedHostBuffer pinned;
  RoundEnvironment env;
  OrdinaryDecodeIo io;
  PrefillStepIo prefill_io;
  int forward_calls = 0;
  int pass_calls = 0;
  ops::CausalAttentionExecutionEnvelope last_envelope;
};

}  // namespace drelix::models::qwen3_5::testing
