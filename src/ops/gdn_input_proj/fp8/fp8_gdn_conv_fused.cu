// Cuda unit of the fused FP8 GDN convolution of one row: per publish form
// (history slots or record columns) one exact-W SIMT instance per W = 2..10
// with the convolution row epilogue compiled for that form and W, and the
// GEMV of the snapshot form at W = 1.
#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/fp8/fp8_gdn_conv_fused.h"
#include "ops/gdn_input_proj/gdn_conv_row_epilogue.cuh"
#include "ops/linear/fp8/fp8_template_launch.cuh"

namespace ops::detail {
namespace {

using Fp8ConvGemv = Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 2>, 5120, 0, false>;
template <int W>
using Fp8ConvSimt =
    Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 2, W == 5 || W == 6 ? 8 : 16, W, 1, W <= 4 ? 1 : 0, 0, 1, 0, 1>,
                        5120, W, true>;

using ConvLaunch = void (*)(const Fp8A16Operands&, const GdnConvOperands&, const drelix::Tensor&,
                            cudaStream_t);

// The row epilogue stores through its own addresses; the output record is
// never written.
template <typename Publish, int W>
void simt(const Fp8A16Operands& o, const GdnConvOperands& conv, const drelix::Tensor& z,
          cudaStream_t stream) {
  const Publish publish = [&] {
    if constexpr (std::is_same_v<Publish, RecordColumnPublish>) {
      return record_publish(conv);
    } else {
      return snapshot_publish(conv);
    }
  }();
  const LinearBf16Output unused{conv.query.data, o.rows};
  launch_fp8_a16_simt<Fp8ConvSimt<W>>(o, unused, make_gdn_conv_row_epilogue_of<W>(conv, z, publish),
                                      Fp8IdentityRows{}, stream);
}

// Entry i serves W = i + 2.
template <typename Publish, int... I>
constexpr std::array<ConvLaunch, sizeof...(I)> simt_table(std::integer_sequence<int, I...>) {
  return {&simt<Publish, I + 2>...};
}
template <typename Publish>
constexpr auto kSimt = simt_table<Publish>(std::make_integer_sequence<int, 9>{});

}  // namespace

void run_fp8_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                            const GdnConvOperands& conv, cudaStream_t stream) {
  const int w = x.ne[1];
  const bool snapshot = conv.history.data != 0;
  if (x.ne[2] != 1 || w > 10 || w < (snapshot ? 1 : 2)) {
    throw std::invalid_argument(snapshot ? "fp8 GDN snapshot fused: unsupported B/W"
                                         : "fp8 GDN record fused: unsupported B/W");
  }
  const Fp8A16Operands o{x.data, weight.qdata, weight.scales, weight.rows, weight.k, w};
  if (!snapshot) {
    kSimt<RecordColumnPublish>[static_cast<std::size_t>(w - 2)](o, conv, z, stream);
  } else if (w == 1) {
    const LinearBf16Output unused{conv.query.data, weight.rows};
    launch_fp8_a16_gemv<Fp8ConvGemv>(o, unused,
                                     make_gdn_conv_row_epilogue_of<1>(conv, z, snapshot_publish(conv)),
                                     Fp8IdentityRows{}, stream);
  } else {
    kSimt<SnapshotHistoryPublish>[static_cast<std::size_t>(w - 2)](o, conv, z, stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
