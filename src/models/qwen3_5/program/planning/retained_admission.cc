#include "models/qwen3_5/program/planning/retained_admission.h"

#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

std::uint32_t pages_of(std::uint32_t tokens) { return (tokens + kPageTokens - 1) / kPageTokens; }

// Whether every page of the first `tokens` of `space` is on the Device, and
// the prefix with `extra` pages of the request fits the table's KV cache.
bool forkable(const SequenceStorage& storage, const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
              std::uint32_t tokens, std::uint32_t extra) {
  if (storage.checkpoint_device_pages(table, space, tokens) != pages_of(tokens)) return false;
  return std::uint64_t{pages_of(tokens)} + extra <= table.page_store().cache().physical_pages();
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
  if (!forkable(storage, *storage.stores().main_kv, c.bundle.main, resume, growth)) return false;
  if (c.bundle.has_backend && !forkable(storage, *storage.stores().backend_kv, c.bundle.backend,
                                        backend_tokens, backend_growth)) {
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
  q.peak_demand = demand;
  r.source_holdings = storage.sequence_owner_resources(c);
  r.has_source_continuation = 1;
  r.source_slot = source_slot;
  r.source_generation = storage.private_header(source_slot).generation;
  return true;
}

}  // namespace drelix::models::qwen3_5
