// LinearAttentionStatePool: planning, binding, slot views, and slot copies and
// zeroing through the host device runtime.
#include "core/linear_attention_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::Backing;
using testing_support::calls_of;
using test_errors::expect_error;

// Checks a pool that keeps a convolution tensor and a recurrent tensor per layer, both divided
// into slots. A test plans a layout into a WorkspaceLayout, allocates a Backing of the planned
// size and builds the pool over that span, so the plan has to come first and the backing has to
// outlive the pool. Expected addresses are worked out from the layout's offsets, and copies and
// zeroing are checked twice: by the calls in the runtime log and by the floats left in memory. The
// log is cleared just before the operation under test, because the counts cover everything logged
// since then.
class LinearAttentionStateTest : public testing_support::HostRuntimeTest {};

// Small enough to work out by hand: a conv slot is 16 * 3 floats, or 192 bytes, and a recurrent
// slot is 8 * 4 * 2 floats, or 256 bytes. The extents differ from one another where a swap would
// matter, so a view with exchanged dimensions fails. The conv dtype is FP32 because fill_pool and
// slot_values read both tensors as floats.
LinearAttentionStateSpec small_spec() {
  LinearAttentionStateSpec spec;
  spec.layers = 3;
  spec.conv_channels = 16;
  spec.conv_width = 3;
  spec.value_heads = 2;
  spec.value_head_dim = 4;
  spec.key_head_dim = 8;
  spec.slot_count = 4;
  spec.conv_dtype = DType::FP32;
  return spec;
}

// Recurrent state takes four bytes per element even when conv is BF16: 128 * 128 * 48 * 9 * 4 =
// 28,311,552. Each layer places conv first and recurrent right behind it, so layer 1 starts at
// 442,368 + 28,311,552 = 28,753,920.
TEST_F(LinearAttentionStateTest, ModelSizedLayersAlternateWithOneStride) {
  LinearAttentionStateSpec spec;
  spec.layers = 2;
  spec.conv_channels = 8192;
  spec.conv_width = 3;
  spec.value_heads = 48;
  spec.value_head_dim = 128;
  spec.key_head_dim = 128;
  spec.slot_count = 9;
  spec.conv_dtype = DType::BF16;
  WorkspaceLayout workspace;
  const LinearAttentionStatePoolLayout layout = LinearAttentionStatePool::plan(workspace, spec);
  ASSERT_EQ(layout.conv.size(), 2u);
  EXPECT_EQ(layout.conv[0].bytes, 8192u * 3 * 9 * 2);  // 442,368
  EXPECT_EQ(layout.recurrent[0].bytes, 28311552u);
  EXPECT_EQ(layout.recurrent[0].offset, 442368u);
  EXPECT_EQ(layout.conv[1].offset, 28753920u);
  EXPECT_EQ(layout.recurrent[1].offset, 28753920u + 442368u);

  Backing backing(workspace.total_bytes(256));
  const LinearAttentionStatePool pool(backing.span(), layout);
  const LinearAttentionStateLayout state = pool.state_layout();
  // Both strides are the distance between the same tensor in neighbouring layers, so each one
  // spans a whole conv and recurrent pair, not the tensor's own size.
  EXPECT_EQ(state.conv_layer_stride, 28753920u);
  EXPECT_EQ(state.recurrent_layer_stride, 28753920u);
  EXPECT_EQ(state.conv.data, backing.arena.base());
  EXPECT_EQ(state.recurrent.ne[3], 9);
}

// With a single layer there is no second offset to subtract, so the stride is defined as zero.
TEST_F(LinearAttentionStateTest, OneLayerHasZeroStrides) {
  LinearAttentionStateSpec spec = small_spec();
  spec.layers = 1;
  WorkspaceLayout workspace;
  const auto layout = LinearAttentionStatePool::plan(workspace, spec);
  Backing backing(workspace.total_bytes(256));
  const LinearAttentionStatePool pool(backing.span(), layout);
  EXPECT_EQ(pool.state_layout().conv_layer_stride, 0u);
  EXPECT_EQ(pool.state_layout().recurrent_layer_stride, 0u);
}

