#include "models/qwen3_5/program/planning/retained_admission.h"

#include <algorithm>
#include <stdexcept>

#include "core/host_kv_layout.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

std::uint32_t pages_of(std::uint32_t tokens) { return (tokens + kPageTokens - 1) / kPageTokens; }

// How the first `tokens` of `space` and `extra` pages of the request fit
// the table's KV cache: 0 they fit, 1 only when the source's partial tail
// page (its own alone) gives its Device page up for a Host copy, 2 not now
// (a prefix page is not on the Device, or more is missing).
std::uint8_t fork_fit(const SequenceStorage& storage, const KvAddressSpaceTable& table,
                      const KvAddressSpaceHandle& space, std::uint32_t tokens, std::uint32_t extra,
                      bool tail_to_host) {
  const std::uint64_t pages = pages_of(tokens);
  if (storage.checkpoint_device_pages(table, space, tokens) != pages) return 2;
  const std::uint64_t physical = table.page_store().cache().physical_pages();
  if (pages + extra <= physical) return 0;
  if (!tail_to_host || tokens % kPageTokens == 0 || pages + extra != physical + 1 ||
      table.mapped_pages(space) < pages) {
    return 2;
  }
  const LogicalKvPageSlot& tail = table.page_store().slot(table.page_at(space, static_cast<std::uint32_t>(pages - 1)));
  return tail.reference_count == 1 && !tail.writer && tail.active_reference_count == 0 ? 1 : 2;
}

}  // namespace

bool complete_retained_private_admission(AdmissionAssessmentRecord& r, const SequenceStorage& storage,
                                         std::uint32_t source_slot, std::uint8_t path,
                                         const SelectedCheckpoint& selected, std::uint32_t backend_tokens) {
  const PrivateContinuation& c = storage.continuation(source_slot);
  const StateImageStore& images = *storage.stores().state_images;
  // The lane forks the checkpoint's image on the Device.
  const StateImageHandle source = storage.materialization_path_state(c, path, selected);
  if (!images.is_live(source) || images.replica_state(source) != 1) return false;
  if (!c.bundle.present) throw std::logic_error("retained source has no KV address space");
  const ContextResources& base = r.plan->requirements.entitlement;
  if ((base.backend_kv_pages != 0) != c.bundle.has_backend) return false;
  if (c.bundle.has_backend && backend_tokens == 0) return false;
  const std::uint32_t resume = r.resume_frontier;
  const std::uint32_t shared = resume / kPageTokens;
  const std::uint32_t shared_backend = c.bundle.has_backend ? backend_tokens / kPageTokens : 0;
  if (base.main_kv_pages < shared || base.backend_kv_pages < shared_backend)
    throw std::logic_error("retained prefix exceeds its active KV entitlement");
  const std::uint32_t growth = base.main_kv_pages - shared;
  const std::uint32_t backend_growth = base.backend_kv_pages - shared_backend;
  // Only the Main KV has Host copies.
  const KvAddressSpaceTable& main = *storage.stores().main_kv;
  const std::uint8_t main_fit =
      fork_fit(storage, main, c.bundle.main, resume, growth, storage.stores().host_kv_extents != nullptr);
  if (main_fit == 2) return false;
  if (c.bundle.has_backend && fork_fit(storage, *storage.stores().backend_kv, c.bundle.backend, backend_tokens,
                                       backend_growth, false) != 0) {
    return false;
  }
  // The lane copies the partial tail into a page of its own.
  r.main_tail_cow = 1;
  r.backend_tail_cow = c.bundle.has_backend ? 1 : 0;
  r.copy_source_state = 0;
  r.optional_states = ContextResources{};
  const ContextResources demand{base.lanes, base.state_images, growth, backend_growth, 0, 0};
  ContextRequirements& q = r.requirements;
  q.entitlement = demand;
  q.fresh_demand = demand;
  q.transferred = ContextResources{};
  q.net_demand = demand;
  q.released = ContextResources{};
  if (main_fit == 1) {
    // The source's tail page moves to Host: its Device page is the
    // request's, and a Host copy is made unless one is current.
    const LogicalKvPageSlot& tail = main.page_store().slot(main.page_at(c.bundle.main, resume / kPageTokens));
    const std::uint64_t backup =
        tail.host_present ? 0 : make_host_kv_page_layout(main.page_store().cache().geometry()).page_stride;
    r.main_tail_backed_up = 1;
    q.fresh_demand.host_kv_bytes = backup;
    q.transferred.main_kv_pages = 1;
    q.released.main_kv_pages = 1;
    q.net_demand.main_kv_pages = std::max(growth - 1, 2u);
    q.net_demand.host_kv_bytes = backup;
  }
  q.peak_demand = q.fresh_demand;
  r.source_holdings = storage.sequence_owner_resources(c);
  r.has_source_continuation = 1;
  r.source_slot = source_slot;
  r.source_generation = storage.private_header(source_slot).generation;
  return true;
}

}  // namespace drelix::models::qwen3_5
