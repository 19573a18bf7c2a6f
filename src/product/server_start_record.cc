/*
 * Gathers the server's configuration, the loaded model's figures and the GPU's identity, and
 * appends them to the request log as one JSON record. RequestLog::record_server_start collects the
 * inputs, measuring the artifact's size and querying CUDA on the way. build_server_start_record
 * then takes an envelope and adds the sections made by the helpers in the anonymous namespace.
 * Those helpers only read their arguments and share no state, so a new value has to be gathered
 * into ServerStartInputs before a section can show it.
 */
#include "product/server_start_record.h"

#include <array>
#include <filesystem>

#include "device/runtime.h"
#include "product/console_lines.h"
#include "product/request_log.h"
#include "runtime/engine/engine.h"
#include "serve/json_values.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

// The code is the index into kWords, so the table order carries the meaning: 1 gives
// "int8-group64". A code past the end, such as 5, gives "unknown" instead of reading outside the
// array.
const char* kv_cache_long_word(std::uint8_t code) {
  static constexpr std::array<const char*, 5> kWords = {"bf16", "int8-group64", "fp8-e4m3-row256", "nvfp4", "k8v4"};
  return code < kWords.size() ? kWords[code] : "unknown";
}

// Used for both the thinking and the non-thinking preset, which keeps their keys identical.
// nlohmann::json sorts object keys by default, so the order of the pairs here does not change the
// output.
json preset_json(const SamplingDefaultSet& p) {
  return {{"frequency_penalty", static_cast<double>(p.frequency_penalty)},
          {"min_p", static_cast<double>(p.min_p)},
          {"presence_penalty", static_cast<double>(p.presence_penalty)},
          {"temperature", static_cast<double>(p.temperature)},
          {"top_k", p.top_k},
          {"top_p", static_cast<double>(p.top_p)}};
}

json pool_json(const MemoryRegionUsage& pool) {
  return {{"capacity_bytes", pool.capacity_bytes},
          {"peak_used_bytes", pool.peak_used_bytes},
          {"used_bytes", pool.used_bytes}};
}

// The conditionals wrap both arms in json because true and nullptr have no common type.
// Preserve-thinking comes out as true or null, so an explicit false looks the same as unset;
// default_thinking comes out as false or null in the same way.
json server_json(const ServeOptions& o, const std::string& public_model_id) {
  return {{"api_key_configured", !o.api_key.empty()},
          {"cors_enabled", o.cors},
          {"default_output_tokens", o.default_max_tokens},
          {"default_preserve_thinking", o.default_preserve_thinking.value_or(false) ? json(true) : json(nullptr)},
          {"default_thinking", o.default_enable_thinking == false ? json(false) : json(nullptr)},
          {"default_thinking_budget", optional_json(o.default_thinking_budget)},
          {"host", o.host},
          {"max_request_bytes", o.max_request_bytes},
          {"media_cache_bytes", o.media_cache_bytes},
          {"media_live_bytes", o.media_live_bytes},
          {"media_preprocess_threads", o.media_preprocess_threads},
          {"port", o.port},
          {"public_model_id", public_model_id},
          {"request_log_jsonl", o.request_log_path}};
}

// The path is the one given in the options, while the load figures come from the model info. The
// size stays optional because measuring it can fail without stopping the record.
json artifact_json(const ServerStartInputs& in) {
  const ModelInfo& m = in.model;
  return {{"architecture", m.architecture},
          {"bytes_read", m.bytes_read},
          {"device_object_count", m.device_object_count},
          {"formats", m.formats},
          {"host_object_count", m.host_object_count},
          {"host_to_device_bytes", m.host_to_device_bytes},
          {"load_seconds", m.load_seconds},
          {"name", m.name},
          {"path", in.options->artifact_path},
          {"peak_staging_bytes", m.peak_staging_bytes},
          {"prefill_signature", m.prefill_signature},
          {"size_bytes", optional_json(in.artifact_size_bytes)},
          {"upload_seconds", m.upload_seconds}};
}

