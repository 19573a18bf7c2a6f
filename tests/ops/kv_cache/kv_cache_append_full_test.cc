// ops::detail::kv_cache_append_full: the row and the token count come from
// device memory.
#include <gtest/gtest.h>

#include <vector>

#include "device/host_control.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/kv_cache/paged_cache_fixture.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::KVCacheDType;
using drelix::Tensor;
using test::PagedCache;

// Holds one five-token input for two heads, shared by the tests below. Each test builds its own
// cache, with memory from buffers_, so that memory lives as long as the fixture.
class KVCacheAppendFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    const std::size_t n = 256u * 2 * kTokens;
    k_ = Tensor(buffers_.upload(test::random_bf16(n, 1, 1.0f)), DType::BF16, {256, 2, kTokens});
    v_ = Tensor(buffers_.upload(test::random_bf16(n, 2, 1.0f)), DType::BF16, {256, 2, kTokens});
    // The positions straddle the 64-token page boundary, so a single append has to look up both
    // logical pages of its row.
    positions_ =
        Tensor(buffers_.upload(std::vector<std::int32_t>{62, 63, 64, 65, 66}), DType::I32, {kTokens});
  }
  void TearDown() override {
    // Draining comes first so that no queued work outlives the stream or the memory it uses;
    // buffers_ frees its blocks only in its destructor, after TearDown.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }
  Tensor scalar(std::int32_t value) {
    return Tensor(buffers_.upload(std::vector<std::int32_t>{value}), DType::I32, {1});
  }

  static constexpr int kTokens = 5;
  // Two rows of two logical pages: row 0 -> pages {0, 1}, row 1 -> {3, 2}.
  const std::vector<std::int32_t> table_ = {0, 1, 3, 2};
  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
  Tensor k_, v_, positions_;
};

int written_tokens(const PagedCache& cache) {
  // Positions 62.. of row 1: page 3 slots 62, 63 then page 2 slots 0..
  int n = 0;
  // The bound matches kTokens. Position 63 maps to page 3 slot 63, and position 64 to page 2 slot
  // 0.
  for (int t = 0; t < 5; ++t) {
    const int position = 62 + t;
    if (cache.touched(position < 64 ? 3 : 2, 0, position % 64)) ++n;
  }
  return n;
}

TEST_F(KVCacheAppendFullTest, RowAndClampedCountComeFromDeviceMemory) {
  struct Case {
    bool with_count;
    std::int32_t count;
    int written;
  };
  // Without a count all five tokens are written. A count is clamped to [0, 5]: 3 stays 3, 9
  // becomes 5 and -2 becomes 0.
  for (const Case c : {Case{false, 0, 5}, Case{true, 3, 3}, Case{true, 9, 5}, Case{true, -2, 0}}) {
    for (const KVCacheDType kind : {KVCacheDType::bf16, KVCacheDType::nvfp4}) {
      PagedCache cache(buffers_, kind, 2, 4, table_, 2);
      Tensor count;  // data 0: no count
      if (c.with_count) count = scalar(c.count);
      detail::kv_cache_append_full(k_, v_, positions_, count, scalar(1), cache.view, stream_);
      EXPECT_EQ(written_tokens(cache), c.written) << c.count;
      for (int slot = 0; slot < 64; ++slot) {
        ASSERT_FALSE(cache.touched(0, 0, slot));  // row 0's pages stay untouched
        ASSERT_FALSE(cache.touched(1, 0, slot));
      }
    }
  }
}

TEST_F(KVCacheAppendFullTest, RowOutsideTheTableAborts) {
  // The threadsafe style starts the test binary afresh for the child process instead of continuing
  // from a plain fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PagedCache cache(buffers_, KVCacheDType::int8, 2, 4, table_, 2);
  // Row 2 is one past the last of the two table rows. The value sits in device memory, so the
  // failure is an abort and not an exception the caller could catch.
  EXPECT_DEATH(detail::kv_cache_append_full(k_, v_, positions_, Tensor{}, scalar(2), cache.view, stream_),
               "kv_cache_append: block-table row 2 is outside \\[0, 2\\)");
}

}  // namespace
}  // namespace ops
