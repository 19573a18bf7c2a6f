// drelix-serve's settings: every command-line option with its default. The
// record is filled once at start-up and copied whole into the HTTP server and
// the generation service; nothing changes it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/kv_capacity.h"
#include "runtime/engine/sampling.h"

namespace drelix::serve {

inline constexpr std::uint64_t kMiB = 1048576;
// The largest --max-pending-requests: every admitted request may occupy an
// HTTP worker thread, and the pool holds one thread per admitted request.
inline constexpr std::uint32_t kMaxPendingRequests = 1024;

struct ContextCacheSettings {
  bool enabled = true;
  std::optional<std::uint32_t> device_state_slots;
  std::uint32_t host_state_slots = 8;
  std::uint64_t host_kv_bytes = 8192 * kMiB;
  std::optional<std::uint32_t> max_private_continuations;
  std::optional<std::uint32_t> max_shared_prefixes;
  std::optional<std::uint32_t> max_long_anchors_per_continuation;
};

// The default memory budget of requests being parsed and prepared.
inline constexpr std::uint64_t kDefaultRequestMemoryBytes = 6144 * kMiB;

struct ServeOptions {
  bool help = false;
  std::string artifact_path;
  std::filesystem::path chat_template_path;
  std::string host = "127.0.0.1";
  std::int32_t port = 8080;
  std::string api_key;  // empty: no authentication; never logged
  std::optional<std::string> model_id;
  std::string request_log_path;
  std::uint32_t max_context = 8192;
  KvCapacityPolicy kv_capacity{KvCapacityMode::Explicit, 8192, 0};
  std::uint32_t max_concurrency = 1;
  std::uint32_t max_pending_requests = 16;
  std::uint32_t pending_timeout_ms = 30000;
  std::uint32_t prefill_chunk = 1024;
  std::filesystem::path context_cost_presets;
  std::uint32_t log_stats_interval_ms = 5000;  // 0 disables the throughput lines
  std::uint64_t max_request_bytes = 384 * kMiB;
  // The memory all requests may hold from their first body byte until their
  // prompt's tokens exist (no command-line option; see docs/server.md).
  std::uint64_t request_memory_bytes = kDefaultRequestMemoryBytes;
  std::uint64_t media_cache_bytes = 1024 * kMiB;  // 0 disables retained media reuse
  std::uint64_t media_live_bytes = 2048 * kMiB;
  std::uint32_t media_preprocess_threads = 0;  // 0: automatic
  std::uint64_t response_store_max_records = 1024;
  std::uint64_t response_store_max_bytes = 256 * kMiB;
  std::uint32_t device = 0;
  std::uint8_t kv_dtype = 0;             // 0 bf16, 1 int8, 2 fp8, 3 nvfp4, 4 k8v4
  std::uint8_t speculative_backend = 0;  // 0 none, 1 mtp, 2 dflash, 3 dflash2
  std::uint32_t draft_tokens = 0;
  bool lm_head_draft = false;
  ContextCacheSettings context_cache;
  bool vision = false;
  bool cuda_graphs = true;
  bool prefix_reuse = true;
  std::optional<bool> default_enable_thinking;
  std::optional<bool> default_preserve_thinking;
  std::optional<std::uint32_t> default_thinking_budget;
  std::int32_t default_max_tokens = 8192;
  bool cors = false;
  bool webui = false;
  std::string webui_dir;
  SamplingOverrides sampling;
  bool greedy = false;
  std::int32_t log_level = 2;
  std::vector<std::string> argv;  // the command line with the API key masked
};

// The command line as it may be logged: the program path first, the value
// after "--api-key" and the value of "--api-key=..." replaced by "<redacted>".
std::vector<std::string> masked_command_line(int argc, const char* const* argv);

// Fills the options from the program's arguments (argv[0] is the program
// path, argv[1] the artifact path). Throws std::invalid_argument with the
// message of the first refused argument or failed final check; never prints.
ServeOptions parse_serve_options(int argc, const char* const* argv);

// The usage text start-up prints after an option error; does not print.
std::string serve_usage_text(const char* program);

// `model_id` when given, else the artifact's model name; an empty model name
// is std::logic_error "loaded artifact model name must not be empty".
std::string resolve_public_model_id(const ServeOptions& options, const std::string& artifact_model_name);

}  // namespace drelix::serve
