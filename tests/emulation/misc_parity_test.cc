// Parity of the convolution, target log-probability, position and scatter
// kernels with their host references: the short-sequence and prefill routes
// of the causal convolution (split outputs and the carried state), log
// probabilities of target ids within a derived tolerance, and the integer
// and data-movement kernels (positions, device counters, scatter, the MTP packing and split)
// bit for bit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/launcher/causal_conv1d.h"
#include "ops/launcher/causal_conv1d_plan.h"
#include "ops/launcher/column_batch.h"
#include "ops/launcher/mtp_pack.h"
#include "ops/launcher/mtp_pack_plan.h"
#include "ops/launcher/position.h"
#include "ops/launcher/position_plan.h"
#include "ops/launcher/prepare_masked_block.h"
#include "ops/launcher/prepare_masked_block_plan.h"
#include "ops/launcher/prepare_ragged_prefix.h"
#include "ops/launcher/prepare_ragged_prefix_plan.h"
#include "ops/launcher/scalar.h"
#include "ops/launcher/scatter.h"
#include "ops/launcher/scatter_plan.h"
#include "ops/launcher/target_logprobs.h"
#include "ops/launcher/target_logprobs_plan.h"

namespace drelix::emulation {
namespace {

// A four-column weight makes each output depend on its own input column and the three before it,
// so a sequence starts from three carried columns (state in) and leaves three for the next call
// (state out). The three outputs get a tolerance because they are rounded sums; the state is only
// moved, so it has none and must match exactly.
TEST(ConvParity, CausalConvBothRoutesAndProfiles) {
  std::mt19937 rng(61);
  for (const int profile : {0, 1}) {
    const int c = ops::detail::kCausalConvProfiles[profile].channels;
    const int third = ops::detail::kCausalConvProfiles[profile].third_width;
    // Both lengths matter at the window's edge. With 3 tokens every output still reaches into the
    // carried state: the last one, column 2, covers inputs -1 to 2. With 40 tokens, columns 3
    // onwards read x alone.
    for (const int t : {3, 40}) {
      SCOPED_TRACE(::testing::Message() << "channels " << c << " tokens " << t);
      DeviceBuffers b;
      auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(c) * t, "x");
      auto* w = b.allocate<std::uint16_t>(static_cast<std::size_t>(c) * 4, "weight");
      auto* state_in = b.allocate<std::uint16_t>(static_cast<std::size_t>(c) * 3, "state in");
      auto* state_out = b.allocate<std::uint16_t>(static_cast<std::size_t>(c) * 3, "state out");
      // The first two outputs have a fixed height of 2048, so only the third takes its height from
      // the profile.
      auto* o0 = b.allocate<std::uint16_t>(static_cast<std::size_t>(2048) * t, "out0");
      auto* o1 = b.allocate<std::uint16_t>(static_cast<std::size_t>(2048) * t, "out1");
      auto* o2 = b.allocate<std::uint16_t>(static_cast<std::size_t>(third) * t, "out2");
      fill_bf16(x, static_cast<std::size_t>(c) * t, rng, -2.0f, 2.0f);
      fill_bf16(w, static_cast<std::size_t>(c) * 4, rng, -1.0f, 1.0f);
      fill_bf16(state_in, static_cast<std::size_t>(c) * 3, rng, -2.0f, 2.0f);
      // 1/128 is the gap between neighbouring BF16 values just above 1.0, so a result that rounds
      // to the adjacent value can still pass.
      for (auto* out : {o0, o1, o2}) b.tolerate(out, Element::Bf16, 1e-6, 1.0 / 128.0);
      const Tensor xt = tensor(x, DType::BF16, {c, t});
      const Tensor wt = tensor(w, DType::BF16, {c, 4});
      const Tensor si = tensor(state_in, DType::BF16, {c, 3});
      const Tensor so = tensor(state_out, DType::BF16, {c, 3});
      const Tensor t0 = tensor(o0, DType::BF16, {2048, t});
      const Tensor t1 = tensor(o1, DType::BF16, {2048, t});
      const Tensor t2 = tensor(o2, DType::BF16, {third, t});
      // The plan is built from the profile index and sizes alone; the tensors are handed over at
      // launch. The profile must therefore be the one c and third were read from, or the plan and
      // the tensor shapes disagree.
      const auto plan = ops::detail::plan_causal_conv1d(profile, c, t);
      b.expect_parity([&] { ops::causal_conv1d(xt, wt, si, so, t0, t1, t2, b.stream()); },
                      [&] { ops::detail::run_causal_conv1d(plan, xt, wt, si, so, t0, t1, t2, b.stream()); });
    }
  }
}

// The last three rows lie beyond the valid count passed to both sides, yet they hold random logits
// like the others. A kernel that let them into its normalising sum would move away from the
// reference.
TEST(LogprobParity, TargetLogprobsOfEveryColumn) {
  std::mt19937 rng(62);
  for (const int rows : {300, 5000}) {
    constexpr int kColumns = 3;
    DeviceBuffers b;
    auto* logits = b.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * kColumns, "logits");
    auto* ids = b.allocate<std::int32_t>(kColumns, "ids");
    auto* out = b.allocate<float>(kColumns, "out");
    fill_bf16(logits, static_cast<std::size_t>(rows) * kColumns, rng, -10.0f, 10.0f);
    // The modulus keeps each target inside the valid rows. For both sizes the ids come out as 5,
    // 102 and 199, below the limits of 297 and 4997, so the two runs differ in the number of rows
    // and not in the targets.
    for (int c = 0; c < kColumns; ++c) ids[c] = (c * 97 + 5) % (rows - 3);
    b.tolerate(out, Element::Fp32, 1e-5, 1e-5);
    const Tensor lt = tensor(logits, DType::BF16, {rows, kColumns});
    const Tensor it = tensor(ids, DType::I32, {kColumns});
    const Tensor ot = tensor(out, DType::FP32, {kColumns});
    // The valid row count reaches the kernel only through the plan, since the run call does not
    // take it. It has to equal the rows - 3 given to the entry below.
    const auto plan = ops::detail::plan_target_logprobs(rows, rows - 3, kColumns);
    b.expect_parity([&] { ops::target_logprobs(lt, rows - 3, it, ot, b.stream()); },
                    [&] { ops::detail::run_target_logprobs(plan, lt, it, ot, b.stream()); });
  }
}

