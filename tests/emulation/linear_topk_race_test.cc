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
#include "emulation/linear_topk_call.h"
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
  TopkCall call(w, n, valid_rows, map, rng);
  call.buffers.expect_parity([&] { call.run_entry(); },
                             [&] {
                               sim::set_shared_race_check(true);
                               ops::detail::run_linear_topk_chunk(
                                   ops::detail::plan_linear_topk_chunk(call.head, w, call.hidden, valid_rows,
                                                                       call.row_map, call.ids, call.scores, 0,
                                                                       *call.arena),
                                   call.buffers.stream());
                               cudaStreamSynchronize(call.buffers.stream());
                               sim::set_shared_race_check(false);
                             });
}

TEST(LinearTopkRaces, EveryProducerFamilyOrdersItsSharedMemory) {
  std::mt19937 rng(41);
  // Each family's groups once of each kind: Q8's 128-row groups a whole one
  // and a partial one cut by valid_rows; FP8's 64-row groups a whole one,
  // one cut by valid_rows and a partial one past them.
  auto q8 = linear_test::random_weight(QType::Q8_G32_FP16, 200, 512, rng);
  for (const std::int32_t n : {24, 25}) expect_chunk(*q8, n, 190, nullptr, rng);
  auto fp8 = linear_test::random_weight(QType::FP8, 136, 256, rng);
  for (const std::int32_t n : {40, 89}) expect_chunk(*fp8, n, 126, nullptr, rng);
  auto q4 = linear_test::random_weight(QType::Q4_G64_FP16, 150, 256, rng);
  std::vector<std::int32_t> map(150);
  for (std::int32_t r = 0; r < 150; ++r) map[r] = r % 5 == 3 ? 2147483647 : (r * 7919) % 200003;
  expect_chunk(*q4, 17, 0, &map, rng);
}

}  // namespace
}  // namespace drelix::emulation
