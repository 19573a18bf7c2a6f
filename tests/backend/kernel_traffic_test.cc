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
#include "core/arena.h"
#include "core/paged_kv_cache_view.h"
#include "core/paged_kv_storage_geometry.h"
#include "core/tensor.h"
#include "core/weight_encoding.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"
#include "ops/softmax_attention/causal_attention.h"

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
  template <typename T>
  void upload(const std::vector<T>& values) {
    ASSERT_EQ(cudaMemcpy(data_, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }

 private:
  void* data_ = nullptr;
};

// The DRAM bytes of one call's launches.
std::uint64_t counted_dram() {
  std::uint64_t dram = 0;
  for (const accounting::LaunchTraffic& r : accounting::take_launches()) {
    dram += r.dram_read_bytes + r.dram_written_bytes;
  }
  return dram;
}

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
    const std::uint64_t dram = counted_dram();
    const double ideal =
        static_cast<double>(encoding.encoded_bytes) + 2.0 * c.k * c.tokens + 2.0 * c.n * c.tokens;
    EXPECT_GT(dram, 0.9 * ideal);
    EXPECT_LE(static_cast<double>(dram), c.recorded * ideal) << "DRAM " << dram << " ideal " << ideal;
  }
}

// One decode row over a BF16 paged cache (FP16 values) (16 query heads over 2 KV heads of
// 256): its ideal is the keys and values of the context, the new row's
// append, its query, key and value in and its output out; the split over the
// context adds the partials that its reduction reads back.
TEST(KernelTraffic, DecodeAttentionStaysWithinItsSplitPartials) {
  struct Case {
    std::uint32_t context;
    double recorded;
  };
  const Case cases[] = {{1024, 1.52}};  // measured 1.516
  const ops::AttentionHeadGeometry heads{256, 16, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE("context " + std::to_string(c.context));
    const std::int32_t pages = static_cast<std::int32_t>((c.context + 1 + 63) / 64);
    const std::int32_t plane = 256 * 64 * 2 * pages;
    DeviceBytes k_cache(2ull * plane), v_cache(2ull * plane), table(4ull * pages);
    std::vector<std::int32_t> rows(static_cast<std::size_t>(pages));
    for (std::int32_t i = 0; i < pages; ++i) rows[static_cast<std::size_t>(i)] = i;
    table.upload(rows);
    PagedKVCacheView cache;
    const auto geometry = kv_storage_geometry(0, 256);  // BF16 keys, FP16 values
    cache.k = Tensor(k_cache.address(), geometry->k.dtype, {256, 64, 2, pages});
    cache.v = Tensor(v_cache.address(), geometry->v.dtype, {256, 64, 2, pages});
    cache.block_table = Tensor(table.address(), DType::I32, {pages, 1});
    cache.head_dim = 256;
    cache.kv_heads = 2;
    DeviceBytes q(2 * 256 * 16), k(2 * 256 * 2), v(2 * 256 * 2), out(2 * 256 * 16), position(4), row(4);
    position.upload(std::vector<std::int32_t>{static_cast<std::int32_t>(c.context)});
    row.upload(std::vector<std::int32_t>{0});
    const ops::CausalAttentionExecutionEnvelope envelope{c.context + 1, c.context + 1};
    DeviceArena workspace(ops::causal_softmax_attention_workspace(heads, 0, envelope, 1, 1, 1) + 256);

    accounting::set_enabled(true);
    ops::causal_softmax_attention(
        Tensor(q.address(), DType::BF16, {256, 16, 1, 1}), Tensor(k.address(), DType::BF16, {256, 2, 1, 1}),
        Tensor(v.address(), DType::BF16, {256, 2, 1, 1}), Tensor(position.address(), DType::I32, {1, 1}),
        Tensor(), Tensor(row.address(), DType::I32, {1}), heads, 1.0f / 16.0f, cache, envelope, workspace,
        Tensor(out.address(), DType::BF16, {256, 16, 1, 1}), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    accounting::set_enabled(false);
    const std::uint64_t dram = counted_dram();
    const double row_bytes = 2.0 * 2 * 256 * 2;  // one position's keys and values
    const double ideal = c.context * row_bytes + row_bytes + 2.0 * 256 * (16 + 2 + 2) + 2.0 * 256 * 16;
    EXPECT_GT(dram, ideal);  // the partials
    EXPECT_LE(static_cast<double>(dram), c.recorded * ideal) << "DRAM " << dram << " ideal " << ideal;
  }
}

}  // namespace
}  // namespace drelix::sim
