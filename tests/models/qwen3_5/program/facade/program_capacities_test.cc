/*
 * Checks the arithmetic that sizes KV address spaces and sequence host reservations before a
 * Program is built. One function adds up the owners of address spaces in 32 bits, the other turns
 * owners, positions and pages into bytes in 64 bits. Both must throw rather than wrap, so the
 * cases sit right at the edges of those ranges.
 */
#include "models/qwen3_5/program/facade/program_capacities.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(ProgramCapacitiesTest, AddressSpacesCountEveryOwnerAndTheTransaction) {
  struct Case {
    std::optional<std::uint32_t> private_count, shared_count;
    std::uint32_t spaces;  // 0: refused
    const char* message;
  };
  // The count is private + shared + 1 for the transaction: 4 + 4 + 1 = 9. The sum of owners is
  // checked before the extra one is added, so 2^32 - 2 private and 1 shared reach 2^32 - 1 and
  // fail only at the transaction, while 2^32 - 1 and 1 fail at the sum. Zero owners are refused
  // too.
  const Case cases[] = {
      {4, 4, 9, nullptr},
      {1, 0, 2, nullptr},
      {kU32Max - 3, 1, kU32Max - 1, nullptr},
      {kU32Max - 2, 0, kU32Max - 1, nullptr},
      {kU32Max - 2, 1, kU32Max, nullptr},
      {kU32Max - 1, 1, 0, "Qwen3.5 KV transaction address capacity exceeds uint32"},
      {kU32Max, 1, 0, "Qwen3.5 KV address-space capacity exceeds uint32"},
      {kU32Max, kU32Max, 0, "Qwen3.5 KV address-space capacity exceeds uint32"},
      {0, 0, 0, "Qwen3.5 KV address-space capacity exceeds uint32"},
      {4, std::nullopt, 0, "Qwen3.5 context cache options are not normalized"},
      {std::nullopt, 4, 0, "Qwen3.5 context cache options are not normalized"},
  };
  for (const Case& c : cases) {
    ContextCacheOptions cache;
    cache.max_private_continuations = c.private_count;
    cache.max_shared_prefixes = c.shared_count;
    if (c.message == nullptr) {
      EXPECT_EQ(kv_address_space_capacity(cache), c.spaces);
      continue;
    }
    try {
      kv_address_space_capacity(cache);
      // Reached only when nothing was thrown; a gtest failure is not an exception, so the catch
      // below cannot swallow it.
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ProgramCapacitiesTest, SequenceReservationsAreBoundedBeforeAnythingIsReserved) {
  PlanningInputs inputs;
  inputs.max_context = 256;
  inputs.context_cache.max_private_continuations = 3;
  // (3 continuations + the scratch) x 258 positions x 33 bytes, and 9
  // spaces of 4 pages of 16-byte handles.
  EXPECT_EQ(sequence_reservation_bytes(inputs, 9, 4), 4u * 258 * 33 + 9 * 4 * 16);
  // The largest options still compute without wrapping: 2^32 - 1 owners of
  // 2^32 + 1 positions overflow 64 bits and are refused.
  inputs.max_context = kU32Max;
  inputs.context_cache.max_private_continuations = kU32Max - 1;
  // Owners times positions is 2^64 - 1 here, so the factor of 33 is what goes over.
  EXPECT_THROW(sequence_reservation_bytes(inputs, 2, 1), std::overflow_error);
  inputs.context_cache.max_private_continuations = 1;
  // Two owners are small now; the handle term, (2^32 - 1) squared times 16, overflows by itself.
  EXPECT_THROW(sequence_reservation_bytes(inputs, kU32Max, kU32Max), std::overflow_error);
  // The cast matters: in 32 bits kU32Max + 2 would wrap to 1. The 32 is 2 spaces x 1 page x 16
  // bytes.
  EXPECT_EQ(sequence_reservation_bytes(inputs, 2, 1), 2 * (std::uint64_t{kU32Max} + 2) * 33 + 32);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
