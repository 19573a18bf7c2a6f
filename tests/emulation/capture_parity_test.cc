// A small decode body (residual add, argmax, sampling) of emulated kernels
// captured into a graph: capture runs nothing, and two replays give the
// buffers two eager runs of the host references give.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/arena.h"
#include "device/runtime.h"
#include "emulation/parity.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/argmax_plan.h"
#include "ops/launcher/residual_add.h"
#include "ops/launcher/residual_add_plan.h"
#include "ops/sampling/sample.h"
#include "ops/sampling/sample_plan.h"
#include "ops/sampling_config.h"

namespace drelix::emulation {
namespace {

TEST(CaptureParity, DecodeBodyReplaysLikeEagerReferences) {
  constexpr int kRows = 240;
  constexpr int kLanes = 2;
  DeviceBuffers b;
  auto* delta = b.allocate<std::uint16_t>(kRows * kLanes, "delta");
  auto* logits = b.allocate<std::uint16_t>(kRows * kLanes, "logits");
  auto* greedy = b.allocate<std::int32_t>(kLanes, "argmax");
  auto* sampled = b.allocate<std::int32_t>(kLanes, "sampled");
  auto* positions = b.allocate<std::int32_t>(kLanes, "positions");
  auto* configs = b.allocate<ops::SamplingConfig>(kLanes, "configs");
  std::mt19937 rng(41);
  fill_bf16(delta, kRows * kLanes, rng, -1.0f, 1.0f);
  fill_bf16(logits, kRows * kLanes, rng, -6.0f, 6.0f);
  positions[0] = 3;
  positions[1] = 9;
  configs[0] = ops::default_sampling_row();
  configs[1] = ops::default_sampling_row();
  configs[1].temperature = 1.0f;
  configs[1].seed = 77;
  const Tensor dt = tensor(delta, DType::BF16, {kRows * kLanes});
  const Tensor lt_flat = tensor(logits, DType::BF16, {kRows * kLanes});
  const Tensor lt = tensor(logits, DType::BF16, {kRows, kLanes});
  const Tensor gt = tensor(greedy, DType::I32, {kLanes});
  const Tensor st = tensor(sampled, DType::I32, {kLanes});
  const Tensor pt = tensor(positions, DType::I32, {kLanes});
  DeviceArena arena(1 << 20);
  const auto add_plan = ops::detail::plan_residual_add(kRows * kLanes, dt.data, lt.data);
  const auto argmax_plan = ops::detail::plan_argmax(kRows, kRows, kLanes);
  const auto sample_plan = ops::detail::plan_sample(kRows, kRows, kLanes);
  ASSERT_EQ(sample_plan.route, ops::detail::SampleRoute::Row);
  const cudaStream_t s = b.stream();
  b.expect_parity(
      [&] {
        for (int step = 0; step < 2; ++step) {
          ops::residual_add(dt, lt_flat, s);
          ops::argmax(lt, kRows, gt, s);
          ops::sample(lt, st, kRows, configs, pt, step, arena, s);
        }
      },
      [&] {
        const std::vector<std::uint16_t> before(logits, logits + kRows * kLanes);
        cudaGraph_t graph = nullptr;
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
        ops::detail::run_residual_add(add_plan, dt, lt_flat, s);
        ops::detail::run_argmax(argmax_plan, lt, gt, s);
        ops::detail::run_sample(sample_plan, lt, st, configs, pt, 0, {}, s);
        ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
        EXPECT_EQ(std::vector<std::uint16_t>(logits, logits + kRows * kLanes), before);
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        // The draw index is a kernel argument: the second step is a second
        // capture with its own value, as a decode loop's graphs would hold.
        cudaGraph_t second = nullptr;
        cudaGraphExec_t second_exec = nullptr;
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
        ops::detail::run_residual_add(add_plan, dt, lt_flat, s);
        ops::detail::run_argmax(argmax_plan, lt, gt, s);
        ops::detail::run_sample(sample_plan, lt, st, configs, pt, 1, {}, s);
        ASSERT_EQ(cudaStreamEndCapture(s, &second), cudaSuccess);
        ASSERT_EQ(cudaGraphInstantiate(&second_exec, second, 0), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(second_exec, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphExecDestroy(second_exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(second), cudaSuccess);
      });
}

}  // namespace
}  // namespace drelix::emulation
