/*
 * Chooses which pages of one address space give up their Host or Device copies to meet a request,
 * without changing the stores. A projection marks the pages held by existing actions, takes Host
 * releases first, then evictions, then moves to Host, each from the highest pages down, and keeps
 * its marks so that no page is in two actions. The planning functions are thin requests to that
 * projection, with the result sorted by page. The functions at the end take finished lists: one
 * tests whether a list still holds against the present state, the other turns it into Host
 * releases and extent requests.
 */
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"

#include <algorithm>
#include <stdexcept>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/checkpoints/physical_kv_runs.h"
#include "runtime/planning/context_transfers.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// Divides before multiplying, so an overflow is found without happening. A zero stride gives 0
// bytes for any count.
std::uint64_t checked_stride_bytes(std::uint64_t pages, std::uint64_t stride, const char* message) {
  if (stride != 0 && pages > kU64Max / stride) throw std::overflow_error(message);
  return pages * stride;
}

// Serves a single run: the result is built up in out_ and moved out at the end. It refers to the
// table, the page store and the source protection without copying them, so they must outlive it.
class Projector {
 public:
  Projector(const KvAddressSpaceTable& table, const HostKvExtentStore* extents, bool host_moves,
            const KvAddressSpaceHandle& space, const KvPressureRequest& request,
            const std::optional<KvSourceProtection>& source)
      : table_(table),
        pages_(table.page_store()),
        extents_(extents),
        host_moves_(host_moves),
        space_(space),
        request_(request),
        source_(source) {}

  KvPressureProjection run(std::span<const PressureKvAction> existing) {
    // Set before any return, so an active space reports its whole Host request as unmet.
    out_.host_bytes_still_needed = request_.host_bytes;
    if (!table_.is_live(space_)) throw std::invalid_argument("KV address-space handle is stale");
    const std::uint32_t mapped = table_.mapped_pages(space_);
    // A request to retain 8 pages of a space that maps 5 is clipped to 5, and without a retained
    // count every mapped page is considered. Pages at or above the limit are never looked at.
    limit_ = std::min(request_.retained.value_or(mapped), mapped);
    covered_.assign(limit_, 0);
    for (const PressureKvAction& a : existing) {
      // The start is tested first so that the subtraction cannot wrap: with a limit of 5, an
      // action of 3 pages at page 3 is refused because only 2 are left.
      if (a.kind == PressureKvKind::None || a.page_count == 0 || a.first_page > limit_ ||
          a.page_count > limit_ - a.first_page)
        throw std::logic_error("existing pressure KV action is outside the retained target");
      for (std::uint32_t i = a.first_page; i < a.first_page + a.page_count; ++i) {
        if (covered_[i] != 0) throw std::logic_error("existing pressure KV actions overlap");
        covered_[i] = 1;
      }
    }
    // An active space keeps every page: its lane reads and writes them.
    if (table_.slot_at(space_.slot).active) return std::move(out_);
    layout_ = make_host_kv_page_layout(pages_.cache().geometry());
    // Host releases come before evictions because both want pages with two copies. A page released
    // here is marked as covered, so the eviction pass cannot also take its Device copy, which
    // would leave it with no copy at all.
    release_host();
    device_left_ = request_.device_pages;
    release_device(PressureKvKind::EvictDevice);
    // A move takes Host room, so it waits until the Host request is fully met and evictions alone
    // have not freed enough Device pages.
    if (device_left_ > 0 && out_.host_bytes_still_needed == 0 && host_moves_ && extents_ != nullptr)
      release_device(PressureKvKind::MoveToHost);
    return std::move(out_);
  }

 private:
  // A page whose Host copy may go: both copies, nobody writes or pins it
  // (the Device copy stays, so a page an active lane also maps may give up
  // its Host copy). Whether the Host copy is releasable is asked of the
  // store for a whole run (marks_run).
  bool host_candidate(std::uint32_t index) const {
    if (covered_[index] != 0) return false;
    const LogicalKvPageHandle page = table_.page_at(space_, index);
    if (!pages_.is_live(page)) return false;
    const LogicalKvPageSlot& s = pages_.slot_at(page.slot);
    return s.device_present && s.host_present && !s.writer && s.pin_count == 0;
  }

