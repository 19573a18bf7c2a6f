#pragma once
// Device allocations of the KV-append tests (host backend: host memory behind
// the CUDA runtime stand-in), freed by the owner.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/runtime.h"

namespace ops::test {

class DeviceBuffers {
 public:
  DeviceBuffers() = default;
  DeviceBuffers(const DeviceBuffers&) = delete;
  DeviceBuffers& operator=(const DeviceBuffers&) = delete;
  ~DeviceBuffers() {
    for (void* p : blocks_) cudaFree(p);
  }
  // `bytes` of memory filled with `fill`, 256-byte aligned.
  std::uint64_t allocate(std::uint64_t bytes, std::uint8_t fill = 0) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, bytes == 0 ? 1 : bytes), cudaSuccess);
    std::memset(p, fill, bytes);
    blocks_.push_back(p);
    return reinterpret_cast<std::uint64_t>(p);
  }
  template <typename T>
  std::uint64_t upload(const std::vector<T>& values) {
    const std::uint64_t at = allocate(values.size() * sizeof(T));
    std::memcpy(reinterpret_cast<void*>(at), values.data(), values.size() * sizeof(T));
    return at;
  }

 private:
  std::vector<void*> blocks_;
};

template <typename T>
T* at(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace ops::test
