/*
 * Checks the labels given to request paths and the test that decides whether a throughput sample
 * shows activity. The second part starts from a sample that counts as idle and changes one field
 * at a time, so each watched field is proved to be enough by itself.
 */
#include "serve/http/http_observation.h"

#include <gtest/gtest.h>

#include <functional>

namespace drelix::serve {
namespace {

TEST(HttpObservation, RouteNames) {
  EXPECT_EQ(route_name("/v1/chat/completions"), "openai_chat_completions");
  EXPECT_EQ(route_name("/v1/responses"), "openai_responses");
  EXPECT_EQ(route_name("/v1/responses/input_tokens"), "openai_responses_input_tokens");
  EXPECT_EQ(route_name("/v1/messages"), "anthropic_messages");
  EXPECT_EQ(route_name("/v1/messages/count_tokens"), "anthropic_count_tokens");
  // Only the exact paths have their own label. A response id or a trailing slash falls back to the
  // shared one, which keeps ids out of the label.
  EXPECT_EQ(route_name("/v1/responses/resp_1"), "http_route");
  EXPECT_EQ(route_name("/v1/chat/completions/"), "http_route");
}

TEST(HttpObservation, OnlyActivityMakesASampleWorthReporting) {
  ThroughputSample idle;
  idle.previous.reused_prompt_tokens = 5;
  idle.current.reused_prompt_tokens = 9;  // not watched
  idle.current.prefilling = 1;            // not tested on its own
  idle.decode_row_rounds = 3;             // not tested on its own
  idle.current.state_transfer_bytes[0] = 1;
  EXPECT_FALSE(throughput_changed(idle));

  // Each entry touches one field. The last one raises the previous count, not the current one, so
  // a difference in either direction counts as a change.
  const std::function<void(ThroughputSample&)> changes[] = {
      [](ThroughputSample& s) { s.computed_prefill_tokens = 1; },
      [](ThroughputSample& s) { s.committed_decode_tokens = 1; },
      [](ThroughputSample& s) { s.decode_rounds = 1; },
      [](ThroughputSample& s) { s.current.running = 1; },
      [](ThroughputSample& s) { s.current.terminal_pending = 1; },
      [](ThroughputSample& s) { s.current.device_wait_ns = 1; },
      [](ThroughputSample& s) { s.current.selections[5] = 1; },
      [](ThroughputSample& s) { s.current.backend_kv_transfer_pages[2] = 1; },
      [](ThroughputSample& s) { s.current.shared_active_references = 1; },
      [](ThroughputSample& s) { s.previous.historical_fork_hits = 1; },
  };
  for (const auto& change : changes) {
    // Starting from a new copy keeps one change from hiding that a later one goes unnoticed.
    ThroughputSample sample = idle;
    change(sample);
    EXPECT_TRUE(throughput_changed(sample));
  }
}

}  // namespace
}  // namespace drelix::serve
