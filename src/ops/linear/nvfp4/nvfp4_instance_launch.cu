#include <iterator>
#include <stdexcept>

#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instance_launchers.cuh"

namespace ops::detail {
namespace {

template <typename Operands, typename Epilogue>
using Launch = Nvfp4InstanceLaunch<Operands, LinearBf16Output, Epilogue>;

// One table per operand record and epilogue, indexed like the instance
// table.
constexpr auto kA16 = nvfp4_instances_of<Launch<Nvfp4A16Operands, LinearIdentityEpilogue>>();
constexpr auto kA4 = nvfp4_instances_of<Launch<Nvfp4A4Operands, LinearIdentityEpilogue>>();
constexpr auto kA16Add = nvfp4_instances_of<Launch<Nvfp4A16Operands, LinearResidualAddEpilogue>>();
constexpr auto kA4Add = nvfp4_instances_of<Launch<Nvfp4A4Operands, LinearResidualAddEpilogue>>();

template <typename Operands>
void launch(const Nvfp4InstanceTable<Launch<Operands, LinearIdentityEpilogue>>& identity,
            const Nvfp4InstanceTable<Launch<Operands, LinearResidualAddEpilogue>>& add, std::size_t index,
            const Operands& o, const drelix::Tensor& out, cudaStream_t stream, Nvfp4Epilogue epilogue) {
  const LinearBf16Output output{out.data, out.ne[0]};
  if (epilogue == Nvfp4Epilogue::SwiGlu) throw std::logic_error("nvfp4 linear: route reaches a wrong instance");
  if (epilogue == Nvfp4Epilogue::ResidualAdd) {
    nvfp4_pick_launch(add, index)(o, output,
                                  LinearResidualAddEpilogue{LinearBf16InputView{out.data, out.ne[0], 0}},
                                  Nvfp4IdentityRows{}, stream);
  } else {
    nvfp4_pick_launch(identity, index)(o, output, LinearIdentityEpilogue{}, Nvfp4IdentityRows{}, stream);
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
