/*
 * Checks the arithmetic on six-field resource vectors: a sum that refuses overflow, a difference
 * that refuses underflow, a shortfall that stops at zero, and a comparison that needs each field
 * to fit.
 */
#include "runtime/planning/context_resources.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(ContextResources, SumsFieldByFieldAndNamesTheFirstOverflowInItsOrder) {
  const ContextResources a{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(add_context_resources(a, a), (ContextResources{2, 4, 6, 8, 10, 12}));

  struct Case {
    ContextResources a;
    const char* message;
  };
  // Adding one to each field makes the first five rows overflow in two places at once, so the
  // message shows which field is tested first. Together the rows fix the order: the last field,
  // then the first to the fifth. In the second row, for example, both the first and second fields
  // overflow and the first is named.
  const Case cases[] = {
      {{kMax32, 0, 0, 0, 0, kMax64}, "Qwen3.5 Host KV resource sum overflow"},
      {{kMax32, kMax32, 0, 0, 0, 0}, "Qwen3.5 active-lane resource sum overflow"},
      {{0, kMax32, kMax32, 0, 0, 0}, "Qwen3.5 StateImage resource sum overflow"},
      {{0, 0, kMax32, kMax32, 0, 0}, "Qwen3.5 Main KV resource sum overflow"},
      {{0, 0, 0, kMax32, kMax32, 0}, "Qwen3.5 Backend KV resource sum overflow"},
      {{0, 0, 0, 0, kMax32, 0}, "Qwen3.5 Host StateImage resource sum overflow"},
  };
  for (const Case& c : cases) {
    try {
      add_context_resources(c.a, ContextResources{1, 1, 1, 1, 1, 1});
      ADD_FAILURE() << c.message;
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ContextResources, SubtractionRefusesAnyUnderflowAndShortfallNeverWraps) {
  const ContextResources a{3, 3, 3, 3, 3, 3};
  EXPECT_EQ(subtract_context_resources(a, ContextResources{1, 2, 3, 0, 1, 2}),
            (ContextResources{2, 1, 0, 3, 2, 1}));
  // Five fields would subtract without trouble here; the single 3 - 4 is enough to refuse the
  // whole operation.
  EXPECT_THROW(subtract_context_resources(a, ContextResources{0, 0, 0, 0, 4, 0}), std::logic_error);
  EXPECT_THROW(subtract_context_resources(a, ContextResources{0, 0, 0, 0, 0, 4}), std::logic_error);

  EXPECT_EQ(resource_shortfall(a, a), ContextResources{});
  EXPECT_EQ(resource_shortfall(ContextResources{}, a), ContextResources{});
  // The first argument is the need and the second what there is: 5 - 3 gives 2 and 9 - 3 gives 6,
  // while 0 - 3 gives 0.
  EXPECT_EQ(resource_shortfall(ContextResources{5, 0, 9, 3, 0, 10}, a), (ContextResources{2, 0, 6, 0, 0, 7}));
  EXPECT_TRUE(resources_within(a, a));
  EXPECT_FALSE(resources_within(ContextResources{0, 0, 0, 4, 0, 0}, a));
}

TEST(ContextResources, ClassIndexAcceptsOnlyTheThreeClasses) {
  for (std::uint8_t c = 0; c < 3; ++c) EXPECT_EQ(context_resource_class_index(c), c);
  EXPECT_THROW(context_resource_class_index(3), std::logic_error);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
