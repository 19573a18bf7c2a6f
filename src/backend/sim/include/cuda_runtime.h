#pragma once
// Device code compiled by the host compiler: the host runtime stand-in plus
// the emulated device built-ins (backend/sim/device_builtins.h).

#include "backend/sim/device_builtins.h"
#include "backend/sim/grid_launch.h"
#include "device/runtime.h"

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
};

template <typename Kernel>
cudaError_t cudaFuncSetAttribute(Kernel* kernel, cudaFuncAttribute attribute, int value) {
  if (attribute != cudaFuncAttributeMaxDynamicSharedMemorySize) return cudaErrorInvalidValue;
  return ::drelix::sim::set_dynamic_shared_limit(reinterpret_cast<const void*>(kernel), value);
}
