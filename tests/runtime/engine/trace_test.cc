/*
 * Checks the trace ranges against a fake tool that writes down what it is called with. The fixture
 * installs the fake and points a global at a fresh Recorder; ranges built in a test then reach the
 * fake's callbacks, which append readable entries such as "push generate" and "pop" for the test
 * to compare. Other tests cover the name and colour tables and the behaviour with no tool
 * installed.
 */
#include "runtime/engine/public/trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace drelix {
namespace {

// A recording NVTX fake: every entry point appends what it saw.
struct Recorder {
  int domains_created = 0;
  std::string domain_name;
  std::vector<std::pair<std::uint32_t, std::string>> categories;
  std::vector<std::string> strings;  // registered, in order; handle = index + 1
  std::vector<TraceEventAttributes> pushes;
  std::vector<std::string> events;  // "push <name>", "pop", "start <name>", "end <id>"
  // Pushes still open; back to 0 once each push has had its pop.
  int depth = 0;
  int max_depth = 0;
};
// The callbacks below capture nothing, so they find the current test's recorder through this
// global. It is null outside TraceWithTool tests.
Recorder* g_rec = nullptr;
// Only its address matters: it is the domain handle the fake gives out and expects back.
int g_domain_token = 0;

// Turns a registered-string handle back into its text: handle 1 is strings[0]. An unregistered
// handle makes at() throw, and a null one reads as "<null>".
std::string name_of(const TraceEventAttributes* a) {
  const auto handle = reinterpret_cast<std::uintptr_t>(a->message);
  return handle == 0 ? "<null>" : g_rec->strings.at(handle - 1);
}

const TraceTool kFake{
    [](const char* name) -> TraceDomainHandle {
      ++g_rec->domains_created;
      g_rec->domain_name = name;
      return &g_domain_token;
    },
    [](TraceDomainHandle, std::uint32_t c, const char* name) { g_rec->categories.emplace_back(c, name); },
    [](TraceDomainHandle, const char* text) -> TraceStringHandle {
      g_rec->strings.emplace_back(text);
      // The size is taken after the append, so the first handle is 1 and 0 stays free to mean no
      // string.
      return reinterpret_cast<TraceStringHandle>(g_rec->strings.size());
    },
    [](TraceDomainHandle d, const TraceEventAttributes* a) {
      EXPECT_EQ(d, &g_domain_token);
      g_rec->pushes.push_back(*a);
      g_rec->events.push_back("push " + name_of(a));
      // The depth is raised before the comparison, so max_depth counts the range being pushed.
      g_rec->max_depth = std::max(g_rec->max_depth, ++g_rec->depth);
      return 0;
    },
    [](TraceDomainHandle) {
      g_rec->events.push_back("pop");
      --g_rec->depth;
      return 0;
    },
    [](TraceDomainHandle, const TraceEventAttributes* a) -> TraceRangeId {
      g_rec->events.push_back("start " + name_of(a));
      // A fixed ID, so that the matching end shows up as "end 77".
      return 77;
    },
    [](TraceDomainHandle, TraceRangeId id) { g_rec->events.push_back("end " + std::to_string(id)); },
};

class TraceWithTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is set before the tool goes in, and the tool is removed before the recorder is
    // cleared in TearDown. In the other order a callback could dereference a null g_rec.
    g_rec = &rec_;
    install_trace_tool(&kFake);
  }
  void TearDown() override {
    install_trace_tool(nullptr);
    g_rec = nullptr;
  }
  Recorder rec_;
};

TEST(TraceWithoutTool, RangesOfEveryNameAndCategoryDoNothing) {
  install_trace_tool(nullptr);
  EXPECT_EQ(trace_domain(), nullptr);
  for (std::uint32_t m = 0; m < kTraceMessageCount; ++m) {
    // Runs from 0 to 14, one past each end of the registered categories 1 to 13, so unregistered
    // values are covered too.
    for (std::uint32_t c = 0; c <= 14; ++c) {
      TraceRange range(static_cast<TraceMessage>(m), static_cast<TraceCategory>(c), m);
      OptionalTraceRange optional;
      optional.begin(static_cast<TraceMessage>(m), static_cast<TraceCategory>(c));
      CrossThreadTraceRange cross(static_cast<TraceMessage>(m), static_cast<TraceCategory>(c));
    }
  }
  const TraceEventAttributes a = trace_event_attributes(TraceMessage::Generate, 1, 0);
  // With no tool there is no registered string to refer to, so the message stays null.
  EXPECT_EQ(a.message, nullptr);
}