// Mixes three sources: the engine's own options, its statistics and a few server options. The
// doubled braces matter: a list made only of pairs that start with a string becomes a JSON object,
// and one element of another form would turn the section into an array.
json engine_json(const ServerStartInputs& in) {
  const EngineOptions& e = in.engine_options;
  const EngineStatistics& s = in.statistics;
  const ContextCacheOptions& cc = e.context_cache;
  // An unset slot count is recorded as 0. With 8 slots and a concurrency of 4,
  // total_device_state_slots is 12; with none set it is 4.
  const std::uint64_t device_state_slots = cc.device_state_slots.value_or(0);
  return {{"context_cache",
           {{"device_state_slots", device_state_slots},
            {"enabled", cc.enabled},
            {"host_kv_capacity_bytes", cc.host_kv_capacity_bytes},
            {"host_state_slots", cc.host_state_slots},
            {"max_long_anchors_per_continuation", cc.max_long_anchors_per_continuation.value_or(0)},
            {"max_private_continuations", cc.max_private_continuations.value_or(0)},
            {"max_shared_prefixes", cc.max_shared_prefixes.value_or(0)},
            {"total_device_state_slots", device_state_slots + e.max_concurrency}}},
          {"context_cost",
           {{"hardware_class", in.model.hardware_class},
            {"prefill_signature", in.model.context_cost_signature},
            {"prefill_source", context_cost_source_name(in.model.prefill_source)},
            {"preset_path", in.model.preset_path.string()},
            {"transfer_source", context_cost_source_name(in.model.transfer_source)}}},
          {"cuda_graph", e.cuda_graph},
          {"device", e.device},
          {"kv_cache", kv_cache_long_word(e.kv_dtype)},
          {"kv_capacity", s.kv_capacity},
          {"kv_capacity_max_page_groups", s.kv_capacity_max_page_groups},
          {"kv_capacity_mode", s.kv_capacity_mode == 1 ? "auto" : "explicit"},
          {"kv_capacity_page_groups", s.kv_capacity_page_groups},
          {"log_stats_interval_ms", in.options->log_stats_interval_ms},
          {"max_concurrency", e.max_concurrency},
          {"max_context", e.max_context},
          {"max_pending_requests", e.max_pending_requests},
          {"pending_timeout_ms", e.pending_timeout_ms},
          {"prefill_chunk", e.prefill_chunk},
          {"prefix_reuse", in.options->prefix_reuse},
          {"proposal_head", e.lm_head_draft ? "optimized" : "full"},
          {"speculative_backend", speculative_backend_name(e.speculative_backend)},
          {"speculative_draft_window", e.draft_tokens},
          {"vision", e.vision}};
}

// The vision_workspace key is written with or without a workspace, and holds null without one, so
// a reader has to test its value and not its presence.
json memory_json(const EngineStatistics& s) {
  json vision = nullptr;
  if (s.vision_workspace) {
    const auto& v = *s.vision_workspace;
    vision = {{"aggregate_prompt_tokens", v.aggregate_prompt_tokens},
              {"encode_peak_bytes", v.encode_peak_bytes},
              {"general_capacity_bytes", v.general_capacity_bytes},
              {"handoff_active_bytes", v.handoff_active_bytes},
              {"handoff_capacity_bytes", v.handoff_capacity_bytes},
              {"handoff_offset_bytes", v.handoff_offset_bytes},
              {"handoff_peak_bytes", v.handoff_peak_bytes},
              {"max_item_tokens", v.max_item_tokens}};
  }
  return {{"available_after_startup_bytes", s.available_after_startup_bytes},
          {"available_after_weights_bytes", s.available_after_weights_bytes},
          {"cuda_graph_allowance_bytes", s.cuda_graph_allowance_bytes},
          {"host_kv_capacity_bytes", s.host_kv_capacity_bytes},
          {"host_kv_occupied_bytes", s.host_kv_occupied_bytes},
          {"host_state_capacity_slots", s.host_state_capacity_slots},
          {"host_state_occupied_slots", s.host_state_occupied_slots},
          {"kv_capacity_headroom_bytes", s.kv_capacity_headroom_bytes},
          {"kv_capacity_increment_bytes", s.kv_capacity_increment_bytes},
          {"kv_payload_bytes", s.kv_payload_bytes},
          {"minimum_runtime_reservation_bytes", s.minimum_runtime_reservation_bytes},
          {"planned_slack_bytes", s.planned_slack_bytes},
          {"runtime_reservation_bytes", s.runtime_reservation_bytes},
          {"sequence", pool_json(s.sequence)},
          {"vision_workspace", vision},
          {"weights", pool_json(s.weights)},
          {"workspace", pool_json(s.workspace)}};
}

// Where a CUDA query failed, its fields arrive here as empty strings or zeros, so 0 for
// total_device_memory_bytes means unknown.
json environment_json(const DeviceIdentity& d) {
  return {{"compute_capability_major", d.compute_capability_major},
          {"compute_capability_minor", d.compute_capability_minor},
          {"cuda_compile_version", d.cuda_compile_version},
          {"cuda_driver_version", d.cuda_driver_version},
          {"cuda_runtime_version", d.cuda_runtime_version},
          {"device", d.device},
          {"gpu_name", d.gpu_name},
          {"gpu_uuid", d.gpu_uuid},
          {"total_device_memory_bytes", d.total_device_memory_bytes}};
}

