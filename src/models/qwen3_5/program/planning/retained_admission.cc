#include "models/qwen3_5/program/planning/retained_admission.h"

#include <algorithm>
#include <stdexcept>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

std::uint32_t pages_of(std::uint32_t tokens) { return (tokens + kPageTokens - 1) / kPageTokens; }

// How the first `tokens` of `space` and `extra` pages of the request fit
// the table's KV cache: 0 they fit, 1 only when the source's partial tail
// page (its own alone) gives its Device page up for a Host copy, 2 not.
std::uint8_t fork_fit(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space, std::uint32_t tokens,
                      std::uint32_t extra, bool tail_to_host) {
  const std::uint64_t pages = pages_of(tokens);
  const std::uint64_t physical = table.page_store().cache().physical_pages();
  if (pages + extra <= physical) return 0;
  if (!tail_to_host || tokens % kPageTokens == 0 || pages + extra != physical + 1 ||
      table.mapped_pages(space) < pages) {
    return 2;
  }
  const LogicalKvPageSlot& tail = table.page_store().slot(table.page_at(space, static_cast<std::uint32_t>(pages - 1)));
  return tail.reference_count == 1 && !tail.writer && tail.active_reference_count == 0 ? 1 : 2;
}

// The Device copy of one partial tail page into the lane's own page.
ContextTransfer tail_copy(const KvAddressSpaceTable& table, ContextResourceClass resource_class,
                          TransferDirection direction) {
  return make_kv_transfer_work(resource_class, direction,
                               make_host_kv_page_layout(table.page_store().cache().geometry()), 1, 1);
}

}  // namespace