  // The projection's own visit of the extent store over one run: every page
  // must have a releasable Host copy consistent with a published extent of
  // the store, each membership named once. The store's own visit marks are
  // left alone (a release selection begins and consumes its visit within
  // one call, so none is in progress here, but the projection runs on a
  // store it does not change).
  bool marks_run(std::uint32_t first, std::uint32_t count) {
    visit_.clear();
    for (std::uint32_t i = first; i < first + count; ++i) {
      const LogicalKvPageHandle page = table_.page_at(space_, i);
      if (!extents_->is_host_replica_releasable(pages_, page)) return false;
      const std::uint32_t membership = pages_.slot_at(page.slot).host_replica.membership;
      // Two indexes naming one membership would count the same Host copy twice, so the run is
      // refused.
      if (std::find(visit_.begin(), visit_.end(), membership) != visit_.end()) return false;
      visit_.push_back(membership);
    }
    return true;
  }

  bool device_releasable(std::uint32_t index, PressureKvKind kind) const {
    if (covered_[index] != 0) return false;
    const LogicalKvPageHandle page = table_.page_at(space_, index);
    // Besides a Device copy nobody writes or pins: no lane reads it, no
    // lease holds it and no restore stages it (is_host_movable).
    if (!is_host_movable(pages_, page) || table_.is_page_active(page) ||
        is_source_protected_page(source_, table_, index, page))
      return false;
    const LogicalKvPageSlot& s = pages_.slot_at(page.slot);
    return kind == PressureKvKind::EvictDevice ? pages_.can_drop_device_replica(page) : !s.host_present;
  }

  void cover(const PressureKvAction& a) {
    for (std::uint32_t i = a.first_page; i < a.first_page + a.page_count; ++i) {
      // The candidate tests already skip covered pages, so this only fires when a chosen run
      // breaks that rule.
      if (covered_[i] != 0) throw std::logic_error("pressure KV actions overlap");
      covered_[i] = 1;
    }
    out_.actions.push_back(a);
  }

