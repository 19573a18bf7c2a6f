// Decode graph preparation while a Program is constructed, for each decode
// kind: the start-up phase, the families and their topologies, one eager
// warm-up round and one representative launch per topology, no allocation or
// synchronisation inside a capture, and every capture resource given back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::EventLog;
using testing::ProgramOptions;

struct Case {
  const char* name;
  const char* model;
  std::uint8_t backend;
  std::uint32_t window;
  std::size_t profiles;
  std::size_t topologies;
};

const DecodeGraphFamily& family_of(ProgramImpl& impl, std::uint8_t backend) {
  return backend == 0 ? impl.ordinary_graphs() : backend == 1 ? impl.mtp_graphs() : impl.dflash_graphs();
}

TEST(ProgramGraphPreparationTest, EachKindCapturesItsFamilyAndGivesItsResourcesBack) {
  // max_context 600, 2 lanes: ordinary and MTP (K = 2) have 3 segments per
  // batch size in one class; DFlash (W = 3) has [0,96] [97,124] [125,127]
  // [128,508] [509,511] [512,599] in classes 0,1,1,1,1,1; DFlash2 has
  // [0,96] [97,511] [512,599] in classes 0, 1, 2.
  const Case cases[] = {
      {"ordinary", "tiny", 0, 0, 6, 2},
      {"mtp", "tiny-mtp", 1, 2, 6, 2},
      {"dflash", "tiny-dflash", 2, 3, 12, 4},
      {"dflash2", "tiny-dflash2", 3, 3, 6, 6},
  };
  CudaDevice device(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions variation;
    variation.speculative_backend = c.backend;
    variation.draft_tokens = c.window;
    variation.max_context = 600;
    variation.kv_tokens = 1200;
    EngineOptions options = testing::small_options(variation);
    options.cuda_graph = true;
    const auto loaded = testing::load_test_model(c.model, device, options, QType::Q8_G32_FP16);
    SequencePlan plan = testing::plan_minimum(*loaded.model, device, options);
    EventLog log;
    host::clear_call_log();
    host::set_call_log_enabled(true);
    const auto program = Program::create(*loaded.model, std::move(plan), device, log.observer());
    host::set_call_log_enabled(false);
    ProgramImpl& impl = *program->impl();

    EXPECT_EQ(log.kinds(StartupPhase::CudaGraphPreparation),
              (std::vector<StartupEventKind>{StartupEventKind::Begin, StartupEventKind::End}));
    for (const StartupEvent& e : log.events) {
      if (e.phase != StartupPhase::CudaGraphPreparation) continue;
      EXPECT_EQ(e.completed, 0u);
      EXPECT_EQ(e.total, 0u);
    }

    const DecodeGraphFamily& family = family_of(impl, c.backend);
    ASSERT_EQ(family.profiles.size(), c.profiles);
    ASSERT_EQ(family.topologies.size(), c.topologies);
    for (const DecodeGraphTopology& topology : family.topologies) {
      std::uint64_t first = 0;
      while (family.profiles[first].topology != topology.id) ++first;
      EXPECT_EQ(topology.loaded, first) << "topology " << topology.id;
    }
    for (std::uint8_t other = 0; other < 3; ++other) {
      if (other != (c.backend > 2 ? 2 : c.backend)) {
        EXPECT_TRUE(family_of(impl, other).empty());
      }
    }

    // Captures hold no allocation, synchronisation or pageable copy (the
    // runtime would have ended them invalidated); each topology's first
    // profile runs once.
    std::map<std::string, int> calls;
    bool capturing = false, unsafe = false;
    for (const host::CallRecord& r : host::call_log()) {
      ++calls[r.function];
      if (r.function == "cudaStreamBeginCapture") capturing = true;
      if (r.function == "cudaStreamEndCapture") capturing = false;
      const bool forbidden = r.function == "cudaMalloc" || r.function == "cudaFree" ||
                             r.function == "cudaMallocHost" || r.function == "cudaFreeHost" ||
                             r.function == "cudaStreamSynchronize" || r.function == "cudaDeviceSynchronize" ||
                             r.function == "cudaMemcpy";
      unsafe |= capturing && forbidden;
      EXPECT_EQ(r.result, cudaSuccess) << r.function;
    }
    EXPECT_FALSE(unsafe);
    EXPECT_EQ(calls["cudaStreamBeginCapture"], static_cast<int>(c.profiles));
    EXPECT_EQ(calls["cudaGraphInstantiate"], static_cast<int>(c.topologies));
    EXPECT_EQ(calls["cudaGraphLaunch"], static_cast<int>(c.topologies));

    // Every capture StateImage and KV address space went back.
    EXPECT_EQ(impl.state_store().free_count(), impl.state_store().capacity());
    EXPECT_EQ(impl.state_store().free_device_slot_count(), impl.state_slots().slot_count());
    EXPECT_EQ(impl.main_spaces().free_count(), impl.main_spaces().capacity());
    if (impl.backend_spaces() != nullptr) {
      EXPECT_EQ(impl.backend_spaces()->free_count(), impl.backend_spaces()->capacity());
    }
    // The captures' workspace shows in the report.
    EXPECT_GT(program->memory_report().workspace.peak_used_bytes, 0u);
  }
  host::clear_call_log();
}

}  // namespace
}  // namespace drelix::models::qwen3_5
