// Cuda unit of the fused NVFP4 GDN convolution of one row: the NVFP4 GEMV
// (W = 1, snapshot form) and, for W = 2..16, one exact SIMT instance per W
// and publish form (history slots or record columns), each compiled with
// the convolution row epilogue of its form.
#include <cuda_runtime.h>

#include <array>
#include <utility>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/gdn_conv_row_epilogue.cuh"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"
#include "ops/linear/nvfp4/nvfp4_template_launch.cuh"

namespace ops::detail {
namespace {

using Nvfp4ConvGemv = Nvfp4ScheduleInstance<Nvfp4A16GemvSchedule<8, 2, 16, 4, 0, 0, 2>, 5120, 0, false>;
template <int W>
using Nvfp4ConvSimt =
    Nvfp4ScheduleInstance<Nvfp4A16SimtSchedule<4, 1, 2, 16, W, 1, W == 2 ? 2 : 1, 1, 0, 1, 0, 1>, 5120, W,
                          true>;

template <typename Publish>
using Nvfp4ConvSmallTLaunch = void (*)(const Nvfp4A16Operands&, const GdnConvRowEpilogueOf<Publish>&,
                                       cudaStream_t);

template <typename Publish, int W>
void nvfp4_conv_small_t(const Nvfp4A16Operands& o, const GdnConvRowEpilogueOf<Publish>& e,
                        cudaStream_t stream) {
  // The row epilogue stores through its own addresses.
  const LinearBf16Output unused{0, o.rows};
  nvfp4_rows_launch<Nvfp4ConvSimt<W>>(o, unused, e, Nvfp4IdentityRows{}, stream);
}

// Entry W - 2 for W = 2..16.
template <typename Publish, int... I>
constexpr std::array<Nvfp4ConvSmallTLaunch<Publish>, sizeof...(I)> nvfp4_conv_small_t_table(
    std::integer_sequence<int, I...>) {
  return {&nvfp4_conv_small_t<Publish, I + 2>...};
}
template <typename Publish>
constexpr auto kNvfp4ConvSmallT = nvfp4_conv_small_t_table<Publish>(std::make_integer_sequence<int, 15>{});

}  // namespace

void run_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream) {
  check_nvfp4_gdn_conv_fused(x, conv);
  const int w = x.ne[1];
  const Nvfp4A16Operands o{
      x.data, weight.qdata, weight.scales, weight.rows, weight.k, w, 1.0f / weight.weight_divisor};
  const std::size_t entry = nvfp4_gdn_small_t_entry(w);
  if (conv.history.data == 0) {
    kNvfp4ConvSmallT<RecordColumnPublish>[entry](
        o, make_gdn_conv_row_epilogue_of(conv, z, record_publish(conv)), stream);
  } else if (w == 1) {
    const LinearBf16Output unused{0, o.rows};
    nvfp4_rows_launch<Nvfp4ConvGemv>(o, unused,
                                     make_gdn_conv_row_epilogue_of(conv, z, snapshot_publish(conv)),
                                     Nvfp4IdentityRows{}, stream);
  } else {
    kNvfp4ConvSmallT<SnapshotHistoryPublish>[entry](
        o, make_gdn_conv_row_epilogue_of(conv, z, snapshot_publish(conv)), stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
