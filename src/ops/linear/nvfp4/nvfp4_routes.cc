#include "ops/linear/nvfp4/nvfp4_routes.h"

#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_instance_index.h"
#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_linear.h"

namespace ops::detail {
namespace {

using drelix::Tensor;
using drelix::Weight;
using L = Nvfp4ScaleLayout;

constexpr std::uint16_t I(std::string_view name) { return nvfp4_instance_index(name); }

constexpr std::int32_t kOpen = std::numeric_limits<std::int32_t>::max();

constexpr Nvfp4RouteBand kA16N14336[] = {
    {1, I("gemv_k5120")},        {2, I("simt2_w8_k5120")},   {8, I("sk8x8_k5120")},
    {16, I("sk8x16_k5120")},     {24, I("sk4x32c1_k5120")},  {32, I("mma32x32_k5120")},
    {64, I("mma32x64s1_k5120")}, {128, I("mma64x64_k5120")}, {kOpen, I("mma64x128_k5120")}};
constexpr Nvfp4RouteBand kA16N16384[] = {
    {1, I("gemv_k5120")},      {2, I("simt2_w4_k5120")},  {8, I("sk8x8_k5120")},
    {16, I("sk8x16_k5120")},   {24, I("sk8x32c1_k5120")}, {32, I("sk8x32b1_k5120")},
    {64, I("mma64x64_k5120")}, {96, I("mma64x96_k5120")}, {kOpen, I("mma64x128_k5120")}};
constexpr Nvfp4RouteBand kA16N34816[] = {
    {1, I("gemv_k5120")},        {2, I("simt2_w8_k5120")},  {8, I("sk8x8_k5120")},
    {16, I("sk8x16_k5120")},     {24, I("sk4x32c1_k5120")}, {32, I("sk4x32_k5120")},
    {64, I("mma32x64s1_k5120")}, {96, I("mma64x96_k5120")}, {kOpen, I("mma64x128_k5120")}};
constexpr Nvfp4RouteBand kA16K6144[] = {{1, I("gemv_k6144")},           {2, I("simt2_k6144")},
                                        {8, I("sk8x8_k6144")},          {16, I("sk8x16_k6144")},
                                        {24, I("sk8x32c1_k6144")},      {32, I("sk4x32_k6144")},
                                        {48, I("sk2x32_k6144")},        {64, I("sk2x64_k6144")},
                                        {128, I("mma64x64k128_k6144")}, {kOpen, I("mma64x128_k6144")}};
constexpr Nvfp4RouteBand kA16K17408[] = {
    {1, I("gemv_k17408")},       {2, I("simt2_k17408")},        {4, I("simt4_k17408")},
    {5, I("simt5_k17408")},      {8, I("sk4x8_k17408")},        {16, I("sk4x16_k17408")},
    {24, I("sk4x32_k17408")},    {48, I("sk4x32c1_k17408")},    {64, I("sk2x64_k17408")},
    {128, I("mma32x64_k17408")}, {kOpen, I("mma64x128_k17408")}};

// A4 bands; the largest token counts run the TMA linear on tiled scales.
constexpr Nvfp4RouteBand Tma(std::int32_t last, std::uint8_t geometry, L layout) {
  return {last, 0, layout, geometry};
}
constexpr Nvfp4RouteBand kA4N14336[] = {{64, I("a4_32x64_k5120")},       {96, I("a4_32x128_k5120")},
                                        {128, I("a4_128x128w16_k5120")}, {192, I("a4_64x128_k5120")},
                                        {384, I("a4_128x128s1_k5120")},  {511, I("a4_128x128w16_k5120")},
                                        Tma(1023, 0, L::Tiles128),       Tma(kOpen, 0, L::Tiles256)};
constexpr Nvfp4RouteBand kA4N16384[] = {{32, I("a4_32x64_k5120")},      {96, I("a4_32x128_k5120")},
                                        {128, I("a4_128x128_k5120")},   {192, I("a4_64x128_k5120")},
                                        {511, I("a4_128x128s1_k5120")}, Tma(kOpen, 1, L::Tiles256)};
constexpr Nvfp4RouteBand kA4N34816[] = {{32, I("a4_32x128_k5120")},
                                        {64, I("a4_64x128w16_k5120")},
                                        {128, I("a4_128x128_k5120")},
                                        {255, I("a4_128x128s1_k5120")},
                                        Tma(kOpen, 2, L::Tiles256)};
constexpr Nvfp4RouteBand kA4K6144[] = {{128, I("a4_32x64_k6144")},      {192, I("a4_64x128_k6144")},
                                       {384, I("a4_128x128s1_k6144")},  {512, I("a4_128x128_k6144")},
                                       {1023, I("a4_128x128s1_k6144")}, Tma(kOpen, 3, L::Tiles256)};
constexpr Nvfp4RouteBand kA4K17408[] = {{64, I("a4_32x64_k17408")},    {128, I("a4_32x128_k17408")},
                                        {192, I("a4_64x128_k17408")},  {384, I("a4_128x128s1_k17408")},
                                        {512, I("a4_128x128_k17408")}, {1023, I("a4_128x128s1_k17408")},
                                        Tma(kOpen, 4, L::Tiles256)};

constexpr Nvfp4ShapeRoutes kRoutes[] = {{14336, 5120, kA16N14336, kA4N14336},
                                        {16384, 5120, kA16N16384, kA4N16384},
                                        {34816, 5120, kA16N34816, kA4N34816},
                                        {5120, 6144, kA16K6144, kA4K6144},
                                        {5120, 17408, kA16K17408, kA4K17408}};

const Nvfp4ShapeRoutes& routes_of(std::int32_t n, std::int32_t k) {
  for (const Nvfp4ShapeRoutes& r : kRoutes) {
    if (r.n == n && r.k == k) return r;
  }
  throw std::logic_error("nvfp4 linear: no routes for this shape");
}

const Nvfp4RouteBand& band_of(std::span<const Nvfp4RouteBand> bands, std::int64_t t) {
  for (const Nvfp4RouteBand& b : bands) {
    if (t <= b.last_t) return b;
  }
  return bands.back();
}

void route_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t stream) {
  const Nvfp4A16Operands o{x.data, w.qdata, w.scales, w.rows, w.k, x.ne[1], 1.0f / w.weight_divisor};
  launch_nvfp4_a16_instance(nvfp4_a16_band(w.rows, w.k, o.tokens).instance, o, w, x, out, stream);
}

void route_a4(const Tensor& x, const Weight& w, const Tensor& out, const Nvfp4A4Workspace* ws,
              cudaStream_t stream) {
  if (ws == nullptr) throw std::invalid_argument("nvfp4 A4 linear requires caller workspace");
  const Nvfp4RouteBand& band = nvfp4_a4_band(w.rows, w.k, x.ne[1]);
  nvfp4_a4_quantize(x, w, *ws, band.layout, stream);
  const Nvfp4A4Operands o = nvfp4_a4_operands(*ws, w, x.ne[1], band.layout);
  if (band.tma_geometry != Nvfp4RouteBand::kNoTma) {
    nvfp4_tma_linear(band.tma_geometry, &o, out.data, w, stream);
  } else {
    launch_nvfp4_a4_instance(band.instance, o, w, out, stream);
  }
}

}  // namespace