TEST(MovementParity, PositionsAndScatter) {
  constexpr int kN = 1000;
  DeviceBuffers b;
  auto* source = b.allocate<std::int32_t>(kN, "source");
  auto* delta = b.allocate<std::int32_t>(1, "delta");
  auto* destination = b.allocate<std::int32_t>(kN, "destination");
  // Values run from -7 to 2990 in steps of 3. The negative start and the step make them differ
  // from plain indices, so a kernel that used the index in place of the source value would not
  // match.
  for (int i = 0; i < kN; ++i) source[i] = i * 3 - 7;
  delta[0] = 11;
  const Tensor st = tensor(source, DType::I32, {kN});
  const Tensor dt = tensor(delta, DType::I32, {1});
  const Tensor nt = tensor(destination, DType::I32, {kN});
  // The start value 42 travels in the plan, while the entry takes it as an argument; both must be
  // changed together. The kernel is picked by its name string, which has to fit the run function
  // used below.
  const auto fill_plan = ops::detail::plan_i32_vector("fill_i32_positions_kernel", kN, 42);
  b.expect_parity([&] { ops::fill_i32_positions(nt, 42, b.stream()); },
                  [&] { ops::detail::run_fill_i32_positions(fill_plan, nt, b.stream()); });
  // The plan's value is 0 here because the offset is read from the one-element tensor dt at run
  // time. The destination is the same one the fill check wrote.
  const auto offset_plan = ops::detail::plan_i32_vector("offset_i32_positions_kernel", kN, 0);
  b.expect_parity([&] { ops::offset_i32_positions(st, dt, nt, b.stream()); },
                  [&] { ops::detail::run_offset_i32_positions(offset_plan, st, dt, nt, b.stream()); });

  // The device counters: an increment at the wrap-around point and a set.
  for (const std::int32_t start : {0, -1, 2147483647}) {
    SCOPED_TRACE(::testing::Message() << "counter " << start);
    DeviceBuffers c;
    auto* counter = c.allocate<std::int32_t>(1, "counter");
    counter[0] = start;
    const Tensor ct = tensor(counter, DType::I32, {1});
    // An increment needs no operand, so the plan carries 0. From a start of -1 the counter goes to
    // 0.
    const auto increment = ops::detail::plan_i32_scalar("increment_i32_scalar_kernel", 0);
    c.expect_parity([&] { ops::increment_i32_scalar(ct, c.stream()); },
                    [&] { ops::detail::run_increment_i32_scalar(increment, ct, c.stream()); });
    // The XOR yields a value that differs from both the start and the start plus one, so a set
    // that stores nothing cannot pass by finding its value already there. A start of 0, for
    // example, gives 23130.
    const auto set = ops::detail::plan_i32_scalar("set_i32_scalar_kernel", start ^ 0x5a5a);
    c.expect_parity([&] { ops::set_i32_scalar(ct, start ^ 0x5a5a, c.stream()); },
                    [&] { ops::detail::run_set_i32_scalar(set, ct, c.stream()); });
  }

  std::mt19937 rng(63);
  // Columns of 256, 130 and 7 BF16 values take 512, 260 and 14 bytes: a multiple of 16, a multiple
  // of 4 but not of 8, and one that is not even a whole number of 4-byte words. Copies wider than
  // one element thus meet uneven column ends.
  for (const int d : {256, 130, 7}) {
    constexpr int kColumns = 5;
    constexpr int kTargets = 9;
    DeviceBuffers s;
    auto* src = s.allocate<std::uint16_t>(static_cast<std::size_t>(d) * kColumns, "src");
    auto* indices = s.allocate<std::int32_t>(kColumns, "indices");
    auto* dst = s.allocate<std::uint16_t>(static_cast<std::size_t>(d) * kTargets, "dst");
    fill_bf16(src, static_cast<std::size_t>(d) * kColumns, rng, -5.0f, 5.0f);
    // The targets are out of order, include the first and last of the nine columns, and contain no
    // duplicate, since two sources for one column would leave the result to write order. Columns
    // 1, 2, 5 and 6 are not named and must keep their contents.
    const std::int32_t targets[kColumns] = {8, 0, 3, 4, 7};
    for (int i = 0; i < kColumns; ++i) indices[i] = targets[i];
    const Tensor srct = tensor(src, DType::BF16, {d, kColumns});
    const Tensor it = tensor(indices, DType::I32, {kColumns});
    const Tensor dstt = tensor(dst, DType::BF16, {d, kTargets});
    // Unlike the other plans here, this one also takes the two data addresses, so it can be made
    // only after allocation and belongs to these buffers.
    const auto plan = ops::detail::plan_scatter(d, kColumns, kTargets, srct.data, dstt.data);
    s.expect_parity([&] { ops::scatter(srct, it, dstt, s.stream()); },
                    [&] { ops::detail::run_scatter(plan, srct, it, dstt, s.stream()); });
  }
}

