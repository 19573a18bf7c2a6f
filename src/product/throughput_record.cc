/*
 * Turns a sample holding two snapshots of cumulative counters into interval figures, written as a
 * JSON record for the request log and as one console line. Cumulative counters go through
 * saturating_delta or seconds_delta, while levels such as occupancy and scheduler counts are read
 * from the current snapshot alone. Token counts, decode rounds and the interval length are used as
 * the sample gives them, with no subtraction. The code keeps no state between calls, so the record
 * and the console line can be built in either order from the same sample.
 */
#include "product/throughput_record.h"

#include <cmath>

#include "product/log_format.h"
#include "product/request_log.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

// An interval of zero, below zero or NaN fails the comparison and gives 0.0, so no infinity or NaN
// reaches the record or the console. With 500 tokens in 2.0 s the result is 250.
double rate(std::uint64_t tokens, double seconds) {
  return seconds > 0.0 ? static_cast<double>(tokens) / seconds : 0.0;
}

// A double holds whole numbers exactly up to 2^53, so totals beyond about 104 days of nanoseconds
// are rounded in the conversion.
double ns_to_s(std::uint64_t ns) { return static_cast<double>(ns) * 1e-9; }

// Builds one object with three directions, each holding bytes, a count under the caller's key
// ("pages" or "count") and seconds. Count may be any type that converts to the 64-bit argument of
// saturating_delta. One index reads all six triples, so they must share the same direction order.
template <typename Count>
json direction_object(const char* count_name, const TransferTriple<Count>& prev_count,
                      const TransferTriple<Count>& cur_count, const TransferTriple<std::uint64_t>& prev_bytes,
                      const TransferTriple<std::uint64_t>& cur_bytes, const TransferTriple<double>& prev_seconds,
                      const TransferTriple<double>& cur_seconds) {
  // Index 0 device to host, 1 host to device, 2 device to device.
  static constexpr std::pair<const char*, std::size_t> kDirections[] = {{"d2d", 2}, {"d2h", 0}, {"h2d", 1}};
  json out = json::object();
  for (const auto& [name, i] : kDirections) {
    // Each inner list is a pair starting with a string, which is how nlohmann::json decides to
    // build an object here and not an array.
    out[name] = {{"bytes", saturating_delta(prev_bytes[i], cur_bytes[i])},
                 {count_name, saturating_delta(prev_count[i], cur_count[i])},
                 {"seconds", seconds_delta(prev_seconds[i], cur_seconds[i])}};
  }
  return out;
}

