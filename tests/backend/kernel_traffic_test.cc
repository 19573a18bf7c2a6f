// The product's decode kernels on small admitted shapes, counted by the
// emulated device's memory accounting: each launch's DRAM bytes (distinct
// sectors read plus distinct sectors written) must stay within the ratio
// recorded for it of its ideal bytes (the weight's planes, the activations
// in and the output once). A route that reads the weight in two launches,
// writes and re-reads partials, or reads outside its planes moves more than
// its recorded ratio and fails here. The ratios are as measured:
// every decode linear moves exactly its ideal bytes. Built only in the
// accounting tree (scripts/build.sh accounting), whose kernels are
// instrumented.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/sim/memory_accounting.h"
#include "core/tensor.h"
#include "core/weight_encoding.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace drelix::sim {
namespace {

namespace accounting = drelix::sim::accounting;

// Zero-filled device memory, freed on scope exit.
class DeviceBytes {
 public:
  explicit DeviceBytes(std::uint64_t bytes) {
    EXPECT_EQ(cudaMalloc(&data_, bytes), cudaSuccess);
    EXPECT_EQ(cudaMemset(data_, 0, bytes), cudaSuccess);
  }
  ~DeviceBytes() { cudaFree(data_); }
  DeviceBytes(const DeviceBytes&) = delete;
  DeviceBytes& operator=(const DeviceBytes&) = delete;
  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(data_); }

 private:
  void* data_ = nullptr;
};

struct LinearCase {
  const char* name;
  QType qtype;
  WeightLayout layout;
  std::int32_t n, k, tokens;
  double recorded;  // DRAM bytes / ideal bytes may not exceed this
};

// Zero codes and scales (an NVFP4 weight's divisor 1): the traffic does not
// depend on the values.
TEST(KernelTraffic, DecodeLinearsMoveTheirWeightOnce) {
  const LinearCase cases[] = {
      {"Q8 GEMV", QType::Q8_G32_FP16, WeightLayout::RowSplit, 1024, 2048, 1, 1.0},
      {"Q8 sliced-K MMA, 8 rows", QType::Q8_G32_FP16, WeightLayout::RowSplit, 1024, 2048, 8, 1.0},
      {"NVFP4 rows", QType::NVFP4, WeightLayout::BlockScale, 5120, 6144, 1, 1.0},
      {"FP8 GEMV", QType::FP8, WeightLayout::RowScale, 5120, 6144, 1, 1.0},
      {"Q5 GEMV", QType::Q5_G64_FP16, WeightLayout::RowSplit, 1024, 5120, 1, 1.0},
      {"Q4 GEMV", QType::Q4_G64_FP16, WeightLayout::RowSplit, 1024, 5120, 1, 1.0},
  };
  accounting::set_keep_sectors(false);
  for (const LinearCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint64_t> shape{static_cast<std::uint64_t>(c.n), static_cast<std::uint64_t>(c.k)};
    const WeightEncoding encoding(c.qtype, c.layout, shape);
    DeviceBytes payload(encoding.encoded_bytes);
    ResidentWeightObject object;
    object.encoding = encoding;
    object.device_address = payload.address();
    if (c.qtype == QType::NVFP4) {
      const float divisor = 1.0f;
      ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(payload.address() + encoding.divisor_offset), &divisor, 4,
                           cudaMemcpyHostToDevice),
                cudaSuccess);
      object.weight_divisor = divisor;
    }
    WeightView view;
    view.shape = shape;
    view.regions.push_back({&object, 0, encoding.elements});
    const Weight weight = make_native_weight(view, c.qtype == QType::NVFP4 ? 1.0f : 0.0f);
    DeviceBytes x_bytes(2ull * c.k * c.tokens), out_bytes(2ull * c.n * c.tokens);
    const Tensor x(x_bytes.address(), DType::BF16, {c.k, c.tokens});
    const Tensor out(out_bytes.address(), DType::BF16, {c.n, c.tokens});

    accounting::set_enabled(true);
    ops::linear_a16(x, weight, out, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    accounting::set_enabled(false);
    std::uint64_t dram = 0;
    for (const accounting::LaunchTraffic& r : accounting::take_launches()) {
      dram += r.dram_read_bytes + r.dram_written_bytes;
    }
    const double ideal = static_cast<double>(encoding.encoded_bytes) + 2.0 * c.k * c.tokens + 2.0 * c.n * c.tokens;
    EXPECT_GT(dram, 0.9 * ideal);
    EXPECT_LE(static_cast<double>(dram), c.recorded * ideal) << "DRAM " << dram << " ideal " << ideal;
  }
}

}  // namespace
}  // namespace drelix::sim
