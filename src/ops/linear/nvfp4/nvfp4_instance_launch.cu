#include <iterator>
#include <stdexcept>

#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instances.cuh"

namespace ops::detail {
namespace {

template <typename Operands, typename Epilogue>
using Launch = void (*)(const Operands&, const LinearBf16Output&, const Epilogue&, const Nvfp4IdentityRows&,
                        cudaStream_t);

// One table per operand record and epilogue, indexed like the instance
// table (null where a row is of another kind).
#define NVFP4_A16(name) nullptr,
#define NVFP4_A4(name) nullptr,
#define NVFP4_A16_ADD(name) nullptr,
#define NVFP4_A4_ADD(name) nullptr,
#define NVFP4_OTHER(name) nullptr,
#undef NVFP4_A16
#define NVFP4_A16(name) &launch_nvfp4_##name,
constexpr Launch<Nvfp4A16Operands, LinearIdentityEpilogue> kA16[] = {
#include "ops/linear/nvfp4/nvfp4_launchers.inc"
};
#undef NVFP4_A16
#define NVFP4_A16(name) nullptr,
#undef NVFP4_A4
#define NVFP4_A4(name) &launch_nvfp4_##name,
constexpr Launch<Nvfp4A4Operands, LinearIdentityEpilogue> kA4[] = {
#include "ops/linear/nvfp4/nvfp4_launchers.inc"
};
#undef NVFP4_A4
#define NVFP4_A4(name) nullptr,
#undef NVFP4_A16_ADD
#define NVFP4_A16_ADD(name) &launch_nvfp4_##name,
constexpr Launch<Nvfp4A16Operands, LinearResidualAddEpilogue> kA16Add[] = {
#include "ops/linear/nvfp4/nvfp4_launchers.inc"
};
#undef NVFP4_A16_ADD
#define NVFP4_A16_ADD(name) nullptr,
#undef NVFP4_A4_ADD
#define NVFP4_A4_ADD(name) &launch_nvfp4_##name,
constexpr Launch<Nvfp4A4Operands, LinearResidualAddEpilogue> kA4Add[] = {
#include "ops/linear/nvfp4/nvfp4_launchers.inc"
};
#undef NVFP4_A16
#undef NVFP4_A4
#undef NVFP4_A16_ADD
#undef NVFP4_A4_ADD
#undef NVFP4_OTHER

template <typename L, std::size_t N>
L pick(const L (&table)[N], std::size_t index) {
  if (index >= N || table[index] == nullptr)
    throw std::logic_error("nvfp4 linear: route reaches a wrong instance");
  return table[index];
}

template <typename Operands, std::size_t N, std::size_t M>
void launch(const Launch<Operands, LinearIdentityEpilogue> (&identity)[N],
            const Launch<Operands, LinearResidualAddEpilogue> (&add)[M], std::size_t index, const Operands& o,
            const drelix::Tensor& out, cudaStream_t stream, Nvfp4Epilogue epilogue) {
  const LinearBf16Output output{out.data, out.ne[0]};
  if (epilogue == Nvfp4Epilogue::SwiGlu) throw std::logic_error("nvfp4 linear: route reaches a wrong instance");
  if (epilogue == Nvfp4Epilogue::ResidualAdd) {
    pick(add, index)(o, output, LinearResidualAddEpilogue{LinearBf16InputView{out.data, out.ne[0], 0}},
                     Nvfp4IdentityRows{}, stream);
  } else {
    pick(identity, index)(o, output, LinearIdentityEpilogue{}, Nvfp4IdentityRows{}, stream);
  }
}

}  // namespace

void launch_nvfp4_a16_instance(std::size_t index, const Nvfp4A16Operands& operands, const drelix::Weight&,
                               const drelix::Tensor&, const drelix::Tensor& out, cudaStream_t stream,
                               Nvfp4Epilogue epilogue) {
  launch(kA16, kA16Add, index, operands, out, stream, epilogue);
}

void launch_nvfp4_a4_instance(std::size_t index, const Nvfp4A4Operands& operands, const drelix::Weight&,
                              const drelix::Tensor& out, cudaStream_t stream, Nvfp4Epilogue epilogue) {
  launch(kA4, kA4Add, index, operands, out, stream, epilogue);
}

}  // namespace ops::detail
