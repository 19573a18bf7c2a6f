/*
 * Checks that the slots of a StateImage hold, copy, clear and refuse data as one unit spread over
 * several device tensors. A fixture plans a device layout, backs it with host-addressable memory
 * and fills that memory with nonzero noise, so both a missed write and a stray one show up. Two
 * helpers list a slot's tensors and the matching host offsets in the same order, and the tests
 * walk those lists side by side. Contents are compared byte for byte, while the call log shows
 * which copies were enqueued, or that none were.
 */
#include "models/qwen3_5/state/state_image_slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/kv_cache/kv_test_support.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/state/host_state_pool.h"
#include "models/qwen3_5/state/state_test_support.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace state_image_slots_test {

using testing::dflash_geometry;
using testing::small_geometry;
using testing_support::Backing;
using testing_support::calls_of;
using test_errors::expect_error;

using Bytes = std::vector<std::uint8_t>;

// Device addresses are dereferenced directly, which works because the memory behind these tests is
// host memory. The result is a copy, so a snapshot taken before an operation keeps the old bytes
// for a later comparison.
Bytes read(std::uint64_t address, std::uint64_t bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(address);
  return Bytes(data, data + bytes);
}
Bytes read(const Tensor& t) { return read(t.data, t.bytes()); }
Bytes read(const std::uint8_t* data, std::uint64_t bytes) { return Bytes(data, data + bytes); }

// Writes bytes that depend on the seed and the position, so two slots, or two fills of one image,
// can be told apart.
void fill(std::uint64_t address, std::uint64_t bytes, std::uint8_t seed) {
  auto* data = reinterpret_cast<std::uint8_t*>(address);
  // The seed only alters the low eight bits, so the starting state is never zero, the one value at
  // which xorshift would stay stuck.
  std::uint32_t state = 0x9E3779B9u ^ seed;  // xorshift: no period a slot stride could match
  for (std::uint64_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data[i] = static_cast<std::uint8_t>(state | 1);  // never zero
  }
}

// After a fill no byte is zero, so this is false for any filled tensor until something clears it.
bool all_zero(const Tensor& t) {
  for (std::uint8_t b : read(t)) {
    if (b != 0) return false;
  }
  return true;
}

// Every component tensor of one slot, in host-layout order.
std::vector<Tensor> components(const StateImageSlots& slots, std::int32_t slot) {
  // The order here has to match host_offsets() entry for entry, since the tests pair the two by
  // index. For dflash_geometry it gives conv and recurrent for layer 0, the same for layer 1, the
  // hidden row at index 4, then ring K and V: seven tensors. For small_geometry the list ends
  // after five.
  std::vector<Tensor> result;
  const LinearAttentionStatePool& pool = slots.linear_state();
  for (std::uint32_t layer = 0; layer < pool.layer_count(); ++layer) {
    result.push_back(pool.conv_slot(layer, slot));
    result.push_back(pool.recurrent_slot(layer, slot));
  }
  result.push_back(slots.hidden_row(slot));
  // A null ring cache means the geometry has no DFlash part, and the slot then ends with its
  // hidden row.
  if (const CyclicKVCache* rings = slots.dflash_local()) {
    for (std::uint32_t layer = 0; layer < rings->layer_count(); ++layer) {
      result.push_back(rings->layer(layer).k.slice(3, slot, 1));
      result.push_back(rings->layer(layer).v.slice(3, slot, 1));
    }
  }
  return result;
}

// Host byte offsets of the same components.
std::vector<std::uint64_t> host_offsets(const StateImageHostLayout& h) {
  // With dflash_geometry this yields 0, 256, 36, 384, 512, 768 and 4864: a conv layer takes 6 * 3
  // * 2 = 36 bytes, and a recurrent layer takes half of the 256-byte range. Layers are interleaved
  // here although each kind is contiguous in the image.
  std::vector<std::uint64_t> result;
  for (std::uint64_t layer = 0; layer < h.geometry.layers; ++layer) {
    result.push_back(h.linear_conv.offset + layer * h.linear_conv_layer_bytes);
    result.push_back(h.linear_recurrent.offset + layer * h.linear_recurrent_layer_bytes);
  }
  result.push_back(h.continuation_hidden.offset);
  // The optional K component doubles as the test for rings, so an image without them adds no
  // entries.
  for (std::uint64_t layer = 0; h.dflash_local_k && layer < h.geometry.dflash_layers; ++layer) {
    result.push_back(h.dflash_local_k->offset + layer * h.dflash_local_layer_bytes);
    result.push_back(h.dflash_local_v->offset + layer * h.dflash_local_layer_bytes);
  }
  return result;
}

