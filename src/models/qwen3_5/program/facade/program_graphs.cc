// Decode graph preparation while the Program is constructed: every
// (batch size, context segment) of the ordinary round is captured once and
// the family is instantiated, so no capture happens during generation.
#include "core/cuda_check.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/trace.h"

namespace drelix::models::qwen3_5 {

void ProgramImpl::prepare_cuda_graphs(const StartupObserver& observer) {
  if (inputs_.cuda_graphs == 0 || inputs_.speculative_backend != 0 || !round_state_.ordinary) return;
  TraceRange range(TraceMessage::CudaGraphPrepare, TraceCategory::CudaGraph);
  const std::vector<GraphContextSegment> segments = ordinary_graph_segments(inputs_.max_context);
  check_graph_coverage("ordinary", segments, inputs_.max_context);
  const std::uint64_t total = std::uint64_t{inputs_.lanes} * segments.size();
  StartupPhaseScope phase(&observer, StartupPhase::CudaGraphPreparation, StartupUnit::None, total);
  const cudaStream_t stream = device_->stream();
  device_->synchronize();
  ordinary_graphs_.profiles.reserve(total);
  for (std::uint32_t batch = 1; batch <= inputs_.lanes; ++batch) {
    for (const GraphContextSegment& segment : segments) {
      DecodeGraphProfile& profile = ordinary_graphs_.profiles.emplace_back();
      profile.batch = batch;
      profile.first = segment.first;
      profile.last = segment.last;
      profile.topology = segment.graph_class * inputs_.lanes + batch - 1;
      capture_ordinary_decode_graph(ordinary_io_, stream, *text_workspace_, static_cast<std::int32_t>(batch),
                                    {segment.first + 1, segment.last + 1}, ordinary_forward_,
                                    profile.definition);
    }
  }
  ordinary_graphs_.instantiate("ordinary", stream);
  text_workspace_->reset();
  phase.finish(total, total);
}

}  // namespace drelix::models::qwen3_5
