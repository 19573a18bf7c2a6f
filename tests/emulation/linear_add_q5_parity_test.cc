// Parity of the Q5 linear_add units' kernels with the host backend's units
// (the reference in each kernel family's rounding; the 64 x 128 MMA schedule
// rounds the product before adding the residual) at the boundary token
// counts of every route row of both K tables, on sampled blocks
// (emulation/band_parity.h), the whole-K MMA schedules at K 1024. The
// output starts as a random residual, so a kernel that adds twice or not at
// all differs. Code 12 runs code 11 on its prefix and plans its tail again:
// T 1024 and T 1100 with its tail cover it.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/host/q5_linear_add_reference.h"
#include "ops/linear_add/q5/q5_linear_add_instances.h"
#include "ops/linear_add/q5/q5_linear_add_plan.h"

namespace drelix::emulation {
namespace {

using ops::detail::q5_linear_add_plan;

// The host backend's unit of `code` (the launch names of the units are the
// emulated kernels in this file).
void host_unit(int code, int k, const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  if (code == 11) return ops::detail::q5_linear_add_tile_epilogue_reference(x, w, out, s);
  ops::detail::run_nibble_band_reference(ops::detail::q5_linear_add_band(code, x.ne[1], k), x, w, out, s,
                                         true);
}

void emulated_unit(int code, int k, const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  if (code == 0) return ops::detail::emulated_launch_q5_linear_add_simt(x.ne[1], k, x, w, out, s);
  if (code <= 8) return ops::detail::emulated_launch_q5_linear_add_sliced_k(code, x, w, out, s);
  ops::detail::emulated_launch_q5_linear_add_mma(code, x, w, out, s);
}

TEST(LinearAddQ5Parity, EveryRouteRowAtItsEdges) {
  std::mt19937 rng(53);
  const Format format{QType::Q5_G64_FP16};
  struct Case {
    int k, t;
  };
  // K 6144: both ends of every row; K 17408: the direct SIMT instances of
  // its own K, one count of every other row, and T 1100 with the 76-token
  // tail it splits off.
  const Case cases[] = {
      {6144, 1},    {6144, 2},    {6144, 3},     {6144, 4},   {6144, 5},   {6144, 8},    {6144, 9},
      {6144, 16},   {6144, 17},   {6144, 24},    {6144, 25},  {6144, 32},  {6144, 33},   {6144, 48},
      {6144, 49},   {6144, 64},   {6144, 65},    {6144, 96},  {6144, 97},  {6144, 128},  {6144, 129},
      {6144, 160},  {6144, 161},  {6144, 256},   {6144, 257}, {6144, 512}, {6144, 1024}, {6144, 76},
      {17408, 1},   {17408, 2},   {17408, 3},    {17408, 4},  {17408, 7},  {17408, 16},  {17408, 24},
      {17408, 32},  {17408, 48},  {17408, 49},   {17408, 76}, {17408, 96}, {17408, 100}, {17408, 160},
      {17408, 200}, {17408, 300}, {17408, 1100},
  };
  for (const Case& c : cases) {
    const ops::detail::Q5LinearAddPlan plan = q5_linear_add_plan({5120, c.k, c.k, c.t});
    const int code = plan.code == 12 ? 11 : plan.code;
    SCOPED_TRACE("K " + std::to_string(c.k) + " T " + std::to_string(c.t) + " code " + std::to_string(code));
    // The whole-K MMA schedules (codes 9-11) take any K: K 1024 gives each
    // 8 or 16 K tiles (its stage ring turns over), as the route's K does.
    const int k = code >= 9 ? 1024 : c.k;
    expect_band(
        format, 5120, k, c.t,
        [code, k](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          host_unit(code, k, x, w, out, s);
        },
        [code, k](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          emulated_unit(code, k, x, w, out, s);
        },
        blocks_of(ops::detail::q5_linear_add_band(code, c.t, k), c.t), rng, true);
  }
}

}  // namespace
}  // namespace drelix::emulation
