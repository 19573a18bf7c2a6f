// Weight upload: executes a MaterializationPlan. Allocates the one device
// arena that holds every device-resident artifact object, reads those objects
// with unbuffered direct reads into at most four pinned staging buffers of at
// most 64 MiB, copies them asynchronously to their planned offsets on the
// device's transfer stream, and records where every object now lives (device,
// retained host bytes, or both) with its NVFP4 weight divisor. Reports the
// start-up phases WeightLoading and StagingPinning.
//
// Runs once per model load on the engine's constructing thread. Every CUDA
// failure is thrown as artifact::ArtifactError "<label>: <name>: <text>"; on
// any failure the transfer stream is synchronised, the staging buffers are
// released and nothing of the partial upload survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "artifact/artifact_reader.h"
#include "artifact/load_session.h"
#include "core/arena.h"
#include "core/device.h"
#include "core/weight_view.h"
#include "runtime/engine/public/startup.h"

namespace drelix::models::qwen3_5 {

inline constexpr std::uint64_t kDirectReadAlignment = 4096;
inline constexpr std::uint64_t kStagingBufferBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxStagingBuffers = 4;

struct LoadStatistics {
  std::uint64_t file_bytes = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t host_to_device_bytes = 0;
  std::uint64_t device_capacity = 0;
  std::uint64_t retained_host_bytes = 0;
  std::uint64_t owning_value_bytes = 0;
  std::uint64_t peak_staging_bytes = 0;
  std::uint64_t device_object_count = 0;
  std::uint64_t host_object_count = 0;
  double upload_seconds = 0.0;
};

struct MaterializedWeights {
  std::unique_ptr<DeviceArena> arena;            // absent without device placements
  std::vector<artifact::ObjectBacking> objects;  // one per directory object
  LoadStatistics statistics;

  // "object has no device weight backing" / "object has no Host weight backing".
  const ResidentWeightObject& device_backing(std::uint64_t object) const;
  const ResidentWeightObject& host_backing(std::uint64_t object) const;
};

// The plan's host placements' bytes move into the result.
MaterializedWeights upload_weights(artifact::ArtifactReader& reader, artifact::MaterializationPlan& plan,
                                   const CudaDevice& device, const StartupObserver* observer);

// 0 for every format but NVFP4; for NVFP4 the little-endian FP32 divisor, from
// host_bytes when given, else read from the artifact (4 bytes added to
// bytes_read). "<object id>: invalid NVFP4 weight divisor" unless positive
// and finite.
float read_weight_divisor(artifact::ArtifactReader& reader, std::uint64_t object,
                          const WeightEncoding& encoding,
                          std::optional<std::span<const std::byte>> host_bytes, LoadStatistics& statistics);

// The staging geometry of a direct-read total: buffer size and count.
struct StagingGeometry {
  std::uint64_t buffer_bytes = 0;
  std::uint64_t buffer_count = 0;
};
StagingGeometry staging_geometry(std::uint64_t direct_bytes);

}  // namespace drelix::models::qwen3_5
