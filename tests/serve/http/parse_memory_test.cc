// What the parse budget counts for a body bounds what parsing it really
// allocates, for every body shape: this executable counts every heap
// allocation (its usable size and chunk header) and checks the peak over
// each parse against the body's count, at sizes across one doubling of the
// containers (where an array's growth briefly holds its old and its new
// storage), at a body past the value budget's floor and at one the value
// budget refuses.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "serve/api_error.h"
#include "serve/http/http_parse_budget.h"
#include "serve/http/parse_shapes.h"
#include "serve/json_text.h"

namespace {

std::atomic<std::int64_t> in_use{0};
std::atomic<std::int64_t> peak{0};

std::int64_t heap_bytes(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(void*)); }

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now = in_use += heap_bytes(p);
  std::int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  in_use -= heap_bytes(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace drelix::serve {
namespace {

// The peak heap bytes parsing `body` adds.
std::uint64_t parse_peak(const std::string& body) {
  const std::int64_t before = in_use.load();
  peak.store(before);
  try {
    const Json value = parse_request_body(body);
  } catch (const ApiException&) {
    // Refused by the value budget part way: its peak still counts.
  }
  return static_cast<std::uint64_t>(peak.load() - before);
}

TEST(RequestMemoryBudget, ABodysCountBoundsItsParsesPeakForEveryShape) {
  std::vector<std::uint64_t> sizes;
  for (double size = 64 * 1024; size < 128 * 1024; size *= 1.07) sizes.push_back(static_cast<std::uint64_t>(size));
  sizes.push_back(3145728);  // past the value budget's floor: many tiny values are refused part way
  for (const ParseShape& shape : parse_shapes()) {
    for (const std::uint64_t size : sizes) {
      const std::string body = shape.make(size);
      const std::uint64_t peak_bytes = parse_peak(body);
      EXPECT_LE(peak_bytes, RequestMemoryBudget::parse_cost_of(body.size()))
          << shape.name << ", " << body.size() << " bytes: " << peak_bytes / body.size() << " times its size";
    }
  }
  // A body at the default payload limit can still be parsed.
  EXPECT_LE(RequestMemoryBudget::parse_cost_of(std::uint64_t{384} << 20), kRequestMemoryBudgetBytes);
}

}  // namespace
}  // namespace drelix::serve
