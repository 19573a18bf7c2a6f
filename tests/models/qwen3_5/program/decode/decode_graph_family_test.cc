// The decode graph family on the host device runtime: coverage checks,
// instantiation, profile selection and loading profiles into topologies.
#include "models/qwen3_5/program/decode/decode_graph_family.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "device/host_control.h"

namespace drelix::models::qwen3_5 {
namespace {

// Runs `f` and returns the text of the E it throws. An exception of another type is not caught
// here and escapes to the test, while a call that throws nothing yields a fixed string that
// matches no expected message, so the comparison fails with a readable text.
template <class E, class F>
std::string message_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

class DecodeGraphFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override { cudaStreamDestroy(stream_); }

  // A profile whose graph writes `value` into `cell_` when it runs.
  void add(DecodeGraphFamily& family, std::uint32_t batch, std::uint32_t first, std::uint32_t last,
           std::uint32_t topology, int value) {
    DecodeGraphProfile& p = family.profiles.emplace_back();
    p.batch = batch;
    p.first = first;
    p.last = last;
    p.topology = topology;
    // The body is captured into the profile's definition, so `cell_` keeps its old value until an
    // executable built from that graph is launched. The write goes through `this`, which ties the
    // graph to the running fixture.
    capture_decode_graph(p.definition, stream_, [&] {
      ASSERT_EQ(host::enqueue(
                    stream_, [this, value] { cell_ = value; }, "write"),
                cudaSuccess);
    });
  }

  int run(CudaGraphExecutable& executable) {
    // The launch is asynchronous, and the write to `cell_` happens on the stream. Reading it
    // before the synchronize could return the value of the previous round.
    executable.launch(stream_);
    cudaStreamSynchronize(stream_);
    return cell_;
  }

