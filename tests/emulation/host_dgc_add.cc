// Compiled without emulated_runs.h, so the calls below reach the host
// reference.
#include "emulation/host_dgc_add.h"

#if defined(run_dgc_q8_projection) || defined(run_dgc_add_finish) || defined(launch_q8_mma_64x64_k128)
#error "compiled after emulated_runs.h: the calls below would be the emulated kernels"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "device/runtime.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"
#include "ops/linear/q8/q8_bands.h"

namespace drelix::emulation {

void host_dgc_q8_add_rows(const Tensor& x_rows, const Weight& weight, std::int32_t rows, const ops::DgcQ8Band& band,
                          const Tensor& base_kernel, const Tensor& finish_delta, const Tensor& residual,
                          std::int32_t w, DeviceArena& arena, cudaStream_t stream) {
  const std::int32_t h = weight.rows, t = x_rows.ne[1];
  // The first rows of a row-split weight: the same planes, fewer rows.
  Weight first = weight;
  first.rows = rows;
  first.shape[0] = first.padded_shape[0] = rows;
  const ArenaMark mark = arena.mark();
  const Tensor some = arena.allocate_tensor(DType::BF16, {rows, t});
  const Tensor y = arena.allocate_tensor(DType::BF16, {h, t});
  if (band.generic) {
    ops::detail::launch_q8_mma_64x64_k128(x_rows, first, some, stream);
  } else {
    ops::detail::run_dgc_q8_projection(x_rows, first, band, some, stream);
  }
  if (cudaStreamSynchronize(stream) != cudaSuccess) throw std::runtime_error("the host projection failed");
  auto* to = reinterpret_cast<std::uint16_t*>(y.data);
  const auto* from = reinterpret_cast<const std::uint16_t*>(some.data);
  std::fill_n(to, static_cast<std::size_t>(h) * t, std::uint16_t{0});
  for (std::int32_t n = 0; n < t; ++n)
    std::memcpy(to + static_cast<std::size_t>(n) * h, from + static_cast<std::size_t>(n) * rows, 2 * rows);
  ops::detail::run_dgc_add_finish(y, base_kernel, finish_delta, residual, w, stream);
}

}  // namespace drelix::emulation