// Reports where host time went during the interval. Differences that feed more than one field are
// computed once up front, so the seconds and the per-count averages of a field come from the same
// number.
json host_work(const ThroughputSample& s) {
  const auto& p = s.previous;
  const auto& c = s.current;
  auto d = [](std::uint64_t a, std::uint64_t b) { return saturating_delta(a, b); };
  const std::uint64_t boundary = d(p.engine_boundary_ns, c.engine_boundary_ns);
  const std::uint64_t submit = d(p.program_submit_ns, c.program_submit_ns);
  const std::uint64_t post = d(p.program_post_ns, c.program_post_ns);
  const std::uint64_t commit = d(p.engine_commit_output_ns, c.engine_commit_output_ns);
  const std::uint64_t maintenance = d(p.engine_maintenance_ns, c.engine_maintenance_ns);
  const std::uint64_t decode_host = d(p.decode_host_ns, c.decode_host_ns);
  const std::uint64_t decode_wait = d(p.decode_device_wait_ns, c.decode_device_wait_ns);
  const std::uint64_t admission_ns = d(p.admission_policy_ns, c.admission_policy_ns);
  const std::uint64_t progress_ns = d(p.context_progress_ns, c.context_progress_ns);
  const std::uint64_t publication_ns = d(p.stats_publication_ns, c.stats_publication_ns);
  const std::uint64_t admission_n = d(p.admission_policy_invocations, c.admission_policy_invocations);
  const std::uint64_t progress_n = d(p.context_progress_invocations, c.context_progress_invocations);
  const std::uint64_t publication_n = d(p.stats_publication_invocations, c.stats_publication_invocations);
  json out = json::object();
  // The same decode host time is divided by two different counts. With 6,000,000 ns over 3 rounds
  // and 12 row rounds, the host cost is 2000 microseconds per round and 500 per row round. A zero
  // divisor makes the field null.
  out["decode_device_wait_microseconds_per_round"] = microseconds_per_count(decode_wait, s.decode_rounds);
  out["decode_host_microseconds_per_round"] = microseconds_per_count(decode_host, s.decode_rounds);
  out["decode_host_microseconds_per_row_round"] = microseconds_per_count(decode_host, s.decode_row_rounds);
  out["detail_invocations"] = {
      {"admission_policy", admission_n}, {"context_progress", progress_n}, {"stats_publication", publication_n}};
  out["detail_microseconds_per_invocation"] = {
      {"admission_policy", microseconds_per_count(admission_ns, admission_n)},
      {"context_progress", microseconds_per_count(progress_ns, progress_n)},
      {"stats_publication", microseconds_per_count(publication_ns, publication_n)}};
  // These three times are not added to the total under elapsed_seconds, which sums only the five
  // engine and program stages.
  out["detail_subset_seconds"] = {{"admission_policy", ns_to_s(admission_ns)},
                                  {"context_progress", ns_to_s(progress_ns)},
                                  {"stats_publication", ns_to_s(publication_ns)}};
  out["device_wait_seconds"] = ns_to_s(d(p.device_wait_ns, c.device_wait_ns));
  // The total is summed in whole nanoseconds and converted once, so it can differ in the last
  // digits from adding up the five printed values. throughput_event sums the same five counters
  // for its host figure; a stage added to one sum must be added to the other to keep them equal.
  out["elapsed_seconds"] = {{"engine_boundary", ns_to_s(boundary)},
                            {"engine_commit_output", ns_to_s(commit)},
                            {"engine_maintenance", ns_to_s(maintenance)},
                            {"program_post", ns_to_s(post)},
                            {"program_submit", ns_to_s(submit)},
                            {"total", ns_to_s(boundary + submit + post + commit + maintenance)}};
  out["units"] = {{"control", d(p.control_rounds, c.control_rounds)}, {"prefill", d(p.prefill_chunks, c.prefill_chunks)}};
  out["work_class_seconds"] = {{"control_device_wait", ns_to_s(d(p.control_device_wait_ns, c.control_device_wait_ns))},
                               {"control_host", ns_to_s(d(p.control_host_ns, c.control_host_ns))},
                               {"decode_device_wait", ns_to_s(decode_wait)},
                               {"decode_host", ns_to_s(decode_host)},
                               {"prefill_device_wait", ns_to_s(d(p.prefill_device_wait_ns, c.prefill_device_wait_ns))},
                               {"prefill_host", ns_to_s(d(p.prefill_host_ns, c.prefill_host_ns))}};
  return out;
}

