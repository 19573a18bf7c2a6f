// The attention execution envelopes of speculative decode rounds: the three
// windows of a DFlash round (and of its graph preparation) and the six of an
// MTP round. Pure, allocation-free; sums are formed in 64 bits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5 {

using MtpCausalAttentionEnvelopes = std::array<ops::CausalAttentionExecutionEnvelope, 6>;

// {0, upper}, {0, upper}, {0, window + 1}.
constexpr std::array<ops::CausalAttentionExecutionEnvelope, 3> make_graph_frontier_window(
    std::uint32_t upper, std::uint32_t window) {
  return {{{0, upper}, {0, upper}, {0, window + 1}}};
}

// Envelopes 0 and 1 are {1, min(start + window + 1, cap)}; envelope i + 1
// for i = 1 .. window - 1 is {1, min(start + window + 1 + i, cap)}; the rest
// are {0, 0}. The window is 1..5.
constexpr MtpCausalAttentionEnvelopes make_mtp_frontier_windows(std::uint32_t start, std::uint32_t window,
                                                                std::uint32_t cap) {
  MtpCausalAttentionEnvelopes out{};
  auto bound = [&](std::uint64_t extra) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{start} + window + 1 + extra, cap));
  };
  out[0] = {1, bound(0)};
  out[1] = {1, bound(0)};
  for (std::uint32_t i = 1; i < window && i + 1 < out.size(); ++i) out[i + 1] = {1, bound(i)};
  return out;
}

}  // namespace drelix::models::qwen3_5
