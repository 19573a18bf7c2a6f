// How an ordinary or MTP round runs its device work: the captured graph of
// the round's batch size and context segment when the Program replays
// graphs, the eager body otherwise. Scheduler thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "models/qwen3_5/program/decode/decode_graph_family.h"
#include "models/qwen3_5/program/decode/round_environment.h"

namespace drelix::models::qwen3_5 {

struct RoundGraph {
  const DecodeGraphProfile* profile = nullptr;  // null: graphs are off, the round runs eagerly
  // The profile's topology, loaded with it; null when its update was refused
  // (the round runs eagerly with the profile's envelopes).
  CudaGraphExecutable* executable = nullptr;
};

// The graph a round of `rows` rows with frontiers up to `largest` replays;
// empty when `cuda_graphs` is off. std::logic_error "decode graph was not
// prepared at load time" when graphs are on but `graphs` is null or empty;
// selection failures propagate with `what` in their message.
RoundGraph select_round_graph(bool cuda_graphs, DecodeGraphFamily* graphs, std::uint64_t rows,
                              std::uint32_t largest, const char* what);

// Launches `graph` on the compute stream, or runs `eager` under the eager
// trace range when the round has no graph. std::logic_error "decode graph
// was not prepared at load time" for an executable that is not ready.
void launch_round(const RoundEnvironment& env, const RoundGraph& graph, const std::function<void()>& eager);

}  // namespace drelix::models::qwen3_5