  // Host copies released, highest runs first, while Host bytes are wanted:
  // the top pages of the highest run of candidates, unless one of them
  // fails the store's test, which rejects the run whole (the scan goes on
  // below it); after each emitted run the scan starts again from the top.
  void release_host() {
    const std::uint64_t stride = layout_.page_stride;
    // With no extent store or a zero stride nothing can be released, and the whole request stays
    // unmet. The test also protects the divisions below.
    if (extents_ == nullptr || stride == 0) return;
    while (out_.host_bytes_still_needed > 0) {
      // Rounds up to whole pages without adding to the dividend, which could overflow: 250 bytes
      // at a stride of 100 need 3 pages.
      const std::uint64_t needed =
          out_.host_bytes_still_needed / stride + (out_.host_bytes_still_needed % stride != 0);
      std::uint32_t w = limit_;
      std::uint32_t n = 0;
      std::uint32_t top = 0;
      while (n == 0) {
        // Finds the next run as a half-open range: top is one past its highest page and low is its
        // lowest page. With candidates 3, 4, 8 and 9 the first run has top 10 and low 8, and a
        // need of 1 page takes page 9.
        top = w;
        while (top > 0 && !host_candidate(top - 1)) --top;
        if (top == 0) return;
        std::uint32_t low = top - 1;
        while (low > 0 && host_candidate(low - 1)) --low;
        const auto chosen = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, top - low));
        // Only the chosen top pages are put to the store, not the whole run of candidates.
        if (marks_run(top - chosen, chosen)) {
          n = chosen;
        } else {
          // Nothing at or above low is tried again in this round, so the search always moves down
          // and ends.
          w = low;
        }
      }
      // Covering the pages is what lets the next round start from the top without finding them
      // again. Each round covers at least one page, so the loop ends.
      cover({top - n, n, PressureKvKind::ReleaseHost});
      const std::uint64_t bytes = checked_stride_bytes(n, stride, "pressure Host KV release size overflow");
      if (out_.host_bytes_released > kU64Max - bytes)
        throw std::overflow_error("pressure Host KV release size overflow");
      out_.host_bytes_released += bytes;
      // Whole pages can give back more than was asked, so the rest stops at 0: for 250 wanted
      // bytes, 3 pages of 100 release 300 and leave nothing needed.
      out_.host_bytes_still_needed =
          out_.host_bytes_still_needed > bytes ? out_.host_bytes_still_needed - bytes : 0;
    }
  }

  // One pass of Device releases (kind 1) or moves (kind 2), highest runs
  // first.
  void release_device(PressureKvKind kind) {
    // The end of the scan only moves down. Each page is judged on its own here, so a run is never
    // rejected whole and no restart from the top is needed.
    std::uint32_t e = limit_;
    while (device_left_ > 0) {
      std::uint32_t top = e;
      while (top > 0 && !device_releasable(top - 1, kind)) --top;
      if (top == 0) return;
      std::uint32_t low = top - 1;
      while (low > 0 && device_releasable(low - 1, kind)) --low;
      // A run longer than the need gives only its top pages: with top 10, low 4 and 2 pages left
      // to free, the action starts at page 8 and covers 2.
      const std::uint32_t n = std::min(device_left_, top - low);
      const PressureKvAction action{top - n, n, kind};
      cover(action);
      out_.device_pages_released += n;
      device_left_ -= n;
      e = top - n;
      // An eviction takes no Host bytes and needs no transfer, so the accounting below is for
      // moves alone.
      if (kind != PressureKvKind::MoveToHost) continue;
      const std::uint64_t bytes =
          checked_stride_bytes(n, layout_.page_stride, "pressure Host KV extent size overflow");
      if (out_.host_bytes_required > kU64Max - bytes)
        throw std::overflow_error("pressure KV transfer size overflow");
      out_.host_bytes_required += bytes;
      // Pages that follow each other in the space may lie apart on the Device, so the transfer's
      // work is given both the page count and the number of physical runs.
      out_.transfers.push_back(make_kv_transfer_work(request_.plane, TransferDirection::DeviceToHost, layout_,
                                                     n, count_physical_runs(table_, space_, top - n, n)));
    }
  }

  const KvAddressSpaceTable& table_;
  const LogicalKvPageStore& pages_;
  const HostKvExtentStore* extents_;
  bool host_moves_;
  KvAddressSpaceHandle space_;
  KvPressureRequest request_;
  const std::optional<KvSourceProtection>& source_;
  std::uint32_t limit_ = 0;
  // Shared by both Device passes: the move pass only has to find what the evictions left.
  std::uint32_t device_left_ = 0;
  // One byte per page below the limit, set to 1 once an existing or newly chosen action holds the
  // page.
  std::vector<std::uint8_t> covered_;
  std::vector<std::uint32_t> visit_;  // memberships of the run being marked
  HostKVPageLayout layout_;
  KvPressureProjection out_;
};

}  // namespace

bool is_source_protected_page(const std::optional<KvSourceProtection>& source,
                              const KvAddressSpaceTable& table, std::uint32_t index,
                              const LogicalKvPageHandle& page) {
  // Comparing the table's address keeps a source in one plane from protecting pages with the same
  // index in the other.
  if (!source || source->table != &table || index >= source->pages || !table.is_live(source->space))
    return false;
  // The mapped count is tested first: index is below the protected count, so it is then a valid
  // page of the source. Comparing handles protects a page shared with the source even when it is
  // planned through another space.
  return table.mapped_pages(source->space) >= source->pages && table.page_at(source->space, index) == page;
}

KvPressureProjection project_kv_pressure(const KvAddressSpaceTable& table, const HostKvExtentStore* extents,
                                         bool host_moves, const KvAddressSpaceHandle& space,
                                         const KvPressureRequest& request,
                                         std::span<const PressureKvAction> existing,
                                         const std::optional<KvSourceProtection>& source) {
  return Projector(table, extents, host_moves, space, request, source).run(existing);
}

