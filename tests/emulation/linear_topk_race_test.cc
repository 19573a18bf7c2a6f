// The linear_topk producers under the shared-memory race check: one chunk
// of each k-split and M64 family (the Q8 k-split at 24 columns, the Q8
// 128-row tile, FP8's 40- and (96, 64)-column tiles, the Q4 32-column tile
// on the optimized head), run by a copy of the launcher unit compiled with
// the check's instrumentation (tests/emulation/CMakeLists.txt), against the
// host entries, bit for bit. A race fails the launch, which ends the test.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/shared_races.h"
#include "core/arena.h"
#include "core/device_span.h"
#include "emulation/parity.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/linear_topk/linear_topk_run.h"

namespace drelix::emulation {
namespace {

void expect_chunk(const linear_test::HostWeight& hw, std::int32_t n, std::int32_t valid_rows,
                  const std::vector<std::int32_t>* map, std::mt19937& rng) {
  const Weight& w = hw.weight;
  SCOPED_TRACE("format " + std::to_string(static_cast<int>(w.qtype)) + ", n " + std::to_string(n));
  DeviceBuffers buffers;
  auto* hidden = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(w.k) * n, "hidden");
  fill_bf16(hidden, static_cast<std::size_t>(w.k) * n, rng, -2.0f, 2.0f);
  auto* ids = buffers.allocate<std::int32_t>(16u * n, "candidate ids");
  auto* scores = buffers.allocate<float>(16u * n, "candidate scores");
  Tensor row_map;
  if (map != nullptr) {
    auto* m = buffers.allocate<std::int32_t>(map->size(), "row map");
    std::copy(map->begin(), map->end(), m);
    row_map = tensor(m, DType::I32, {w.rows});
  }
  const Tensor h = tensor(hidden, DType::BF16, {w.k, n});
  const Tensor ti = tensor(ids, DType::I32, {16, n});
  const Tensor ts = tensor(scores, DType::FP32, {16, n});
  const std::uint64_t workspace = ops::linear_topk_workspace(w.qtype, w.rows, w.k, n, n);
  void* stale = buffers.allocate(workspace, "workspace");
  std::memset(stale, 0xa5, workspace);
  DeviceArena arena(DeviceSpan{reinterpret_cast<std::uint64_t>(stale), workspace});
  const ops::TopkHead head = ops::resolve_topk_head(w.qtype, w.rows, w.k);
  buffers.expect_parity(
      [&] {
        if (map != nullptr) {
          ops::linear_topk_optimized_head(h, w, row_map, ti, ts, arena, buffers.stream());
        } else {
          ops::linear_topk_full_head(h, w, valid_rows, ti, ts, arena, buffers.stream());
        }
      },
      [&] {
        sim::set_shared_race_check(true);
        ops::detail::run_linear_topk_chunk(
            ops::detail::plan_linear_topk_chunk(head, w, h, valid_rows, row_map, ti, ts, 0, arena),
            buffers.stream());
        cudaStreamSynchronize(buffers.stream());
        sim::set_shared_race_check(false);
      });
}

TEST(LinearTopkRaces, EveryProducerFamilyOrdersItsSharedMemory) {
  std::mt19937 rng(41);
  auto q8 = linear_test::random_weight(QType::Q8_G32_FP16, 300, 512, rng);
  for (const std::int32_t n : {24, 25}) expect_chunk(*q8, n, 290, nullptr, rng);
  auto fp8 = linear_test::random_weight(QType::FP8, 200, 256, rng);
  for (const std::int32_t n : {40, 89}) expect_chunk(*fp8, n, 190, nullptr, rng);
  auto q4 = linear_test::random_weight(QType::Q4_G64_FP16, 150, 256, rng);
  std::vector<std::int32_t> map(150);
  for (std::int32_t r = 0; r < 150; ++r) map[r] = r % 5 == 3 ? 2147483647 : (r * 7919) % 200003;
  expect_chunk(*q4, 17, 0, &map, rng);
}

}  // namespace
}  // namespace drelix::emulation
