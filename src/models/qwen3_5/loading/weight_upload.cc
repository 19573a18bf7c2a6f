#include "models/qwen3_5/loading/weight_upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"
#include "device/runtime.h"

namespace drelix::models::qwen3_5 {

using artifact::align_up;
using artifact::ArtifactError;
using artifact::checked_add;

namespace {

void cuda_call(cudaError_t status, const char* label) {
  if (status != cudaSuccess) {
    throw ArtifactError(std::string(label) + ": " + cudaGetErrorName(status) + ": " +
                        cudaGetErrorString(status));
  }
}

// One piece of a device object as it lies in one artifact file.
struct CopyRange {
  std::uint64_t file = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t device_address = 0;
  std::uint64_t object = 0;
  std::uint64_t object_offset = 0;  // where byte `begin` lies in its object
  std::uint64_t scale_begin = 0;    // NVFP4 block-scale plane, object-relative
  std::uint64_t scale_end = 0;
};

struct DirectRange {
  std::uint64_t file = 0;
  std::uint64_t begin = 0;  // multiple of 4096
  std::uint64_t end = 0;
};

class StagingBuffer {
 public:
  explicit StagingBuffer(std::uint64_t bytes) : buffer_(bytes) {
    cuda_call(cudaEventCreateWithFlags(&completion_, cudaEventDisableTiming),
              "create weight staging completion event");
  }
  ~StagingBuffer() {
    if (pending_) (void)cudaEventSynchronize(completion_);
    if (completion_ != nullptr) (void)cudaEventDestroy(completion_);
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  std::byte* data() const { return static_cast<std::byte*>(buffer_.data()); }
  void wait() {
    if (!pending_) return;
    cuda_call(cudaEventSynchronize(completion_), "wait for weight staging transfer");
    pending_ = false;
  }
  void record(cudaStream_t stream) {
    cuda_call(cudaEventRecord(completion_, stream), "record weight staging completion");
    pending_ = true;
  }

 private:
  PinnedHostBuffer buffer_;
  cudaEvent_t completion_ = nullptr;
  bool pending_ = false;
};

// Synchronises the transfer stream when a failure unwinds while copies may be
// in flight, before the staging buffers they read are released.
class StreamGuard {
 public:
  explicit StreamGuard(cudaStream_t stream) : stream_(stream) {}
  ~StreamGuard() {
    if (armed_) (void)cudaStreamSynchronize(stream_);
  }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  void release() { armed_ = false; }