namespace {

// One plane's actions as the projection chooses them, ascending, with one
// Host page stride per page of kind `counted` in `host_bytes`. Empty for a
// stale space.
std::vector<PressureKvAction> project_ascending(const KvAddressSpaceTable& table,
                                                const HostKvExtentStore& extents,
                                                const KvAddressSpaceHandle& space, std::uint64_t& host_bytes,
                                                const KvPressureRequest& request, PressureKvKind counted,
                                                const std::optional<KvSourceProtection>& source,
                                                std::uint64_t* still_needed = nullptr) {
  host_bytes = 0;
  // Returns before still_needed is written, so for a stale space the caller's wanted bytes stay
  // whole and pass on to its next plane.
  if (!table.is_live(space)) return {};
  KvPressureProjection p = project_kv_pressure(table, &extents, true, space, request, {}, source);
  if (still_needed != nullptr) *still_needed = p.host_bytes_still_needed;
  std::vector<PressureKvAction> actions = std::move(p.actions);
  // The projection lists actions pass by pass from the highest page down. They never overlap, so
  // the first page alone gives a definite order.
  std::sort(actions.begin(), actions.end(),
            [](const PressureKvAction& a, const PressureKvAction& b) { return a.first_page < b.first_page; });
  const std::uint64_t stride = pressure_host_page_bytes(extents, table.page_store());
  for (const PressureKvAction& a : actions)
    if (a.kind == counted) host_bytes += std::uint64_t{a.page_count} * stride;
  return actions;
}

// UINT32_MAX stands for no limit and becomes an empty value, which the projection reads as every
// mapped page.
std::optional<std::uint32_t> retained_below(std::uint32_t page_limit) {
  return page_limit == UINT32_MAX ? std::nullopt : std::optional<std::uint32_t>(page_limit);
}

}  // namespace

std::vector<PressureKvAction> plan_kv_host_move_actions(const KvAddressSpaceTable& table,
                                                        const HostKvExtentStore& extents,
                                                        const KvAddressSpaceHandle& space,
                                                        std::uint64_t& host_bytes, std::uint32_t page_limit,
                                                        std::uint32_t max_pages,
                                                        const std::optional<KvSourceProtection>& source) {
  // No Host bytes asked: the Device copies a current Host copy stands for
  // go first, over every page, and the pages without one move after.
  std::uint64_t wanted = 0;
  // wanted is local, and what the call leaves in it is of no use since it started at 0.
  return plan_kv_host_pressure_actions(table, extents, space, wanted, host_bytes, page_limit, max_pages,
                                       source);
}

std::vector<PressureKvAction> plan_kv_host_pressure_actions(const KvAddressSpaceTable& table,
                                                            const HostKvExtentStore& extents,
                                                            const KvAddressSpaceHandle& space,
                                                            std::uint64_t& wanted, std::uint64_t& host_bytes,
                                                            std::uint32_t page_limit, std::uint32_t max_pages,
                                                            const std::optional<KvSourceProtection>& source) {
  // The request copies wanted before the call below overwrites it with the unmet rest. The
  // resource class reaches only the transfer records, which project_ascending drops, so the same
  // value serves a space of either plane.
  const KvPressureRequest request{retained_below(page_limit), max_pages, wanted,
                                  ContextResourceClass::MainKv};
  return project_ascending(table, extents, space, host_bytes, request, PressureKvKind::MoveToHost, source,
                           &wanted);
}

std::vector<PressureKvAction> plan_kv_host_release_actions(
    const KvAddressSpaceTable& table, const HostKvExtentStore& extents, const KvAddressSpaceHandle& space,
    std::uint64_t& host_bytes, std::uint32_t page_limit, std::uint32_t max_pages) {
  // The Host bytes of `max_pages` pages and no Device page asked.
  const std::uint64_t stride = pressure_host_page_bytes(extents, table.page_store());
  // Saturates so that a huge page count becomes a huge request and does not wrap to a small one.
  // Otherwise the bytes are an exact multiple of the stride, and the projection divides them back
  // into max_pages.
  std::uint64_t wanted = runtime::saturating_mul(max_pages, stride);
  return plan_kv_host_release_bytes(table, extents, space, wanted, host_bytes, page_limit);
}

