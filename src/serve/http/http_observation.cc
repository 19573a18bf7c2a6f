/*
 * Maps request paths to log names and decides whether a statistics sample deserves a throughput
 * report. The decision tries the interval's own token and round counts first, then the requests in
 * flight, and compares the watched counters last.
 */
#include "serve/http/http_observation.h"

#include <tuple>

namespace drelix::serve {
namespace {

// The counters whose change alone makes a sample worth reporting.
auto watched_counters(const EngineRuntimeStatistics& s) {
  // std::tie builds a tuple of references, so nothing is copied and the statistics must outlive
  // the result. A counter left out of this list can change without causing a report by itself.
  return std::tie(s.engine_boundary_ns, s.program_submit_ns, s.program_post_ns, s.engine_commit_output_ns,
                  s.engine_maintenance_ns, s.device_wait_ns, s.captures_completed, s.captures_aborted,
                  s.selections, s.state_moves, s.state_forks, s.state_restores, s.state_transfer_count,
                  s.main_kv_transfer_pages, s.backend_kv_transfer_pages, s.spill_pages,
                  s.partial_tail_cow_pages, s.private_owners_degraded, s.private_owners_evicted,
                  s.shared_owners_degraded, s.shared_owners_evicted, s.checkpoints_dropped, s.searches,
                  s.search_budget_exhaustions, s.maximal_fallback_selections, s.historical_fork_hits,
                  s.device_state_slots, s.host_state_slots, s.device_main_kv_pages, s.device_backend_kv_pages,
                  s.host_kv_bytes, s.shared_active_references);
}

}  // namespace

std::string_view route_name(std::string_view path) {
  if (path == "/v1/chat/completions") return "openai_chat_completions";
  if (path == "/v1/responses") return "openai_responses";
  if (path == "/v1/responses/input_tokens") return "openai_responses_input_tokens";
  if (path == "/v1/messages") return "anthropic_messages";
  if (path == "/v1/messages/count_tokens") return "anthropic_count_tokens";
  return "http_route";
}

bool throughput_changed(const ThroughputSample& sample) {
  if (sample.computed_prefill_tokens != 0 || sample.committed_decode_tokens != 0 ||
      sample.decode_rounds != 0) {
    return true;
  }
  const EngineRuntimeStatistics& c = sample.current;
  // Requests in flight count as activity even when no token was produced in the interval, as
  // during a long wait.
  if (c.running != 0 || c.waiting != 0 || c.materializing != 0 || c.capture_pending != 0 ||
      c.terminal_pending != 0) {
    return true;
  }
  // The test is for inequality, not growth: device_state_slots falling from 3 to 2 is reported
  // just like a rise.
  return watched_counters(sample.previous) != watched_counters(c);
}

}  // namespace drelix::serve
