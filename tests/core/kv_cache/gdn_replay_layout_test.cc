// GDN replay layout: planning, checks of the geometry and of a resolved
// layout, and the per-layer row views.
#include "core/gdn_replay_layout.h"

#include <gtest/gtest.h>

#include <functional>

#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::Backing;
using test_errors::expect_error;

// Plans a replay layout from a small valid geometry, then damages copies of that geometry or of
// the planned layout and expects an exact refusal for each. Planning adds regions to a workspace,
// resolving binds them to backing memory, and row views are cut from the resolved records, so the
// tests run these steps in that order. Backing is sized from the workspace only after planning,
// because planning is what makes the workspace grow.
class GdnReplayLayoutTest : public testing_support::HostRuntimeTest {};

GdnReplayGeometry geometry() {
  GdnReplayGeometry g;
  g.layer_count = 3;
  g.record_capacity = 4;
  g.width = 5;
  g.conv_channels = 24;
  g.qk_heads = 2;
  g.value_heads = 4;
  g.key_dim = 8;
  g.value_dim = 6;
  return g;
}

TEST_F(GdnReplayLayoutTest, PlanReservesFourAlignedPlanes) {
  WorkspaceLayout workspace;
  const GdnReplayLayout layout = GdnReplayLayout::plan(workspace, geometry());
  // 3 layers times 4 records: the layers share one row axis in each plane.
  const std::int32_t rows = 12;
  // 24 * 5 * 12 * 2 = 2880 bytes, which is not a multiple of 256, so the next plane cannot start
  // right behind this one.
  EXPECT_EQ(layout.conv.bytes, 24u * 5 * rows * 2);
  EXPECT_EQ(layout.key.bytes, 8u * 2 * 5 * rows * 2);
  EXPECT_EQ(layout.value.bytes, 6u * 4 * 5 * rows * 2);
  EXPECT_EQ(layout.gate.bytes, 2u * 4 * 5 * rows * 4);
  EXPECT_EQ(layout.gate.dtype, DType::FP32);
  for (const TensorRegion* r : {&layout.conv, &layout.key, &layout.value, &layout.gate}) {
    EXPECT_EQ(r->offset % 256, 0u);
    EXPECT_EQ(r->alignment, 256u);
  }
  EXPECT_LT(layout.conv.offset, layout.key.offset);
  EXPECT_LT(layout.key.offset, layout.value.offset);
  EXPECT_LT(layout.value.offset, layout.gate.offset);
}

TEST_F(GdnReplayLayoutTest, PlanRefusesGeometriesInOrder) {
  struct Case {
    std::function<void(GdnReplayGeometry&)> edit;
    std::string message;
  };
  // Each edit breaks the otherwise valid geometry. The first breaks two fields at once to show
  // that the layer count is reported before the width. In the last, 32 value heads leave a
  // remainder of 8 when divided by 12 Q/K heads.
  const std::vector<Case> cases = {
      {[](auto& g) {
         g.layer_count = 0;
         g.width = 0;
       },
       "GDN replay layer count must be positive"},
      {[](auto& g) { g.record_capacity = 0; }, "GDN replay record capacity must be positive"},
      {[](auto& g) { g.width = -2; }, "GDN replay width must be positive"},
      {[](auto& g) { g.conv_channels = 0; }, "GDN replay convolution channel count must be positive"},
      {[](auto& g) { g.qk_heads = 0; }, "GDN replay Q/K head count must be positive"},
      {[](auto& g) { g.value_heads = 0; }, "GDN replay value head count must be positive"},
      {[](auto& g) { g.key_dim = 0; }, "GDN replay key dimension must be positive"},
      {[](auto& g) { g.value_dim = 0; }, "GDN replay value dimension must be positive"},
      {[](auto& g) { g.record_capacity = 9; }, "GDN replay record capacity exceeds eight rows"},
      {[](auto& g) {
         g.value_heads = 32;
         g.qk_heads = 12;
       },
       "GDN replay value heads must be grouped by Q/K heads"},
  };
  for (const Case& c : cases) {
    GdnReplayGeometry g = geometry();
    c.edit(g);
    WorkspaceLayout workspace;
    expect_error<std::invalid_argument>([&] { GdnReplayLayout::plan(workspace, g); }, c.message);
    // A refused plan must leave the workspace untouched, so the checks have to run before the
    // first plane is reserved.
    EXPECT_EQ(workspace.size(), 0u);
  }
  GdnReplayGeometry g = geometry();
  // 0x10000000 layers times 8 rows is 2^31, one more than int32 can hold, while both factors are
  // acceptable alone.
  g.layer_count = 0x10000000;
  g.record_capacity = 8;
  WorkspaceLayout workspace;
  expect_error<std::overflow_error>([&] { GdnReplayLayout::plan(workspace, g); },
                                    "GDN replay layer/row extent exceeds int32");
}