std::vector<PressureKvAction> plan_kv_host_release_bytes(const KvAddressSpaceTable& table,
                                                         const HostKvExtentStore& extents,
                                                         const KvAddressSpaceHandle& space,
                                                         std::uint64_t& wanted, std::uint64_t& host_bytes,
                                                         std::uint32_t page_limit) {
  // Asking for 0 Device pages keeps both Device passes idle, so the list holds Host releases only.
  const KvPressureRequest request{retained_below(page_limit), 0, wanted, ContextResourceClass::MainKv};
  return project_ascending(table, extents, space, host_bytes, request, PressureKvKind::ReleaseHost,
                           std::nullopt, &wanted);
}

// Tests a finished list against the present state and answers false where the projection would
// throw on a bad range or overlap. One page that no longer qualifies rejects the whole list. An
// empty list applies even without a table or a live space.
bool kv_actions_apply(const KvAddressSpaceTable* table, const std::optional<KvAddressSpaceHandle>& space,
                      std::span<const PressureKvAction> actions, std::optional<std::uint32_t> retained,
                      const HostKvExtentStore* extents, bool host_arena,
                      const std::optional<KvSourceProtection>& source) {
  if (actions.empty()) return true;
  if (table == nullptr || !space || !table->is_live(*space)) return false;
  const LogicalKvPageStore& pages = table->page_store();
  const std::uint32_t mapped = table->mapped_pages(*space);
  const std::uint32_t limit = std::min(retained.value_or(mapped), mapped);
  std::vector<std::uint8_t> seen(limit, 0);
  for (const PressureKvAction& a : actions) {
    if (a.kind == PressureKvKind::None || a.page_count == 0 || a.first_page > limit ||
        a.page_count > limit - a.first_page)
      return false;
    for (std::uint32_t i = a.first_page; i < a.first_page + a.page_count; ++i) {
      const LogicalKvPageHandle page = table->page_at(*space, i);
      const LogicalKvPageSlot& s = pages.slot(page);
      // A page named by two actions is refused through seen, whatever their kinds.
      if (seen[i] != 0 || s.writer || s.pin_count != 0) return false;
      seen[i] = 1;
      if (a.kind == PressureKvKind::ReleaseHost) {
        if (!s.device_present || !s.host_present || extents == nullptr ||
            !extents->is_host_replica_releasable(pages, page))
          return false;
        // Skips the tests for source and active pages below: the Device copy they protect stays in
        // place.
        continue;
      }
      if (is_source_protected_page(source, *table, i, page) || table->is_page_active(page)) return false;
      if (a.kind == PressureKvKind::EvictDevice && !pages.can_drop_device_replica(page)) return false;
      // A move needs a page with only a Device copy, and an extent store and a Host arena to put
      // the new one in.
      if (a.kind == PressureKvKind::MoveToHost &&
          (!s.device_present || s.host_present || extents == nullptr || !host_arena))
        return false;
    }
  }
  return true;
}

// Appends to `out`, so calls for several spaces add up in it. Releases become one entry per page,
// each move one extent request, and evictions add nothing because they leave Host memory as it is.
void collect_host_kv_pressure(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                              std::span<const PressureKvAction> actions, HostKvPressure& out) {
  for (const PressureKvAction& a : actions) {
    if (a.kind == PressureKvKind::ReleaseHost) {
      // Only a release looks up the space's pages and needs it live; a move uses just the page
      // geometry and the count.
      if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
      const std::uint32_t mapped = table.mapped_pages(space);
      if (a.first_page > mapped || a.page_count > mapped - a.first_page)
        throw std::logic_error("materialization Host KV release region is invalid");
      for (std::uint32_t i = 0; i < a.page_count; ++i)
        out.releases.push_back({&table.page_store(), table.page_at(space, a.first_page + i)});
    } else if (a.kind == PressureKvKind::MoveToHost) {
      // The request below keeps a plain pointer to this layout. Allocating each layout on its own
      // keeps that address valid while the list grows, and the layouts must live as long as the
      // requests.
      out.layouts.push_back(std::make_unique<HostKVPageLayout>(
          make_host_kv_page_layout(table.page_store().cache().geometry())));
      out.requests.push_back({out.layouts.back().get(), a.page_count});
    }
  }
}

}  // namespace drelix::models::qwen3_5
