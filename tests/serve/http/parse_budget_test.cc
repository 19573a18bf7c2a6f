#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "serve/api_error.h"
#include "serve/http/http_parse_budget.h"

namespace drelix::serve {
namespace {

using namespace std::chrono_literals;

ApiError refusal(JsonParseBudget& budget, std::uint64_t body_bytes) {
  try {
    budget.reserve(body_bytes);
  } catch (const ApiException& error) {
    return error.error();
  }
  return ApiError{0, "", "", "", ""};
}

// Parses share one budget: a parse that does not fit waits until an earlier
// tree goes, a body whose tree never fits is refused at once (413), and one
// that finds no room within the wait is refused as overload (503).
TEST(JsonParseBudget, ParsesWaitForRoomAndAreRefusedWhenItNeverComes) {
  const std::uint64_t body = 1 << 20;
  const std::uint64_t cost = JsonParseBudget::cost_of(body);
  EXPECT_GE(cost, 12 * body);  // the parse's worst peak
  JsonParseBudget budget(2 * cost, 300ms);

  JsonParseBudget::Share first = budget.reserve(body);
  JsonParseBudget::Share second = budget.reserve(body);
  EXPECT_EQ(budget.used(), 2 * cost);
  auto third = std::async(std::launch::async, [&budget, body] { return budget.reserve(body).bytes(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  first = JsonParseBudget::Share();  // the first tree goes
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(third.get(), cost);
  EXPECT_EQ(budget.used(), cost);  // the third share went with its caller

  const ApiError waited = refusal(budget, 2 * body);
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(waited.code, "request_queue_timeout");
  const ApiError never = refusal(budget, 3 * body);
  EXPECT_EQ(never.status, 413);
  EXPECT_EQ(never.code, "request_too_large");
  second = JsonParseBudget::Share();
  EXPECT_EQ(budget.used(), 0u);
  // The process's budget takes a body at the default payload limit.
  EXPECT_LE(JsonParseBudget::cost_of(384ull << 20), kJsonParseBudgetBytes);
}

}  // namespace
}  // namespace drelix::serve