// Each case starts from a valid spec and breaks it. The first two break two fields at once, which
// pins the order of the checks: with layers and conv_channels both zero, the layers message has to
// win.
TEST_F(LinearAttentionStateTest, PlanRefusesSpecsInOrder) {
  struct Case {
    std::function<void(LinearAttentionStateSpec&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& s) {
         s.layers = 0;
         s.conv_channels = 0;
       },
       "LinearAttentionStatePool layers must be nonzero"},
      {[](auto& s) {
         s.conv_channels = 0;
         s.conv_width = 0;
       },
       "LinearAttentionStatePool conv_channels must be positive"},
      {[](auto& s) { s.conv_width = -1; }, "LinearAttentionStatePool conv_width must be positive"},
      {[](auto& s) { s.value_heads = 0; }, "LinearAttentionStatePool value_heads must be positive"},
      {[](auto& s) { s.value_head_dim = 0; }, "LinearAttentionStatePool value_head_dim must be positive"},
      {[](auto& s) { s.key_head_dim = 0; }, "LinearAttentionStatePool key_head_dim must be positive"},
      {[](auto& s) { s.slot_count = 0; }, "LinearAttentionStatePool slot_count must be positive"},
      {[](auto& s) { s.conv_dtype = DType::FP16; },
       "LinearAttentionStatePool conv_dtype must be BF16 or FP32"},
  };
  for (const Case& c : cases) {
    LinearAttentionStateSpec spec = small_spec();
    c.edit(spec);
    WorkspaceLayout workspace;
    expect_error<std::invalid_argument>([&] { LinearAttentionStatePool::plan(workspace, spec); }, c.message);
    // A refused plan must leave the workspace as it was, so the caller can go on planning other
    // regions in it.
    EXPECT_EQ(workspace.size(), 0u) << c.message;
  }
  LinearAttentionStateSpec spec = small_spec();
  // This is 2^31, one more than the largest int32, so it passes the nonzero check and fails on
  // range, with a different exception type from the cases above.
  spec.layers = 0x80000000u;
  WorkspaceLayout workspace;
  expect_error<std::overflow_error>([&] { LinearAttentionStatePool::plan(workspace, spec); },
                                    "LinearAttentionStatePool layer count exceeds int32");
}

// The constructor compares the layout with the spec it carries, so a layout edited after planning
// is refused. Each copy below breaks one relation.
TEST_F(LinearAttentionStateTest, ConstructorRefusesInconsistentLayouts) {
  WorkspaceLayout workspace;
  const auto layout = LinearAttentionStatePool::plan(workspace, small_spec());
  Backing backing(workspace.total_bytes(256));

  auto missing = layout;
  missing.recurrent.pop_back();
  expect_error<std::invalid_argument>([&] { LinearAttentionStatePool(backing.span(), missing); },
                                      "LinearAttentionStatePool layout layer counts are inconsistent");
  // The two lists still agree with each other here, at two entries each; the mismatch is with the
  // three layers of the spec.
  auto fewer = layout;
  fewer.conv.pop_back();
  fewer.recurrent.pop_back();
  expect_error<std::invalid_argument>([&] { LinearAttentionStatePool(backing.span(), fewer); },
                                      "LinearAttentionStatePool layout layer counts are inconsistent");
  auto resized = layout;
  // Four bytes is one float, the smallest whole-element error the size check could meet.
  resized.recurrent[1].bytes -= 4;
  expect_error<std::logic_error>([&] { LinearAttentionStatePool(backing.span(), resized); },
                                 "LinearAttentionStatePool layout tensor byte size is inconsistent");
  auto uneven = layout;
  // Layer 2 moves behind its old recurrent tensor, with conv still ahead of recurrent. The step
  // from conv[1] to conv[2] grows while the step from conv[0] to conv[1] stays, so one stride can
  // no longer describe all three layers.
  uneven.conv[2].offset = uneven.recurrent[2].offset + uneven.recurrent[2].bytes + 256;
  uneven.recurrent[2].offset = uneven.conv[2].offset + 1024;
  // The moved tensors end past the planned size. The extra 4096 bytes keep them inside the span,
  // so that the stride is what gets refused and not the bounds.
  Backing larger(workspace.total_bytes(256) + 4096);
  expect_error<std::logic_error>([&] { LinearAttentionStatePool(larger.span(), uneven); },
                                 "LinearAttentionStatePool conv layer stride is not constant");
}

