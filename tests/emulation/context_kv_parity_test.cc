// Parity of the context KV materialisation kernels with their host
// reference, over every kernel instance of both weight formats. The
// projections (values in the cache, keys in the FP32 workspace) compare bit
// for bit: the kernels add each scale group's products in index order on a
// fresh accumulator and the groups in index order, as the reference does.
// Keys after the RMS norm and rotation (key post kernel, or fused in the
// block) compare within the tolerance of the device's reciprocal square root
// and trigonometry. A block of the wider instances costs seconds under
// emulation, so the cases run every tile shape once per format (the
// instances of one shape differ only in their column count), each over two
// valid rows and a sample of blocks in the row block that holds them:
// layer 0's keys or layer 4's values of the first feature block. An out-of-range state slot,
// position or lane count read on the device is a fault naming the kernel.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "backend/sim/block_sample.h"
#include "backend/sim/grid_launch.h"
#include "core/arena.h"
#include "emulation/parity.h"
#include "ops/context_kv_materialize/context_kv_materialize.h"
#include "ops/context_kv_materialize/context_kv_materialize_plan.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

constexpr std::size_t kCacheElements = std::size_t{128} * 2048 * 8;  // one slot

// One key and one value weight shared by the five layers (the layers differ
// in their caches and norm weights).
struct Weights {
  std::unique_ptr<linear_test::HostWeight> key, value;
};

Weights make_weights(QType format) {
  std::mt19937 rng(format == QType::NVFP4 ? 113 : 111);
  Weights w;
  w.key = linear_test::random_weight(format, 1024, 5120, rng, 60.0f);
  w.value = linear_test::random_weight(format, 1024, 5120, rng, 60.0f);
  return w;
}

struct Case {
  const char* name;
  int lanes, width, lo;
  std::vector<int> counts;  // two valid rows in all
  int wrap_lane;            // this lane's positions are 2047 + t (ring rows 2047, 0, ...), others 700 b + 3 t
  bool keys;                // layer 0's keys of the first feature block run (of head 0 with the key post)
  bool values;              // layer 4's values of the first feature block run
  bool post;                // the key post kernel runs over head 0's keys
};

// Grid rows per block of each profile's kernel.
constexpr int kQ8BlockRows[] = {16, 24, 32, 80, 96, 64, 64};
constexpr int kNvfp4BlockRows[] = {32, 32, 32, 80, 96, 64, 64};