// Members are initialised in declaration order, and that order matters: plan() records its needs
// in the workspace, the backing is sized from the finished workspace, and the slots are then laid
// over the backing with the planned layout. Moving a member would size or bind the memory too
// early.
struct Fixture {
  explicit Fixture(const StateImageGeometry& geometry)
      : layout(plan(geometry)), backing(workspace.total_bytes(256)), slots(backing.span(), layout) {
    // Runs after the slots are built, so every slot starts with nonzero contents whatever
    // construction left there.
    fill(backing.arena.base(), backing.arena.capacity(), 3);
  }
  StateImageDeviceLayout plan(const StateImageGeometry& geometry) {
    return plan_state_image_device_layout(workspace, geometry);
  }
  WorkspaceLayout workspace;
  StateImageDeviceLayout layout;
  Backing backing;
  StateImageSlots slots;
};

class StateImageSlotsTest : public testing_support::HostRuntimeTest {};

// Goes from slot 1 to the host and from there to slot 2, so the return trip cannot pass merely
// because the bytes were already in place.
TEST_F(StateImageSlotsTest, MovesAnImageToTheHostAndBackComponentByComponent) {
  Fixture f(dflash_geometry());
  HostStatePool pool(f.slots.host_layout_, 2);
  const HostStateImage image = pool.resolve(*pool.acquire());
  // The noise in slot 1 has no zero byte, so a component that was not copied would differ from
  // this cleared image.
  std::memset(image.data, 0, f.slots.host_layout_.image_bytes);
  const std::vector<Tensor> source = components(f.slots, 1);
  const std::vector<std::uint64_t> offsets = host_offsets(f.slots.host_layout_);
  ASSERT_EQ(source.size(), offsets.size());

  host::clear_call_log();
  f.slots.copy_to_host(1, image, nullptr);
  auto copies = calls_of("cudaMemcpyAsync");
  ASSERT_EQ(copies.size(), source.size());
  // The work estimate for a transfer must agree with the number of copies really issued, one per
  // component.
  ASSERT_EQ(copies.size(), state_image_transfer_work(f.slots.host_layout_).operations);
  for (std::size_t i = 0; i < source.size(); ++i) {
    SCOPED_TRACE(i);
    // The arguments are destination, source, byte count and direction, as cudaMemcpyAsync takes
    // them.
    EXPECT_EQ(copies[i].args[0], reinterpret_cast<std::uint64_t>(image.data + offsets[i]));
    EXPECT_EQ(copies[i].args[1], source[i].data);
    EXPECT_EQ(copies[i].args[2], source[i].bytes());
    EXPECT_EQ(copies[i].args[3], static_cast<std::uint64_t>(cudaMemcpyDeviceToHost));
    EXPECT_EQ(read(image.data + offsets[i], source[i].bytes()), read(source[i]));
  }

  const std::vector<Tensor> target = components(f.slots, 2);
  host::clear_call_log();
  f.slots.copy_from_host(image, 2, nullptr);
  copies = calls_of("cudaMemcpyAsync");
  ASSERT_EQ(copies.size(), target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].args[0], target[i].data);
    EXPECT_EQ(copies[i].args[1], reinterpret_cast<std::uint64_t>(image.data + offsets[i]));
    EXPECT_EQ(copies[i].args[3], static_cast<std::uint64_t>(cudaMemcpyHostToDevice));
    // Slot 1 was only read, so it still serves as the reference for what slot 2 should hold.
    EXPECT_EQ(read(target[i]), read(source[i]));
  }
}

