// The NVFP4 projection launches by token count at every band edge (the
// attention input's A16 and A4 bands with the TMA layouts, the GDN input's),
// the launch geometry of each band's instance, the bounds of the small-T
// and DFlash2 chunk-width tables with each width's kernel, and the planes a
// parent's segmented output accepts.
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "ops/linear/nvfp4/nvfp4_instance_table.h"

namespace {

using ops::Nvfp4ScaleLayout;
using ops::detail::kNvfp4Instances;
using ops::detail::Nvfp4Projection;
using ops::detail::Nvfp4ProjectionStep;

constexpr int kOpen = std::numeric_limits<int>::max();

// An instance by name with its block threads, token tile and dynamic shared
// memory (0 where the band leaves it unchecked); or a TMA layout.
struct Nvfp4Case {
  int t;
  const char* instance;  // nullptr: TMA
  int threads = 0;
  int token_tile = 0;
  unsigned shared = 0;
  Nvfp4ScaleLayout layout = Nvfp4ScaleLayout::RowMajor;
};

void expect_cases(Nvfp4Projection projection, bool a4, std::initializer_list<Nvfp4Case> cases) {
  for (const Nvfp4Case& c : cases) {
    SCOPED_TRACE("T " + std::to_string(c.t) + (a4 ? " A4" : " A16"));
    const Nvfp4ProjectionStep s = ops::detail::plan_nvfp4_projection(projection, a4, c.t);
    EXPECT_EQ(s.a4, a4);
    EXPECT_EQ(s.layout, c.layout);
    if (c.instance == nullptr) {
      EXPECT_TRUE(s.tma);
      EXPECT_EQ(s.tma_geometry, projection == Nvfp4Projection::AttentionInput ? 0 : 1);
      continue;
    }
    EXPECT_FALSE(s.tma);
    const auto& entry = kNvfp4Instances[s.instance];
    EXPECT_EQ(std::string(entry.name), c.instance);
    if (c.threads != 0) {
      EXPECT_EQ(entry.shape.threads, c.threads);
    }
    if (c.token_tile != 0) {
      EXPECT_EQ(entry.shape.token_tile, c.token_tile);
    }
    if (c.shared != 0) {
      EXPECT_EQ(entry.shape.shared_bytes, c.shared);
    }
  }
}

TEST(Nvfp4ProjectionUnits, AttentionInputBands) {
  expect_cases(Nvfp4Projection::AttentionInput, false,
               {{1, "attn_gemv", 256},
                {2, "attn_simt2", 256, 2},
                {3, "attn_sk8x8", 256, 8},
                {8, "attn_sk8x8"},
                {9, "attn_sk8x16", 256, 16},
                {16, "attn_sk8x16"},
                {17, "attn_sk4x32c1", 128, 32},
                {24, "attn_sk4x32c1"},
                {25, "attn_mma32x32", 128, 32, 26880},
                {32, "attn_mma32x32"},
                {33, "attn_mma32x64s1", 256, 64, 26880},
                {64, "attn_mma32x64s1"},
                {65, "attn_mma64x64", 256, 64, 26880},
                {128, "attn_mma64x64"},
                {129, "attn_mma64x128", 256, 128, 43264},
                {kOpen, "attn_mma64x128"}});
  constexpr auto T128 = Nvfp4ScaleLayout::Tiles128, T256 = Nvfp4ScaleLayout::Tiles256;
  expect_cases(Nvfp4Projection::AttentionInput, true,
               {{4, "attn_a4_32x64", 256, 32},
                {64, "attn_a4_32x64"},
                {65, "attn_a4_32x128", 256, 32},
                {96, "attn_a4_32x128"},
                {97, "attn_a4_128x128", 256, 128, 73728},
                {128, "attn_a4_128x128"},
                {129, "attn_a4_64x128", 256, 64, 55296},
                {192, "attn_a4_64x128"},
                {193, "attn_a4_128x128s1", 256, 128},
                {384, "attn_a4_128x128s1"},
                {385, "attn_a4_128x128"},
                {511, "attn_a4_128x128"},
                {512, nullptr, 0, 0, 0, T128},
                {1023, nullptr, 0, 0, 0, T128},
                {1024, nullptr, 0, 0, 0, T256},
                {kOpen, nullptr, 0, 0, 0, T256}});
  EXPECT_THROW(ops::detail::plan_nvfp4_projection(Nvfp4Projection::AttentionInput, false, 0),
               std::logic_error);
  EXPECT_THROW(ops::detail::plan_nvfp4_projection(Nvfp4Projection::AttentionInput, true, 3),
               std::logic_error);
}

TEST(Nvfp4ProjectionUnits, GdnInputBands) {
  expect_cases(Nvfp4Projection::GdnInput, false,
               {{1, "gdn_gemv", 256},
                {2, "gdn_simt2", 128, 2},
                {3, "gdn_sk8x8", 256, 8},
                {8, "gdn_sk8x8"},
                {9, "gdn_sk8x16"},
                {16, "gdn_sk8x16"},
                {17, "gdn_sk8x32c1", 256, 32},
                {24, "gdn_sk8x32c1"},
                {25, "gdn_sk8x32b1", 256, 32, 74752},
                {32, "gdn_sk8x32b1"},
                {33, "gdn_mma64x64", 256, 64, 26880},
                {64, "gdn_mma64x64"},
                {65, "gdn_mma64x96", 192, 96, 45568},
                {96, "gdn_mma64x96"},
                {97, "gdn_mma64x128", 256, 128, 43264},
                {kOpen, "gdn_mma64x128"}});
  constexpr auto T256 = Nvfp4ScaleLayout::Tiles256;
  expect_cases(Nvfp4Projection::GdnInput, true,
               {{1, "gdn_a4_32x64"},
                {64, "gdn_a4_32x64"},
                {65, "gdn_a4_32x128"},
                {96, "gdn_a4_32x128"},
                {97, "gdn_a4_128x128"},
                {128, "gdn_a4_128x128"},
                {129, "gdn_a4_64x128"},
                {192, "gdn_a4_64x128"},
                {193, "gdn_a4_128x128s1"},
                {511, "gdn_a4_128x128s1"},
                {512, nullptr, 0, 0, 0, T256},
                {kOpen, nullptr, 0, 0, 0, T256}});
}

// Entry T - 2 tables refuse what lies outside them, never reading before
// their first entry.
TEST(Nvfp4ProjectionUnits, TablesRefuseCountsOutsideThem) {
  EXPECT_EQ(ops::detail::nvfp4_small_t_entry(2, 1), 0u);
  for (const int t : {-1, 0, 1, 3}) EXPECT_THROW(ops::detail::nvfp4_small_t_entry(t, 1), std::logic_error);
  for (const int w : {-1, 0, 33}) EXPECT_THROW(ops::detail::nvfp4_dflash2_attn_chunk(w), std::logic_error);
}

// Every DFlash2 chunk width has its own exact kernel of K 5120 with the
// width's block shape: the GEMV's 16 rows of 256 threads at width 1, then
// rows per block and threads by width (grid 6144 / rows).
TEST(Nvfp4ProjectionUnits, Dflash2ChunkWidthsRunTheirOwnKernels) {
  const auto& gemv = kNvfp4Instances[ops::detail::nvfp4_dflash2_attn_chunk(1)].shape;
  EXPECT_EQ(gemv.kind, ops::detail::Nvfp4Kind::Gemv);
  EXPECT_EQ(gemv.threads, 256);
  EXPECT_EQ(6144 / gemv.row_tile, 384);
  std::set<std::uint16_t> seen;
  for (int w = 2; w <= 32; ++w) {
    SCOPED_TRACE(w);
    const std::uint16_t instance = ops::detail::nvfp4_dflash2_attn_chunk(w);
    EXPECT_TRUE(seen.insert(instance).second);
    const auto& shape = kNvfp4Instances[instance].shape;
    EXPECT_EQ(shape.kind, ops::detail::Nvfp4Kind::Simt);
    EXPECT_EQ(shape.static_k, 5120);
    EXPECT_TRUE(shape.exact);
    EXPECT_EQ(shape.token_tile, w);
    EXPECT_EQ(shape.token_blocks, 1);
    const int rows = w <= 7 ? 16 : w <= 16 ? 32 : 8;
    EXPECT_EQ(shape.row_tile, rows);
    EXPECT_EQ(shape.threads, 32 * rows / 2);
  }
  // Width 16 uses 192 blocks of 512 threads, width 17 768 of 128.
  EXPECT_EQ(6144 / kNvfp4Instances[ops::detail::nvfp4_dflash2_attn_chunk(16)].shape.row_tile, 192);
  EXPECT_EQ(6144 / kNvfp4Instances[ops::detail::nvfp4_dflash2_attn_chunk(17)].shape.row_tile, 768);
}

// Every projection instance of the table (attn_, gdn_, qkv_) is reached by
// some token count of its unit.
TEST(Nvfp4ProjectionUnits, EveryProjectionInstanceIsReached) {
  std::set<std::uint16_t> reached;
  for (const Nvfp4Projection p : {Nvfp4Projection::AttentionInput, Nvfp4Projection::GdnInput}) {
    for (const bool a4 : {false, true}) {
      for (int t = p == Nvfp4Projection::AttentionInput && a4 ? 4 : 1; t <= 600; ++t) {
        const Nvfp4ProjectionStep s = ops::detail::plan_nvfp4_projection(p, a4, t);
        if (!s.tma) reached.insert(s.instance);
      }
    }
  }
  for (int w = 1; w <= 32; ++w) reached.insert(ops::detail::nvfp4_dflash2_attn_chunk(w));
  for (std::size_t i = 0; i < std::size(kNvfp4Instances); ++i) {
    const std::string name = kNvfp4Instances[i].name;
    const bool projection = name.starts_with("attn_") || name.starts_with("gdn_") || name.starts_with("qkv_");
    EXPECT_EQ(reached.count(static_cast<std::uint16_t>(i)) == 1, projection) << name;
  }
}

// The planes must be the parent's segments, each contiguous: one plane per
// segment, its rows, its column stride.
TEST(Nvfp4ProjectionUnits, PlanesMustBeTheParentsContiguousSegments) {
  auto plane = [](std::int32_t rows, std::int64_t stride_rows) {
    drelix::Tensor t(0x10000, drelix::DType::BF16, {rows, 3});
    t.nb[1] = stride_rows * 2;
    return t;
  };
  ops::detail::AttnInputPlanes planes;
  planes.planes = {plane(6144, 6144), plane(1024, 1024), plane(6144, 6144), plane(1024, 1024)};
  planes.count = 4;
  EXPECT_NO_THROW(ops::detail::check_nvfp4_planes(planes, ops::detail::kNvfp4AttentionPlaneRows));
  EXPECT_THROW(ops::detail::check_nvfp4_planes(planes, ops::detail::kNvfp4GdnPlaneRows), std::logic_error);
  planes.planes[1] = plane(1024, 2048);  // a row range of a larger plane
  EXPECT_THROW(ops::detail::check_nvfp4_planes(planes, ops::detail::kNvfp4AttentionPlaneRows),
               std::logic_error);
  planes.planes[1] = plane(1024, 1024);
  planes.planes[2] = plane(1024, 1024);  // the segments in another order
  planes.planes[3] = plane(6144, 6144);
  EXPECT_THROW(ops::detail::check_nvfp4_planes(planes, ops::detail::kNvfp4AttentionPlaneRows),
               std::logic_error);
  planes.planes[2].dtype = drelix::DType::FP32;
  EXPECT_THROW(ops::detail::check_nvfp4_planes(planes, ops::detail::kNvfp4AttentionPlaneRows),
               std::logic_error);
}

}  // namespace