// Mixes two kinds of values: work done during the interval, taken as differences, and levels at
// the time of the current snapshot, under last_selection and occupancy.
json context_cache(const ThroughputSample& s) {
  const auto& p = s.previous;
  const auto& c = s.current;
  auto d = [](std::uint64_t a, std::uint64_t b) { return saturating_delta(a, b); };
  json out = json::object();
  out["actual_transfer_seconds"] = seconds_delta(p.actual_transfer_seconds, c.actual_transfer_seconds);
  out["backend_kv_transfers"] =
      direction_object("pages", p.backend_kv_transfer_pages, c.backend_kv_transfer_pages, p.backend_kv_transfer_bytes,
                       c.backend_kv_transfer_bytes, p.backend_kv_transfer_seconds, c.backend_kv_transfer_seconds);
  out["captures"] = {{"aborted", d(p.captures_aborted, c.captures_aborted)},
                     {"completed", d(p.captures_completed, c.captures_completed)}};
  out["last_selection"] = {{"frontier_tokens", c.last_selection_frontier_tokens}};
  out["main_kv_transfers"] =
      direction_object("pages", p.main_kv_transfer_pages, c.main_kv_transfer_pages, p.main_kv_transfer_bytes,
                       c.main_kv_transfer_bytes, p.main_kv_transfer_seconds, c.main_kv_transfer_seconds);
  // These are levels that may fall as well as rise, so they are copied as they are. Taking a
  // difference would hide a drop: 12 slots falling to 8 would saturate to 0.
  out["occupancy"] = {{"device_backend_kv_pages", c.device_backend_kv_pages},
                      {"device_main_kv_pages", c.device_main_kv_pages},
                      {"device_state_slots", c.device_state_slots},
                      {"host_kv_bytes", c.host_kv_bytes},
                      {"host_state_slots", c.host_state_slots},
                      {"shared_active_references", c.shared_active_references}};
  out["pressure"] = {{"checkpoints_dropped", d(p.checkpoints_dropped, c.checkpoints_dropped)},
                     {"historical_fork_hits", d(p.historical_fork_hits, c.historical_fork_hits)},
                     {"maximal_fallback_selections", d(p.maximal_fallback_selections, c.maximal_fallback_selections)},
                     {"partial_tail_cow_pages", d(p.partial_tail_cow_pages, c.partial_tail_cow_pages)},
                     {"private_owners_degraded", d(p.private_owners_degraded, c.private_owners_degraded)},
                     {"private_owners_evicted", d(p.private_owners_evicted, c.private_owners_evicted)},
                     {"search_budget_exhaustions", d(p.search_budget_exhaustions, c.search_budget_exhaustions)},
                     {"searches", d(p.searches, c.searches)},
                     {"shared_owners_degraded", d(p.shared_owners_degraded, c.shared_owners_degraded)},
                     {"shared_owners_evicted", d(p.shared_owners_evicted, c.shared_owners_evicted)},
                     {"spill_pages", d(p.spill_pages, c.spill_pages)}};
  // selections: root, private_endpoint, private_turn_closure,
  // private_response_replay, private_long_anchor, shared_stable_prefix
  auto sel = [&](std::size_t i) { return d(p.selections[i], c.selections[i]); };
  // The entries are not in index order, so each sel() argument has to be checked against the order
  // given above. Reordering the counter array without changing these indices would put counts
  // under the wrong names. The order of the entries here doesn't affect the output, since
  // nlohmann::json keeps object keys sorted.
  out["selections"] = {{"private_endpoint", sel(1)},      {"private_long_anchor", sel(4)},
                       {"private_response_replay", sel(3)}, {"private_turn_closure", sel(2)},
                       {"reused_prompt_tokens", d(p.reused_prompt_tokens, c.reused_prompt_tokens)},
                       {"root", sel(0)},                  {"shared_stable_prefix", sel(5)}};
  out["state_operations"] = {{"forks", d(p.state_forks, c.state_forks)},
                             {"moves", d(p.state_moves, c.state_moves)},
                             {"restores", d(p.state_restores, c.state_restores)}};
  out["state_transfers"] =
      direction_object("count", p.state_transfer_count, c.state_transfer_count, p.state_transfer_bytes,
                       c.state_transfer_bytes, p.state_transfer_seconds, c.state_transfer_seconds);
  return out;
}

}  // namespace

// The comparison comes first because unsigned subtraction would wrap: from 10 down to 7 would give
// 2^64 - 3 and not 0. After a counter restarts from zero, an interval that ends below the old
// value therefore reports 0, not the count since the restart.
std::uint64_t saturating_delta(std::uint64_t previous, std::uint64_t current) {
  return current >= previous ? current - previous : 0;
}

// NaN needs its own test because every ordered comparison with NaN is false, so the check for a
// falling total alone would let it through into the result.
double seconds_delta(double previous, double current) {
  if (std::isnan(previous) || std::isnan(current) || current < previous) return 0.0;
  return current - previous;
}

// Null keeps "nothing happened" apart from a measured cost of 0, so readers of the record must
// accept both. With 1,500,000 ns over 3 events the result is 500.
json microseconds_per_count(std::uint64_t nanoseconds, std::uint64_t count) {
  if (count == 0) return nullptr;
  return static_cast<double>(nanoseconds) * 0.001 / static_cast<double>(count);
}

// The envelope comes first and the throughput fields are then added to it. Assigning by key
// replaces an existing value, so a field added here must not reuse a key of the envelope.
json build_throughput_record(const std::string& server_instance_id, std::uint64_t timestamp_unix_ms,
                             const ThroughputSample& sample) {
  json record = make_record_envelope(server_instance_id, timestamp_unix_ms, "throughput");
  const auto& c = sample.current;
  record["context_cache"] = context_cache(sample);
  // Both arms of the conditional are wrapped in json because a double and a null pointer have no
  // common type. With 12 row rounds in 5 rounds the average is 2.4; with no rounds it is null.
  record["decode_batch"] = {
      {"average_size", sample.decode_rounds != 0 ? json(static_cast<double>(sample.decode_row_rounds) /
                                                        static_cast<double>(sample.decode_rounds))
                                                 : json(nullptr)},
      {"rounds", sample.decode_rounds},
      {"row_rounds", sample.decode_row_rounds}};
  record["host_work"] = host_work(sample);
  record["interval_seconds"] = sample.interval_seconds;
  record["scheduler"] = {{"capture_pending", c.capture_pending}, {"decode_ready", c.decode_ready},
                         {"materializing", c.materializing},     {"prefilling", c.prefilling},
                         {"running", c.running},                 {"terminal_pending", c.terminal_pending},
                         {"waiting", c.waiting}};
  // These rates are 0 for an empty interval, unlike the averages above, which are null when there
  // is nothing to divide by.
  record["throughput_tokens_per_second"] = {
      {"decode", rate(sample.committed_decode_tokens, sample.interval_seconds)},
      {"prefill", rate(sample.computed_prefill_tokens, sample.interval_seconds)}};
  record["tokens"] = {{"committed_decode", sample.committed_decode_tokens},
                      {"computed_prefill", sample.computed_prefill_tokens}};
  return record;
}