void run_case(QType format, const Weights& w, const Case& c) {
  SCOPED_TRACE(c.name);
  std::mt19937 rng(7);
  DeviceBuffers b;
  const int rows = c.lanes * c.width;
  const std::size_t columns = static_cast<std::size_t>(c.width) * c.lanes;
  auto* context = b.allocate<std::uint16_t>(5120 * columns, "context");
  auto* positions = b.allocate<std::int32_t>(columns, "positions");
  auto* counts = b.allocate<std::int32_t>(c.lanes, "counts");
  auto* slots = b.allocate<std::int32_t>(c.lanes, "slots");  // all 0: one cache slot
  fill_bf16(context, 5120 * columns, rng, -1.0f, 1.0f);
  for (int lane = 0; lane < c.lanes; ++lane) {
    counts[lane] = c.counts[lane];
    for (int t = 0; t < c.width; ++t) {
      const std::size_t i = static_cast<std::size_t>(lane) * c.width + t;
      positions[i] = lane == c.wrap_lane ? 2047 + t : 700 * lane + 3 * t;
    }
  }
  const bool nvfp4 = format == QType::NVFP4;
  const auto plan = ops::detail::plan_context_kv_materialize(
      nvfp4 ? ops::detail::ContextKVFormat::Nvfp4 : ops::detail::ContextKVFormat::Q8, rows);
  const bool fused = !plan.key_post;
  const int features = static_cast<int>(1024 / plan.projection.grid.x);
  const int block_rows = (nvfp4 ? kNvfp4BlockRows : kQ8BlockRows)[plan.profile];
  std::array<ops::ContextKVMaterializeLayer, ops::kContextKVLayers> layers;
  std::array<std::uint16_t*, ops::kContextKVLayers> cache_k{}, cache_v{};
  for (int l = 0; l < ops::kContextKVLayers; ++l) {
    layers[l].key_weight = w.key->weight;
    layers[l].value_weight = w.value->weight;
    auto* norm = b.allocate<std::uint16_t>(128, "key norm");
    fill_bf16(norm, 128, rng, 0.5f, 1.5f);
    layers[l].key_norm_weight = tensor(norm, DType::BF16, {128});
    layers[l].cache.geometry = CyclicKVGeometry{2048, 2048, 8, 128, 1};
    cache_k[l] = b.allocate<std::uint16_t>(kCacheElements, "cache k " + std::to_string(l));
    cache_v[l] = b.allocate<std::uint16_t>(kCacheElements, "cache v " + std::to_string(l));
    layers[l].cache.k = tensor(cache_k[l], DType::BF16, {128, 2048, 8, 1});
    layers[l].cache.v = tensor(cache_v[l], DType::FP16, {128, 2048, 8, 1});
  }
  const Tensor ct = tensor(context, DType::BF16, {5120, c.width, c.lanes});
  const Tensor pt = tensor(positions, DType::I32, {c.width, c.lanes});
  const Tensor nt = tensor(counts, DType::I32, {c.lanes});
  const Tensor st = tensor(slots, DType::I32, {c.lanes});
  const ops::ExecutionEnvelope envelope{static_cast<std::uint32_t>(c.lo),
                                        static_cast<std::uint32_t>(c.width)};
  const std::uint64_t arena_bytes = ops::context_kv_materialize_workspace(c.lanes, c.lo, c.width) + 4096;
  auto* arena_storage = b.allocate<unsigned char>(arena_bytes, "workspace");
  DeviceArena arena(DeviceSpan{reinterpret_cast<std::uint64_t>(arena_storage), arena_bytes});

  // The valid rows: t < count for lanes with lo <= count <= hi.
  std::vector<int> written;
  for (int lane = 0; lane < c.lanes; ++lane) {
    if (c.counts[lane] < c.lo || c.counts[lane] > c.width) continue;
    for (int t = 0; t < c.counts[lane]; ++t) written.push_back(lane * c.width + t);
  }
  ASSERT_EQ(written.size(), 2u);
  const unsigned row_block = static_cast<unsigned>(written[0] / block_rows);
  ASSERT_EQ(row_block, static_cast<unsigned>(written[1] / block_rows));
  const unsigned key_blocks = c.post ? static_cast<unsigned>(128 / features) : 1;
  sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
    if (kernel.find("key_post") != std::string::npos) return c.post && block.y == 0;
    if (block.y != row_block) return false;
    return (c.keys && block.z == 0 && block.x < key_blocks) || (c.values && block.z == 9 && block.x == 0);
  });
  for (int l = 0; l < ops::kContextKVLayers; ++l) {
    b.compare_only(cache_k[l], {{0, 0, Element::Bytes}});
    b.compare_only(cache_v[l], {{0, 0, Element::Bytes}});
  }
  std::vector<DeviceBuffers::Range> v_ranges, k_ranges, w_ranges;
  for (const int r : written) {
    const int lane = r / c.width;
    const std::size_t ring = static_cast<std::size_t>(positions[lane * c.width + r % c.width] % 2048);
    if (c.values) {
      v_ranges.push_back(
          {ring * 256, ring * 256 + 2 * static_cast<std::size_t>(std::min(features, 128)), Element::Bytes});
    }
    if (c.keys && (fused || c.post)) k_ranges.push_back({ring * 256, ring * 256 + 256, Element::Bf16});
    const std::size_t w0 = static_cast<std::size_t>(r) * 1024 * 4;  // layer 0 before the norm
    if (c.keys && !fused) w_ranges.push_back({w0, w0 + 4 * (key_blocks * features), Element::Bytes});
  }
  for (auto* ranges : {&v_ranges, &k_ranges, &w_ranges}) {
    if (ranges->empty()) ranges->push_back({0, 0, Element::Bytes});
  }
  b.compare_only(cache_v[4], v_ranges);
  b.tolerate(cache_k[0], Element::Bf16, 1e-3, 1.0 / 64.0);
  b.compare_only(cache_k[0], k_ranges);
  b.compare_only(arena_storage, w_ranges);

  const auto factor = [nvfp4](const Weight& wt) { return nvfp4 ? 1.0f / wt.weight_divisor : 1.0f; };
  const auto run_kernels = [&] {
    ops::detail::DeviceLayers device{};
    for (int l = 0; l < ops::kContextKVLayers; ++l) {
      const auto& layer = layers[l];
      device.layer[l] = {layer.key_weight.qdata,     layer.key_weight.scales,
                         layer.value_weight.qdata,   layer.value_weight.scales,
                         factor(layer.key_weight),   factor(layer.value_weight),
                         layer.key_norm_weight.data, layer.cache.k.data,
                         layer.cache.v.data,         layer.cache.geometry.padded_capacity};
    }
    const ops::detail::ContextKVOperands operands{ct.data,
                                                  pt.data,
                                                  nt.data,
                                                  st.data,
                                                  c.width,
                                                  c.lanes,
                                                  static_cast<std::uint32_t>(c.lo),
                                                  static_cast<std::uint32_t>(c.width),
                                                  1};
    const ArenaMark mark = arena.mark();
    std::uint64_t scratch = 0;
    if (plan.workspace_bytes != 0) scratch = arena.allocate(plan.workspace_bytes, 256).address;
    ops::detail::run_context_kv_materialize(plan, operands, device, scratch, b.stream());
  };
  b.expect_parity([&] { ops::context_kv_materialize(ct, pt, nt, st, layers, envelope, arena, b.stream()); },
                  run_kernels);
  ASSERT_EQ(cudaStreamSynchronize(b.stream()), cudaSuccess);
  sim::set_block_sample({});
}

