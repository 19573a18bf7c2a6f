#pragma once
// Kernel launch of the emulated device: the kernel's parameters are copied as
// a GPU copies them, and every thread of the grid calls the kernel with them
// (backend/sim/grid_launch.h). `dependent` (programmatic dependent launch)
// changes nothing: stream work runs whole and in order.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "backend/sim/grid_launch.h"
#include "backend/sim/vector_types.h"
#include "device/runtime.h"

namespace drelix::device {

template <typename... KernelArgs, typename... Args>
cudaError_t launch_kernel(const char* name, bool dependent, void (*kernel)(KernelArgs...), dim3 grid,
                          dim3 block, std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(KernelArgs) == sizeof...(Args), "kernel argument count");
  std::tuple<std::decay_t<KernelArgs>...> parameters(std::forward<Args>(args)...);
  sim::GridLaunch launch;
  launch.kernel = reinterpret_cast<const void*>(kernel);
  launch.kernel_name = sim::kernel_symbol_name(launch.kernel, name);
  launch.log_name = name != nullptr && *name != '\0' ? name : "kernel";
  launch.grid = grid;
  launch.block = block;
  launch.dynamic_shared_bytes = shared_bytes;
  launch.dependent = dependent;
  return sim::launch_grid(std::move(launch), stream,
                          [kernel, parameters] { std::apply(kernel, parameters); });
}

}  // namespace drelix::device
