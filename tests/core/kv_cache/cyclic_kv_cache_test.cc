// CyclicKVCache: padding, planning, layout checks and slot copies through the
// host device runtime.
#include "core/cyclic_kv_cache.h"

#include <gtest/gtest.h>

#include <array>

#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::Backing;
using testing_support::calls_of;
using test_errors::expect_error;

// Plans cache layouts, binds them to memory and copies slots between caches. A test first calls
// plan, which reserves K and V blocks in a WorkspaceLayout, then sizes a Backing from the
// workspace total, and lets validate_layout turn memory and layout into a cache whose layers can
// be used. The memory must come from the same workspace as the layout, since the layout's offsets
// point into it. Copies are judged both by the logged cudaMemcpyAsync calls and by contents read
// directly through the tensor pointers.
class CyclicKVCacheTest : public testing_support::HostRuntimeTest {};

TEST_F(CyclicKVCacheTest, CapacityIsPaddedToMultiplesOf128) {
  // Capacities round up: 2049 needs 17 blocks of 128, hence 2176, while 2048 stays as it is. The
  // last case is the largest multiple of 128 that fits in an int32. Planning allocates nothing, so
  // such sizes cost no memory here.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {1, 128}, {128, 128}, {2048, 2048}, {2049, 2176}, {2147483520, 2147483520}};
  for (const auto& [capacity, padded] : cases) {
    WorkspaceLayout workspace;
    const CyclicKVCacheLayout layout = CyclicKVCache::plan(workspace, 1, capacity, 1, 1, 1);
    // The requested capacity is kept next to the padded one, and copy_slot later compares more
    // than the padded size.
    EXPECT_EQ(layout.geometry.capacity, static_cast<std::uint32_t>(capacity));
    EXPECT_EQ(layout.geometry.padded_capacity, padded);
  }
  WorkspaceLayout workspace;
  // One above the largest valid capacity would round up to 2147483648, which no longer fits in an
  // int32.
  expect_error<std::invalid_argument>([&] { CyclicKVCache::plan(workspace, 1, 2147483521, 1, 1, 1); },
                                      "Cyclic KV padded capacity is out of range");
  // Each row has one zero or negative argument and is otherwise valid, so a missing check for that
  // position would show.
  for (const auto& args : {std::array<std::int32_t, 5>{0, 8, 1, 1, 1},
                           {1, 0, 1, 1, 1},
                           {1, 8, 0, 1, 1},
                           {1, 8, 1, -1, 1},
                           {1, 8, 1, 1, 0}}) {
    expect_error<std::invalid_argument>(
        [&] {
          CyclicKVCache::plan(workspace, static_cast<std::uint32_t>(args[0]), args[1], args[2], args[3],
                              args[4]);
        },
        "Cyclic KV geometry is invalid");
  }
  // Refused plans leave the workspace untouched.
  EXPECT_EQ(workspace.size(), 0u);
}

TEST_F(CyclicKVCacheTest, LayersAlternateKAndVAndBind) {
  WorkspaceLayout workspace;
  const CyclicKVCacheLayout layout = CyclicKVCache::plan(workspace, 2, 100, 2, 8, 3);
  ASSERT_EQ(layout.k.size(), 2u);
  // The size uses the padded capacity 128 rather than the requested 100, and ends with 2 bytes per
  // element: 12288 in all. The blocks then start at 0, 12288, 24576 and 36864.
  const std::uint64_t bytes = 8u * 128 * 2 * 3 * 2;
  EXPECT_EQ(layout.k[0].offset, 0u);
  EXPECT_EQ(layout.v[0].offset, bytes);
  EXPECT_EQ(layout.k[1].offset, 2 * bytes);
  EXPECT_EQ(layout.v[1].dtype, DType::FP16);
  EXPECT_EQ(layout.k[1].dtype, DType::BF16);

  Backing backing(workspace.total_bytes(256));
  const CyclicKVCache cache = CyclicKVCache::validate_layout(backing.span(), layout);
  EXPECT_EQ(cache.layer_count(), 2u);
  const CyclicKVLayer layer = cache.layer(1);
  // Layer 1's V is the fourth block, so three blocks precede it.
  EXPECT_EQ(layer.v.data, backing.arena.base() + 3 * bytes);
  EXPECT_EQ(layer.k.ne[1], 128);
  EXPECT_EQ(layer.geometry.capacity, 100u);
  expect_error<std::out_of_range>([&] { cache.layer(2); }, "Cyclic KV layer is out of range");

  CyclicKVCacheLayout bf16_values = layout;
  // K is BF16 and V is FP16. Both are 16 bits wide, so a mix-up changes no size or offset and has
  // to be caught by comparing the types.
  bf16_values.v[1].dtype = DType::BF16;
  expect_error<std::invalid_argument>([&] { CyclicKVCache::validate_layout(backing.span(), bf16_values); },
                                      "Cyclic KV layer layout is inconsistent");
  CyclicKVCacheLayout short_padding = layout;
  // 64 is below the capacity of 100, and is not the 128 that rounding gives.
  short_padding.geometry.padded_capacity = 64;
  expect_error<std::invalid_argument>([&] { CyclicKVCache::validate_layout(backing.span(), short_padding); },
                                      "Cyclic KV layout is inconsistent");
  CyclicKVCacheLayout unpaired = layout;
  // Leaves two K blocks but one V block, so layer 1 would have no values.
  unpaired.v.pop_back();
  expect_error<std::invalid_argument>([&] { CyclicKVCache::validate_layout(backing.span(), unpaired); },
                                      "Cyclic KV layout is inconsistent");
}