// B, W = hi, lo and counts give R = B * hi and so the profile; each case has
// two valid rows (t = 0 and 1 of one lane) in an odd 8-row tile of a warp
// where the shape allows it, so a wrong fragment or warp column shows.
// Lanes whose count is below lo write nothing.
TEST(ContextKVParity, Q8EveryKernel) {
  const Case cases[] = {
      {"R 16, grouped 16 rows", 2, 8, 1, {0, 2}, 1, true, true, true},
      {"R 24, grouped 24 rows", 2, 12, 2, {1, 2}, -1, false, true, false},
      {"R 80, mma 64x80", 8, 10, 1, {0, 2, 0, 0, 0, 0, 0, 0}, -1, false, true, false},
      {"R 104, mma 128x64 with fused keys", 8, 13, 1, {0, 2, 0, 0, 0, 0, 0, 0}, -1, true, true, false},
      {"R 300, mma 64x64, 64-feature steps", 1, 300, 1, {2}, -1, true, false, false},
  };
  const Weights w = make_weights(QType::Q8_G32_FP16);
  for (const Case& c : cases) run_case(QType::Q8_G32_FP16, w, c);
}

TEST(ContextKVParity, Nvfp4EveryKernel) {
  const Case cases[] = {
      {"R 24, mma 64x32", 2, 12, 1, {0, 2}, 1, false, true, false},
      {"R 96, mma 64x96", 8, 12, 1, {0, 0, 2, 0, 0, 0, 0, 0}, -1, true, false, false},
      {"R 300, mma 64x64, 64-feature steps", 1, 300, 1, {2}, -1, false, true, false},
  };
  const Weights w = make_weights(QType::NVFP4);
  for (const Case& c : cases) run_case(QType::NVFP4, w, c);
}