// Puts the presets and the server's overrides side by side without merging them. The greedy flag
// is likewise only reported and does not alter the numbers next to it.
json sampling_json(const ServerStartInputs& in) {
  const SamplingOverrides& o = in.options->sampling;
  return {{"greedy", in.options->greedy},
          {"non_thinking", preset_json(in.sampling_defaults.non_thinking)},
          {"omitted_seed", "random"},
          {"server_overrides",
           {{"frequency_penalty", optional_float(o.frequency_penalty)},
            {"min_p", optional_float(o.min_p)},
            {"presence_penalty", optional_float(o.presence_penalty)},
            {"seed", optional_json(o.seed)},
            {"temperature", optional_float(o.temperature)},
            {"top_k", optional_json(o.top_k)},
            {"top_p", optional_float(o.top_p)}}},
          {"thinking", preset_json(in.sampling_defaults.thinking)}};
}

}  // namespace

// CUDA packs a version as major * 1000 + minor * 10, so 12080 splits into 12 and 80 / 10 = 8. The
// integer division drops a last digit: 12085 also gives "12.8".
std::string format_cuda_version(int version) {
  if (version <= 0) return "";
  return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10);
}

// The array reference makes the length part of the type, so a buffer of another size does not
// compile.
std::string format_gpu_uuid(const unsigned char (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "GPU-";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into runs of 4, 2, 2, 2 and 6, at two
    // digits a byte.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// The queries are independent: each success fills its own fields, and a failure does not stop the
// next one. The compile version is a header constant and needs no query.
DeviceIdentity query_device_identity(std::int32_t device) {
  DeviceIdentity identity;
  identity.device = device;
  identity.cuda_compile_version = format_cuda_version(CUDART_VERSION);
  int version = 0;
  if (cudaRuntimeGetVersion(&version) == cudaSuccess) identity.cuda_runtime_version = format_cuda_version(version);
  version = 0;
  if (cudaDriverGetVersion(&version) == cudaSuccess) identity.cuda_driver_version = format_cuda_version(version);
  cudaDeviceProp properties{};
  if (cudaGetDeviceProperties(&properties, device) == cudaSuccess) {
    // The assignment below reads up to a zero byte, so this bounds it to the array.
    properties.name[sizeof(properties.name) - 1] = '\0';
    identity.gpu_name = properties.name;
    unsigned char uuid[16];
    // CUDA declares these bytes as plain char, which may be signed. The cast turns -86 into 170
    // (0xaa), so the shift in format_gpu_uuid yields an index from 0 to 15.
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<unsigned char>(properties.uuid.bytes[i]);
    identity.gpu_uuid = format_gpu_uuid(uuid);
    identity.total_device_memory_bytes = properties.totalGlobalMem;
    identity.compute_capability_major = properties.major;
    identity.compute_capability_minor = properties.minor;
  }
  // A failed query must not leave a sticky error for the next caller.
  (void)cudaGetLastError();
  return identity;
}

// The options pointer starts as null in ServerStartInputs and must be set before this call,
// because it is dereferenced here and in several sections. The envelope comes first since the
// sections are added to it by key; a section with the name of an envelope field would replace that
// field.
json build_server_start_record(const std::string& server_instance_id, std::uint64_t timestamp_ms,
                               const ServerStartInputs& in) {
  json record = make_record_envelope(server_instance_id, timestamp_ms, "server_start");
  record["argv"] = in.options->argv;
  record["artifact"] = artifact_json(in);
  record["engine"] = engine_json(in);
  record["environment"] = environment_json(in.environment);
  record["memory"] = memory_json(in.statistics);
  record["sampling_defaults"] = sampling_json(in);
  record["server"] = server_json(*in.options, in.public_model_id);
  return record;
}

// Takes the engine options from the engine itself, so the record shows what it runs with and not
// what was asked for. The inputs only point at the server options, so they must not outlive this
// call.
void RequestLog::record_server_start(const ServeOptions& options, const Engine& engine,
                                     const SamplingDefaults& sampling_defaults, const std::string& public_model_id,
                                     const ModelInfo& model, const EngineStatistics& statistics) {
  // Leaving early spares a disabled log the file query and the CUDA calls.
  if (!enabled()) return;
  ServerStartInputs in;
  in.options = &options;
  in.engine_options = engine.options();
  in.sampling_defaults = sampling_defaults;
  in.public_model_id = public_model_id;
  in.model = model;
  in.statistics = statistics;
  std::error_code ec;
  // With an error code this overload reports a missing file without throwing. Its return value is
  // then a huge number, so it is used only when ec is clear.
  const auto size = std::filesystem::file_size(options.artifact_path, ec);
  if (!ec) in.artifact_size_bytes = size;
  in.environment = query_device_identity(static_cast<std::int32_t>(options.device));
  append_record(build_server_start_record(server_instance_id(), unix_time_ms(), in));
}

}  // namespace drelix::serve
