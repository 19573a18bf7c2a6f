// NVFP4 projection launches by token count: the band tables of the
// attention input and GDN input parents, their small-T tables and the
// DFlash2 chunk-width table, as instances of the NVFP4 instance table.
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"

#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>

#include "ops/linear/nvfp4/nvfp4_dflash2_routes.h"
#include "ops/linear/nvfp4/nvfp4_instance_index.h"

namespace ops::detail {
namespace {

using L = Nvfp4ScaleLayout;

constexpr std::int32_t kOpen = std::numeric_limits<std::int32_t>::max();

constexpr std::uint16_t I(std::string_view name) { return nvfp4_instance_index(name); }

// The last T of a band and its launch.
struct Band {
  std::int32_t last_t;
  Nvfp4ProjectionStep step;
};
constexpr Band A16(std::int32_t last, std::string_view name) {
  return {last, {false, false, I(name), 0, {}}};
}
constexpr Band A4(std::int32_t last, std::string_view name) {
  return {last, {true, false, I(name), 0, L::RowMajor}};
}
constexpr Band Tma(std::int32_t last, std::uint8_t geometry, L layout) {
  return {last, {true, true, 0, geometry, layout}};
}

// T >= 3 (A16) and T >= 4 / T >= 1 (A4).
constexpr Band kAttentionA16[] = {A16(8, "sk8x8_k5120"),        A16(16, "sk8x16_k5120"),
                                  A16(24, "sk4x32c1_k5120"),    A16(32, "mma32x32_k5120"),
                                  A16(64, "mma32x64s1_k5120"),  A16(128, "mma64x64_k5120"),
                                  A16(kOpen, "mma64x128_k5120")};
constexpr Band kAttentionA4[] = {A4(64, "a4_32x64_k5120"),      A4(96, "a4_32x128_k5120"),
                                 A4(128, "a4_128x128_k5120"),   A4(192, "a4_64x128_k5120"),
                                 A4(384, "a4_128x128s1_k5120"), A4(511, "a4_128x128_k5120"),
                                 Tma(1023, 0, L::Tiles128),     Tma(kOpen, 0, L::Tiles256)};
constexpr Band kGdnA16[] = {A16(8, "sk8x8_k5120"),        A16(16, "sk8x16_k5120"),
                            A16(24, "sk8x32c1_k5120"),    A16(32, "sk8x32b1_k5120"),
                            A16(64, "mma64x64_k5120"),    A16(96, "mma64x96_k5120"),
                            A16(kOpen, "mma64x128_k5120")};
constexpr Band kGdnA4[] = {A4(64, "a4_32x64_k5120"),      A4(96, "a4_32x128_k5120"),
                           A4(128, "a4_128x128_k5120"),   A4(192, "a4_64x128_k5120"),
                           A4(511, "a4_128x128s1_k5120"), Tma(kOpen, 1, L::Tiles256)};

// The small-T tables (T = 2 only).
constexpr std::uint16_t kAttentionSmallT[] = {I("simt2_w8_k5120")};
constexpr std::uint16_t kGdnSmallT[] = {I("simt2_w4_k5120")};

Nvfp4ProjectionStep band_of(std::span<const Band> bands, std::int32_t t) {
  for (const Band& b : bands) {
    if (t <= b.last_t) return b.step;
  }
  return bands.back().step;
}

}  // namespace

std::size_t nvfp4_small_t_entry(std::int32_t t, std::size_t size) {
  if (t < 2 || static_cast<std::size_t>(t - 2) >= size)
    throw std::logic_error("nvfp4 small-T table has no entry for T");
  return static_cast<std::size_t>(t - 2);
}

Nvfp4ProjectionStep plan_nvfp4_projection(Nvfp4Projection projection, bool a4, std::int32_t t) {
  const bool attention = projection == Nvfp4Projection::AttentionInput;
  if (t < 1) throw std::logic_error("nvfp4 projection: no band covers T");
  if (a4) {
    if (attention && t < 4) throw std::logic_error("nvfp4 attn_input_proj: A4 starts at 4 tokens");
    return band_of(attention ? std::span<const Band>(kAttentionA4) : std::span<const Band>(kGdnA4), t);
  }
  if (t == 1) return {false, false, I("gemv_k5120"), 0, {}};
  if (t == 2) {
    const std::span<const std::uint16_t> table = attention ? std::span<const std::uint16_t>(kAttentionSmallT)
                                                           : std::span<const std::uint16_t>(kGdnSmallT);
    return {false, false, table[nvfp4_small_t_entry(t, table.size())], 0, {}};
  }
  return band_of(attention ? std::span<const Band>(kAttentionA16) : std::span<const Band>(kGdnA16), t);
}

std::array<Nvfp4PlaneRows, 4> nvfp4_plane_rows(const AttnInputPlanes& planes, std::int32_t parent_rows) {
  std::array<Nvfp4PlaneRows, 4> rows{};
  std::int32_t first = 0;
  for (int i = 0; i < planes.count; ++i) {
    const drelix::Tensor& plane = planes.planes[static_cast<std::size_t>(i)];
    const std::int32_t n = plane.ne[0];
    if (n < 128 || n % 128 != 0 || plane.nb[1] != static_cast<std::int64_t>(n) * 2)
      throw std::logic_error("nvfp4 projection: planes must be contiguous whole 128-row tiles");
    rows[static_cast<std::size_t>(i)] = {first, n};
    first += n;
  }
  if (first != parent_rows) throw std::logic_error("nvfp4 projection: planes do not cover the parent");
  return rows;
}

drelix::Weight nvfp4_row_range(const drelix::Weight& weight, const Nvfp4PlaneRows& range) {
  drelix::Weight w = weight;
  const auto first = static_cast<std::uint64_t>(range.first), k = static_cast<std::uint64_t>(weight.k);
  w.qdata += first * k / 2;
  w.scales += first * k / 16;
  w.rows = range.rows;
  w.shape[0] = w.padded_shape[0] = range.rows;
  return w;
}

std::uint16_t nvfp4_dflash2_attn_chunk(std::int32_t width) {
  if (width == 1) return I("gemv_k5120");
  // Entry w - 2 for widths 2 to 32: the DFlash2 chunk launches of K 5120.
  static const std::array<std::uint16_t, 31> kChunks = [] {
    std::array<std::uint16_t, 31> table{};
    const Nvfp4Dflash2ChunkTable& chunks = nvfp4_dflash2_shape(6144, 5120).chunks;
    for (std::int32_t w = 2; w <= 32; ++w)
      table[static_cast<std::size_t>(w - 2)] = nvfp4_dflash2_chunk(chunks, w);
    return table;
  }();
  if (width < 2 || static_cast<std::size_t>(width - 2) >= kChunks.size())
    throw std::logic_error("nvfp4 DFlash2 chunk width is outside its table");
  return kChunks[static_cast<std::size_t>(width - 2)];
}

}  // namespace ops::detail