 private:
  cudaStream_t stream_;
  bool armed_ = true;
};

std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint32_t>(p[i]);
  return v;
}

// NVFP4 block scales are unsigned E4M3 values: a sign bit or the NaN code
// would make results depend on which kernel route decodes them.
void check_block_scales(const CopyRange& range, std::uint64_t lo, const std::byte* bytes,
                        std::uint64_t length, const artifact::Directory& directory) {
  if (range.scale_begin == range.scale_end) return;
  const std::uint64_t first = range.object_offset + (lo - range.begin);
  const std::uint64_t from = std::max(first, range.scale_begin);
  const std::uint64_t to = std::min(first + length, range.scale_end);
  for (std::uint64_t at = from; at < to; ++at) {
    const auto b = static_cast<std::uint8_t>(bytes[at - first]);
    if ((b & 0x80u) != 0 || (b & 0x7Fu) == 0x7Fu) {
      throw ArtifactError(directory.object(range.object).id + ": invalid NVFP4 weight scale");
    }
  }
}

}  // namespace

const ResidentWeightObject& MaterializedWeights::device_backing(std::uint64_t object) const {
  if (object >= objects.size() || !objects[object].device)
    throw ArtifactError("object has no device weight backing");
  return *objects[object].device;
}

const ResidentWeightObject& MaterializedWeights::host_backing(std::uint64_t object) const {
  if (object >= objects.size() || !objects[object].host)
    throw ArtifactError("object has no Host weight backing");
  return *objects[object].host;
}

float read_weight_divisor(artifact::ArtifactReader& reader, std::uint64_t object,
                          const WeightEncoding& encoding,
                          std::optional<std::span<const std::byte>> host_bytes, LoadStatistics& statistics) {
  if (encoding.qtype != QType::NVFP4) return 0.0f;
  std::byte raw[4];
  if (host_bytes && host_bytes->size() >= encoding.divisor_offset + 4) {
    std::memcpy(raw, host_bytes->data() + encoding.divisor_offset, 4);
  } else {
    const std::uint64_t offset =
        checked_add(reader.directory().object(object).offset(), encoding.divisor_offset, "weight divisor");
    reader.read(offset, raw);
    statistics.bytes_read = checked_add(statistics.bytes_read, 4, "read bytes");
  }
  const std::uint32_t bits = load_u32(raw);
  float divisor;
  std::memcpy(&divisor, &bits, sizeof divisor);
  if (!std::isfinite(divisor) || !(divisor > 0.0f)) {
    throw ArtifactError(reader.directory().object(object).id + ": invalid NVFP4 weight divisor");
  }
  return divisor;
}

StagingGeometry staging_geometry(std::uint64_t direct_bytes) {
  if (direct_bytes == 0) return {};
  const std::uint64_t size = std::min(direct_bytes, kStagingBufferBytes);
  const std::uint64_t count = std::min(kMaxStagingBuffers, (direct_bytes + size - 1) / size);
  return {size, count};
}

MaterializedWeights upload_weights(artifact::ArtifactReader& reader, artifact::MaterializationPlan& plan,
                                   const CudaDevice& device, const StartupObserver* observer) {
  const artifact::Directory& directory = reader.directory();
  if (plan.reader != &reader || plan.object_count != directory.objects.size()) {
    throw ArtifactError("materialization plan belongs to another load session");
  }
  std::uint64_t payload = 0;
  for (const artifact::DevicePlacement& p : plan.device_placements) {
    payload = checked_add(payload, p.bytes, "device payload bytes");
  }
  StartupPhaseScope loading(observer, StartupPhase::WeightLoading, StartupUnit::Bytes, payload);

  MaterializedWeights result;
  result.objects.resize(plan.object_count);
  LoadStatistics& stats = result.statistics;
  stats.file_bytes = reader.file_bytes();
  stats.bytes_read = plan.host_read_bytes;
  stats.device_capacity = plan.device_capacity;
  stats.owning_value_bytes = plan.owning_value_bytes;
  stats.device_object_count = plan.device_placements.size();
  stats.host_object_count = plan.host_placements.size();
  if (plan.device_capacity != 0) result.arena = std::make_unique<DeviceArena>(plan.device_capacity);

  for (artifact::HostPlacement& placement : plan.host_placements) {
    reader.validate_object(placement.object);
    artifact::ObjectBacking& backing = result.objects.at(placement.object);
    if (!backing.retained_bytes.empty()) throw ArtifactError("duplicate Host placement");
    if (placement.bytes.empty()) {
      placement.bytes = reader.read_object(placement.object);
      stats.bytes_read = checked_add(stats.bytes_read, placement.bytes.size(), "Host read bytes");
    }
    if (placement.bytes.size() != directory.object(placement.object).bytes()) {
      throw ArtifactError("Host placement size differs from object");
    }
    backing.retained_bytes = std::move(placement.bytes);
    stats.retained_host_bytes =
        checked_add(stats.retained_host_bytes, backing.retained_bytes.size(), "retained bytes");
    if (directory.object(placement.object).is_tensor()) {
      const WeightEncoding& encoding = reader.encoding(placement.object);
      const float divisor = read_weight_divisor(reader, placement.object, encoding,
                                                std::span<const std::byte>(backing.retained_bytes), stats);
      backing.host = ResidentWeightObject{
          encoding, reinterpret_cast<std::uint64_t>(backing.retained_bytes.data()), divisor};
    }
  }

  std::vector<CopyRange> ranges;
  for (const artifact::DevicePlacement& placement : plan.device_placements) {
    const WeightEncoding& encoding = reader.encoding(placement.object);
    artifact::ObjectBacking& backing = result.objects.at(placement.object);
    if (backing.device || !result.arena || encoding.encoded_bytes != placement.bytes) {
      throw ArtifactError("invalid or duplicate device placement");
    }
    const DeviceSpan span = result.arena->allocate(placement.bytes, placement.alignment);
    if (span.address - result.arena->base() != placement.offset) {
      throw ArtifactError("device offset differs from materialization plan");
    }
    const float divisor = backing.host
                              ? backing.host->weight_divisor
                              : read_weight_divisor(reader, placement.object, encoding, std::nullopt, stats);
    backing.device = ResidentWeightObject{encoding, span.address, divisor};
    const bool nvfp4 = encoding.qtype == QType::NVFP4;
    for (const artifact::PayloadSegment& segment :
         reader.segments(directory.object(placement.object).offset(), placement.bytes)) {
      ranges.push_back({segment.file_index, segment.file_offset,
                        checked_add(segment.file_offset, segment.length, "copy range"),
                        span.address + segment.buffer_offset, placement.object, segment.buffer_offset,
                        nvfp4 ? encoding.scale_offset : 0,
                        nvfp4 ? encoding.scale_offset + encoding.scale_bytes : 0});
    }
  }
  if (ranges.empty()) {
    loading.finish(0, payload);
    return result;
  }

  std::sort(ranges.begin(), ranges.end(), [](const CopyRange& a, const CopyRange& b) {
    return std::tie(a.file, a.begin) < std::tie(b.file, b.begin);
  });
  std::vector<DirectRange> direct;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const CopyRange& r = ranges[i];
    if (i > 0 && ranges[i - 1].file == r.file && r.begin < ranges[i - 1].end) {
      throw ArtifactError("device source ranges overlap");
    }
    const std::uint64_t aligned = r.begin / kDirectReadAlignment * kDirectReadAlignment;
    if (!direct.empty() && direct.back().file == r.file &&
        align_up(direct.back().end, kDirectReadAlignment, "direct range") >= aligned) {
      direct.back().end = std::max(direct.back().end, r.end);
    } else {
      direct.push_back({r.file, aligned, r.end});
    }
  }
  std::uint64_t total = 0;
  for (const DirectRange& d : direct) {
    total = checked_add(total, align_up(d.end - d.begin, kDirectReadAlignment, "direct range bytes"),
                        "direct bytes");
  }
  const StagingGeometry geometry = staging_geometry(total);
  const std::uint64_t staging_bytes = geometry.buffer_bytes;
  stats.peak_staging_bytes = staging_bytes * geometry.buffer_count;

