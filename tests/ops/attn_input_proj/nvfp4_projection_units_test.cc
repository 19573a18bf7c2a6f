// The NVFP4 projection launches by token count at every band edge (the
// attention input's A16 and A4 bands with the TMA layouts, the GDN input's),
// the launch geometry of each band's instance, the bounds of the small-T
// and DFlash2 chunk-width tables, and the plane row ranges.
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"

#include <gtest/gtest.h>

#include <limits>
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
               {{1, "gemv_k5120", 256},
                {2, "simt2_w8_k5120", 256, 2},
                {3, "sk8x8_k5120", 256, 8},
                {8, "sk8x8_k5120"},
                {9, "sk8x16_k5120", 256, 16},
                {16, "sk8x16_k5120"},
                {17, "sk4x32c1_k5120", 128, 32},
                {24, "sk4x32c1_k5120"},
                {25, "mma32x32_k5120", 128, 32, 26880},
                {32, "mma32x32_k5120"},
                {33, "mma32x64s1_k5120", 256, 64, 26880},
                {64, "mma32x64s1_k5120"},
                {65, "mma64x64_k5120", 256, 64, 26880},
                {128, "mma64x64_k5120"},
                {129, "mma64x128_k5120", 256, 128, 43264},
                {kOpen, "mma64x128_k5120"}});
  constexpr auto T128 = Nvfp4ScaleLayout::Tiles128, T256 = Nvfp4ScaleLayout::Tiles256;
  expect_cases(Nvfp4Projection::AttentionInput, true,
               {{4, "a4_32x64_k5120", 256, 32},
                {64, "a4_32x64_k5120"},
                {65, "a4_32x128_k5120", 256, 32},
                {96, "a4_32x128_k5120"},
                {97, "a4_128x128_k5120", 256, 128, 73728},
                {128, "a4_128x128_k5120"},
                {129, "a4_64x128_k5120", 256, 64, 55296},
                {192, "a4_64x128_k5120"},
                {193, "a4_128x128s1_k5120", 256, 128},
                {384, "a4_128x128s1_k5120"},
                {385, "a4_128x128_k5120"},
                {511, "a4_128x128_k5120"},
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
               {{1, "gemv_k5120", 256},
                {2, "simt2_w4_k5120", 128, 2},
                {3, "sk8x8_k5120", 256, 8},
                {8, "sk8x8_k5120"},
                {9, "sk8x16_k5120"},
                {16, "sk8x16_k5120"},
                {17, "sk8x32c1_k5120", 256, 32},
                {24, "sk8x32c1_k5120"},
                {25, "sk8x32b1_k5120", 256, 32, 74752},
                {32, "sk8x32b1_k5120"},
                {33, "mma64x64_k5120", 256, 64, 26880},
                {64, "mma64x64_k5120"},
                {65, "mma64x96_k5120", 192, 96, 45568},
                {96, "mma64x96_k5120"},
                {97, "mma64x128_k5120", 256, 128, 43264},
                {kOpen, "mma64x128_k5120"}});
  constexpr auto T256 = Nvfp4ScaleLayout::Tiles256;
  expect_cases(Nvfp4Projection::GdnInput, true,
               {{1, "a4_32x64_k5120"},
                {64, "a4_32x64_k5120"},
                {65, "a4_32x128_k5120"},
                {96, "a4_32x128_k5120"},
                {97, "a4_128x128_k5120"},
                {128, "a4_128x128_k5120"},
                {129, "a4_64x128_k5120"},
                {192, "a4_64x128_k5120"},
                {193, "a4_128x128s1_k5120"},
                {511, "a4_128x128s1_k5120"},
                {512, nullptr, 0, 0, 0, T256},
                {kOpen, nullptr, 0, 0, 0, T256}});
}

// Entry T - 2 tables refuse what lies outside them, never reading before
// their first entry.
TEST(Nvfp4ProjectionUnits, TablesRefuseCountsOutsideThem) {
  EXPECT_EQ(ops::detail::nvfp4_small_t_entry(2, 1), 0u);
  for (const int t : {-1, 0, 1, 3}) EXPECT_THROW(ops::detail::nvfp4_small_t_entry(t, 1), std::logic_error);
  EXPECT_EQ(std::string(kNvfp4Instances[ops::detail::nvfp4_dflash2_attn_chunk(1)].name), "gemv_k5120");
  for (const int w : {2, 3, 8, 16, 17, 20, 21, 29, 32}) {
    const auto& shape = kNvfp4Instances[ops::detail::nvfp4_dflash2_attn_chunk(w)].shape;
    // Every chunk's instance holds the whole chunk and K 5120.
    EXPECT_EQ(shape.static_k, 5120) << w;
    EXPECT_GE(shape.token_tile * shape.token_blocks, w) << w;
    if (shape.exact) {
      EXPECT_EQ(shape.token_tile, w);
    }
  }
  for (const int w : {-1, 0, 33}) EXPECT_THROW(ops::detail::nvfp4_dflash2_attn_chunk(w), std::logic_error);
}

TEST(Nvfp4ProjectionUnits, PlanesAreRowRangesOfWholeScaleTiles) {
  auto plane = [](std::int32_t rows, std::int64_t stride_rows) {
    drelix::Tensor t(0x10000, drelix::DType::BF16, {rows, 3});
    t.nb[1] = stride_rows * 2;
    return t;
  };
  ops::detail::AttnInputPlanes planes;
  planes.planes = {plane(6144, 6144), plane(1024, 1024), plane(6144, 6144), plane(1024, 1024)};
  planes.count = 4;
  const auto rows = ops::detail::nvfp4_plane_rows(planes, 14336);
  EXPECT_EQ(rows[1].first, 6144);
  EXPECT_EQ(rows[2].first, 7168);
  EXPECT_EQ(rows[3].first, 13312);
  drelix::Weight w;
  w.qdata = 0x100000;
  w.scales = 0x900000;
  w.rows = 14336;
  w.k = 5120;
  const drelix::Weight v = ops::detail::nvfp4_row_range(w, rows[3]);
  EXPECT_EQ(v.rows, 1024);
  EXPECT_EQ(v.qdata, w.qdata + 13312ull * 2560);
  EXPECT_EQ(v.scales, w.scales + 13312ull * 320);
  EXPECT_THROW(ops::detail::nvfp4_plane_rows(planes, 14464), std::logic_error);
  planes.planes[1] = plane(1024, 2048);  // a row range of a larger plane
  EXPECT_THROW(ops::detail::nvfp4_plane_rows(planes, 14336), std::logic_error);
  planes.planes[1] = plane(960, 960);
  EXPECT_THROW(ops::detail::nvfp4_plane_rows(planes, 14272), std::logic_error);
}

}  // namespace