std::span<const Nvfp4ShapeRoutes> nvfp4_shape_routes() { return kRoutes; }

const Nvfp4RouteBand& nvfp4_a16_band(std::int32_t n, std::int32_t k, std::int64_t t) {
  return band_of(routes_of(n, k).a16, t);
}

const Nvfp4RouteBand& nvfp4_a4_band(std::int32_t n, std::int32_t k, std::int64_t t) {
  return band_of(routes_of(n, k).a4, t);
}

void nvfp4_route_n14336_k5120_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_a16(x, w, out, s);
}
void nvfp4_route_n16384_k5120_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_a16(x, w, out, s);
}
void nvfp4_route_n34816_k5120_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_a16(x, w, out, s);
}
void nvfp4_route_n5120_k6144_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_a16(x, w, out, s);
}
void nvfp4_route_n5120_k17408_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_a16(x, w, out, s);
}
void nvfp4_route_n14336_k5120_a4(const Tensor& x, const Weight& w, const Tensor& out,
                                 const Nvfp4A4Workspace* ws, cudaStream_t s) {
  route_a4(x, w, out, ws, s);
}
void nvfp4_route_n16384_k5120_a4(const Tensor& x, const Weight& w, const Tensor& out,
                                 const Nvfp4A4Workspace* ws, cudaStream_t s) {
  route_a4(x, w, out, ws, s);
}
void nvfp4_route_n34816_k5120_a4(const Tensor& x, const Weight& w, const Tensor& out,
                                 const Nvfp4A4Workspace* ws, cudaStream_t s) {
  route_a4(x, w, out, ws, s);
}
void nvfp4_route_n5120_k6144_a4(const Tensor& x, const Weight& w, const Tensor& out,
                                const Nvfp4A4Workspace* ws, cudaStream_t s) {
  route_a4(x, w, out, ws, s);
}
void nvfp4_route_n5120_k17408_a4(const Tensor& x, const Weight& w, const Tensor& out,
                                 const Nvfp4A4Workspace* ws, cudaStream_t s) {
  route_a4(x, w, out, ws, s);
}

}  // namespace ops::detail