// Both halves only move data, so no tolerance is set. Each input is filled with its own random
// values, which makes swapped or shifted parts show up as mismatches.
TEST(MovementParity, MtpPackAndSplit) {
  std::mt19937 rng(64);
  {
    constexpr int kD = 2048;
    constexpr int kTokens = 3;
    DeviceBuffers b;
    auto* e = b.allocate<std::uint16_t>(kD * kTokens, "embedding norm");
    auto* h = b.allocate<std::uint16_t>(kD * kTokens, "hidden norm");
    auto* out = b.allocate<std::uint16_t>(2 * kD * kTokens, "out");
    fill_bf16(e, kD * kTokens, rng, -1.0f, 1.0f);
    fill_bf16(h, kD * kTokens, rng, -1.0f, 1.0f);
    const Tensor et = tensor(e, DType::BF16, {kD, kTokens});
    const Tensor ht = tensor(h, DType::BF16, {kD, kTokens});
    const Tensor ot = tensor(out, DType::BF16, {2 * kD, kTokens});
    const auto plan = ops::detail::plan_mtp_pack_fc_input(kD, kTokens);
    b.expect_parity([&] { ops::mtp_pack_fc_input(et, ht, ot, b.stream()); },
                    [&] { ops::detail::run_mtp_pack_fc_input(plan, et, ht, ot, b.stream()); });
  }
  {
    constexpr int kD = ops::detail::kMtpHeadDim;
    constexpr int kHq = ops::detail::kMtpQueryHeads;
    constexpr int kHk = ops::detail::kMtpKeyHeads;
    constexpr int kTokens = 2;
    DeviceBuffers b;
    // The input column is exactly as tall as its four parts together: q and gate with kHq heads
    // each, k and v with kHk heads each. No input row is left over.
    const int width = kD * (2 * kHq + 2 * kHk);
    auto* in = b.allocate<std::uint16_t>(static_cast<std::size_t>(width) * kTokens, "attn in");
    auto* q = b.allocate<std::uint16_t>(kD * kHq * kTokens, "q");
    auto* k = b.allocate<std::uint16_t>(kD * kHk * kTokens, "k");
    auto* gate = b.allocate<std::uint16_t>(kD * kHq * kTokens, "gate");
    auto* v = b.allocate<std::uint16_t>(kD * kHk * kTokens, "v");
    fill_bf16(in, static_cast<std::size_t>(width) * kTokens, rng, -1.0f, 1.0f);
    const Tensor it = tensor(in, DType::BF16, {width, kTokens});
    const Tensor qt = tensor(q, DType::BF16, {kD, kHq, kTokens});
    const Tensor kt = tensor(k, DType::BF16, {kD, kHk, kTokens});
    const Tensor gt = tensor(gate, DType::BF16, {kD, kHq, kTokens});
    const Tensor vt = tensor(v, DType::BF16, {kD, kHk, kTokens});
    // The plan takes the token count first, then the flat heights of a query-sized and a key-sized
    // part, heads already multiplied in.
    const auto plan = ops::detail::plan_mtp_split_attn_in(kTokens, kD * kHq, kD * kHk);
    b.expect_parity([&] { ops::mtp_split_attn_in(it, qt, kt, gt, vt, b.stream()); },
                    [&] { ops::detail::run_mtp_split_attn_in(plan, it, qt, kt, gt, vt, b.stream()); });
  }
}

