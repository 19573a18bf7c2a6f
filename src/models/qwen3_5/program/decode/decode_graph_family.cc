/*
 * Builds the executables of a graph family and picks one for each round. Profiles with the same
 * topology id take turns in one executable, and the topology's loaded index says which of them it
 * holds. That index ties start-up to later rounds: it lets a round skip the update when its
 * profile is already in place.
 */
#include "models/qwen3_5/program/decode/decode_graph_family.h"

#include <stdexcept>

#include "core/cuda_check.h"

namespace drelix::models::qwen3_5 {
namespace {

DecodeGraphTopology* find_topology(DecodeGraphFamily& family, std::uint32_t id) {
  for (DecodeGraphTopology& topology : family.topologies) {
    if (topology.id == id) return &topology;
  }
  return nullptr;
}

void load(DecodeGraphFamily& family, DecodeGraphTopology& topology, std::uint64_t index) {
  if (topology.loaded == index) return;
  topology.executable.update(family.profiles[index].definition);
  // Set only after update returns; if update throws, the old index remains and the caller has to
  // deal with it.
  topology.loaded = index;
}

}  // namespace

void DecodeGraphFamily::instantiate(const std::string& name, cudaStream_t stream,
                                    const std::function<void(const DecodeGraphProfile&)>& representative) {
  if (profiles.empty()) throw std::logic_error(name + " CUDA Graph family has no profiles");
  for (std::uint64_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].definition.empty()) throw std::logic_error(name + " CUDA Graph definition is empty");
    // Only the first profile of a topology instantiates it; later ones reuse that executable
    // through updates.
    if (find_topology(*this, profiles[i].topology) != nullptr) continue;
    DecodeGraphTopology& topology = topologies.emplace_back();
    topology.id = profiles[i].topology;
    instantiate_decode_graph(topology.executable, profiles[i].definition);
    topology.loaded = i;
  }
  for (DecodeGraphTopology& topology : topologies) {
    std::optional<std::uint64_t> first;
    for (std::uint64_t i = 0; i < profiles.size(); ++i) {
      if (profiles[i].topology != topology.id) continue;
      load(*this, topology, i);
      topology.executable.upload(stream);
      CUDA_CHECK(cudaStreamSynchronize(stream));
      // Later profiles are only updated and uploaded; just the first goes on to be launched.
      if (first) continue;
      first = i;
      if (representative) representative(profiles[i]);
      // Lets any work that representative queued on this stream finish before the graph is
      // launched.
      CUDA_CHECK(cudaStreamSynchronize(stream));
      topology.executable.launch(stream);
      CUDA_CHECK(cudaStreamSynchronize(stream));
    }
    if (!first) throw std::logic_error(name + " CUDA Graph topology has no definitions");
    // With profiles 0 and 2 in one topology, the loop ends holding 2, so 0 is loaded and uploaded
    // again.
    if (topology.loaded != first) {
      load(*this, topology, *first);
      topology.executable.upload(stream);
      CUDA_CHECK(cudaStreamSynchronize(stream));
    }
  }
}

void check_graph_coverage(const std::string& name, std::span<const GraphContextSegment> segments,
                          std::uint32_t max_context) {
  if (segments.empty() || max_context == 0 || segments.front().first != 0 ||
      segments.back().last != max_context - 1) {
    throw std::logic_error(name + " CUDA Graph coverage has invalid endpoints");
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Widened to 64 bits so that a last of 2^32 - 1 plus one cannot wrap to 0 and pass as
    // contiguous. Segments [0, 127] and [128, 255] follow on, since 127 + 1 = 128.
    const bool follows = i == 0 || std::uint64_t{segments[i - 1].last} + 1 == segments[i].first;
    if (segments[i].last < segments[i].first || !follows) {
      throw std::logic_error(name + " CUDA Graph coverage has a gap");
    }
  }
}

const DecodeGraphProfile& select_graph_profile(const DecodeGraphFamily& family, std::uint32_t batch,
                                               std::int32_t frontier, const char* what) {
  for (const DecodeGraphProfile& profile : family.profiles) {
    // The signed 64-bit comparison keeps a negative frontier from matching as a huge unsigned
    // value.
    if (profile.batch == batch && std::int64_t{profile.first} <= frontier &&
        frontier <= std::int64_t{profile.last}) {
      return profile;
    }
  }
  throw std::logic_error(std::string(what) + " CUDA Graph coverage is incomplete");
}

CudaGraphExecutable* select_graph_topology(DecodeGraphFamily& family, const DecodeGraphProfile& profile,
                                           const char* what) {
  DecodeGraphTopology* topology = find_topology(family, profile.topology);
  if (topology == nullptr) throw std::logic_error(std::string(what) + " CUDA Graph topology is unavailable");
  // The index comes from the address, so profile must refer to an element of family.profiles, not
  // to a copy.
  const auto index = static_cast<std::uint64_t>(&profile - family.profiles.data());
  if (topology->loaded != index) {
    try {
      load(family, *topology, index);
    } catch (const std::runtime_error&) {
      // Forgetting the index forces a fresh update next time, even for the profile held before the
      // failure.
      topology->loaded.reset();
      ++family.update_fallbacks;
      return nullptr;
    }
    ++family.updates;
  }
  return &topology->executable;
}

}  // namespace drelix::models::qwen3_5
