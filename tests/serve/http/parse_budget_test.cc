#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "serve/api_error.h"
#include "serve/http/http_parse_budget.h"

namespace drelix::serve {
namespace {

using namespace std::chrono_literals;

ApiError refusal(RequestMemoryBudget& budget, const std::string& body) {
  try {
    budget.reserve(body);
  } catch (const ApiException& error) {
    return error.error();
  }
  return ApiError{0, "", "", "", ""};
}

// Requests share one budget: one that does not fit waits until an earlier
// share goes, a body whose count never fits is refused at once (413), and one
// that finds no room within the wait is refused as overload (503).
TEST(RequestMemoryBudget, RequestsWaitForRoomAndAreRefusedWhenItNeverComes) {
  const std::string body(1 << 20, ' ');
  const std::uint64_t cost = RequestMemoryBudget::cost_of(body);
  EXPECT_GE(cost, 12 * body.size());  // the parse's worst peak
  RequestMemoryBudget budget(2 * cost, 300ms);

  RequestMemoryBudget::Share first = budget.reserve(body);
  RequestMemoryBudget::Share second = budget.reserve(body);
  EXPECT_EQ(budget.used(), 2 * cost);
  auto third = std::async(std::launch::async, [&budget, body] { return budget.reserve(body).bytes(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  first = RequestMemoryBudget::Share();  // the first tree goes
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(third.get(), cost);
  EXPECT_EQ(budget.used(), cost);  // the third share went with its caller

  const ApiError waited = refusal(budget, body + body);
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(waited.code, "request_queue_timeout");
  const ApiError never = refusal(budget, body + body + body);
  EXPECT_EQ(never.status, 413);
  EXPECT_EQ(never.code, "request_too_large");
  second = RequestMemoryBudget::Share();
  EXPECT_EQ(budget.used(), 0u);
  // The default budget takes the parse of a body at the default payload limit.
  EXPECT_LE(RequestMemoryBudget::parse_cost_of(384ull << 20), kRequestMemoryBudgetBytes);
}

// A share grows once its request is built: growths wait for room before any
// new share, and when every share waits to grow and the first cannot, the
// last to ask is refused at once (503), so the others go on.
TEST(RequestMemoryBudget, SharesGrowInTurnAndNeverWaitOnEachOtherForever) {
  RequestMemoryBudget budget(100, 5s);
  RequestMemoryBudget::Share a = budget.reserve_bytes(40, 0);
  RequestMemoryBudget::Share b = budget.reserve_bytes(40, 0);
  budget.grow(a, 10);
  EXPECT_EQ(a.bytes(), 50u);
  EXPECT_EQ(budget.used(), 90u);
  // b's growth waits for room; a new share waits behind it.
  auto grown = std::async(std::launch::async, [&] { budget.grow(b, 30); });
  EXPECT_EQ(grown.wait_for(50ms), std::future_status::timeout);
  auto fresh = std::async(std::launch::async, [&] { return budget.reserve_bytes(5, 0).bytes(); });
  EXPECT_EQ(fresh.wait_for(50ms), std::future_status::timeout);
  // a asks to grow too: both shares wait, the first in line (b) cannot fit,
  // so a, the last to ask, is refused; b then grows.
  const auto started = std::chrono::steady_clock::now();
  try {
    budget.grow(a, 20);
    FAIL() << "a grew";
  } catch (const ApiException& error) {
    EXPECT_EQ(error.error().status, 503);
    EXPECT_EQ(error.error().code, "request_queue_timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  a = RequestMemoryBudget::Share();
  ASSERT_EQ(grown.wait_for(2s), std::future_status::ready);
  grown.get();
  EXPECT_EQ(b.bytes(), 70u);
  ASSERT_EQ(fresh.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fresh.get(), 5u);
  // A share that would pass the whole budget is refused at once.
  try {
    budget.grow(b, 31);
    FAIL() << "b grew past the budget";
  } catch (const ApiException& error) {
    EXPECT_EQ(error.error().status, 413);
  }
  b = RequestMemoryBudget::Share();
  EXPECT_EQ(budget.used(), 0u);
}

// The scan counts every value a body holds, keys included, without a tree;
// the preparation's count grows with each.
TEST(RequestMemoryBudget, TheScanCountsTheValuesOfABody) {
  struct Case {
    std::string text;
    JsonShape shape;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"assistant"},{"role":"user","content":""}]})", {3, 1, 7}},
      {R"([1, -2.5e3, true,null ,"a\"b{[" ])", {0, 1, 5}},
      {R"({"a":[[],{}],"b":"\\"})", {2, 2, 3}},
      {"", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const JsonShape shape = scan_json_shape(c.text);
    EXPECT_EQ(shape.objects, c.shape.objects) << c.text;
    EXPECT_EQ(shape.arrays, c.shape.arrays) << c.text;
    EXPECT_EQ(shape.values, c.shape.values) << c.text;
  }
  const std::string one = R"({"messages":[{"role":"assistant"}]})";
  const std::string two = R"({"messages":[{"role":"assistant"},{"role":"assistant"}]})";
  EXPECT_GE(RequestMemoryBudget::preparation_cost_of(two) - RequestMemoryBudget::preparation_cost_of(one),
            kPreparationBytesPerObject + 2 * kPreparationBytesPerValue);
}

}  // namespace
}  // namespace drelix::serve