// Three checks share one set of buffers. The positions, lengths and block tensors are passed to
// more than one of them, so reordering the checks can change what a later one starts from.
TEST(MovementParity, DraftBlocksAndBatchScatter) {
  constexpr int kD = 64;
  constexpr int kW = 6;
  constexpr int kLanes = 2;
  constexpr int kSlots = 3;
  constexpr int kSlotColumns = kW;
  std::mt19937 rng(65);
  DeviceBuffers b;
  auto* anchors = b.allocate<std::int32_t>(kLanes, "anchors");
  auto* lengths = b.allocate<std::int32_t>(kLanes, "lengths");
  auto* valid = b.allocate<std::int32_t>(kLanes, "valid columns");
  auto* ids = b.allocate<std::int32_t>(kW * kLanes, "ids");
  auto* positions = b.allocate<std::int32_t>(kW * kLanes, "positions");
  anchors[0] = 77;
  anchors[1] = 88;
  lengths[0] = 30;
  lengths[1] = 5;
  // Lane 0 uses the full width of 6 columns and lane 1 stops at 3, so one launch covers both a
  // full and a partly valid block.
  valid[0] = 6;
  valid[1] = 3;
  const Tensor at = tensor(anchors, DType::I32, {kLanes});
  const Tensor lt = tensor(lengths, DType::I32, {kLanes});
  const Tensor vt = tensor(valid, DType::I32, {kLanes});
  const Tensor it = tensor(ids, DType::I32, {kW, kLanes});
  const Tensor pt = tensor(positions, DType::I32, {kW, kLanes});
  const auto masked = ops::detail::plan_prepare_masked_block(kW, kLanes, 151669);
  b.expect_parity([&] { ops::prepare_masked_block(at, lt, vt, 151669, it, pt, b.stream()); },
                  [&] { ops::detail::run_prepare_masked_block(masked, at, lt, vt, it, pt, b.stream()); });

  auto* source = b.allocate<std::uint16_t>(kD * kSlotColumns * kSlots, "source");
  auto* block = b.allocate<std::uint16_t>(kD * kW * kLanes, "block");
  auto* slots = b.allocate<std::int32_t>(kLanes, "slots");
  auto* starts = b.allocate<std::int32_t>(kLanes, "starts");
  auto* ends = b.allocate<std::int32_t>(kLanes, "ends");
  auto* counts = b.allocate<std::int32_t>(kLanes, "counts");
  auto* scattered = b.allocate<std::uint16_t>(kD * kW * kSlots, "scattered");
  fill_bf16(source, kD * kSlotColumns * kSlots, rng, -3.0f, 3.0f);
  fill_bf16(block, kD * kW * kLanes, rng, -3.0f, 3.0f);
  // Two lanes address three slots, out of order and without repeats. Slot 1 belongs to no lane, so
  // a kernel that used the lane number as the slot would pick the wrong data for both lanes.
  slots[0] = 2;
  slots[1] = 0;
  // The ranges are half open: lane 0 takes columns 1 to 4 and lane 1 takes 0 to 5, the whole slot.
  // The lanes thus differ in both start and length.
  starts[0] = 1;
  starts[1] = 0;
  ends[0] = 5;
  ends[1] = 6;
  // The counts equal end minus start for each lane, 5 - 1 = 4 and 6 - 0 = 6, and must follow if
  // the ranges change.
  counts[0] = 4;
  counts[1] = 6;
  const Tensor st = tensor(source, DType::BF16, {kD, kSlotColumns, kSlots});
  const Tensor bt = tensor(block, DType::BF16, {kD, kW, kLanes});
  const Tensor slot_t = tensor(slots, DType::I32, {kLanes});
  const Tensor start_t = tensor(starts, DType::I32, {kLanes});
  const Tensor end_t = tensor(ends, DType::I32, {kLanes});
  const Tensor count_t = tensor(counts, DType::I32, {kLanes});
  const Tensor scatter_t = tensor(scattered, DType::BF16, {kD, kW, kSlots});
  // This plan and the one for the batch scatter come from the same function with the same sizes;
  // only the kernel name tells them apart, so each has to go to its own run function.
  const auto ragged = ops::detail::plan_column_batch("prepare_ragged_prefix_kernel", kD, kW, kLanes, kSlots);
  b.expect_parity([&] { ops::prepare_ragged_prefix(st, slot_t, start_t, end_t, bt, pt, lt, b.stream()); },
                  [&] {
                    ops::detail::run_prepare_ragged_prefix(ragged, st, slot_t, start_t, end_t, bt, pt, lt,
                                                           b.stream());
                  });
  // The block now serves as the source: its lanes go to slots 2 and 0 with 4 and 6 columns. Slot 1
  // receives nothing, and slot 2 is only partly covered, so stray writes there would break the
  // match.
  const auto batch = ops::detail::plan_column_batch("scatter_bf16_batch_kernel", kD, kW, kLanes, kSlots);
  b.expect_parity(
      [&] { ops::scatter_bf16_batch(bt, slot_t, count_t, scatter_t, b.stream()); },
      [&] { ops::detail::run_scatter_bf16_batch(batch, bt, slot_t, count_t, scatter_t, b.stream()); });
}

}  // namespace
}  // namespace drelix::emulation
