// The throughput record of the request log and the console throughput line,
// both read from one statistics sample.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "product/console_lines.h"
#include "serve/throughput_sample.h"

namespace drelix::serve {

// Interval value of a cumulative counter: current - previous, 0 when the
// counter went backwards.
std::uint64_t saturating_delta(std::uint64_t previous, std::uint64_t current);
// Interval value of a seconds total: 0 when it went backwards or is NaN.
double seconds_delta(double previous, double current);
// nanoseconds * 0.001 / count, or null when count is 0.
nlohmann::json microseconds_per_count(std::uint64_t nanoseconds, std::uint64_t count);

nlohmann::json build_throughput_record(const std::string& server_instance_id, std::uint64_t timestamp_unix_ms,
                                       const ThroughputSample& sample);

ConsoleEvent throughput_event(const ThroughputSample& sample);
void log_throughput(const std::shared_ptr<spdlog::logger>& logger, const ThroughputSample& sample);

}  // namespace drelix::serve