TEST_F(LinearAttentionStateTest, SlotViewsAddressTheirSlot) {
  WorkspaceLayout workspace;
  const auto layout = LinearAttentionStatePool::plan(workspace, small_spec());
  Backing backing(workspace.total_bytes(256));
  const LinearAttentionStatePool pool(backing.span(), layout);

  const Tensor conv = pool.conv_slot(1, 2);
  // Slot 2 starts two conv slots into the layer's tensor: 2 * 192 = 384 bytes.
  EXPECT_EQ(conv.data, backing.arena.base() + layout.conv[1].offset + 2u * 16 * 3 * 4);
  EXPECT_EQ(conv.ne[0], 16);
  EXPECT_EQ(conv.ne[1], 3);
  // A slot view keeps the slot dimension with extent 1, while layer_view below still shows all 4
  // slots there.
  EXPECT_EQ(conv.ne[2], 1);
  const Tensor recurrent = pool.recurrent_slot(2, 3);
  // Slot 3 starts 3 * 256 = 768 bytes into the layer's recurrent tensor.
  EXPECT_EQ(recurrent.data, backing.arena.base() + layout.recurrent[2].offset + 3u * 8 * 4 * 2 * 4);
  EXPECT_EQ(recurrent.ne[0], 8);
  EXPECT_EQ(recurrent.ne[1], 4);
  EXPECT_EQ(recurrent.ne[2], 2);
  EXPECT_EQ(recurrent.ne[3], 1);
  EXPECT_EQ(pool.layer_view(1).conv.ne[2], 4);

  expect_error<std::out_of_range>([&] { pool.conv_slot(3, 0); },
                                  "LinearAttentionStatePool conv_slot layer out of range");
  // Slot 4 is the first index past the end, and -1 below checks that the signed slot is also
  // bounded from below.
  expect_error<std::out_of_range>([&] { pool.recurrent_slot(0, 4); },
                                  "LinearAttentionStatePool recurrent_slot slot out of range");
  expect_error<std::out_of_range>([&] { pool.recurrent_slot(0, -1); },
                                  "LinearAttentionStatePool recurrent_slot slot out of range");
  expect_error<std::out_of_range>([&] { pool.layer_view(3); },
                                  "LinearAttentionStatePool layer_view layer out of range");
}

// Every float of the pool gets a distinct non-zero value.
void fill_pool(const LinearAttentionStatePool& pool) {
  for (std::uint32_t layer = 0; layer < pool.layer_count(); ++layer) {
    const LinearAttentionLayerState state = pool.layer_view(layer);
    for (const Tensor& t : {state.conv, state.recurrent}) {
      float* values = reinterpret_cast<float*>(t.data);
      // Values start at 1, so a zero found later can only come from zeroing. The layer term is
      // larger than any element index here, which keeps layers apart, and the sums are small
      // enough for a float to hold exactly.
      for (std::int64_t i = 0; i < t.elements(); ++i) values[i] = 1.0f + layer * 100000.0f + i;
    }
  }
}

// Takes a snapshot that stays valid after the pool changes. It reads the elements as one
// consecutive block, which holds for a slot because the slot dimension is the outermost one.
std::vector<float> slot_values(const Tensor& slot) {
  const float* values = reinterpret_cast<const float*>(slot.data);
  return std::vector<float>(values, values + slot.elements());
}

