// ops::sparse_moe's checks at the real geometry over fake device addresses
// (nothing is read: every case throws before a launch): their order and
// messages, the profile refusals of the plans, the workspace capacity and
// overlap checks, and the arena offset after a throw.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/sparse_moe/sparse_moe.h"
#include "moe_qtypes.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

// Drives sparse_moe() into its refusals and checks that a refused call leaves no trace. A Call
// built from act() and weights() is edited by one case, run against a new arena, and judged by
// exception type and message, by the arena offset and by the host call log. The fixture sets Exact
// admission and empties the log first, so an entry found afterwards comes from the test itself.
// The addresses are plain numbers spaced far apart, which keeps the overlap checks quiet until a
// case moves one of them.
constexpr std::uint64_t kX = 0x10000000ull, kDest = 0x20000000ull, kRouter = 0x1000000000ull;
constexpr std::uint64_t kWorkspace = 0x7000000000ull;

// Leaves layout, codec and addresses to the caller. Equal shape and padded_shape mean no padding,
// which the 2176 case later breaks.
Weight shaped(std::int32_t n, std::int32_t k) {
  Weight w;
  w.rank = 2;
  w.rows = n;
  w.k = k;
  w.shape = w.padded_shape = {n, k, 1, 1};
  return w;
}

// A row-split bank over fake planes: codes at base, high plane at base + 64 GiB,
// scales at base + 128 GiB.
Weight bank(QType q, std::int32_t n, std::int32_t k, std::uint64_t base) {
  Weight w = shaped(n, k);
  // g is the number of weights sharing a scale and h the high-plane bytes per group: 64 weights
  // need 8 bytes for one extra bit (Q5) or 16 for two (Q6).
  const std::uint64_t g = q == Q8 ? 32 : 64;
  const std::uint64_t h = q == Q5 ? 8 : q == Q6 ? 16 : 0;
  const std::uint64_t groups = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) / g;
  w.qtype = q;
  w.layout = drelix::WeightLayout::RowSplit;
  w.scale_dtype = DType::FP16;
  w.group = w.group_size = static_cast<std::int32_t>(g);
  w.qdata = base;
  // Zero stands for no high plane. The check works both ways: cases below expect a refusal when Q5
  // lacks the plane and when Q4 has one.
  w.high = h > 0 ? base + (64ull << 30) : 0;
  w.scales = base + (128ull << 30);
  // 34 is 32 code bytes plus a 2-byte FP16 scale. The Q5 routed_down bank has 524288 * 512 / 64 =
  // 4194304 groups, so its payload is 42 bytes times that, 168 MiB, of which the high plane is 32
  // MiB.
  w.payload_bytes = 34 * groups + h * groups;
  w.high_bytes = h * groups;
  return w;
}

// Row counts stack the 256 experts in one bank: 1024 gate and up rows or 2048 down rows for each.
// The router has one row more, 257, for the shared gate. Bases 16 TiB apart leave room for the
// planes that bank() places up to 128 GiB above.
SparseMoeWeights weights(QType gate_up, QType down) {
  SparseMoeWeights w;
  w.router_shared_gate = shaped(257, 2048);
  w.router_shared_gate.qtype = QType::BF16;
  w.router_shared_gate.layout = drelix::WeightLayout::Direct;
  w.router_shared_gate.qdata = kRouter;
  w.router_shared_gate.payload_bytes = 257 * 2048 * 2;
  w.routed_gate_up = bank(gate_up, 256 * 1024, 2048, 0x100000000000ull);
  w.routed_down = bank(down, 256 * 2048, 512, 0x200000000000ull);
  w.shared_gate_up = bank(Q8, 1024, 2048, 0x300000000000ull);
  w.shared_down = bank(Q8, 2048, 512, 0x400000000000ull);
  return w;
}

Tensor act(std::uint64_t data, std::int32_t tokens) { return Tensor(data, DType::BF16, {2048, tokens}); }