TEST(ContextKVParity, OutOfRangeDeviceIndicesFault) {
  const Weights w = make_weights(QType::Q8_G32_FP16);
  DeviceBuffers b;
  std::mt19937 rng(5);
  constexpr int kWidth = 2, kLanes = 2, kSlots = 2;
  auto* context = b.allocate<std::uint16_t>(5120 * kWidth * kLanes, "context");
  auto* positions = b.allocate<std::int32_t>(kWidth * kLanes, "positions");
  auto* counts = b.allocate<std::int32_t>(kLanes, "counts");
  auto* slots = b.allocate<std::int32_t>(kLanes, "slots");
  fill_bf16(context, 5120 * kWidth * kLanes, rng, -1.0f, 1.0f);
  ops::detail::DeviceLayers device{};
  for (auto& layer : device.layer) {
    layer = {w.key->weight.qdata,
             w.key->weight.scales,
             w.value->weight.qdata,
             w.value->weight.scales,
             1.0f,
             1.0f,
             reinterpret_cast<std::uint64_t>(b.allocate<std::uint16_t>(128, "key norm")),
             reinterpret_cast<std::uint64_t>(b.allocate<std::uint16_t>(kSlots * kCacheElements, "cache k")),
             reinterpret_cast<std::uint64_t>(b.allocate<std::uint16_t>(kSlots * kCacheElements, "cache v")),
             2048};
  }
  const auto plan =
      ops::detail::plan_context_kv_materialize(ops::detail::ContextKVFormat::Q8, kWidth * kLanes);
  const ops::detail::ContextKVOperands operands{reinterpret_cast<std::uint64_t>(context),
                                                reinterpret_cast<std::uint64_t>(positions),
                                                reinterpret_cast<std::uint64_t>(counts),
                                                reinterpret_cast<std::uint64_t>(slots),
                                                kWidth,
                                                kLanes,
                                                1,
                                                kWidth,
                                                kSlots};
  auto* workspace = b.allocate<unsigned char>(plan.workspace_bytes, "workspace");
  // Only layer 0's values of the first feature block run: every check below
  // is made there (a count when the block stages its rows).
  sim::set_block_sample([](const std::string&, const dim3& block) { return block.z == 1 && block.x == 0; });
  // A state slot past the caches' slots, a negative position, or a lane
  // count that is not a number of the lane's W columns (a count within W but
  // outside the envelope only skips the lane).
  for (const auto& [slot, position, count, message] :
       {std::tuple{kSlots, 5, 1, "state slot 2 is outside [0, 2)"},
        std::tuple{0, -1, 1, "position -1 is outside [0, 2147483647)"},
        std::tuple{0, 5, -1, "count -1 is outside [0, 3)"},
        std::tuple{0, 5, kWidth + 1, "count 3 is outside [0, 3)"}}) {
    counts[0] = 2;
    slots[0] = 1;
    positions[0] = 1;
    positions[1] = 2;
    slots[1] = slot;
    positions[2] = position;
    counts[1] = count;
    sim::set_fault_mode(sim::FaultMode::Record);
    ops::detail::run_context_kv_materialize(plan, operands, device,
                                            reinterpret_cast<std::uint64_t>(workspace), b.stream());
    const cudaError_t synced = cudaStreamSynchronize(b.stream());
    const auto faults = sim::take_device_faults();
    sim::set_fault_mode(sim::FaultMode::Abort);
    EXPECT_EQ(synced, cudaSuccess);
    ASSERT_FALSE(faults.empty()) << message;
    EXPECT_NE(faults[0].find("context_kv_"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find(message), std::string::npos) << faults[0];
  }
  sim::set_block_sample({});
}

}  // namespace
}  // namespace drelix::emulation
