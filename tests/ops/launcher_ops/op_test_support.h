#pragma once
// Shared fixture of the small-operation tests on the host backend: device
// buffers, BF16 helpers, the check-order harness and the eager / deferred /
// captured execution comparison.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/decode_graph.h"
#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "core/tensor.h"
#include "device/host_control.h"

namespace ops::testing {

inline float bf16_round(double v) {
  return drelix::bf16_to_float(drelix::float_to_bf16(static_cast<float>(v)));
}

// |got - expected| within `ulps` BF16 steps at the expected magnitude.
inline bool bf16_close(float got, double expected, double ulps = 1.0) {
  const double magnitude = std::max(std::fabs(expected), 1e-30);
  const double ulp = std::ldexp(1.0, std::ilogb(magnitude) - 7);
  return std::fabs(got - expected) <= ulps * ulp + 1e-30;
}

// Answers kernel-shape admission as the cuda backend does for its lifetime.
struct ExactAdmission {
  ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact); }
  ~ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }
  ExactAdmission(const ExactAdmission&) = delete;
  ExactAdmission& operator=(const ExactAdmission&) = delete;
};

class OpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    for (void* p : buffers_) EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // Device bytes (host memory on this backend), zero-filled, 256-aligned.
  template <typename T>
  T* alloc(std::size_t count) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, std::max<std::size_t>(count * sizeof(T), 16)), cudaSuccess);
    std::memset(p, 0, std::max<std::size_t>(count * sizeof(T), 16));
    buffers_.push_back(p);
    return static_cast<T*>(p);
  }
  std::uint16_t* bf16_buffer(const std::vector<float>& values, std::size_t extra = 0) {
    auto* p = alloc<std::uint16_t>(values.size() + extra);
    for (std::size_t i = 0; i < values.size(); ++i) p[i] = drelix::float_to_bf16(values[i]);
    return p;
  }
  static drelix::Tensor tensor(const void* data, drelix::DType dtype,
                               std::initializer_list<std::int32_t> shape) {
    return drelix::Tensor(reinterpret_cast<std::uint64_t>(data), dtype, shape);
  }
  static drelix::Tensor bf16(const void* data, std::initializer_list<std::int32_t> shape) {
    return tensor(data, drelix::DType::BF16, shape);
  }
  static std::vector<float> read_bf16(const std::uint16_t* p, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = drelix::bf16_to_float(p[i]);
    return out;
  }
  void sync() { ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess); }

  // Runs `call` and expects its exception with exactly `message`;
  // std::overflow_error exactly when the message says "overflow"/"exceeds".
  static void expect_error(const std::function<void()>& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(e.what(), message);
      EXPECT_TRUE(message.find("overflow") != std::string::npos ||
                  message.find("exceeds") != std::string::npos)
          << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception type: " << e.what();
    }
  }

  // Runs `call` (enqueueing on stream_) eagerly, deferred and captured into a
  // graph replayed once, each after `reset` restored the inputs, and expects
  // `read` to give the same bytes every time; nothing may run while deferred
  // or captured work waits. Returns the eager result.
  std::vector<std::uint16_t> expect_same_in_all_modes(
      const std::function<void()>& reset, const std::function<void()>& call,
      const std::function<std::vector<std::uint16_t>()>& read) {
    reset();
    call();
    sync();
    const std::vector<std::uint16_t> eager = read();

    reset();
    drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
    call();
    EXPECT_GT(drelix::host::pending_work(stream_), 0u);
    sync();
    drelix::host::set_stream_mode(drelix::host::StreamMode::kEager);
    EXPECT_EQ(read(), eager) << "deferred execution differs";

    reset();
    const std::vector<std::uint16_t> before = read();
    drelix::CudaGraphDefinition definition;
    drelix::capture_decode_graph(definition, stream_, call);
    sync();
    EXPECT_EQ(read(), before) << "captured work ran during capture";
    drelix::CudaGraphExecutable exec;
    drelix::instantiate_decode_graph(exec, definition);
    exec.launch(stream_);
    sync();
    EXPECT_EQ(read(), eager) << "captured execution differs";
    return eager;
  }

  static std::vector<std::uint16_t> raw(const std::uint16_t* p, std::size_t n) {
    return std::vector<std::uint16_t>(p, p + n);
  }

  cudaStream_t stream_ = nullptr;

 private:
  std::vector<void*> buffers_;
};

// Deterministic values in [-range, range), rounded to BF16.
inline std::vector<float> sample_values(std::size_t n, float range, std::uint32_t seed) {
  std::vector<float> v(n);
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = bf16_round(range * (static_cast<double>(s >> 8) / 8388608.0 - 1.0));
  }
  return v;
}

}  // namespace ops::testing