TEST(TraceTables, NamesAndColours) {
  EXPECT_EQ(trace_message_name(TraceMessage::Generate), "generate");
  EXPECT_EQ(trace_message_name(TraceMessage::CudaGraphCapture), "cuda_graph.capture");
  EXPECT_EQ(static_cast<int>(TraceMessage::CudaGraphLaunch), 45);
  EXPECT_EQ(trace_message_name(TraceMessage::SparseMoeSmallT), "sparse_moe.small_t");
  EXPECT_EQ(trace_message_name(TraceMessage::DecodeDflashTarget), "decode.dflash.target");
  // A value without a table entry gives an empty name rather than reading past the table.
  EXPECT_EQ(trace_message_name(static_cast<TraceMessage>(63)), "");
  EXPECT_EQ(trace_category_name(11), "cuda-graph");
  EXPECT_EQ(trace_category_name(14), "");
  EXPECT_EQ(trace_category_color(9), 0xFFB07AA1u);
  // Unregistered categories are grey like "control".
  EXPECT_EQ(trace_category_color(0), trace_category_color(10));
  EXPECT_EQ(trace_category_color(99), 0xFF9C9C9Cu);
}

TEST_F(TraceWithTool, DomainCategoriesAndStringsAreCreatedOnce) {
  const TraceDomainHandle domain = trace_domain();
  EXPECT_EQ(domain, &g_domain_token);
  // A second call returns the same handle; domains_created below shows that it did not create
  // another domain.
  EXPECT_EQ(trace_domain(), domain);
  { TraceRange a(TraceMessage::Prefill, TraceCategory::Prefill); }
  { TraceRange b(TraceMessage::Decode, TraceCategory::Decode); }
  EXPECT_EQ(rec_.domains_created, 1);
  EXPECT_EQ(rec_.domain_name, "drelix");
  // Categories are numbered from 1, so category 11 is at index 10.
  ASSERT_EQ(rec_.categories.size(), 13u);
  EXPECT_EQ(rec_.categories.front(), (std::pair<std::uint32_t, std::string>{1, "runtime"}));
  EXPECT_EQ(rec_.categories[10], (std::pair<std::uint32_t, std::string>{11, "cuda-graph"}));
  // The whole message table is registered, in enum order, although just two messages were used.
  // This order is what lets a message's value serve as its index here.
  ASSERT_EQ(rec_.strings.size(), kTraceMessageCount);
  for (std::uint32_t i = 0; i < kTraceMessageCount; ++i) {
    EXPECT_EQ(rec_.strings[i], trace_message_name(static_cast<TraceMessage>(i)));
  }
}

TEST_F(TraceWithTool, RangesAreBalancedWithAttributes) {
  {
    TraceRange outer(TraceMessage::CudaGraphLaunch, TraceCategory::CudaGraph);
    try {
      TraceRange inner(TraceMessage::SparseMoeDecode, TraceCategory::Moe, 5);
      throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    // Pushed after the exception has unwound inner, so its push follows inner's pop. Category 42
    // is not registered: the number is passed on as it is, with the grey colour.
    TraceRange grey(TraceMessage::Score, static_cast<TraceCategory>(42), 1);
  }
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"push cuda_graph.launch", "push sparse_moe.decode", "pop",
                                                   "push score", "pop", "pop"}));
  EXPECT_EQ(rec_.depth, 0);
  ASSERT_EQ(rec_.pushes.size(), 3u);
  // The pushes are in order of construction: 0 is outer, 1 is inner and 2 is grey. The payload 5
  // is the third constructor argument, and outer, which gave none, has 0.
  const TraceEventAttributes& moe = rec_.pushes[1];
  EXPECT_EQ(moe.version, 3);
  EXPECT_EQ(moe.size, 48);
  EXPECT_EQ(moe.category, 9u);
  EXPECT_EQ(moe.color_type, kTraceColorArgb);
  EXPECT_EQ(moe.color, 0xFFB07AA1u);
  EXPECT_EQ(moe.payload_type, kTracePayloadUnsigned64);
  EXPECT_EQ(moe.payload, 5u);
  EXPECT_EQ(moe.message_type, kTraceMessageRegistered);
  EXPECT_EQ(rec_.pushes[0].color, 0xFF79706Eu);
  EXPECT_EQ(rec_.pushes[0].payload, 0u);
  EXPECT_EQ(rec_.pushes[2].category, 42u);
  EXPECT_EQ(rec_.pushes[2].color, 0xFF9C9C9Cu);
}

TEST_F(TraceWithTool, OptionalRangeEndsEarlyAndReopens) {
  {
    OptionalTraceRange phase;
    phase.begin(TraceMessage::ProgramSubmit, TraceCategory::Runtime);
    phase.begin(TraceMessage::DeviceWait, TraceCategory::Runtime);  // ends the first
    phase.end();
    phase.end();  // already closed: nothing
    phase.begin(TraceMessage::ProgramPost, TraceCategory::Runtime);
  }
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"push program.submit", "pop", "push device.wait", "pop",
                                                   "push program.post", "pop"}));
}

TEST_F(TraceWithTool, CrossThreadRangeEndsOnAnotherThreadOnce) {
  CrossThreadTraceRange range(TraceMessage::Generate, TraceCategory::Runtime, 9);
  // The range is moved into the thread's lambda and ended there. Neither the moved-from object
  // here nor the lambda's copy, destroyed after end(), may end it again, hence a single "end 77".
  std::thread([r = std::move(range)]() mutable { r.end(); }).join();
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"start generate", "end 77"}));
}

}  // namespace
}  // namespace drelix