// Mode and controls are set through free functions and outlast a test object, hence the restoring
// in TearDown.
class SparseMoeEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
    drelix::host::set_call_log_enabled(true);
    drelix::host::clear_call_log();
  }
  void TearDown() override {
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
    drelix::host::reset_controls();
  }
};

// Everything a case does not touch has to stay acceptable, or an earlier check would report
// something other than the intended fault.
struct Call {
  Tensor x = act(kX, 4);
  SparseMoeWeights w = weights(Q4, Q5);
  std::uint8_t epilogue = 0;
  Tensor destination = act(kDest, 4);
  PrefetchWindow prefetch{};
  std::uint64_t arena_base = kWorkspace;
  std::uint64_t arena_bytes = 64ull << 20;
  std::uint64_t arena_used = 0;
};

TEST_F(SparseMoeEntryTest, ChecksRunInOrderAndLeaveTheArenaAlone) {
  struct Case {
    const char* message;
    std::function<void(Call&)> edit;
  };
  const std::vector<Case> cases = {
      // The first failing check wins even when later arguments are also wrong.
      {"sparse_moe: unsupported epilogue",
       [](Call& c) {
         // The bad dtype is a decoy: the epilogue is judged before x is looked at.
         c.epilogue = 1;
         c.x.dtype = DType::FP32;
       }},
      {"sparse_moe: invalid x",
       [](Call& c) {
         c.x.dtype = DType::FP32;
         c.destination.ne[0] = 1;
       }},
      {"sparse_moe: invalid x",
       [](Call& c) {
         c.x = Tensor(kX, DType::BF16, {1024, 4});
       }},
      {"sparse_moe: invalid x",
       [](Call& c) {
         // The slice has the right 2048 by 4 extents, but its tokens still lie 4096 elements
         // apart, so shape alone cannot reveal the fault.
         c.x = Tensor(kX, DType::BF16, {4096, 4}).slice(0, 0, 2048);
       }},
      {"sparse_moe: invalid x", [](Call& c) { c.x.data = kX + 8; }},
      {"sparse_moe: invalid x", [](Call& c) { c.x.data = 0; }},
      {"sparse_moe: invalid x", [](Call& c) { c.x.ne[1] = 0; }},
      {"sparse_moe: invalid destination", [](Call& c) { c.destination.ne[2] = 2; }},
      {"sparse_moe: x and destination token counts must match",
       [](Call& c) {
         // Token counts, 4 against 5, are compared before any weight is examined, so the
         // unsupported Q5 goes unreported.
         c.destination = act(kDest, 5);
         c.w.routed_gate_up.qtype = Q5;
       }},
      {"sparse_moe: invalid shape for router_shared_gate",
       [](Call& c) { c.w.router_shared_gate.rows = 256; }},
      {"sparse_moe: router_shared_gate must be aligned contiguous BF16",
       [](Call& c) { c.w.router_shared_gate.scales = 0x5000; }},
      {"sparse_moe: router_shared_gate must be aligned contiguous BF16",
       [](Call& c) { c.w.router_shared_gate.payload_bytes -= 2; }},
      {"sparse_moe: routed_gate_up must be Q4 or Q8",
       [](Call& c) {
         // Both routed codecs are wrong here; gate_up is checked first.
         c.w.routed_gate_up.qtype = Q5;
         c.w.routed_down.qtype = Q4;
       }},
      {"sparse_moe: routed_down must be Q5, Q6, or Q8", [](Call& c) { c.w.routed_down.qtype = Q4; }},
      {"sparse_moe: shared weights must be Q8", [](Call& c) { c.w.shared_down.qtype = Q6; }},
      {"sparse_moe: invalid shape for routed_gate_up",
       [](Call& c) { c.w.routed_gate_up.padded_shape[1] = 2176; }},
      {"sparse_moe: invalid row-split routed_down", [](Call& c) { c.w.routed_down.group = 32; }},
      {"sparse_moe: invalid row-split shared_down", [](Call& c) { c.w.shared_down.scales = 0; }},
      {"sparse_moe: invalid high plane for routed_down", [](Call& c) { c.w.routed_down.high = 0; }},
      {"sparse_moe: invalid high plane for routed_gate_up",
       [](Call& c) { c.w.routed_gate_up.high = 0x9000; }},
      {"sparse_moe: routed_gate_up code address range overflows",
       [](Call& c) { c.w.routed_gate_up.qdata = ~0ull - 0xff; }},
      // Weights that pass the checks but no route takes.
      {"sparse_moe: unsupported routed codec profile",
       [](Call& c) {
         // Q8 and Q5 are each allowed in their own bank, but the pair has no plan. One token and,
         // in the next case, ten tokens give different messages because the token count selects
         // the plan that refuses.
         c.w = weights(Q8, Q5);
         c.x = act(kX, 1);
         c.destination = act(kDest, 1);
       }},
      {"sparse_moe small-T: unsupported routed codec profile",
       [](Call& c) {
         c.w = weights(Q8, Q5);
         c.x = act(kX, 10);
         c.destination = act(kDest, 10);
       }},
      {"sparse_moe: insufficient workspace capacity", [](Call& c) { c.arena_bytes = 4096; }},
      {"sparse_moe: insufficient workspace capacity",
       [](Call& c) {
         // After the 256 bytes already used, one byte less than the requirement remains, which
         // shows that the check counts free space and not total size.
         c.arena_bytes = sparse_moe_workspace(Q4, Q5, 4, 4) + 255;
         c.arena_used = 256;
       }},
      {"sparse_moe: x overlaps destination", [](Call& c) { c.destination = c.x; }},
      {"sparse_moe: routed_down code overlaps workspace",
       [](Call& c) { c.arena_base = c.w.routed_down.qdata + (1ull << 20); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    Call c;
    test.edit(c);
    drelix::DeviceArena arena(drelix::DeviceSpan{c.arena_base, c.arena_bytes});
    // Alignment 1 makes the offset exactly arena_used.
    if (c.arena_used > 0) arena.allocate(c.arena_used, 1);
    // Taken after the preliminary allocation, so the comparison below covers sparse_moe() alone.
    const std::uint64_t offset = arena.offset();
    try {
      sparse_moe(c.x, c.w, c.epilogue, c.destination, c.prefetch, arena, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(e.what(), std::string(test.message));
      // std::overflow_error is not a std::invalid_argument, hence the separate handler; this line
      // keeps that type reserved for messages about address overflow.
      EXPECT_NE(std::string(e.what()).find("overflows"), std::string::npos);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), std::string(test.message));
    }
    EXPECT_EQ(arena.offset(), offset);
  }
  // Checked once after the loop, since the log accumulates over all cases.
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(SparseMoeEntryTest, ExhaustionInsideTheCarvingRewindsTheArena) {
  // The capacity check counts from the offset, but the carving aligns each
  // tensor's address: 240 bytes in, the small tensors push the 256-aligned
  // activation buffer to 512, it no longer fits, and the arena's bad_alloc
  // surfaces after the mark.
  const std::uint64_t bytes = sparse_moe_workspace(Q4, Q5, 1, 1);
  // With 240 bytes taken, exactly the required amount is left, so the capacity check passes with
  // nothing to spare for alignment.
  drelix::DeviceArena arena(drelix::DeviceSpan{kWorkspace, bytes + 240});
  arena.allocate(240, 1);
  EXPECT_THROW(sparse_moe(act(kX, 1), weights(Q4, Q5), 0, act(kDest, 1), PrefetchWindow{}, arena, nullptr),
               std::bad_alloc);
  // Back to 240, not 0: what the call carved is released while the caller's earlier allocation
  // stays.
  EXPECT_EQ(arena.offset(), 240u);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

}  // namespace
}  // namespace ops