  cudaStream_t stream_ = nullptr;
  int cell_ = 0;
};

TEST_F(DecodeGraphFamilyTest, CoverageMustSpanTheContextWithoutGaps) {
  struct Row {
    std::vector<GraphContextSegment> segments;
    const char* message;
  };
  // Segments are inclusive at both ends, so a context of 600 must run from 0 to 599. {1, 599}
  // misses the start and {0, 598} the end. In the last row the neighbours 127 and 128 meet, yet
  // the inverted segment {128, 127} between them is still refused.
  const Row rows[] = {
      {{}, "ordinary CUDA Graph coverage has invalid endpoints"},
      {{{1, 599, 0}}, "ordinary CUDA Graph coverage has invalid endpoints"},
      {{{0, 598, 0}}, "ordinary CUDA Graph coverage has invalid endpoints"},
      {{{0, 127, 0}, {129, 599, 0}}, "ordinary CUDA Graph coverage has a gap"},
      {{{0, 127, 0}, {128, 127, 0}, {128, 599, 0}}, "ordinary CUDA Graph coverage has a gap"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(message_of<std::logic_error>([&] { check_graph_coverage("ordinary", row.segments, 600); }),
              row.message);
  }
  EXPECT_NO_THROW(check_graph_coverage("ordinary", ordinary_graph_segments(600), 600));
}

TEST_F(DecodeGraphFamilyTest, TopologiesHoldTheirFirstProfileAndRoundsLoadOthers) {
  DecodeGraphFamily family;
  EXPECT_EQ(message_of<std::logic_error>([&] { family.instantiate("ordinary", stream_); }),
            "ordinary CUDA Graph family has no profiles");
  // The written value names the profile: the tens digit is the batch and the units digit the
  // segment. Profiles 0 and 1 share topology 0, and profiles 2 and 3 share topology 1.
  add(family, 1, 0, 127, 0, 10);
  add(family, 1, 128, 599, 0, 11);
  add(family, 2, 0, 127, 1, 20);
  add(family, 2, 128, 599, 1, 21);
  family.instantiate("ordinary", stream_);
  ASSERT_EQ(family.topologies.size(), 2u);
  // `loaded` is an index into `profiles`, not into the topology's own members, so topology 1
  // starts with 2.
  EXPECT_EQ(family.topologies[0].loaded, 0u);
  EXPECT_EQ(family.topologies[1].loaded, 2u);

  struct Round {
    std::uint32_t batch;
    std::int32_t frontier;
    int expected;
    std::uint64_t updates;  // total after the round
  };
  // An update is counted when the wanted profile differs from the loaded one. Frontier 127 still
  // falls in profile 0, and 128 moves topology 0 to profile 1 (update 1). Batch 2 at 599 moves
  // topology 1 to profile 3 (update 2). Batch 1 at 300 finds profile 1 still loaded, and batch 2
  // at 5 brings profile 2 back (update 3).
  const Round rounds[] = {{1, 0, 10, 0},   {1, 127, 10, 0}, {1, 128, 11, 1},
                          {2, 599, 21, 2}, {1, 300, 11, 2}, {2, 5, 20, 3}};
  for (const Round& r : rounds) {
    const DecodeGraphProfile& profile = select_graph_profile(family, r.batch, r.frontier, "ordinary batch");
    EXPECT_EQ(run(*select_graph_topology(family, profile, "ordinary batch")), r.expected) << r.frontier;
    EXPECT_EQ(family.updates, r.updates) << r.frontier;
  }
  // Selection fails in two ways: no profile has batch 3, and frontier 600 lies one past the last
  // segment of batch 1.
  EXPECT_EQ(message_of<std::logic_error>([&] { select_graph_profile(family, 3, 0, "ordinary batch"); }),
            "ordinary batch CUDA Graph coverage is incomplete");
  EXPECT_EQ(message_of<std::logic_error>([&] { select_graph_profile(family, 1, 600, "ordinary batch"); }),
            "ordinary batch CUDA Graph coverage is incomplete");

  // A refused update: the round gets no executable (it runs eagerly), the
  // refusal is counted and the topology holds no profile, so the next round
  // that needs it updates again.
  host::inject_fault("cudaGraphExecUpdate", 1, cudaErrorGraphExecUpdateFailure);
  // The rounds left topology 1 on profile 2, while frontier 300 needs profile 3, so this selection
  // has to update and meets the injected fault.
  const DecodeGraphProfile& refused = select_graph_profile(family, 2, 300, "ordinary batch");
  EXPECT_EQ(select_graph_topology(family, refused, "ordinary batch"), nullptr);
  EXPECT_EQ(family.update_fallbacks, 1u);
  EXPECT_EQ(family.updates, 3u);
  EXPECT_FALSE(family.topologies[1].loaded.has_value());
  // The refusal is absorbed: no error stays behind for a later, unrelated check to pick up.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The fault was injected for a single call, so the same profile now loads and the update count
  // moves from 3 to 4.
  EXPECT_EQ(run(*select_graph_topology(family, refused, "ordinary batch")), 21);
  EXPECT_EQ(family.updates, 4u);
  EXPECT_EQ(family.topologies[1].loaded, 3u);
  // Other topologies are untouched by the refusal.
  EXPECT_EQ(run(*select_graph_topology(family, family.profiles[1], "ordinary batch")), 11);
  EXPECT_EQ(family.update_fallbacks, 1u);

  // This family has a profile but was not instantiated, so there is no topology to load it into.
  DecodeGraphFamily stray;
  add(stray, 1, 0, 599, 0, 1);
  EXPECT_EQ(message_of<std::logic_error>(
                [&] { select_graph_topology(stray, stray.profiles[0], "ordinary batch"); }),
            "ordinary batch CUDA Graph topology is unavailable");
  stray.profiles[0].definition.reset();
  EXPECT_EQ(message_of<std::logic_error>([&] { stray.instantiate("MTP", stream_); }),
            "MTP CUDA Graph definition is empty");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
