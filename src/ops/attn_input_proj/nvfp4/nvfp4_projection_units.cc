// NVFP4 projection launches by token count: the band tables of the
// attention input and GDN input parents, their small-T tables and the
// DFlash2 chunk-width table, as instances of the NVFP4 instance table with
// the parents' segmented outputs.
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"

#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>

#include "ops/linear/nvfp4/nvfp4_instance_index.h"

namespace ops::detail {
namespace {

using L = Nvfp4ScaleLayout;

// Marks the last band of a table; as last_t is inclusive, it matches every remaining token count.
constexpr std::int32_t kOpen = std::numeric_limits<std::int32_t>::max();

// Resolved at compile time for the constexpr tables, which therefore hold indices and not strings.
// The GEMV names in plan_nvfp4_projection depend on a runtime flag and are looked up during the
// call.
constexpr std::uint16_t I(std::string_view name) { return nvfp4_instance_index(name); }

// The last T of a band and its launch.
struct Band {
  // Inclusive. The first T of a band is implied by the band before it, so each table must be
  // listed in ascending order.
  std::int32_t last_t;
  Nvfp4ProjectionStep step;
};
constexpr Band A16(std::int32_t last, std::string_view name) {
  return {last, {false, false, I(name), 0, {}}};
}
constexpr Band A4(std::int32_t last, std::string_view name) {
  return {last, {true, false, I(name), 0, L::RowMajor}};
}
// The instance is a plain 0 here, so a reader of the step has to test tma before using instance.
constexpr Band Tma(std::int32_t last, std::uint8_t geometry, L layout) {
  return {last, {true, true, 0, geometry, layout}};
}

// T >= 3 (A16) and T >= 4 / T >= 1 (A4).
constexpr Band kAttentionA16[] = {A16(8, "attn_sk8x8"),        A16(16, "attn_sk8x16"),
                                  A16(24, "attn_sk4x32c1"),    A16(32, "attn_mma32x32"),
                                  A16(64, "attn_mma32x64s1"),  A16(128, "attn_mma64x64"),
                                  A16(kOpen, "attn_mma64x128")};
// The tile choice does not simply grow with T: 128 tokens and 400 tokens both run attn_a4_128x128,
// with other instances between them. At 512 the TMA kernels take over with Tiles128 scales, and
// from 1024 the same geometry reads Tiles256.
constexpr Band kAttentionA4[] = {A4(64, "attn_a4_32x64"),      A4(96, "attn_a4_32x128"),
                                 A4(128, "attn_a4_128x128"),   A4(192, "attn_a4_64x128"),
                                 A4(384, "attn_a4_128x128s1"), A4(511, "attn_a4_128x128"),
                                 Tma(1023, 0, L::Tiles128),    Tma(kOpen, 0, L::Tiles256)};
constexpr Band kGdnA16[] = {A16(8, "gdn_sk8x8"),        A16(16, "gdn_sk8x16"),   A16(24, "gdn_sk8x32c1"),
                            A16(32, "gdn_sk8x32b1"),    A16(64, "gdn_mma64x64"), A16(96, "gdn_mma64x96"),
                            A16(kOpen, "gdn_mma64x128")};
// Unlike the attention table, this one has a single TMA band, which uses Tiles256 from 512 tokens
// on.
constexpr Band kGdnA4[] = {A4(64, "gdn_a4_32x64"),   A4(96, "gdn_a4_32x128"),     A4(128, "gdn_a4_128x128"),
                           A4(192, "gdn_a4_64x128"), A4(511, "gdn_a4_128x128s1"), Tma(kOpen, 1, L::Tiles256)};

// The small-T tables (T = 2 only).
constexpr std::uint16_t kAttentionSmallT[] = {I("attn_simt2")};
constexpr std::uint16_t kGdnSmallT[] = {I("gdn_simt2")};

// Entry w - 2 for chunk widths 2 to 32.
constexpr std::array<std::uint16_t, 31> kDflash2Chunks = [] {
  std::array<std::uint16_t, 31> table{};
  // Names must stay in width order, as position alone ties a name to its width: qkv_simt2 sits at
  // 0 and qkv_simt32 at 30. Dropping one would stop the build, because the loop would read past
  // the array in a constant expression.
  constexpr std::string_view kNames[] = {
      "qkv_simt2",  "qkv_simt3",  "qkv_simt4",  "qkv_simt5",  "qkv_simt6",  "qkv_simt7",  "qkv_simt8",
      "qkv_simt9",  "qkv_simt10", "qkv_simt11", "qkv_simt12", "qkv_simt13", "qkv_simt14", "qkv_simt15",
      "qkv_simt16", "qkv_simt17", "qkv_simt18", "qkv_simt19", "qkv_simt20", "qkv_simt21", "qkv_simt22",
      "qkv_simt23", "qkv_simt24", "qkv_simt25", "qkv_simt26", "qkv_simt27", "qkv_simt28", "qkv_simt29",
      "qkv_simt30", "qkv_simt31", "qkv_simt32"};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = I(kNames[i]);
  return table;
}();

// Returns the first band whose end is not below t, so 65 tokens skip a band ending at 64. The
// tables passed in all end with kOpen, which leaves the final return as a fallback; it needs a
// table that is not empty.
Nvfp4ProjectionStep band_of(std::span<const Band> bands, std::int32_t t) {
  for (const Band& b : bands) {
    if (t <= b.last_t) return b.step;
  }
  return bands.back().step;
}

}  // namespace

std::size_t nvfp4_small_t_entry(std::int32_t t, std::size_t size) {
  // Checking t < 2 first keeps the subtraction from wrapping into a large index. With the
  // one-entry tables here, T = 2 gives entry 0 and T = 3 throws.
  if (t < 2 || static_cast<std::size_t>(t - 2) >= size)
    throw std::logic_error("nvfp4 small-T table has no entry for T");
  return static_cast<std::size_t>(t - 2);
}

Nvfp4ProjectionStep plan_nvfp4_projection(Nvfp4Projection projection, bool a4, std::int32_t t) {
  const bool attention = projection == Nvfp4Projection::AttentionInput;
  if (t < 1) throw std::logic_error("nvfp4 projection: no band covers T");
  if (a4) {
    // The first attention A4 band has no lower bound of its own and would accept 1 to 3 tokens, so
    // this test alone enforces the minimum.
    if (attention && t < 4) throw std::logic_error("nvfp4 attn_input_proj: A4 starts at 4 tokens");
    // The A4 path skips the GEMV and small-T cases below: one GDN token already takes
    // gdn_a4_32x64.
    return band_of(attention ? std::span<const Band>(kAttentionA4) : std::span<const Band>(kGdnA4), t);
  }
  if (t == 1) return {false, false, I(attention ? "attn_gemv" : "gdn_gemv"), 0, {}};
  if (t == 2) {
    const std::span<const std::uint16_t> table = attention ? std::span<const std::uint16_t>(kAttentionSmallT)
                                                           : std::span<const std::uint16_t>(kGdnSmallT);
    return {false, false, table[nvfp4_small_t_entry(t, table.size())], 0, {}};
  }
  // Only T of 3 and above arrives here, so the first band, written as ending at 8, really serves 3
  // to 8.
  return band_of(attention ? std::span<const Band>(kAttentionA16) : std::span<const Band>(kGdnA16), t);
}

void check_nvfp4_planes(const AttnInputPlanes& planes, std::span<const std::int32_t> rows) {
  bool match = planes.count == static_cast<int>(rows.size());
  // Having match in the condition ends the loop at the first difference, and skips it altogether
  // when the plane count is wrong.
  for (std::size_t i = 0; match && i < rows.size(); ++i) {
    const drelix::Tensor& plane = planes.planes[i];
    // BF16 takes two bytes, so a 6144-row plane needs a stride of 12288. A plane that is a row
    // range of a taller tensor is therefore refused, although the reference copy could write it.
    match = plane.dtype == drelix::DType::BF16 && plane.ne[0] == rows[i] &&
            plane.nb[1] == static_cast<std::int64_t>(rows[i]) * 2;
  }
  if (!match) throw std::logic_error("nvfp4 projection: planes do not match the parent's segments");
}

std::uint16_t nvfp4_dflash2_attn_chunk(std::int32_t width) {
  if (width == 1) return I("qkv_gemv");
  // Width 32 maps to entry 30, the last one; width 33 would be entry 31 and throws, so wider
  // inputs have to be split into chunks beforehand.
  if (width < 2 || static_cast<std::size_t>(width - 2) >= kDflash2Chunks.size())
    throw std::logic_error("nvfp4 DFlash2 chunk width is outside its table");
  return kDflash2Chunks[static_cast<std::size_t>(width - 2)];
}

}  // namespace ops::detail
