// The server_start record: the server's options, the artifact and how it was
// loaded, the engine configuration in force, sampling defaults, the memory
// plan and the GPU environment. Written once, before the server listens.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/engine/engine_options.h"
#include "runtime/engine/public/statistics.h"
#include "runtime/engine/sampling.h"
#include "serve/serve_options.h"

namespace drelix::serve {

struct DeviceIdentity {
  std::int32_t device = 0;
  std::string gpu_name;
  std::string gpu_uuid;
  std::uint64_t total_device_memory_bytes = 0;
  std::int32_t compute_capability_major = 0;
  std::int32_t compute_capability_minor = 0;
  std::string cuda_compile_version;
  std::string cuda_runtime_version;
  std::string cuda_driver_version;
};

// Never throws for a failed query: its fields keep their initial values.
DeviceIdentity query_device_identity(std::int32_t device);
// "13.0" for 13000, "12.8" for 12080; empty for 0 or less.
std::string format_cuda_version(int version);
// "GPU-" and the 16 bytes in 8-4-4-4-12 lowercase hexadecimal groups.
std::string format_gpu_uuid(const unsigned char (&bytes)[16]);

// Everything the record reads besides the envelope.
struct ServerStartInputs {
  const ServeOptions* options = nullptr;
  EngineOptions engine_options;  // as the engine keeps them after normalisation
  SamplingDefaults sampling_defaults;
  std::string public_model_id;
  ModelInfo model;
  EngineStatistics statistics;
  std::optional<std::uint64_t> artifact_size_bytes;
  DeviceIdentity environment;
};

nlohmann::json build_server_start_record(const std::string& server_instance_id, std::uint64_t timestamp_ms,
                                         const ServerStartInputs& inputs);

}  // namespace drelix::serve
