/*
 * Feeds a list of transfer observations to accumulate_phase_costs and checks the sums per kind and
 * direction. Known kinds have their own counters, and the total time takes in unknown kinds as
 * well.
 */
#include "runtime/engine/transfer_statistics.h"

#include <gtest/gtest.h>

#include <vector>

namespace drelix::runtime {
namespace {

TEST(TransferStatistics, ObservationsAddToTheirKindAndDirection) {
  using K = TransferKind;
  using D = TransferDirection;
  const std::vector<TransferObservation> observations = {
      {K::StateImage, D::HostToDevice, 100, 0, 2'000'000'000},
      {K::MainKv, D::DeviceToHost, 4096, 2, 1'000'000'000},
      {K::MainKv, D::DeviceToHost, 4096, 3, 0},
      {K::BackendKv, D::DeviceToDevice, 10, 1, 500'000'000},
      {static_cast<K>(7), D::DeviceToHost, 1, 1, 250'000'000},  // unknown kind: only the total
      {K::StateImage, static_cast<D>(5), 1, 1, 0},              // unknown direction: nothing
  };
  EngineRuntimeStatistics s;
  accumulate_phase_costs(s, observations);
  // 2 + 1 + 0 + 0.5 + 0.25 seconds; the 0.25 comes from the unknown kind.
  EXPECT_DOUBLE_EQ(s.actual_transfer_seconds, 3.75);
  // The triples are indexed by direction: device to host, host to device, device to device.
  EXPECT_EQ(s.state_transfer_count, (TransferTriple<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(s.state_transfer_bytes, (TransferTriple<std::uint64_t>{0, 100, 0}));
  EXPECT_DOUBLE_EQ(s.state_transfer_seconds[1], 2.0);
  // The two MainKv observations add up: 2 + 3 pages and 4096 + 4096 bytes.
  EXPECT_EQ(s.main_kv_transfer_pages, (TransferTriple<std::uint64_t>{5, 0, 0}));
  EXPECT_EQ(s.main_kv_transfer_bytes, (TransferTriple<std::uint64_t>{8192, 0, 0}));
  EXPECT_DOUBLE_EQ(s.main_kv_transfer_seconds[0], 1.0);
  EXPECT_EQ(s.backend_kv_transfer_pages, (TransferTriple<std::uint64_t>{0, 0, 1}));
  EXPECT_DOUBLE_EQ(s.backend_kv_transfer_seconds[2], 0.5);
}

}  // namespace
}  // namespace drelix::runtime