  std::vector<std::unique_ptr<StagingBuffer>> staging;
  {
    StartupPhaseScope pinning(observer, StartupPhase::StagingPinning, StartupUnit::Bytes,
                              stats.peak_staging_bytes);
    for (std::uint64_t i = 0; i < geometry.buffer_count; ++i) {
      staging.push_back(std::make_unique<StagingBuffer>(staging_bytes));
    }
    pinning.finish(0, 0);
  }

  // The blocks in read order: each direct range in pieces of one staging buffer.
  struct Block {
    const DirectRange* range;
    std::uint64_t pos;
    std::uint64_t bytes;
  };
  std::vector<Block> blocks;
  for (const DirectRange& d : direct) {
    for (std::uint64_t pos = d.begin; pos < d.end; pos += staging_bytes) {
      blocks.push_back(
          {&d, pos, std::min(align_up(d.end - pos, kDirectReadAlignment, "direct block bytes"), staging_bytes)});
    }
  }

  const cudaStream_t stream = device.transfer_stream();
  StreamGuard guard(stream);
  // Declared after the staging buffers and the guard, so that a failure waits
  // for a read in flight before the stream is synchronised and the buffers go.
  std::future<std::uint64_t> reading;
  const auto start_read = [&](std::size_t n) {
    StagingBuffer& buffer = *staging[n % staging.size()];
    buffer.wait();
    reading = reader.start_direct(blocks[n].range->file, blocks[n].pos,
                                  std::span<std::byte>(buffer.data(), blocks[n].bytes));
  };
  // With two or more buffers the next block is read while this one's copies
  // are issued; with one, the next read waits for this block's copies.
  const bool read_ahead = staging.size() > 1;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t copied = 0;
  std::size_t cursor = 0;
  if (!blocks.empty()) start_read(0);
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    const DirectRange& d = *blocks[n].range;
    const std::uint64_t pos = blocks[n].pos;
    StagingBuffer& buffer = *staging[n % staging.size()];
    const std::uint64_t got = reading.get();
    if (got < std::min(d.end - pos, blocks[n].bytes))
      throw ArtifactError("direct read ended before the required payload");
    if (read_ahead && n + 1 < blocks.size()) start_read(n + 1);
    stats.bytes_read = checked_add(stats.bytes_read, got, "read bytes");
    const std::uint64_t block_end = checked_add(pos, got, "read block end");
    while (cursor < ranges.size() && ranges[cursor].file == d.file && ranges[cursor].begin < block_end) {
      const CopyRange& r = ranges[cursor];
      const std::uint64_t lo = std::max(pos, r.begin), hi = std::min(r.end, block_end);
      if (lo < hi) {
        check_block_scales(r, lo, buffer.data() + (lo - pos), hi - lo, directory);
        cuda_call(cudaMemcpyAsync(reinterpret_cast<void*>(r.device_address + (lo - r.begin)),
                                  buffer.data() + (lo - pos), hi - lo, cudaMemcpyHostToDevice, stream),
                  "upload weight bytes");
        copied = checked_add(copied, hi - lo, "copied bytes");
      }
      if (r.end > block_end) break;
      ++cursor;
    }
    buffer.record(stream);
    loading.progress(copied, payload);
    if (!read_ahead && n + 1 < blocks.size()) start_read(n + 1);
  }
  for (auto& buffer : staging) buffer->wait();
  cuda_call(cudaStreamSynchronize(stream), "complete weight upload");
  guard.release();
  if (copied != payload || cursor != ranges.size()) throw ArtifactError("incomplete device upload");
  stats.host_to_device_bytes = copied;
  stats.upload_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  staging.clear();
  loading.finish(copied, payload);
  return result;
}

}  // namespace drelix::models::qwen3_5
