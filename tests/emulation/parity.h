#pragma once
// Parity harness of the emulated kernels: device buffers (one allocation
// each, so AddressSanitizer sees every overrun), and `expect_parity`, which
// runs the host reference and the emulated kernel from the same initial
// buffer contents and compares every buffer afterwards: bit for bit unless a
// buffer was given a tolerance.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace drelix::emulation {

enum class Element { Bytes, Bf16, Fp32 };

// The thread-order seed of every emulated launch a DeviceBuffers' test
// makes (backend/sim/grid_launch.h), set when it is constructed.
inline constexpr std::uint64_t kParityOrderSeed = 1;

class DeviceBuffers {
 public:
  DeviceBuffers();
  ~DeviceBuffers();
  DeviceBuffers(const DeviceBuffers&) = delete;
  DeviceBuffers& operator=(const DeviceBuffers&) = delete;

  // A new zeroed buffer of `bytes` bytes named `name` (named in mismatches).
  void* allocate(std::size_t bytes, const std::string& name);
  template <typename T>
  T* allocate(std::size_t count, const std::string& name) {
    return static_cast<T*>(allocate(count * sizeof(T), name));
  }
  // Compares `buffer` as `element` values within |a - b| <= absolute +
  // relative * |b| (NaN matches NaN) instead of bit for bit.
  void tolerate(const void* buffer, Element element, double absolute, double relative);

  // Compares only the bytes [begin, end) of each range of `buffer` (the
  // outputs of a block-sampled launch) as the range's elements, Bf16 and
  // Fp32 within the buffer's tolerance.
  struct Range {
    std::size_t begin;
    std::size_t end;
    Element element;
  };
  void compare_only(const void* buffer, std::vector<Range> ranges);

  // Caller-owned memory (reserved address space too large to snapshot
  // whole), saved, restored and compared only in `ranges`, in the buffer's
  // tolerance: the inputs and outputs of a block-sampled launch at full
  // size. Every byte the reference or the sampled blocks write must lie in
  // `ranges`; the caller keeps the memory alive.
  void adopt(const void* data, std::size_t bytes, const std::string& name, std::vector<Range> ranges);

  cudaStream_t stream() const { return stream_; }

  // Runs `reference` and `emulated` (each enqueues on `stream()`) from the
  // same initial contents and reports every buffer that differs.
  void expect_parity(const std::function<void()>& reference, const std::function<void()>& emulated);

 private:
  struct Buffer {
    void* data;
    std::size_t bytes;
    std::string name;
    Element element = Element::Bytes;
    double absolute = 0.0;
    double relative = 0.0;
    std::vector<Range> ranges;  // empty: the whole buffer
    bool adopted = false;       // saved and restored only in `ranges`
  };
  std::vector<std::vector<unsigned char>> snapshot() const;
  void restore(const std::vector<std::vector<unsigned char>>& contents);

  cudaStream_t stream_ = nullptr;
  std::vector<Buffer> buffers_;
};

// Tensor helpers.
Tensor tensor(const void* data, DType dtype, std::initializer_list<std::int32_t> shape);
// Fills `count` BF16 values drawn uniformly from [low, high).
void fill_bf16(std::uint16_t* data, std::size_t count, std::mt19937& rng, float low, float high);
void fill_f32(float* data, std::size_t count, std::mt19937& rng, float low, float high);

}  // namespace drelix::emulation
