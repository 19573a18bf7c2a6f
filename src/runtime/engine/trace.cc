/*
 * Sends named, coloured ranges to a trace tool and does nothing when there is no tool or domain.
 * The tool and its domain are looked up on first use, and the message strings are registered when
 * the first event is built; both steps run under one mutex and are then published through atomic
 * flags. Installing a tool clears the flags, so the next use sets everything up again. Range
 * objects remember the domain they opened on, and a null domain marks a range that was skipped.
 */
#include "runtime/engine/public/trace.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace drelix {
namespace {

// Indexed by the numeric value of TraceMessage, so the order must follow that enum. A list that is
// too short still compiles and leaves null pointers at its end, which trace_message_name would
// turn into a string_view.
constexpr std::array<const char*, kTraceMessageCount> kMessageNames{
    "generate",
    "prefill",
    "decode",
    "engine.boundary",
    "program.submit",
    "device.wait",
    "program.post",
    "engine.commit_output",
    "engine.maintenance",
    "engine.admission_policy",
    "engine.context_progress",
    "engine.stats_publication",
    "decode.mtp_round",
    "decode.ordinary_round",
    "decode.mtp.submit",
    "decode.mtp.wait",
    "decode.dflash_round",
    "decode.dflash.submit",
    "decode.dflash.wait",
    "decode.ordinary.submit",
    "decode.ordinary.wait",
    "prefill.mtp_chunk",
    "prefill.layer.full",
    "verify.layer.full",
    "prefill.attention",
    "verify.attention",
    "prefill.post_mixer",
    "verify.post_mixer",
    "prefill.layer.gdn",
    "verify.layer.gdn",
    "prefill.gdn",
    "verify.gdn",
    "prefill.chunk",
    "sparse_moe.prefill",
    "sparse_moe.small_t",
    "sparse_moe.decode",
    "engine.load",
    "frontend.prepare",
    "score",
    "engine.control_batch",
    "cuda_graph.prepare",
    "cuda_graph.capture",
    "cuda_graph.instantiate",
    "cuda_graph.update",
    "cuda_graph.upload",
    "cuda_graph.launch",
    "decode.eager",
    "vision.encode",
    "vision.patch_embedding",
    "vision.layer",
    "vision.attention",
    "vision.mlp",
    "vision.merge",
    "mtp.forward",
    "mtp.proposal",
    "decode.mtp.target",
    "decode.mtp.draft",
    "dflash.context_append",
    "dflash.proposal",
    "dflash.layer",
    "dflash.attention",
    "dflash.mlp",
    "decode.dflash.target",
};

struct CategoryInfo {
  const char* name;
  std::uint32_t color;
};
// Category ids start at 1, so id n is entry n - 1: id 3 is "decode". Id 0 and ids above 13 have no
// entry.
constexpr std::array<CategoryInfo, 13> kCategories{{
    {"runtime", 0xFF4C78A8u},
    {"prefill", 0xFF59A14Fu},
    {"decode", 0xFFF28E2Bu},
    {"mtp", 0xFFB279A2u},
    {"dflash", 0xFFAF7AA1u},
    {"attention", 0xFF76B7B2u},
    {"gdn", 0xFFE15759u},
    {"post-mixer", 0xFFEDC948u},
    {"moe", 0xFFB07AA1u},
    {"control", 0xFF9C9C9Cu},
    {"cuda-graph", 0xFF79706Eu},
    {"vision", 0xFF86BCB6u},
    {"scoring", 0xFFFF9DA7u},
}};
constexpr std::uint32_t kUnregisteredColor = 0xFF9C9C9Cu;

// Everything cached per process. Published through `g_ready` / `g_strings_ready`
// once filled, so the hot path only does acquire loads.
struct TraceState {
  const TraceTool* tool = nullptr;
  TraceDomainHandle domain = nullptr;
  // Filled later than the two fields above, under its own flag.
  std::array<TraceStringHandle, kTraceMessageCount> strings{};
};

std::mutex g_mutex;                      // guards initialisation and `g_installed`
const TraceTool* g_installed = nullptr;  // guarded by g_mutex
TraceState g_state;                      // written under g_mutex before publication
std::atomic<bool> g_ready{false};
std::atomic<bool> g_strings_ready{false};

const TraceState& ready_state() noexcept {
  // The acquire load pairs with the release store below: a thread that reads true also sees the
  // filled g_state and needs no lock.
  if (g_ready.load(std::memory_order_acquire)) return g_state;
  std::lock_guard lock(g_mutex);
  // Another thread may have done the setup while this one waited for the mutex. The mutex already
  // orders the two, so a relaxed load is enough.
  if (!g_ready.load(std::memory_order_relaxed)) {
    // Drops the domain and string handles of a tool used before, which mean nothing to the next
    // one.
    g_state = TraceState{};
    // An installed tool takes precedence over an attached one. Null is a valid outcome and leaves
    // the domain null as well.
    g_state.tool = g_installed != nullptr ? g_installed : attached_trace_tool();
    const TraceTool* tool = g_state.tool;
    if (tool != nullptr && tool->domain_create != nullptr) {
      g_state.domain = tool->domain_create("drelix");
    }
    // A domain can only come from a tool, so a non-null domain proves the tool non-null. Other
    // functions here rely on the same rule when they test just the domain.
    if (g_state.domain != nullptr && tool->domain_name_category != nullptr) {
      for (std::uint32_t c = 1; c <= kCategories.size(); ++c) {
        tool->domain_name_category(g_state.domain, c, kCategories[c - 1].name);
      }
    }
    g_ready.store(true, std::memory_order_release);
  }
  return g_state;
}

const TraceState& state_with_strings() noexcept {
  // Must finish before the lock below is taken, since it may lock the same mutex, which is not
  // recursive.
  const TraceState& state = ready_state();
  if (g_strings_ready.load(std::memory_order_acquire)) return state;
  std::lock_guard lock(g_mutex);
  if (!g_strings_ready.load(std::memory_order_relaxed)) {
    const TraceTool* tool = g_state.tool;
    if (g_state.domain != nullptr && tool->domain_register_string != nullptr) {
      for (std::uint32_t i = 0; i < kTraceMessageCount; ++i) {
        g_state.strings[i] = tool->domain_register_string(g_state.domain, kMessageNames[i]);
      }
    }
    // Set even when nothing was registered, so later calls without a tool also take the path
    // without the lock.
    g_strings_ready.store(true, std::memory_order_release);
  }
  return state;
}

const TraceTool* active_tool() noexcept { return ready_state().tool; }

}  // namespace