// Writes consecutive 16-bit patterns, not converted numbers, so that slots differ from each other.
// With the geometry used below a slot has 2048 elements: source slot 1 of layer 0's K starts at 1
// + 2048 = 2049.
void fill(const Tensor& t, std::uint16_t base) {
  auto* values = reinterpret_cast<std::uint16_t*>(t.data);
  for (std::int64_t i = 0; i < t.elements(); ++i) values[i] = static_cast<std::uint16_t>(base + i);
}

std::vector<std::uint16_t> slot_bytes(const Tensor& t, std::int32_t slot) {
  // Dimension 3 selects the slot. It is the outermost one, so a slot is contiguous and can be read
  // as a flat range.
  const Tensor s = t.slice(3, slot, 1);
  const auto* values = reinterpret_cast<const std::uint16_t*>(s.data);
  return std::vector<std::uint16_t>(values, values + s.elements());
}

TEST_F(CyclicKVCacheTest, CopySlotBetweenCachesWithDifferentSlotCounts) {
  WorkspaceLayout source_workspace;
  const auto source_layout = CyclicKVCache::plan(source_workspace, 2, 130, 2, 4, 2);
  WorkspaceLayout destination_workspace;
  const auto destination_layout = CyclicKVCache::plan(destination_workspace, 2, 130, 2, 4, 5);
  Backing source_backing(source_workspace.total_bytes(256));
  Backing destination_backing(destination_workspace.total_bytes(256));
  const CyclicKVCache source = CyclicKVCache::validate_layout(source_backing.span(), source_layout);
  const CyclicKVCache destination =
      CyclicKVCache::validate_layout(destination_backing.span(), destination_layout);
  for (std::uint32_t l = 0; l < 2; ++l) {
    fill(source.layer(l).k, static_cast<std::uint16_t>(100 * l + 1));
    fill(source.layer(l).v, static_cast<std::uint16_t>(100 * l + 50));
    fill(destination.layer(l).k, 7);
    fill(destination.layer(l).v, 7);
  }
  // Snapshot of the slot next to the target, to detect a copy that writes outside slot 3.
  const std::vector<std::uint16_t> other_slot = slot_bytes(destination.layer(0).k, 2);

  host::clear_call_log();
  destination.copy_slot(source, 1, 3, nullptr);
  const auto copies = calls_of("cudaMemcpyAsync");
  ASSERT_EQ(copies.size(), 4u);  // K then V, per layer
  // args[0] is the destination pointer and args[1] the source pointer, each offset by its own slot
  // number.
  EXPECT_EQ(copies[0].args[0], destination.layer(0).k.slice(3, 3, 1).data);
  EXPECT_EQ(copies[1].args[1], source.layer(0).v.slice(3, 1, 1).data);
  EXPECT_EQ(copies[2].args[0], destination.layer(1).k.slice(3, 3, 1).data);
  for (std::uint32_t l = 0; l < 2; ++l) {
    EXPECT_EQ(slot_bytes(destination.layer(l).k, 3), slot_bytes(source.layer(l).k, 1));
    EXPECT_EQ(slot_bytes(destination.layer(l).v, 3), slot_bytes(source.layer(l).v, 1));
  }
  EXPECT_EQ(slot_bytes(destination.layer(0).k, 2), other_slot);

  host::clear_call_log();
  // Copying a slot onto itself is accepted and issues no copy, as the empty log below confirms.
  destination.copy_slot(destination, 4, 4, nullptr);
  // Slot 2 is one past the source's last slot but valid in the destination, so each index must be
  // checked against its own cache.
  expect_error<std::out_of_range>([&] { destination.copy_slot(source, 2, 0, nullptr); },
                                  "Cyclic KV source slot is out of range");
  expect_error<std::out_of_range>([&] { destination.copy_slot(source, 0, 5, nullptr); },
                                  "Cyclic KV destination slot is out of range");
  WorkspaceLayout other_workspace;
  // Capacity 129 pads to 256 just as 130 does, so the block sizes match. The copy is still refused
  // because the requested capacities differ.
  const auto other_layout = CyclicKVCache::plan(other_workspace, 2, 129, 2, 4, 2);
  Backing other_backing(other_workspace.total_bytes(256));
  const CyclicKVCache other = CyclicKVCache::validate_layout(other_backing.span(), other_layout);
  expect_error<std::invalid_argument>([&] { destination.copy_slot(other, 0, 0, nullptr); },
                                      "Cyclic KV copy requires identical component geometry");
  // Covers the self-copy and the three refusals: none may start copying before its checks are
  // complete.
  EXPECT_TRUE(calls_of("cudaMemcpyAsync").empty());

  // A failed copy prints the checked call as written and aborts.
  EXPECT_DEATH(
      {
        host::inject_fault("cudaMemcpyAsync", 2, cudaErrorInvalidValue);
        destination.copy_slot(source, 1, 3, nullptr);
      },
      "CUDA_CHECK\\(cudaMemcpyAsync\\(destination_v\\.data, source_v\\.data, destination_v\\.bytes\\(\\), "
      "cudaMemcpyDeviceToDevice, stream\\)\\) failed: cudaErrorInvalidValue");
}

}  // namespace
}  // namespace drelix
