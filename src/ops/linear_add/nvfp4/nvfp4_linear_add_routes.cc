/*
 * Chooses the NVFP4 residual-add kernel from K, the activation path and the token count, and
 * launches it. The choices sit in constant band tables ordered by last token count, and a lookup
 * takes the first band that reaches T. The A16 function launches on x directly; the A4 function
 * first quantises x into the caller's planes, then launches an instance or the TMA linear. The
 * scale layout written by the quantiser must suit the kernel that reads it, so layout and band
 * both change at kFirstTmaT.
 */
#include "ops/linear_add/nvfp4/nvfp4_linear_add_routes.h"

#include <limits>
#include <stdexcept>

#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_instance_index.h"
#include "ops/linear/nvfp4/nvfp4_instance_launch.h"

namespace ops::detail {
namespace {

using drelix::Tensor;
using drelix::Weight;
using L = Nvfp4ScaleLayout;

// Used in constexpr tables, so the names are resolved to indices at compile time.
constexpr std::uint16_t I(std::string_view name) { return nvfp4_instance_index(name); }
// As the last_t of a closing band it admits every 32-bit token count.
constexpr std::int32_t kOpen = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kFirstTmaT = 1024;

// Each row gives the last T of its band, and the band starts one past the row before: T 9 to 16
// takes add_sk8x16_k6144 and T 17 takes add_sk8x32c1_k6144. Rows must stay in increasing order.
constexpr Nvfp4RouteBand kA16K6144[] = {
    {1, I("add_gemv_k6144")},         {2, I("add_simt2_k6144")},     {8, I("add_sk8x8_k6144")},
    {16, I("add_sk8x16_k6144")},      {24, I("add_sk8x32c1_k6144")}, {32, I("add_sk4x32_k6144")},
    {48, I("add_sk2x32_k6144")},      {64, I("add_sk2x64_k6144")},   {128, I("add_mma64x64k128_k6144")},
    {kOpen, I("add_mma64x128_k6144")}};
constexpr Nvfp4RouteBand kA16K17408[] = {
    {1, I("add_gemv_k17408")},    {2, I("add_simt2_k17408")},      {3, I("add_simt3_k17408")},
    {4, I("add_simt4_k17408")},   {5, I("add_simt5_k17408")},      {8, I("add_sk4x8_k17408")},
    {16, I("add_sk4x16_k17408")}, {24, I("add_sk4x32_k17408")},    {48, I("add_sk4x32c1_k17408")},
    {64, I("add_sk2x64_k17408")}, {128, I("add_mma32x64_k17408")}, {kOpen, I("add_mma64x128_k17408")}};

// The A4 bands are the same for both K; from 1024 tokens the TMA linear of
// the K's geometry.
constexpr Nvfp4RouteBand kA4K6144[] = {{64, I("add_a4_32x64_k6144")},    {128, I("add_a4_32x128_k6144")},
                                       {192, I("add_a4_64x128_k6144")},  {384, I("add_a4_128x128s1_k6144")},
                                       {512, I("add_a4_128x128_k6144")}, {1023, I("add_a4_128x128s1_k6144")},
                                       {kOpen, 0, L::Tiles256, 3}};
// The closing row leads to the TMA linear, so the 0 in its instance place is not used for a launch
// here.
constexpr Nvfp4RouteBand kA4K17408[] = {
    {64, I("add_a4_32x64_k17408")},    {128, I("add_a4_32x128_k17408")},
    {192, I("add_a4_64x128_k17408")},  {384, I("add_a4_128x128s1_k17408")},
    {512, I("add_a4_128x128_k17408")}, {1023, I("add_a4_128x128s1_k17408")},
    {kOpen, 0, L::Tiles256, 4}};
// Ties the tables to the layout switch: the last instance band ends at 1023 and 1023 + 1 is 1024.
// If one moved alone, scales would be written in one layout and read in the other. Index 5 is that
// band's position, so adding or removing a band means changing it.
static_assert(kA4K6144[5].last_t + 1 == kFirstTmaT && kA4K17408[5].last_t + 1 == kFirstTmaT);

}  // namespace

// Returns silently for the two supported problems. Both failures throw the same type and differ
// only in the message.
void check_nvfp4_linear_add_problem(std::int32_t n, std::int32_t k) {
  if (n == 5120 && (k == 6144 || k == 17408)) return;
  if (k == 5120 && (n == 14336 || n == 16384 || n == 34816))
    throw std::invalid_argument("nvfp4 linear_add: unsupported problem");
  throw std::invalid_argument("unsupported NVFP4 problem");
}

std::span<const Nvfp4RouteBand> nvfp4_linear_add_bands(std::int32_t k, bool a4) {
  if (k == 6144) return a4 ? std::span<const Nvfp4RouteBand>(kA4K6144) : kA16K6144;
  if (k == 17408) return a4 ? std::span<const Nvfp4RouteBand>(kA4K17408) : kA16K17408;
  throw std::invalid_argument("unsupported NVFP4 problem");
}

const Nvfp4RouteBand& nvfp4_linear_add_band(std::int32_t k, bool a4, std::int64_t t) {
  const std::span<const Nvfp4RouteBand> bands = nvfp4_linear_add_bands(k, a4);
  for (const Nvfp4RouteBand& b : bands) {
    if (t <= b.last_t) return b;
  }
  // Reached only when the 64-bit t exceeds the 32-bit maximum, since the last band ends at kOpen.
  return bands.back();
}

void nvfp4_linear_add_a16(const Tensor& x, const Weight& w, const Tensor& residual_out, cudaStream_t stream) {
  check_nvfp4_linear_add_problem(w.rows, w.k);
  // The kernel operands carry the reciprocal of the weight divisor as a multiplier: a divisor of 4
  // becomes 0.25.
  const Nvfp4A16Operands o{x.data, w.qdata, w.scales, w.rows, w.k, x.ne[1], 1.0f / w.weight_divisor};
  launch_nvfp4_a16_instance(nvfp4_linear_add_band(w.k, false, o.tokens).instance, o, w, x, residual_out,
                            stream, Nvfp4Epilogue::ResidualAdd);
}

void nvfp4_linear_add_a4(const Tensor& x, const Weight& w, const Tensor& residual_out,
                         const Nvfp4A4Workspace& planes, cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  // T 1023 still gets row-major scales; T 1024 gets 256-token tiles.
  const Nvfp4ScaleLayout layout = t >= kFirstTmaT ? L::Tiles256 : L::RowMajor;
  // Enqueued on the same stream ahead of the launch, so the planes are filled before the kernel
  // reads them.
  nvfp4_a4_quantize(x, w, planes, layout, stream);
  check_nvfp4_linear_add_problem(w.rows, w.k);
  const Nvfp4RouteBand& band = nvfp4_linear_add_band(w.k, true, t);
  const Nvfp4A4Operands o = nvfp4_a4_operands(planes, w, t, layout);
  if (band.tma_geometry != Nvfp4RouteBand::kNoTma) {
    nvfp4_tma_linear(band.tma_geometry, &o, residual_out.data, w, stream, Nvfp4Epilogue::ResidualAdd);
  } else {
    launch_nvfp4_a4_instance(band.instance, o, w, residual_out, stream, Nvfp4Epilogue::ResidualAdd);
  }
}

}  // namespace ops::detail
