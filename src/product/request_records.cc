/*
 * Builds the JSON records of the request log and implements the RequestLog hooks that write them.
 * Small helpers each turn one part of a summary or outcome into a JSON object; the build_*
 * functions place those under fixed keys in an envelope from make_record_envelope. A hook checks
 * that the log is on, supplies the instance id and current time, and passes the finished record to
 * append_record. The builders read no clock and touch no file, so equal arguments give equal
 * records. Keys and words here are what readers of the log parse, so renaming one changes the
 * log's format.
 */
#include "product/request_records.h"

#include <array>

#include "product/console_lines.h"
#include "product/request_log.h"
#include "serve/json_values.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

// Null records that the client named no effort, which keeps it distinct from any real level.
json reasoning_effort_json(const std::optional<ReasoningEffort>& effort) {
  if (!effort) return nullptr;
  return reasoning_effort_word(static_cast<std::uint8_t>(*effort));
}

const char* tool_choice_word(ToolChoice choice) {
  // The switch works on the enum's numeric values, so renumbering ToolChoice would silently change
  // the logged words. A value without a case becomes "unknown".
  switch (static_cast<std::uint32_t>(choice)) {
    case 0: return "auto";
    case 1: return "none";
    default: return "unknown";
  }
}

const char* output_tokens_source(bool client) { return client ? "client" : "server_default"; }

// Looks up a word by numeric code, with a fallback for codes past the end of the table, so a new
// enum value can't read out of bounds. The array size is the bound: a table declared larger than
// its word list would hold null pointers that this check lets through.
template <std::size_t N>
const char* word_or(const std::array<const char*, N>& words, std::size_t code, const char* other) {
  return code < N ? words[code] : other;
}

json preparation_json(const RequestSummary& s) {
  const auto& p = s.preparation_statistics;
  // A braced list becomes a JSON object only while every element is a pair that starts with a
  // string; otherwise the library builds an array. The order of pairs here has no effect on the
  // output, because nlohmann::json sorts object keys. The acquisition time comes from the summary
  // itself, the rest from its preparation statistics.
  return {{"acquisition", s.acquisition_seconds}, {"built_patch_bytes", p.built_patch_bytes},
          {"cache_hits", p.cache_hits},           {"cache_misses", p.cache_misses},
          {"media_bytes", p.media_bytes},         {"media_items", p.media_items},
          {"media_preprocess", p.media_preprocess}, {"media_preprocess_work", p.media_preprocess_work},
          {"patch_bytes", p.patch_bytes},         {"raw_patches", p.raw_patches},
          {"reused_patch_bytes", p.reused_patch_bytes}, {"singleflight_waits", p.singleflight_waits},
          {"tokenize", p.tokenize},               {"total", p.total},
          {"vision_tokens", p.vision_tokens}};
}

json result_json(const GenerationOutcome& o) {
  // Both tables are indexed by the numeric code, so their order must follow the values the engine
  // reports. Inserting a word in the middle would relabel the later codes.
  static constexpr std::array<const char*, 6> kFinish = {"none",       "output_limit", "context_capacity",
                                                         "stop_token", "stop_string",  "cancelled"};
  static constexpr std::array<const char*, 6> kPaths = {"root",
                                                        "private_endpoint",
                                                        "private_turn_closure",
                                                        "private_response_replay",
                                                        "private_long_anchor",
                                                        "shared_stable_prefix"};
  // Widened to signed before subtracting so that more reused than prompt tokens gives a negative
  // number, which is written as 0. For example, 2048 prompt tokens with 1536 reused give 512
  // computed.
  const std::int64_t computed =
      static_cast<std::int64_t>(o.prompt_tokens) - static_cast<std::int64_t>(o.reused_prompt_tokens);
  // The parse section is written even when no tool markup was seen; marker_seen tells that case
  // apart from an attempt that succeeded.
  const auto& parse = o.tool_call_parse;
  return {{"completion_tokens", o.completion_tokens},
          {"computed_prefill_tokens", computed > 0 ? computed : 0},
          {"finish_reason", word_or(kFinish, static_cast<std::size_t>(o.finish_reason), "unknown")},
          {"model_thinking_tokens", o.model_thinking_tokens},
          {"prefix_cache_hit_tokens", o.reused_prompt_tokens},
          {"prefix_reuse_path", word_or(kPaths, o.prefix_reuse_path, "unknown")},
          {"prompt_tokens", o.prompt_tokens},
          {"thinking_budget", optional_json(o.thinking_budget)},
          {"thinking_control_applied", o.thinking_control_applied},
          {"thinking_control_tokens", o.thinking_control_tokens},
          {"tool_call_count", o.tool_calls.size()},
          {"tool_call_parse",
           {{"empty_arguments_omitted", parse.stats.empty_values},
            {"fallback_reason", tool_fallback_word(static_cast<std::uint8_t>(parse.error))},
            {"marker_seen", parse.stats.attempted},
            {"schema_mismatch_arguments", parse.stats.mismatched_values},
            {"structured_call_count", parse.stats.calls}}}};
}

