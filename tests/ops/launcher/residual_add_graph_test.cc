// ops::residual_add recorded into a graph: nothing runs while capturing, and
// every replay applies the operation again, as on the GPU.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/decode_graph.h"
#include "core/numeric_codecs.h"
#include "device/host_control.h"
#include "ops/launcher/residual_add.h"

namespace ops {
namespace {

// Captures one residual_add into a graph, replays it twice and then runs it eagerly, reading y
// after each synchronise to count how often the addition was applied. y is updated in place, so
// each run builds on the one before.
TEST(ResidualAddGraph, CapturedReplayEqualsEagerExecution) {
  drelix::host::reset_controls();
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  std::uint16_t* x = nullptr;
  std::uint16_t* y = nullptr;
  ASSERT_EQ(cudaMalloc(&x, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&y, 64), cudaSuccess);
  for (int i = 0; i < 16; ++i) {
    x[i] = drelix::float_to_bf16(0.5f * i);
    y[i] = drelix::float_to_bf16(1.0f);
  }
  const drelix::Tensor tx(reinterpret_cast<std::uint64_t>(x), drelix::DType::BF16, {16});
  const drelix::Tensor ty(reinterpret_cast<std::uint64_t>(y), drelix::DType::BF16, {16});

  drelix::CudaGraphDefinition definition;
  drelix::capture_decode_graph(definition, stream, [&] { residual_add(tx, ty, stream); });
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  // Had the addition run during capture, y[3] would be 1 + 1.5 = 2.5.
  EXPECT_EQ(drelix::bf16_to_float(y[3]), 1.0f) << "captured work ran during capture";

  drelix::CudaGraphExecutable exec;
  drelix::instantiate_decode_graph(exec, definition);
  exec.launch(stream);
  exec.launch(stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  // Two replays add 0.5 * i twice, giving 1 + i; these values and the intermediate sums are exact
  // in BF16, so equality holds.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(drelix::bf16_to_float(y[i]), 1.0f + i) << i;

  residual_add(tx, ty, stream);  // eager after replay continues from the same state
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(drelix::bf16_to_float(y[2]), 4.0f);

  // The graph objects are released before the buffers and the stream, since the recorded work
  // refers to x and y.
  exec = drelix::CudaGraphExecutable();
  definition = drelix::CudaGraphDefinition();
  EXPECT_EQ(cudaFree(x), cudaSuccess);
  EXPECT_EQ(cudaFree(y), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
}  // namespace ops