TEST_F(GdnReplayLayoutTest, ResolveRefusesLayoutsThatDoNotMatch) {
  WorkspaceLayout workspace;
  const GdnReplayLayout layout = GdnReplayLayout::plan(workspace, geometry());
  Backing backing(workspace.total_bytes(256));

  GdnReplayLayout wrong_type = layout;
  // FP16 has the same 2-byte size as the planned type, so the byte count still agrees and only the
  // type comparison can catch this.
  wrong_type.value.dtype = DType::FP16;
  expect_error<std::logic_error>([&] { GdnReplayLayout::resolve(backing.span(), wrong_type); },
                                 "GDN replay value layout does not match its spec");
  GdnReplayLayout wrong_extent = layout;
  wrong_extent.gate.ne[0] = 1;
  expect_error<std::logic_error>([&] { GdnReplayLayout::resolve(backing.span(), wrong_extent); },
                                 "GDN replay gate layout does not match its spec");
  GdnReplayLayout wrong_bytes = layout;
  // Type and extents still match here, which leaves the byte size as the only inconsistency.
  wrong_bytes.key.bytes += 256;
  expect_error<std::logic_error>([&] { GdnReplayLayout::resolve(backing.span(), wrong_bytes); },
                                 "GDN replay key layout has an inconsistent byte size");
  GdnReplayLayout overlapping = layout;
  // The key plane is 1920 bytes long, so a value plane 256 bytes into it overlaps while still
  // being aligned.
  overlapping.value.offset = overlapping.key.offset + 256;
  expect_error<std::logic_error>([&] { GdnReplayLayout::resolve(backing.span(), overlapping); },
                                 "GDN replay record planes overlap");
  GdnReplayLayout past_end = layout;
  // This is 2^64 - 256, an aligned offset; adding the 2880 bytes of the plane wraps around.
  past_end.conv.offset = ~std::uint64_t{0} - 255;
  expect_error<std::overflow_error>([&] { GdnReplayLayout::resolve(backing.span(), past_end); },
                                    "GDN replay region end overflows size_t");
}

TEST_F(GdnReplayLayoutTest, RowsSelectTheLayersFirstRows) {
  WorkspaceLayout workspace;
  const GdnReplayLayout layout = GdnReplayLayout::plan(workspace, geometry());
  Backing backing(workspace.total_bytes(256));
  const GdnReplayRecords records = GdnReplayLayout::resolve(backing.span(), layout);

  const GdnReplayRows whole = records.rows(0, 4);
  EXPECT_EQ(whole.conv.data, records.conv.data);
  EXPECT_EQ(whole.conv.ne[2], 4);
  EXPECT_EQ(whole.key.ne[3], 4);

  // Layer 2 starts at row 2 * 4 = 8. The step between layers is the record capacity, not the 3
  // active rows, which would give row 6. Rows are axis 2 of conv but axis 3 of the other planes.
  const GdnReplayRows some = records.rows(2, 3);
  EXPECT_EQ(some.conv.data, records.conv.data + 8u * records.conv.nb[2]);
  EXPECT_EQ(some.key.data, records.key.data + 8u * records.key.nb[3]);
  EXPECT_EQ(some.value.data, records.value.data + 8u * records.value.nb[3]);
  EXPECT_EQ(some.gate.data, records.gate.data + 8u * records.gate.nb[3]);
  EXPECT_EQ(some.gate.ne[3], 3);
  // The view shortens the row axis but keeps the stride of the full plane.
  EXPECT_EQ(some.gate.nb[3], records.gate.nb[3]);

  // Active rows must lie in 1 to 4, the record capacity; an empty view is refused too.
  expect_error<std::out_of_range>([&] { records.rows(0, 0); }, "GDN replay active row count out of range");
  expect_error<std::out_of_range>([&] { records.rows(0, 5); }, "GDN replay active row count out of range");
  expect_error<std::out_of_range>([&] { records.rows(3, 1); }, "GDN replay layer index out of range");
  expect_error<std::out_of_range>([&] { records.rows(-1, 1); }, "GDN replay layer index out of range");
}

}  // namespace
}  // namespace drelix
