/*
 * Chooses between replaying a captured graph and running a round's eager body. Selection yields a
 * profile and, if available, its loaded executable; launch looks only at the executable, so a
 * profile without one still runs eagerly.
 */
#include "models/qwen3_5/program/decode/round_graph.h"

#include <stdexcept>

#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {

RoundGraph select_round_graph(bool cuda_graphs, DecodeGraphFamily* graphs, std::uint64_t rows,
                              std::uint32_t largest, const char* what) {
  RoundGraph graph;
  if (!cuda_graphs) return graph;
  if (graphs == nullptr || graphs->empty()) {
    throw std::logic_error("decode graph was not prepared at load time");
  }
  // The result keeps only a pointer to the selected profile, so the profile must outlive it.
  graph.profile = &select_graph_profile(*graphs, static_cast<std::uint32_t>(rows),
                                        static_cast<std::int32_t>(largest), what);
  graph.executable = select_graph_topology(*graphs, *graph.profile, what);
  return graph;
}

void launch_round(const RoundEnvironment& env, const RoundGraph& graph, const std::function<void()>& eager) {
  if (graph.executable != nullptr) {
    if (!graph.executable->ready()) throw std::logic_error("decode graph was not prepared at load time");
    graph.executable->launch(env.device->stream());
  } else {
    TraceRange eager_range(TraceMessage::DecodeEager, TraceCategory::Decode);
    eager();
  }
}

}  // namespace drelix::models::qwen3_5