TEST_F(LinearAttentionStateTest, CopySlotCopiesEveryLayerConvFirst) {
  WorkspaceLayout workspace;
  const auto layout = LinearAttentionStatePool::plan(workspace, small_spec());
  Backing backing(workspace.total_bytes(256));
  const LinearAttentionStatePool pool(backing.span(), layout);
  fill_pool(pool);
  const std::vector<float> untouched = slot_values(pool.recurrent_slot(1, 0));

  host::clear_call_log();
  pool.copy_slot(1, 2, nullptr);
  const auto copies = calls_of("cudaMemcpyAsync");
  // Three layers times two tensors. Calls 0 to 2 are the conv copies of layers 0 to 2 and calls 3
  // to 5 the recurrent ones, hence the index 3 + layer below.
  ASSERT_EQ(copies.size(), 6u);
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    EXPECT_EQ(copies[layer].args[0], pool.conv_slot(layer, 2).data);
    EXPECT_EQ(copies[layer].args[1], pool.conv_slot(layer, 1).data);
    EXPECT_EQ(copies[3 + layer].args[0], pool.recurrent_slot(layer, 2).data);
    EXPECT_EQ(copies[layer].args[3], static_cast<std::uint64_t>(cudaMemcpyDeviceToDevice));
  }
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    EXPECT_EQ(slot_values(pool.conv_slot(layer, 2)), slot_values(pool.conv_slot(layer, 1)));
    EXPECT_EQ(slot_values(pool.recurrent_slot(layer, 2)), slot_values(pool.recurrent_slot(layer, 1)));
  }
  EXPECT_EQ(slot_values(pool.recurrent_slot(1, 0)), untouched);

  host::clear_call_log();
  // Copying a slot onto itself is accepted and issues no copy. The log is not cleared again before
  // the final check, so it also shows that the two refused calls stopped before touching memory.
  pool.copy_slot(3, 3, nullptr);
  expect_error<std::out_of_range>([&] { pool.copy_slot(0, 4, nullptr); },
                                  "LinearAttentionStatePool copy_slot destination slot out of range");
  expect_error<std::out_of_range>([&] { pool.copy_slot(-1, 0, nullptr); },
                                  "LinearAttentionStatePool copy_slot source slot out of range");
  EXPECT_TRUE(calls_of("cudaMemcpyAsync").empty());
}

// Zeroing one slot takes one memset per layer and tensor, six in all. Slot 2, directly behind the
// cleared slot 1, shows that a memset does not run past its slot. The death check at the end runs
// in a child process, so the injected fault does not reach this one.
TEST_F(LinearAttentionStateTest, ZeroSlotClearsOnlyThatSlotAndZeroStateClearsAll) {
  WorkspaceLayout workspace;
  const auto layout = LinearAttentionStatePool::plan(workspace, small_spec());
  Backing backing(workspace.total_bytes(256));
  const LinearAttentionStatePool pool(backing.span(), layout);
  fill_pool(pool);
  const std::vector<float> neighbour = slot_values(pool.conv_slot(0, 2));

  host::clear_call_log();
  pool.zero_slot(1, nullptr);
  EXPECT_EQ(calls_of("cudaMemsetAsync").size(), 6u);
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    for (float v : slot_values(pool.conv_slot(layer, 1))) ASSERT_EQ(v, 0.0f);
    for (float v : slot_values(pool.recurrent_slot(layer, 1))) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(slot_values(pool.conv_slot(0, 2)), neighbour);
  expect_error<std::out_of_range>([&] { pool.zero_slot(4, nullptr); },
                                  "LinearAttentionStatePool zero_slot slot out of range");

  // Slots 0, 2 and 3 still hold their fill values at this point, so the loop below proves that
  // zero_state reached them.
  pool.zero_state(nullptr);
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    for (std::int32_t slot = 0; slot < 4; ++slot) {
      for (float v : slot_values(pool.recurrent_slot(layer, slot))) ASSERT_EQ(v, 0.0f);
      for (float v : slot_values(pool.conv_slot(layer, slot))) ASSERT_EQ(v, 0.0f);
    }
  }

  // A failed memset prints the checked call as written and aborts.
  EXPECT_DEATH(
      {
        host::inject_fault("cudaMemsetAsync", 1, cudaErrorInvalidValue);
        pool.zero_slot(1, nullptr);
      },
      "CUDA_CHECK\\(cudaMemsetAsync\\(state\\.data, 0, state\\.bytes\\(\\), stream\\)\\) failed");
}

}  // namespace
}  // namespace drelix
