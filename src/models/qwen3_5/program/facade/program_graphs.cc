// Decode graph preparation while the Program is constructed: every
// (batch size, context segment) of the Program's decode kind (ordinary, MTP,
// DFlash or DFlash2) is captured once and the family is instantiated, so no
// capture happens during generation.
#include <functional>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {
namespace {

using SegmentsOf = std::function<std::vector<GraphContextSegment>(std::uint32_t batch)>;
using Capture = std::function<void(std::int32_t batch, const GraphContextSegment&, CudaGraphDefinition&)>;
// Runs one round of `batch` rows eagerly for the segment's envelopes.
using Eager = std::function<void(std::int32_t batch, const GraphContextSegment&)>;

// Warms up with one eager round over the first segment of batch 1, captures
// one profile per (batch size, segment of that batch size) into `family`
// with `capture`, then instantiates it, the first profile of each topology
// running once over its representative batch. The segments of every batch
// size must cover the context.
void fill_family(DecodeGraphFamily& family, const char* name, const SegmentsOf& segments_of,
                 std::uint32_t lanes, std::uint32_t max_context, const CudaDevice& device,
                 const std::function<void(std::uint32_t position, std::uint32_t rows)>& representative,
                 const Eager& eager, const Capture& capture) {
  std::vector<std::vector<GraphContextSegment>> per_batch;
  std::uint64_t total = 0;
  for (std::uint32_t batch = 1; batch <= lanes; ++batch) {
    per_batch.push_back(segments_of(batch));
    check_graph_coverage(name, per_batch.back(), max_context);
    total += per_batch.back().size();
  }
  const GraphContextSegment& warm_up = per_batch.front().front();
  representative(warm_up.first, 1);
  device.synchronize();
  {
    TraceRange eager_range(TraceMessage::DecodeEager, TraceCategory::Decode);
    eager(1, warm_up);
  }
  device.synchronize();
  family.profiles.reserve(total);
  for (std::uint32_t batch = 1; batch <= lanes; ++batch) {
    for (const GraphContextSegment& segment : per_batch[batch - 1]) {
      DecodeGraphProfile& profile = family.profiles.emplace_back();
      profile.batch = batch;
      profile.first = segment.first;
      profile.last = segment.last;
      profile.topology = segment.graph_class * lanes + batch - 1;
      capture(static_cast<std::int32_t>(batch), segment, profile.definition);
    }
  }
  family.instantiate(name, device.stream(),
                     [&](const DecodeGraphProfile& p) { representative(p.first, p.batch); });
}

}  // namespace

void ProgramImpl::prepare_cuda_graphs() {
  if (inputs_.cuda_graphs == 0 || !rounds_) return;
  const std::uint8_t backend = inputs_.speculative_backend;
  const bool ordinary = backend == 0 && round_state_.ordinary;
  const bool mtp = backend == 1 && round_state_.mtp_decode;
  const bool dflash = (backend == 2 || backend == 3) && round_state_.dflash_decode;
  if (!ordinary && !mtp && !dflash) return;
  TraceRange range(TraceMessage::CudaGraphPrepare, TraceCategory::CudaGraph);
  const cudaStream_t stream = device_->stream();
  GraphCaptureResources resources = make_graph_capture_resources();
  text_workspace_->reset();
  text_workspace_->reset_peak();
  const std::uint32_t lanes = inputs_.lanes, max_context = inputs_.max_context;
  const std::uint32_t window = inputs_.draft_tokens;
  const auto representative = [&](std::uint32_t position, std::uint32_t rows) {
    set_representative_batch(resources, position, rows);
  };
  if (ordinary) {
    const auto envelope = [](const GraphContextSegment& s) {
      return ops::CausalAttentionExecutionEnvelope{s.first + 1, s.last + 1};
    };
    fill_family(
        ordinary_graphs_, "ordinary", [&](std::uint32_t) { return ordinary_graph_segments(max_context); },
        lanes, max_context, *device_, representative,
        [&](std::int32_t batch, const GraphContextSegment& s) {
          ordinary_batch_body(ordinary_io_, stream, batch, envelope(s), ordinary_forward_);
        },
        [&](std::int32_t batch, const GraphContextSegment& s, CudaGraphDefinition& out) {
          capture_ordinary_decode_graph(ordinary_io_, stream, *text_workspace_, batch, envelope(s),
                                        ordinary_forward_, out);
        });
  } else if (mtp) {
    const auto envelopes = [&](const GraphContextSegment& s) {
      return make_mtp_frontier_windows(s.last, window, max_context);
    };
    fill_family(
        mtp_graphs_, "MTP", [&](std::uint32_t) { return mtp_graph_segments(max_context, window); }, lanes,
        max_context, *device_, representative,
        [&](std::int32_t batch, const GraphContextSegment& s) {
          mtp_decode_batch_body(mtp_io_, stream, batch, window, envelopes(s), mtp_forward_);
        },
        [&](std::int32_t batch, const GraphContextSegment& s, CudaGraphDefinition& out) {
          capture_mtp_decode_graph(mtp_io_, stream, *text_workspace_, batch, window, envelopes(s),
                                   mtp_forward_, out);
        });
  } else {
    fill_family(
        dflash_graphs_, "DFlash",
        [&](std::uint32_t batch) { return masked_draft_graph_segments(backend, max_context, window, batch); },
        lanes, max_context, *device_, representative,
        [&](std::int32_t batch, const GraphContextSegment& s) {
          dflash_decode_batch_body(dflash_io_, stream, batch, window,
                                   make_graph_frontier_window(s.last, window),
                                   dflash_graph_target_envelope(s.last, window, max_context));
        },
        [&](std::int32_t batch, const GraphContextSegment& s, CudaGraphDefinition& out) {
          capture_dflash_decode_graph(dflash_io_, stream, *text_workspace_, batch, window,
                                      make_graph_frontier_window(s.last, window),
                                      dflash_graph_target_envelope(s.last, window, max_context), out);
        });
  }
  // Replays carve nothing on the host, yet use the workspace their captures
  // laid out: the report's workspace peak holds the largest of them.
  note_workspace_peak(text_workspace_->peak());
  text_workspace_->reset();
  restore_after_graph_capture(resources);
}

}  // namespace drelix::models::qwen3_5
