// The CUDA graph family of one decode kind: one captured graph (profile) per
// (batch size, context segment), grouped into topologies that share one
// instantiated executable. Graph preparation fills and instantiates a family
// once while the Program is constructed; each decode round then selects the
// profile covering its batch and largest frontier and loads it into its
// topology's executable (an update only when another profile is loaded).
// Scheduler thread only; not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decode_graph.h"
#include "models/qwen3_5/execution/graph_context_segments.h"

namespace drelix::models::qwen3_5 {

struct DecodeGraphProfile {
  std::uint32_t batch = 0;
  std::uint32_t first = 0;  // first context position
  std::uint32_t last = 0;   // last context position (inclusive)
  std::uint32_t topology = 0;
  CudaGraphDefinition definition;
};

struct DecodeGraphTopology {
  std::uint32_t id = 0;
  CudaGraphExecutable executable;
  std::optional<std::uint64_t> loaded;  // index of the profile held
};

struct DecodeGraphFamily {
  std::vector<DecodeGraphProfile> profiles;     // capture order
  std::vector<DecodeGraphTopology> topologies;  // creation order
  std::uint64_t updates = 0;                    // executable updates made by rounds
  // Rounds that ran eagerly because the runtime refused their executable's
  // update.
  std::uint64_t update_fallbacks = 0;

  bool empty() const { return profiles.empty(); }
  // Instantiates one executable per topology, applies every profile to it
  // once and uploads it, then leaves each topology holding its first
  // profile. The first profile of each topology runs once, after
  // `representative` (when given) has prepared its batch. std::logic_error
  // "<name> CUDA Graph family has no profiles", "<name> CUDA Graph
  // definition is empty".
  void instantiate(const std::string& name, cudaStream_t stream,
                   const std::function<void(const DecodeGraphProfile&)>& representative = {});
};

// Checks that `segments` cover [0, max_context - 1] contiguously:
// std::logic_error "<name> CUDA Graph coverage has invalid endpoints" or
// "<name> CUDA Graph coverage has a gap".
void check_graph_coverage(const std::string& name, std::span<const GraphContextSegment> segments,
                          std::uint32_t max_context);

// The first profile of batch size `batch` whose interval holds `frontier`.
// std::logic_error "<what> CUDA Graph coverage is incomplete".
const DecodeGraphProfile& select_graph_profile(const DecodeGraphFamily& family, std::uint32_t batch,
                                               std::int32_t frontier, const char* what);

// The executable of the profile's topology, updated to the profile when it
// holds another (or none). When the runtime refuses the update the
// executable is left as the runtime leaves it: the topology then holds no
// profile (the next round that needs it updates again), the refusal is
// counted in `update_fallbacks` and the answer is null, so the round runs
// its body eagerly with the profile's envelopes. std::logic_error "<what>
// CUDA Graph topology is unavailable".
CudaGraphExecutable* select_graph_topology(DecodeGraphFamily& family, const DecodeGraphProfile& profile,
                                           const char* what);

}  // namespace drelix::models::qwen3_5