std::string_view trace_message_name(TraceMessage message) noexcept {
  const auto index = static_cast<std::uint32_t>(message);
  return index < kTraceMessageCount ? kMessageNames[index] : std::string_view{};
}

std::string_view trace_category_name(std::uint32_t category) noexcept {
  if (category < 1 || category > kCategories.size()) return {};
  return kCategories[category - 1].name;
}

std::uint32_t trace_category_color(std::uint32_t category) noexcept {
  if (category < 1 || category > kCategories.size()) return kUnregisteredColor;
  return kCategories[category - 1].color;
}

TraceDomainHandle trace_domain() noexcept { return ready_state().domain; }

TraceEventAttributes trace_event_attributes(TraceMessage message, std::uint32_t category,
                                            std::uint64_t payload) noexcept {
  const TraceState& state = state_with_strings();
  const auto index = static_cast<std::uint32_t>(message);
  TraceEventAttributes a;
  a.version = kTraceAttributesVersion;
  a.size = static_cast<std::uint16_t>(sizeof(TraceEventAttributes));
  a.category = category;
  a.color_type = kTraceColorArgb;
  a.color = trace_category_color(category);
  a.payload_type = kTracePayloadUnsigned64;
  a.payload = payload;
  a.message_type = kTraceMessageRegistered;
  // Null when the message is out of range or the tool registered no string for it.
  a.message = index < kTraceMessageCount ? state.strings[index] : nullptr;
  return a;
}