json engine_timing_json(const OutcomeEngineTiming& t) {
  // The total adds the five host-side parts listed beside it. Queue wait and device wait are
  // reported separately and are not in it, and neither is the decode host time, which has its own
  // entry under "decode". A new host part must be added both to this sum and to the object below.
  const double total = t.program_submit_seconds + t.engine_boundary_seconds + t.program_post_seconds +
                       t.commit_output_seconds + t.maintenance_seconds;
  return {{"decode",
           {{"device_wait_exposed_seconds", t.decode_member_device_wait_seconds},
            {"host_exposed_seconds", t.decode_member_host_seconds},
            {"rounds", t.decode_rounds}}},
          {"device_wait_exposed_seconds", t.device_wait_seconds},
          {"host_exposed_seconds",
           {{"engine_boundary", t.engine_boundary_seconds},
            {"engine_commit_output", t.commit_output_seconds},
            {"engine_maintenance", t.maintenance_seconds},
            {"program_post", t.program_post_seconds},
            {"program_submit", t.program_submit_seconds},
            {"total", total}}},
          {"queue_wait_seconds", t.queue_wait_seconds},
          {"units", {{"control", t.control_rounds}, {"prefill", t.prefill_units}}}};
}

// Written for every finished request, also when nothing was drafted, whereas the console line
// leaves its speculative field out then. No acceptance rate is stored; readers derive it from
// accepted_tokens and drafted_tokens and must allow for a zero divisor.
json speculative_json(const SpeculativeStats& s) {
  return {{"accepted_per_position", s.accepted_per_position},
          {"accepted_tokens", s.accepted_tokens},
          {"backend", speculative_backend_name(s.backend)},
          {"draft_window", s.draft_window},
          {"drafted_tokens", s.drafted_tokens},
          {"fallback_steps", s.fallback_steps},
          {"rounds", s.rounds}};
}

json materialization_json(const MaterializationSummary& m) {
  // As in result_json, position in these tables is the code. The fallbacks differ, though: a code
  // outside the range gets the same word as code 0, not "unknown".
  static constexpr std::array<const char*, 6> kPhases = {"none",       "setup",     "construction",
                                                         "assessment", "expansion", "refinement"};
  static constexpr std::array<const char*, 7> kStops = {"no_pressure",        "queue_exhausted",
                                                        "target_budget",      "expansion_capacity",
                                                        "time_budget",        "insufficient_expected_gain",
                                                        "work_budget"};
  return {{"budget_exhausted", m.budget_exhausted},
          {"first_improvement_ns", optional_json(m.first_improvement_ns)},
          {"incumbent_improvements", m.incumbent_improvements},
          {"initial_predicted_total_ns", m.initial_predicted_total_ns},
          {"planning_elapsed_ns", m.planning_elapsed_ns},
          {"predicted_future_loss_ns", m.predicted_future_loss_ns},
          {"predicted_now_ns", m.predicted_now_ns},
          {"predicted_total_ns", m.predicted_total_ns},
          {"projection_work", m.projection_work},
          {"search_boundary_limited", m.search_boundary_limited},
          {"search_discovery_used", m.search_discovery_used},
          {"search_elapsed_ns", m.search_elapsed_ns},
          {"search_granted_ns", m.search_granted_ns},
          {"search_overshoot_ns", m.search_overshoot_ns},
          {"search_renewals", m.search_renewals},
          {"search_stop_phase", word_or(kPhases, m.search_stop_phase, "none")},
          {"search_work", m.search_work},
          {"selected_degradation_units", m.selected_degradation_units},
          {"selected_maximal_fallback", m.selected_maximal_fallback},
          {"stop_reason", word_or(kStops, m.stop_reason, "no_pressure")},
          {"targets_evaluated", m.targets_evaluated}};
}

}  // namespace

// Widening shows the float's exact value, so a temperature of 0.7 is logged as about 0.699999988.
// Compare logged values with a tolerance, or narrow them back to float first.
json sampling_config_json(const ops::SamplingConfig& s) {
  // Single-precision values widen to double on the way out.
  return {{"frequency_penalty", static_cast<double>(s.frequency_penalty)},
          {"min_p", static_cast<double>(s.min_p)},
          {"presence_penalty", static_cast<double>(s.presence_penalty)},
          {"seed", s.seed},
          {"temperature", static_cast<double>(s.temperature)},
          {"top_k", s.top_k},
          {"top_p", static_cast<double>(s.top_p)}};
}

// Shared by the start, error and done records, so a key added here appears in all three and a
// record can be read without looking up the request's start line.
json request_descriptor_json(const RequestSummary& s) {
  return {{"enable_thinking", s.enable_thinking},
          {"has_tool_history", s.has_tool_history},
          {"media_item_count", s.media_item_count},
          {"message_count", s.message_count},
          {"model", s.model},
          {"preserve_thinking", optional_json(s.preserve_thinking)},
          {"preserve_thinking_semantic_change", s.preserve_thinking_semantic_change},
          {"protocol", s.protocol},
          {"request_id", s.request_id},
          {"requested_output_tokens", s.requested_output_tokens},
          {"requested_output_tokens_source", output_tokens_source(s.requested_output_tokens_source)},
          {"requested_reasoning_effort", reasoning_effort_json(s.requested_reasoning_effort)},
          {"sampling", sampling_config_json(s.sampling)},
          {"stream", s.stream},
          {"thinking_budget", optional_json(s.thinking_budget)},
          {"tool_choice", tool_choice_word(s.tool_choice)},
          {"tool_count", s.tool_count}};
}

