// Decode graph preparation while the Program is constructed: every
// (batch size, context segment) of the Program's decode kind (ordinary or
// MTP) is captured once and the family is instantiated, so no capture
// happens during generation.
#include "core/cuda_check.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/trace.h"

namespace drelix::models::qwen3_5 {
namespace {

// Captures one profile per (batch size, segment) into `family` with
// `capture(batch, segment, definition)`, then instantiates it.
template <typename Capture>
void fill_family(DecodeGraphFamily& family, const char* name,
                 const std::vector<GraphContextSegment>& segments, std::uint32_t lanes,
                 std::uint32_t max_context, cudaStream_t stream, const StartupObserver& observer,
                 Capture&& capture) {
  check_graph_coverage(name, segments, max_context);
  const std::uint64_t total = std::uint64_t{lanes} * segments.size();
  StartupPhaseScope phase(&observer, StartupPhase::CudaGraphPreparation, StartupUnit::None, total);
  family.profiles.reserve(total);
  for (std::uint32_t batch = 1; batch <= lanes; ++batch) {
    for (const GraphContextSegment& segment : segments) {
      DecodeGraphProfile& profile = family.profiles.emplace_back();
      profile.batch = batch;
      profile.first = segment.first;
      profile.last = segment.last;
      profile.topology = segment.graph_class * lanes + batch - 1;
      capture(static_cast<std::int32_t>(batch), segment, profile.definition);
    }
  }
  family.instantiate(name, stream);
  phase.finish(total, total);
}

}  // namespace

void ProgramImpl::prepare_cuda_graphs(const StartupObserver& observer) {
  if (inputs_.cuda_graphs == 0 || !rounds_) return;
  const bool ordinary = inputs_.speculative_backend == 0 && round_state_.ordinary;
  const bool mtp = inputs_.speculative_backend == 1 && round_state_.mtp_decode;
  if (!ordinary && !mtp) return;
  TraceRange range(TraceMessage::CudaGraphPrepare, TraceCategory::CudaGraph);
  const cudaStream_t stream = device_->stream();
  device_->synchronize();
  const std::uint32_t lanes = inputs_.lanes, max_context = inputs_.max_context;
  if (ordinary) {
    fill_family(ordinary_graphs_, "ordinary", ordinary_graph_segments(max_context), lanes, max_context,
                stream, observer,
                [&](std::int32_t batch, const GraphContextSegment& s, CudaGraphDefinition& out) {
                  capture_ordinary_decode_graph(ordinary_io_, stream, *text_workspace_, batch,
                                                {s.first + 1, s.last + 1}, ordinary_forward_, out);
                });
  } else {
    const std::uint32_t window = inputs_.draft_tokens;
    fill_family(mtp_graphs_, "MTP", mtp_graph_segments(max_context, window), lanes, max_context, stream,
                observer, [&](std::int32_t batch, const GraphContextSegment& s, CudaGraphDefinition& out) {
                  capture_mtp_decode_graph(mtp_io_, stream, *text_workspace_, batch, window,
                                           make_mtp_frontier_windows(s.last, window, max_context),
                                           mtp_forward_, out);
                });
  }
  text_workspace_->reset();
}

}  // namespace drelix::models::qwen3_5
