// Workspace carving under a scoped arena mark, and the sizing companions'
// interval check.
#include "ops/launcher/workspace.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace ops {
namespace {

// The arena starts off alignment, so a carve has to pad first, and the rewind must give back the
// padding together with the carved bytes.
TEST(Workspace, CarvesTheLayoutAndTheMarkRewindsOnThrow) {
  drelix::DeviceArena arena(4096);
  arena.allocate(10, 1);  // an unaligned offset before the operation
  const std::uint64_t before = arena.offset();

  drelix::WorkspaceLayout empty;
  {
    const drelix::ArenaMark mark = arena.mark();
    // An empty layout yields a null span and does not move the offset, not even to align it.
    const drelix::DeviceSpan none = detail::carve_workspace(arena, empty);
    EXPECT_EQ(none.address, 0u);
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_EQ(arena.offset(), before);
  }

  drelix::WorkspaceLayout layout;
  // The handle is made before any memory exists; resolve() turns it into an address once the span
  // is known.
  const auto keys = layout.reserve_tensor("op keys", drelix::DType::I64, {40}, 256);
  layout.reserve_tensor("op counts", drelix::DType::I32, {3}, 256);
  // The mark lives inside the throwing block, so stack unwinding destroys it before the offset is
  // compared below.
  EXPECT_THROW(
      {
        const drelix::ArenaMark mark = arena.mark();
        const drelix::DeviceSpan scratch = detail::carve_workspace(arena, layout);
        EXPECT_EQ(scratch.address % 256, 0u);
        EXPECT_EQ(scratch.bytes, 768u);  // 320 bytes, then 12 at 512, rounded up to 256
        EXPECT_EQ(keys.resolve(scratch).data, scratch.address);
        throw std::invalid_argument("op: a check after carving");
      },
      std::invalid_argument);
  EXPECT_EQ(arena.offset(), before);

  drelix::WorkspaceLayout too_big;
  // 8192 bytes cannot fit in the 4096-byte arena.
  too_big.reserve_bytes("op table", 8192, 256);
  {
    const drelix::ArenaMark mark = arena.mark();
    EXPECT_THROW(detail::carve_workspace(arena, too_big), std::bad_alloc);
  }
  EXPECT_EQ(arena.offset(), before);
}

TEST(Workspace, CompanionIntervalCheck) {
  detail::require_workspace_interval(1, 1, "op workspace: invalid interval");
  detail::require_workspace_interval(3, 64, "op workspace: invalid interval");
  // The rejected pairs break one rule each: lo must be at least 1, and must not exceed hi. Equal
  // bounds, as in 1..1 above, are accepted.
  for (const auto& [lo, hi] : {std::pair{0, 4}, std::pair{-1, 4}, std::pair{5, 4}}) {
    try {
      detail::require_workspace_interval(lo, hi, "op workspace: invalid interval");
      ADD_FAILURE() << lo << ".." << hi;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "op workspace: invalid interval");
    }
  }
}

}  // namespace
}  // namespace ops
