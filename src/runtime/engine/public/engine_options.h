// EngineOptions (what an Engine is built from) and ModelInfo (what it reports
// about the loaded model); their completion and checks:
// runtime/engine/engine_options.h. Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/public/kv_capacity.h"
#include "runtime/engine/public/startup.h"

namespace drelix {

struct ContextCacheOptions {
  bool enabled = true;
  std::optional<std::uint32_t> device_state_slots;
  std::uint32_t host_state_slots = 8;
  std::uint64_t host_kv_capacity_bytes = 8ull << 30;
  std::optional<std::uint32_t> max_private_continuations;
  std::optional<std::uint32_t> max_shared_prefixes;
  std::optional<std::uint32_t> max_long_anchors_per_continuation;
  // Measurements: the memory-pressure search is bounded by this many steps
  // alone and never by the admission pass's time, so the same requests
  // submitted the same way get the same choices on any machine. Unset (the
  // default): the search's time budget.
  std::optional<std::uint64_t> pressure_search_work_limit;
};

struct EngineOptions {
  std::filesystem::path artifact_path;
  std::filesystem::path chat_template_path;  // empty: the artifact's template
  EnginePurpose purpose = EnginePurpose::Generation;
  std::int32_t device = 0;
  std::uint32_t max_context = 2048;
  KvCapacityPolicy kv_capacity;
  std::uint32_t max_concurrency = 1;
  std::uint32_t max_pending_requests = 16;
  std::uint32_t pending_timeout_ms = 30000;
  std::uint32_t prefill_chunk = 1024;
  std::uint8_t kv_dtype = 0;             // 0 bf16, 1 int8, 2 fp8, 3 nvfp4, 4 k8v4
  std::uint8_t speculative_backend = 0;  // 0 none, 1 mtp, 2 dflash, 3 dflash2
  std::uint32_t draft_tokens = 0;
  bool lm_head_draft = false;
  std::uint64_t media_cache_bytes = 1ull << 30;
  std::uint64_t media_live_bytes = 2ull << 30;
  std::uint32_t media_preprocess_threads = 0;  // 0: hardware concurrency capped at 16
  bool vision = false;
  bool cuda_graph = true;
  ContextCacheOptions context_cache;
  std::filesystem::path context_cost_presets;
  StartupObserver startup_observer;
};

struct ModelInfo {
  std::string architecture;  // "Qwen3_5ForCausalLM" or "Qwen3_5MoeForCausalLM"
  std::string name;
  std::string cuda_sync;             // "spin", "blocking", "yield" or "auto"
  std::vector<std::string> formats;  // weight formats present, sorted, unique
  std::string prefill_signature;     // model identity digest, lower-case hex
  double load_seconds = 0;
  double upload_seconds = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t host_to_device_bytes = 0;
  std::uint64_t peak_staging_bytes = 0;
  std::uint64_t device_object_count = 0;
  std::uint64_t host_object_count = 0;
  std::uint8_t transfer_source = 0;  // 0 generic default, 1 compiled default, 2 external
  std::uint8_t prefill_source = 0;
  std::string hardware_class;
  std::string context_cost_signature;
  std::filesystem::path preset_path;
};

}  // namespace drelix
