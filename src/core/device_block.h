// A tensor's bytes as the CUDA copy and memset calls take them: a device
// pointer and a byte count. Lets call sites spell their checked calls as
// `cudaMemsetAsync(state.data, 0, state.bytes(), stream)`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tensor.h"

namespace drelix {

struct DeviceBlock {
  void* data = nullptr;
  std::size_t size = 0;
  std::size_t bytes() const { return size; }
};

// The packed bytes of `tensor` (Tensor::bytes) at its address.
inline DeviceBlock device_block(const Tensor& tensor) {
  return DeviceBlock{reinterpret_cast<void*>(static_cast<std::uintptr_t>(tensor.data)),
                     static_cast<std::size_t>(tensor.bytes())};
}

}  // namespace drelix