bool complete_fork_admission(AdmissionAssessmentRecord& r, const SequenceStorage& storage,
                             const ForkAdmissionSource& source) {
  const SequenceStorageStores& stores = storage.stores();
  const StateImageStore& images = *stores.state_images;
  if (source.bundle == nullptr || !source.bundle->present)
    throw std::logic_error("retained source has no KV address space");
  const KvAddressBundle& bundle = *source.bundle;
  // The lane runs on a copy of the image: from its Device replica, or from
  // its Host one into the lane's own Device slot.
  if (!images.is_live(source.image)) return false;
  const std::uint8_t replicas = images.replica_state(source.image);
  if (replicas == 0 || (replicas == 2 && (stores.host_states == nullptr || stores.state_slots == nullptr)))
    return false;
  const ContextResources& base = r.plan->requirements.entitlement;
  if ((base.backend_kv_pages != 0) != bundle.has_backend) return false;
  const std::uint32_t backend_tokens = bundle.has_backend ? source.backend_tokens : 0;
  if (bundle.has_backend && backend_tokens == 0) return false;
  const std::uint32_t resume = r.resume_frontier;
  const std::uint32_t shared = resume / kPageTokens;
  const std::uint32_t shared_backend = backend_tokens / kPageTokens;
  if (base.main_kv_pages < shared || base.backend_kv_pages < shared_backend)
    throw std::logic_error("retained prefix exceeds its active KV entitlement");
  const std::uint32_t growth = base.main_kv_pages - shared;
  const std::uint32_t backend_growth = base.backend_kv_pages - shared_backend;

  // Host-only pages of the prefix (Main and Backend) come back to the
  // Device.
  const KvAddressSpaceTable& main = *stores.main_kv;
  const bool host_kv = stores.host_kv_extents != nullptr;
  const std::uint32_t need = pages_of(resume);
  const std::uint32_t resident = storage.checkpoint_device_pages(main, bundle.main, resume);
  if (resident > need) throw std::logic_error("retained Text KV replica count exceeds requirement");
  const std::uint32_t restored = need - resident;
  if (restored != 0 && !kv_prefix_restorable(main, bundle.main, resume, host_kv)) return false;
  const std::uint8_t main_fit = fork_fit(main, bundle.main, resume, growth, source.tail_backup && host_kv);
  if (main_fit == 2) return false;
  const std::uint32_t backend_need = bundle.has_backend ? pages_of(backend_tokens) : 0;
  std::uint32_t backend_restored = 0;
  std::uint8_t backend_fit = 0;
  if (bundle.has_backend) {
    const KvAddressSpaceTable& backend = *stores.backend_kv;
    const std::uint32_t backend_resident = storage.checkpoint_device_pages(backend, bundle.backend, backend_tokens);
    if (backend_resident > backend_need)
      throw std::logic_error("retained Backend KV replica count exceeds requirement");
    backend_restored = backend_need - backend_resident;
    if (backend_restored != 0 && !kv_prefix_restorable(backend, bundle.backend, backend_tokens, host_kv))
      return false;
    backend_fit =
        fork_fit(backend, bundle.backend, backend_tokens, backend_growth, source.tail_backup && host_kv);
    if (backend_fit == 2) return false;
  }

  // The transfers: the image and the pages restored from Host, the partial
  // tails copied into the lane's own pages.
  r.transfers = storage.checkpoint_restore_requirement(bundle, need, backend_need, source.image);
  check_kv_restore_inventory(r.transfers, restored, backend_restored);
  // An image others read, bind or copy keeps its Device replica: the fork
  // then copies from it into a StateImage of its own, priced as new.
  const bool split = source.splits_replicas && is_splittable_checkpoint(images, source.image);
  if (split && base.state_images == 0)
    throw std::logic_error("StateImage identity split has no active destination");
  if (source.dflash && replicas != 2 && !split) {
    // The fork's first round reads the recurrent state from the source's
    // slot, but the draft's local rings are copied into its own first.
    if (stores.state_slots == nullptr) throw std::logic_error("retained source has no StateImage slots");
    r.transfers.insert(r.transfers.begin(), make_state_transfer_work(stores.state_slots->host_layout_,
                                                                     TransferDirection::DeviceToDevice, true));
  }
  if (resume % kPageTokens != 0)
    r.transfers.push_back(tail_copy(main, ContextResourceClass::MainKv, TransferDirection::DeviceToDevice));
  if (backend_tokens % kPageTokens != 0) {
    r.transfers.push_back(
        tail_copy(*stores.backend_kv, ContextResourceClass::BackendKv, TransferDirection::DeviceToDevice));
  }
  r.main_tail_cow = 1;
  r.backend_tail_cow = bundle.has_backend ? 1 : 0;
  r.copy_source_state = 0;
  r.optional_states = ContextResources{};
  if (std::uint64_t{growth} + restored > UINT32_MAX ||
      std::uint64_t{backend_growth} + backend_restored > UINT32_MAX)
    throw std::overflow_error("retained materialization demand overflow");
  const std::uint32_t need_main = growth + restored;
  const ContextResources demand{base.lanes, base.state_images, need_main, backend_growth + backend_restored, 0, 0};
  ContextRequirements& q = r.requirements;
  q.entitlement = ContextResources{base.lanes, base.state_images, growth, backend_growth, 0, 0};
  q.fresh_demand = demand;
  q.transferred = ContextResources{};
  q.net_demand = demand;
  q.released = ContextResources{};
  if (split) {
    // The lane's image is the source's Device replica: held, not new.
    q.transferred.state_images = 1;
    q.released.state_images = 1;
    q.net_demand.state_images = base.state_images - 1;
  }
  r.replica_split = split ? 1 : 0;
  // A source's tail page that moves to Host (Main, then Backend): its Device
  // page is the request's, and a Host copy is made unless one is current.
  const auto back_up_tail = [&](const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                                std::uint32_t index, ContextResourceClass resource_class, std::uint32_t need,
                                std::uint32_t restores, std::uint32_t& transferred, std::uint32_t& released,
                                std::uint32_t& net) {
    const LogicalKvPageSlot& tail = table.page_store().slot(table.page_at(space, index));
    const std::uint64_t backup =
        tail.host_present ? 0 : make_host_kv_page_layout(table.page_store().cache().geometry()).page_stride;
    if (backup != 0) r.transfers.push_back(tail_copy(table, resource_class, TransferDirection::DeviceToHost));
    if (q.fresh_demand.host_kv_bytes > ~std::uint64_t{0} - backup)
      throw std::overflow_error("retained KV tail Host backup size overflow");
    q.fresh_demand.host_kv_bytes += backup;
    q.net_demand.host_kv_bytes += backup;
    transferred = 1;
    released = 1;
    net = std::max(need - 1, restores + 2);
  };
  r.main_tail_backed_up = main_fit == 1 ? 1 : 0;
  if (main_fit == 1) {
    back_up_tail(main, bundle.main, shared, ContextResourceClass::MainKv, need_main, restored,
                 q.transferred.main_kv_pages, q.released.main_kv_pages, q.net_demand.main_kv_pages);
  }
  r.backend_tail_backed_up = backend_fit == 1 ? 1 : 0;
  if (backend_fit == 1) {
    back_up_tail(*stores.backend_kv, bundle.backend, shared_backend, ContextResourceClass::BackendKv,
                 backend_growth + backend_restored, backend_restored, q.transferred.backend_kv_pages,
                 q.released.backend_kv_pages, q.net_demand.backend_kv_pages);
  }
  q.peak_demand = q.fresh_demand;
  r.needs_transfers = r.transfers.empty() ? 0 : 1;
  return true;
}

bool complete_retained_private_admission(AdmissionAssessmentRecord& r, const SequenceStorage& storage,
                                         std::uint32_t source_slot, std::uint8_t path,
                                         const SelectedCheckpoint& selected, std::uint32_t backend_tokens,
                                         bool dflash) {
  const PrivateContinuation& c = storage.continuation(source_slot);
  const ForkAdmissionSource source{&c.bundle, storage.materialization_path_state(c, path, selected),
                                   backend_tokens, true, dflash, true};
  if (!complete_fork_admission(r, storage, source)) return false;
  r.source_holdings = storage.sequence_owner_resources(c);
  r.has_source_continuation = 1;
  r.source_slot = source_slot;
  r.source_generation = storage.private_header(source_slot).generation;
  return true;
}

}  // namespace drelix::models::qwen3_5