// The check comes before the record is built, so a disabled log does no JSON work and doesn't read
// the clock.
void RequestLog::record_throughput(const ThroughputSample& sample) {
  if (!enabled()) return;
  append_record(build_throughput_record(server_instance_id(), unix_time_ms(), sample));
}

// Builds the line piece by piece. The interval, the running count and the host share are always
// present; the other parts appear only when their count is not zero, so a reader must not rely on
// fixed positions.
ConsoleEvent throughput_event(const ThroughputSample& s) {
  using product::format_duration;
  using product::format_fixed;
  using product::format_grouped;
  using product::format_percent;
  using product::format_si_value;
  const auto& c = s.current;
  std::string line = "throughput | " + format_duration(s.interval_seconds);
  if (s.computed_prefill_tokens != 0)
    line += " | prefill " + format_si_value(rate(s.computed_prefill_tokens, s.interval_seconds), "tok") + " (" +
            format_grouped(s.computed_prefill_tokens) + " tok)";
  if (s.committed_decode_tokens != 0)
    line += " | decode " + format_si_value(rate(s.committed_decode_tokens, s.interval_seconds), "tok") + " (" +
            format_grouped(s.committed_decode_tokens) + " tok)";
  line += " | running " + std::to_string(c.running);
  // The bracket opens if either count is set, and the comma needs both. Counts of 2 and 3 give "
  // (prefill 2, decode-ready 3)", while 0 and 3 give " (decode-ready 3)".
  if (c.prefilling != 0 || c.decode_ready != 0) {
    line += " (";
    if (c.prefilling != 0) line += "prefill " + std::to_string(c.prefilling);
    if (c.prefilling != 0 && c.decode_ready != 0) line += ", ";
    if (c.decode_ready != 0) line += "decode-ready " + std::to_string(c.decode_ready);
    line += ")";
  }
  const std::pair<const char*, std::uint32_t> counts[] = {{" | waiting ", c.waiting},
                                                          {" | materializing ", c.materializing},
                                                          {" | capture-pending ", c.capture_pending},
                                                          {" | terminal-pending ", c.terminal_pending}};
  for (const auto& [label, count] : counts)
    if (count != 0) line += label + std::to_string(count);
  // The guard also prevents a division by zero; the record shows null for the same case.
  if (s.decode_rounds != 0)
    line += " | batch " +
            format_fixed(static_cast<double>(s.decode_row_rounds) / static_cast<double>(s.decode_rounds), 2);
  const auto& p = s.previous;
  // Each counter is clamped before the sum, so one that went backwards adds 0 and doesn't reduce
  // the share of the others.
  const std::uint64_t host_ns = saturating_delta(p.engine_boundary_ns, c.engine_boundary_ns) +
                                saturating_delta(p.program_submit_ns, c.program_submit_ns) +
                                saturating_delta(p.program_post_ns, c.program_post_ns) +
                                saturating_delta(p.engine_commit_output_ns, c.engine_commit_output_ns) +
                                saturating_delta(p.engine_maintenance_ns, c.engine_maintenance_ns);
  const double host_s = static_cast<double>(host_ns) * 1e-9;
  // Host time of 0.5 s in a 2.0 s interval gives 0.25. The value is not capped at 1 here, and an
  // interval that is not positive gives 0.
  const double fraction = s.interval_seconds > 0.0 ? host_s / s.interval_seconds : 0.0;
  line += " | host " + format_percent(fraction) + " (" + format_duration(host_s) + ")";
  return ConsoleEvent{0, std::move(line)};
}

void log_throughput(const std::shared_ptr<spdlog::logger>& logger, const ThroughputSample& sample) {
  emit_console_event(logger, throughput_event(sample));
}

}  // namespace drelix::serve
