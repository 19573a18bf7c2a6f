// Names and tests of the server's request observation: the route name of a
// path for failure logs, and whether a statistics sample shows activity worth
// a throughput report. Pure; any thread.
#pragma once

#include <string_view>

#include "serve/throughput_sample.h"

namespace drelix::serve {

// "openai_chat_completions", "openai_responses",
// "openai_responses_input_tokens", "anthropic_messages",
// "anthropic_count_tokens" for those exact paths, else "http_route".
std::string_view route_name(std::string_view path);

// True when the interval computed or committed tokens or ran decode rounds,
// when requests are in flight, or when a cache, transfer, pressure or
// occupancy counter moved. Idle engines produce no reports.
bool throughput_changed(const ThroughputSample& sample);

}  // namespace drelix::serve