// Copies on a stream touch the pinned image when the stream reaches them, not when they are
// enqueued. A caller must therefore keep the image alive and unchanged until then.
TEST_F(StateImageSlotsTest, PinnedImagesAreReadAndWrittenWhenTheStreamRuns) {
  Fixture f(small_geometry());
  HostStatePool pool(f.slots.host_layout_, 1);
  const HostStateImage image = pool.resolve(*pool.acquire());
  const std::uint64_t image_bytes = f.slots.host_layout_.image_bytes;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // Deferred mode holds enqueued work back until drain(), which makes the gap between enqueueing
  // and running observable.
  host::set_stream_mode(host::StreamMode::kDeferred);

  fill(reinterpret_cast<std::uint64_t>(image.data), image_bytes, 10);
  f.slots.copy_from_host(image, 0, stream);
  fill(reinterpret_cast<std::uint64_t>(image.data), image_bytes, 90);  // before the copy runs
  // Taken after the second fill, so the row can only match if the copy reads the image late. The
  // 20 bytes are one hidden row of 10 BF16 values.
  const Bytes expected = read(image.data + f.slots.host_layout_.continuation_hidden.offset, 20);
  EXPECT_GT(host::pending_work(stream), 0u);
  EXPECT_NE(read(f.slots.hidden_row(0)), expected);
  host::drain(stream);
  EXPECT_EQ(read(f.slots.hidden_row(0)), expected);

  std::memset(image.data, 0, image_bytes);
  f.slots.copy_to_host(1, image, stream);
  const Bytes hidden = read(f.slots.hidden_row(1));
  // The image is still all zeros at this point, because the copy out of slot 1 is only queued.
  EXPECT_NE(read(image.data + f.slots.host_layout_.continuation_hidden.offset, 20), hidden);
  host::drain(stream);
  EXPECT_EQ(read(image.data + f.slots.host_layout_.continuation_hidden.offset, 20), hidden);

  host::set_stream_mode(host::StreamMode::kEager);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(StateImageSlotsTest, CopiesWholeImagesOrTheRingsAloneBetweenSlots) {
  Fixture f(dflash_geometry());
  const std::vector<Tensor> source = components(f.slots, 0);
  const std::vector<Tensor> target = components(f.slots, 2);
  // Slot 1 lies between source and target, so its row would show a copy that spilled over the slot
  // boundary.
  const Bytes neighbour = read(f.slots.hidden_row(1));

  f.slots.copy_dflash_local(0, 2, nullptr);
  for (std::size_t i = 0; i < target.size(); ++i) {
    SCOPED_TRACE(i);
    // Indices 0 to 4 are two conv and recurrent pairs plus the hidden row; 5 and 6 are the ring's
    // K and V.
    if (i < 5) {
      EXPECT_NE(read(target[i]), read(source[i]));  // GDN state and hidden row untouched
    } else {
      EXPECT_EQ(read(target[i]), read(source[i]));
    }
  }
  f.slots.copy_slot(0, 2, nullptr);
  for (std::size_t i = 0; i < target.size(); ++i) EXPECT_EQ(read(target[i]), read(source[i]));
  EXPECT_EQ(read(f.slots.hidden_row(1)), neighbour);

  host::clear_call_log();
  // Copying a slot onto itself enqueues nothing, for whole images and for the rings alone.
  f.slots.copy_slot(1, 1, nullptr);
  f.slots.copy_dflash_local(2, 2, nullptr);
  EXPECT_TRUE(host::call_log().empty());
}

TEST_F(StateImageSlotsTest, ZeroesOneSlotOrAll) {
  Fixture f(dflash_geometry());
  const Bytes neighbour = read(f.slots.hidden_row(0));
  f.slots.zero_slot(1, nullptr);
  for (const Tensor& t : components(f.slots, 1)) EXPECT_TRUE(all_zero(t));
  EXPECT_EQ(read(f.slots.hidden_row(0)), neighbour);
  for (const Tensor& t : components(f.slots, 2)) EXPECT_FALSE(all_zero(t));

  f.slots.zero_all(nullptr);
  for (std::int32_t slot = 0; slot < 3; ++slot) {
    for (const Tensor& t : components(f.slots, slot)) EXPECT_TRUE(all_zero(t));
  }
}

// Each refusal must come before any device call, since a copy abandoned halfway would leave a slot
// with components from two images. Several calls carry two faults to pin down which check runs
// first.
TEST_F(StateImageSlotsTest, RefusesBadSlotsAndForeignImagesBeforeEnqueueingAnything) {
  Fixture f(small_geometry());
  Fixture rings(dflash_geometry());
  HostStatePool pool(f.slots.host_layout_, 1);
  const HostStateImage image = pool.resolve(*pool.acquire());
  HostStatePool other(rings.slots.host_layout_, 1);
  const HostStateImage foreign = other.resolve(*other.acquire());
  // The same components with the hidden row moved 256 bytes further, from 512 to 768. The layout
  // is plausible in itself but does not describe the slots' image.
  StateImageHostLayout shifted = f.slots.host_layout_;
  shifted.continuation_hidden.offset += 256;
  shifted.image_bytes += 256;

  host::clear_call_log();
  using Range = std::out_of_range;
  expect_error<Range>([&] { f.slots.copy_slot(3, 0, nullptr); }, "StateImage copy source is out of range");
  // Both slots are bad, and the source is reported.
  expect_error<Range>([&] { f.slots.copy_slot(-1, 9, nullptr); }, "StateImage copy source is out of range");
  expect_error<Range>([&] { f.slots.copy_slot(0, 3, nullptr); }, "StateImage copy destination is out of range");
  // These slots have no rings, yet the range error wins: indices are checked before the component
  // is looked for.
  expect_error<Range>([&] { f.slots.copy_dflash_local(3, 0, nullptr); },
                      "StateImage DFlash copy source is out of range");
  expect_error<Range>([&] { f.slots.copy_dflash_local(0, -1, nullptr); },
                      "StateImage DFlash copy destination is out of range");
  expect_error<std::logic_error>([&] { f.slots.copy_dflash_local(0, 1, nullptr); },
                                 "StateImage has no DFlash local component");
  // Equal slots do not hide the missing component, so the shortcut for a self-copy comes after
  // this check.
  expect_error<std::logic_error>([&] { f.slots.copy_dflash_local(1, 1, nullptr); },
                                 "StateImage has no DFlash local component");
  expect_error<Range>([&] { f.slots.copy_from_host(image, 3, nullptr); },
                      "StateImage copy-from-host destination is out of range");
  expect_error<Range>([&] { f.slots.copy_to_host(-1, image, nullptr); },
                      "StateImage copy-to-host source is out of range");
  expect_error<Range>([&] { f.slots.zero_slot(3, nullptr); }, "StateImage zero slot is out of range");
  expect_error<Range>([&] { f.slots.hidden_row(3); }, "StateImage slot is out of range");

  const std::string mismatch = "Host and device StateImage layouts do not match";
  // In turn: no data, no layout, a layout that differs only in offset and size, and a whole image
  // from a pool with rings.
  const HostStateImage refused[] = {{nullptr, image.layout}, {image.data, nullptr}, {image.data, &shifted},
                                    {foreign.data, foreign.layout}};
  for (const HostStateImage& bad : refused) {
    expect_error<std::invalid_argument>([&] { f.slots.copy_from_host(bad, 0, nullptr); }, mismatch);
    expect_error<std::invalid_argument>([&] { f.slots.copy_to_host(0, bad, nullptr); }, mismatch);
  }
  EXPECT_TRUE(host::call_log().empty());
}

// Each case starts from a valid plan and breaks one agreement between its parts, so the message
// identifies the check that caught it.
TEST_F(StateImageSlotsTest, RefusesDeviceComponentsThatDescribeAnotherImage) {
  WorkspaceLayout workspace;
  const StateImageDeviceLayout base = plan_state_image_device_layout(workspace, dflash_geometry());
  Backing backing(workspace.total_bytes(256));

  StateImageDeviceLayout hidden = base;
  hidden.continuation_hidden.ne[0] = 5;
  // 5 values * 3 slots * 2 bytes: the size fits the altered shape, which leaves the disagreement
  // with the image's width of 10 as the fault.
  hidden.continuation_hidden.bytes = 5 * 3 * 2;
  expect_error<std::invalid_argument>([&] { StateImageSlots(backing.span(), hidden); },
                                      "StateImage continuation hidden layout is inconsistent");
  StateImageDeviceLayout flag = base;
  // The ring plan is still present, so the flag and the component contradict each other.
  flag.has_dflash = false;
  expect_error<std::invalid_argument>([&] { StateImageSlots(backing.span(), flag); },
                                      "StateImage DFlash layout is inconsistent");
  StateImageDeviceLayout host = base;
  host.host_layout = make_state_image_host_layout([] {
    StateImageGeometry g = dflash_geometry();
    // The device conv state was planned for a width of 3.
    g.conv_width = 4;
    return g;
  }());
  expect_error<std::invalid_argument>([&] { StateImageSlots(backing.span(), host); },
                                      "StateImage host layout does not match its device components");

  StateImageDeviceLayout slots = base;
  WorkspaceLayout scratch;
  // Planned in a scratch workspace to leave the real one alone. The ring has the usual one layer,
  // capacity 1 and two heads of 8, but 4 slots where the other components have 3.
  slots.dflash_local = CyclicKVCache::plan(scratch, 1, 1, 2, 8, 4);
  expect_error<std::invalid_argument>([&] { StateImageSlots(backing.span(), slots); },
                                      "StateImage components do not share one slot geometry");
}

// The StateImage store reaches the slots and the pool through its narrow
// interfaces: a fresh active image lands on a zeroed Device slot.
TEST_F(StateImageSlotsTest, ServesTheStateImageStore) {
  Fixture f(small_geometry());
  HostStatePool pool(f.slots.host_layout_, 2);
  StateImageStore store(f.slots, &pool, 8);
  const std::optional<StateImageHandle> image = store.allocate_active(nullptr);
  ASSERT_TRUE(image.has_value());
  // The fixture's noise makes this meaningful: the slot can only read as zero if the allocation
  // cleared it.
  for (const Tensor& t : components(f.slots, static_cast<std::int32_t>(store.device_slot(*image)))) {
    EXPECT_TRUE(all_zero(t));
  }
}

}  // namespace state_image_slots_test
}  // namespace
}  // namespace drelix::models::qwen3_5
