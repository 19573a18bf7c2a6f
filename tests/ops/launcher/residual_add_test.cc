// ops::residual_add end to end on the host backend: the entry's check order,
// the pure launch plan, the reference result and stream-ordered execution.
#include "ops/launcher/residual_add.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "device/host_control.h"
#include "ops/launcher/residual_add_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using detail::ResidualAddRoute;

// The fake addresses select the route. From the rows, 16-byte aligned pointers with a count
// divisible by 8 take Bf16x8, pointers aligned to only 4 bytes or a count such as 7 take Bf16x2,
// and one pointer at an odd multiple of 2 bytes is enough for Scalar.
TEST(ResidualAddPlan, RoutesAndGrids) {
  struct Case {
    std::int64_t n;
    std::uint64_t x;
    std::uint64_t y;
    ResidualAddRoute route;
    const char* kernel;
    std::uint32_t grid;
  };
  // The grid is the count divided by the elements per block, rounded up and capped at 4096. With
  // 2048 per block, 6152 elements need 4 blocks and 2050 need 2; the scalar route takes 256 per
  // block, so 257 elements need 2. The 5000-block rows stop at 4096.
  const std::vector<Case> cases = {
      {8, 0x1000, 0x2000, ResidualAddRoute::Bf16x8, "residual_add_bf16x8_kernel", 1},
      {2048 * 3 + 8, 0x1000, 0x2000, ResidualAddRoute::Bf16x8, "residual_add_bf16x8_kernel", 4},
      {2048LL * 5000, 0x1000, 0x2000, ResidualAddRoute::Bf16x8, "residual_add_bf16x8_kernel", 4096},
      {7, 0x1000, 0x2000, ResidualAddRoute::Bf16x2, "residual_add_bf16x2_kernel", 1},
      {16, 0x1004, 0x2000, ResidualAddRoute::Bf16x2, "residual_add_bf16x2_kernel", 1},
      {1, 0x1000, 0x2000, ResidualAddRoute::Bf16x2, "residual_add_bf16x2_kernel", 1},
      {2048 + 2, 0x1004, 0x2004, ResidualAddRoute::Bf16x2, "residual_add_bf16x2_kernel", 2},
      {16, 0x1002, 0x2000, ResidualAddRoute::Scalar, "residual_add_scalar_kernel", 1},
      {257, 0x1000, 0x2002, ResidualAddRoute::Scalar, "residual_add_scalar_kernel", 2},
      {256LL * 5000, 0x1002, 0x2002, ResidualAddRoute::Scalar, "residual_add_scalar_kernel", 4096},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_residual_add(c.n, c.x, c.y);
    SCOPED_TRACE(std::to_string(c.n));
    EXPECT_EQ(plan.route, c.route);
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.grid, 1, 1}));
    EXPECT_EQ(plan.launch.block, (LaunchDim{256, 1, 1}));
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, 0u);
    // The element count must stay whole when the grid is capped: 4096 blocks of 256 threads are
    // 1048576 threads for 10240000 elements, so one step of eight per thread would not reach the
    // end.
    EXPECT_EQ(plan.elements, c.n);
  }
}

class ResidualAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests switch on the call log or deferred mode and never switch them back, so the controls
    // are reset on both sides of each test.
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&x_, 256), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&y_, 256), cudaSuccess);
  }
  void TearDown() override {
    // Work still queued, for instance after an ASSERT left a test early, refers to x_ and y_, so
    // it has to run before the buffers are freed.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaFree(x_), cudaSuccess);
    EXPECT_EQ(cudaFree(y_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }
  // The tensor stores the address as an integer and does not own the buffer.
  Tensor bf16(std::uint16_t* data, std::initializer_list<std::int32_t> shape) {
    return Tensor(reinterpret_cast<std::uint64_t>(data), DType::BF16, shape);
  }
  // Writes straight into the buffer from the host, so no queued work may still use it. Each buffer
  // has 256 bytes, room for 128 values.
  void fill(std::uint16_t* data, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = drelix::float_to_bf16(values[i]);
  }
  float at(const std::uint16_t* data, int i) { return drelix::bf16_to_float(data[i]); }

  cudaStream_t stream_ = nullptr;
  std::uint16_t* x_ = nullptr;
  std::uint16_t* y_ = nullptr;
};

TEST_F(ResidualAddTest, ChecksRunInOrderAndEnqueueNothingOnFailure) {
  const Tensor good = bf16(y_, {4, 2});
  Tensor fp32 = good;
  fp32.dtype = DType::FP32;
  const Tensor other_shape = bf16(x_, {8});
  Tensor negative = good;
  negative.ne[1] = -1;
  Tensor huge = good;
  // Four dimensions of 2^20 give 2^80 elements, far beyond int64, while no single dimension is
  // invalid.
  huge.ne[0] = huge.ne[1] = huge.ne[2] = huge.ne[3] = 1 << 20;
  // Keeps 4 of the 8 values in each of 2 rows. The shape equals that of good, so the shape check
  // passes and only the gaps between rows are left to reject.
  const Tensor strided = bf16(x_, {8, 2}).slice(0, 0, 4);
  Tensor null_data = good;
  null_data.data = 0;
  // Combines gaps, a null address and zero rows, so it is accepted only if the zero count is acted
  // on before the layout and data checks.
  Tensor empty = strided;
  empty.ne[1] = 0;
  empty.data = 0;

  struct Case {
    Tensor x;
    Tensor y;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The first failing check wins even when later arguments are also wrong.
      {fp32, other_shape, "residual_add: y/x must be BF16"},
      {other_shape, null_data, "residual_add: y/x shapes must match"},
      {negative, negative, "residual_add: y/x dimensions must be nonnegative"},
      {huge, huge, "residual_add: tensor size overflows int64"},
      {strided, good, "residual_add: y/x must be contiguous"},
      {null_data, good, "residual_add: y/x data must be non-null"},
  };
  // Logging starts before the loop so that the single check at the end covers the rejected calls
  // as well as the empty one.
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  for (const auto& c : cases) {
    try {
      residual_add(c.x, c.y, stream_);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::exception& e) {
      // One operand is a std::string, so this compares text and not pointers.
      EXPECT_EQ(e.what(), c.message);
      // The exception type is tied to the message: the overflow case must throw
      // std::overflow_error and the other cases must not.
      EXPECT_EQ(dynamic_cast<const std::overflow_error*>(&e) != nullptr,
                c.message.find("overflows") != std::string::npos);
    }
  }
  // Zero elements: nothing is enqueued, whatever the layout or data.
  residual_add(empty, empty, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(ResidualAddTest, SevenAlignedElementsTakeThePairRouteAndAddAll) {
  // y + x rounded once: 1 + 2^-8 is a tie and stays 1 (even); 1 + 3 * 2^-9
  // rounds up to 1 + 2^-7; exact sums stay exact.
  fill(y_, {1.0f, 1.0f, -2.5f, 100.0f, 0.0f, 3.0f, -1.0f});
  // These inputs are exact in BF16, so the sum is the only place where rounding can occur. The
  // seventh value has no partner in a pair route and checks the odd tail.
  fill(x_, {0x1p-8f, 3 * 0x1p-9f, 0.5f, -100.0f, -0.0f, 0.25f, 2.0f});
  // x is passed first, and y is both an input and the destination.
  residual_add(bf16(x_, {7}), bf16(y_, {7}), stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  const std::vector<float> expected = {1.0f, 1.0f + 0x1p-7f, -2.0f, 0.0f, 0.0f, 3.25f, 1.0f};
  // Float equality treats -0 and +0 as equal, so the sign of the zero results is not checked.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(at(y_, i), expected[i]) << i;
}

TEST_F(ResidualAddTest, DeferredWorkRunsInStreamOrder) {
  // In this mode a call only queues its work, which lets the test look at y_ between the enqueue
  // and the run.
  drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  fill(y_, {1.0f, 2.0f});
  fill(x_, {10.0f, 20.0f});
  residual_add(bf16(x_, {2}), bf16(y_, {2}), stream_);
  residual_add(bf16(x_, {2}), bf16(y_, {2}), stream_);
  EXPECT_EQ(at(y_, 0), 1.0f) << "work ran before the stream was synchronised";
  // Two calls leave two entries, so each call queues exactly one piece of work.
  EXPECT_EQ(drelix::host::pending_work(stream_), 2u);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // Both adds must see the previous result: 1 + 10 + 10 = 21 and 2 + 20 + 20 = 42. A lost add
  // would leave 11 and 22.
  EXPECT_EQ(at(y_, 0), 21.0f);
  EXPECT_EQ(at(y_, 1), 42.0f);
}

}  // namespace
}  // namespace ops
