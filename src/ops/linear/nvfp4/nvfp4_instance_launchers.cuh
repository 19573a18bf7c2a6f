#pragma once
// The launch functions of the NVFP4 instance table as tables of one
// function type, indexed like `kNvfp4Instances`: a unit that reaches
// instances by index builds the table of the type it calls (operands,
// output and epilogue), in which every row of another type is null.

#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>

#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_instances.cuh"

namespace ops::detail {

template <typename Operands, typename Output, typename Epilogue>
using Nvfp4InstanceLaunch = void (*)(const Operands&, const Output&, const Epilogue&,
                                     const Nvfp4IdentityRows&, cudaStream_t);

template <typename Launch>
using Nvfp4InstanceTable = std::array<Launch, std::size(kNvfp4Instances)>;

// `launch` where it has the table's type, else null.
template <typename Table, typename Launch>
constexpr Table nvfp4_launch_of(Launch launch) {
  if constexpr (std::is_same_v<Table, Launch>) {
    return launch;
  } else {
    return nullptr;
  }
}

// The table of type `Table` over every row of the instance table.
#define NVFP4_INSTANCE(name) nvfp4_launch_of<Table>(&launch_nvfp4_##name),
template <typename Table>
constexpr Nvfp4InstanceTable<Table> nvfp4_instances_of() {
  return {{
#include "ops/linear/nvfp4/nvfp4_launchers.inc"
  }};
}
#undef NVFP4_INSTANCE

// Row `index` of `table`; std::logic_error "nvfp4 linear: route reaches a
// wrong instance" when the row is of another type (or past the table).
template <typename Launch>
Launch nvfp4_pick_launch(const Nvfp4InstanceTable<Launch>& table, std::size_t index) {
  if (index >= table.size() || table[index] == nullptr)
    throw std::logic_error("nvfp4 linear: route reaches a wrong instance");
  return table[index];
}

}  // namespace ops::detail