void install_trace_tool(const TraceTool* tool) {
  std::lock_guard lock(g_mutex);
  // Null removes the installed tool, and the next use falls back to the attached one.
  g_installed = tool;
  g_ready.store(false, std::memory_order_release);
  g_strings_ready.store(false, std::memory_order_release);
}

namespace {

// Pushes a range; returns the domain it was pushed on, or null when skipped.
TraceDomainHandle push_range(TraceMessage message, TraceCategory category, std::uint64_t payload) noexcept {
  const TraceDomainHandle domain = trace_domain();
  const TraceTool* tool = active_tool();
  if (domain == nullptr || tool->domain_range_push == nullptr) return nullptr;
  const TraceEventAttributes a =
      trace_event_attributes(message, static_cast<std::uint32_t>(category), payload);
  tool->domain_range_push(domain, &a);
  return domain;
}

void pop_range(TraceDomainHandle domain) noexcept {
  // A skipped push returned null, so its pop must be skipped too; otherwise it would close an
  // enclosing range.
  if (domain == nullptr) return;
  const TraceTool* tool = active_tool();
  if (tool != nullptr && tool->domain_range_pop != nullptr) tool->domain_range_pop(domain);
}

}  // namespace

TraceRange::TraceRange(TraceMessage message, TraceCategory category, std::uint64_t payload) noexcept
    : domain_(push_range(message, category, payload)) {}

TraceRange::~TraceRange() { pop_range(domain_); }

void OptionalTraceRange::begin(TraceMessage message, TraceCategory category, std::uint64_t payload) noexcept {
  // A second begin closes the first range, so the two follow each other instead of nesting.
  end();
  domain_ = push_range(message, category, payload);
  // Set even if the push was skipped; the null domain then makes the later pop do nothing.
  open_ = true;
}

void OptionalTraceRange::end() noexcept {
  if (!open_) return;
  pop_range(domain_);
  domain_ = nullptr;
  open_ = false;
}

// Uses start and end calls matched by id instead of push and pop matched by nesting, so the range
// can be moved to another object and ended there in any order.
CrossThreadTraceRange::CrossThreadTraceRange(TraceMessage message, TraceCategory category,
                                             std::uint64_t payload) noexcept {
  const TraceDomainHandle domain = trace_domain();
  const TraceTool* tool = active_tool();
  if (domain == nullptr || tool->domain_range_start == nullptr) return;
  const TraceEventAttributes a =
      trace_event_attributes(message, static_cast<std::uint32_t>(category), payload);
  domain_ = domain;
  id_ = tool->domain_range_start(domain, &a);
  open_ = true;
}

// Leaves the source closed, so that the range is ended once, by its new holder.
CrossThreadTraceRange::CrossThreadTraceRange(CrossThreadTraceRange&& other) noexcept
    : domain_(std::exchange(other.domain_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      open_(std::exchange(other.open_, false)) {}

CrossThreadTraceRange& CrossThreadTraceRange::operator=(CrossThreadTraceRange&& other) noexcept {
  // Without this test a self-move would end the very range it is meant to keep.
  if (this != &other) {
    // The range held so far would lose its id when overwritten, so it is ended first.
    end();
    domain_ = std::exchange(other.domain_, nullptr);
    id_ = std::exchange(other.id_, 0);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

void CrossThreadTraceRange::end() noexcept {
  if (!open_) return;
  const TraceTool* tool = active_tool();
  if (tool != nullptr && tool->domain_range_end != nullptr) tool->domain_range_end(domain_, id_);
  domain_ = nullptr;
  id_ = 0;
  open_ = false;
}

}  // namespace drelix