// A rejected request is described by fewer fields: sampling and the thinking settings are absent
// as keys, not null. Readers that handle both shapes must test for the key first. The shared keys
// use the same names and word helpers as request_descriptor_json and should be changed together.
json rejected_descriptor_json(const RejectedRequestSummary& s) {
  return {{"has_tool_history", s.has_tool_history},
          {"media_item_count", s.media_item_count},
          {"message_count", s.message_count},
          {"model", s.model},
          {"protocol", s.protocol},
          {"request_id", s.request_id},
          {"requested_output_tokens", s.requested_output_tokens},
          {"requested_output_tokens_source", output_tokens_source(s.requested_output_tokens_source)},
          {"requested_reasoning_effort", reasoning_effort_json(s.requested_reasoning_effort)},
          {"stream", s.stream},
          {"tool_choice", tool_choice_word(s.tool_choice)},
          {"tool_count", s.tool_count}};
}

// The code and param go through optional_text, while message, type and status are written as they
// are.
json api_error_json(const ApiError& e) {
  return {{"code", optional_text(e.code)},
          {"message", e.message},
          {"param", optional_text(e.param)},
          {"status", e.status},
          {"type", e.type}};
}

json build_request_start_record(const std::string& id, std::uint64_t timestamp_ms, const RequestSummary& summary) {
  json record = make_record_envelope(id, timestamp_ms, "request_start");
  // The detailed preparation figures appear in this record alone; the done record carries just the
  // single "prepare" time. Matching the two needs request_id together with server_instance_id, as
  // the id by itself is not tied to one server run.
  record["preparation_seconds"] = preparation_json(summary);
  record["request"] = request_descriptor_json(summary);
  return record;
}

json build_request_error_record(const std::string& id, std::uint64_t timestamp_ms, const RequestSummary& summary,
                                const std::string& message) {
  json record = make_record_envelope(id, timestamp_ms, "request_error");
  // An error here is a bare message under "error", while a rejected record puts the full API error
  // with status and code under the same key. The event name tells which shape to expect.
  record["error"] = {{"message", message}};
  record["request"] = request_descriptor_json(summary);
  return record;
}

json build_request_rejected_record(const std::string& id, std::uint64_t timestamp_ms,
                                   const RejectedRequestSummary& summary) {
  json record = make_record_envelope(id, timestamp_ms, "request_rejected");
  record["error"] = api_error_json(summary.error);
  // Constant, because this builder describes requests turned away before generation.
  record["phase"] = "prepare";
  record["request"] = rejected_descriptor_json(summary);
  return record;
}

json build_request_done_record(const std::string& id, std::uint64_t timestamp_ms, const RequestSummary& summary,
                               const GenerationOutcome& outcome) {
  json record = make_record_envelope(id, timestamp_ms, "request_done");
  record["engine_timing"] = engine_timing_json(outcome.engine_timing);
  record["materialization"] = materialization_json(outcome.materialization);
  record["request"] = request_descriptor_json(summary);
  record["result"] = result_json(outcome);
  record["speculative"] = speculative_json(outcome.speculative);
  const auto& t = outcome.timings;
  // Timings are written even when they are zero, unlike on the console line, so readers must check
  // prefill and decode before dividing by them.
  record["timings_seconds"] = {{"decode", t.decode},   {"prefill", t.prefill}, {"prepare", t.prepare},
                               {"total", t.total},     {"ttft", t.ttft},       {"vision", t.vision}};
  return record;
}

void RequestLog::record_request_start(const RequestSummary& summary) {
  // append_record makes the same check, but testing first saves building a record that would be
  // dropped. The check looks at whether the file is open, so after a failed write records are
  // still built and then discarded in append_line.
  if (!enabled()) return;
  append_record(build_request_start_record(server_instance_id(), unix_time_ms(), summary));
}

void RequestLog::record_request_error(const RequestSummary& summary, const std::string& message) {
  if (!enabled()) return;
  // The timestamp is taken before append_line acquires its lock. Threads logging at once can
  // therefore write lines whose timestamps are slightly out of order, so sort by timestamp_unix_ms
  // when order matters.
  append_record(build_request_error_record(server_instance_id(), unix_time_ms(), summary, message));
}

void RequestLog::record_request_rejected(const RejectedRequestSummary& summary) {
  if (!enabled()) return;
  append_record(build_request_rejected_record(server_instance_id(), unix_time_ms(), summary));
}

void RequestLog::record_request_done(const RequestSummary& summary, const GenerationOutcome& outcome) {
  if (!enabled()) return;
  // The record holds its own copies of the summary and outcome values, so neither argument needs
  // to outlive this call.
  append_record(build_request_done_record(server_instance_id(), unix_time_ms(), summary, outcome));
}

}  // namespace drelix::serve
