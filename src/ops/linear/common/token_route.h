#pragma once
// One row of a token-band route table: the schedule that serves token counts
// [first_t, last_t]. Route tables are constant arrays of rows; the first row
// holding T wins. Pure.

#include <cstdint>
#include <optional>
#include <span>

namespace ops::detail {

template <typename Schedule>
struct TokenRouteRow {
  std::int32_t first_t = 0;
  std::int32_t last_t = 0;
  Schedule schedule{};
};

// The schedule of the first row holding t; none when no row does.
template <typename Schedule>
std::optional<Schedule> find_token_route(std::span<const TokenRouteRow<Schedule>> rows, std::int32_t t) {
  for (const TokenRouteRow<Schedule>& row : rows) {
    if (row.first_t <= t && t <= row.last_t) return row.schedule;
  }
  return std::nullopt;
}

}  // namespace ops::detail
