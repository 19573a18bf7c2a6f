/*
 * Lets a pressure problem ask for cached entries at other KV page counts than the ones it already
 * lists. `bind_sized_options` records which entries can be sized and installs a hook on the
 * problem. A call of the hook goes to `offer`, which derives candidate page counts from the given
 * resources, has `price` size each one and appends the usable options. The state lives as long as
 * the hook, so a size priced in one call is reused by later ones.
 */
#include "runtime/engine/sized_options.h"

#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "runtime/engine/pressure_owner_targets.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// One lesser entry whose KV action can be sized, as the inputs list it.
struct SizableEntry {
  bool sizable = false;
  std::uint32_t view = 0;   // into SizedOptions::cached
  std::uint32_t whole = 0;  // the entry of its whole owner
  std::uint8_t disposition = 0;
  std::vector<q::CheckpointKey> drops;
  bool states = false;
  std::uint32_t kv_pages = 0;
};

// What the hook keeps between calls, and each size it priced once.
struct SizedOptions {
  // Program and model are held by pointer and must outlive the hook; the views and owners are
  // copies.
  q::Program* program = nullptr;
  const ContextCostModel* model = nullptr;
  std::uint64_t page_bytes = 0;
  std::vector<CachedContinuationView> cached;
  std::vector<PressureOwner> owners;  // the inputs' entries (wholes are read)
  std::vector<SizableEntry> entries;
  struct Priced {
    std::uint32_t entry = 0;
    std::uint32_t pages = 0;
    // Empty when sizing gave no option; the failure is remembered too, so the same size is not
    // tried again.
    std::optional<PressureOwner> option;
  };
  std::vector<Priced> priced;

  // The returned reference points into `priced` and holds only until the next call that appends,
  // so callers copy the option at once.
  const std::optional<PressureOwner>& price(std::uint32_t entry, std::uint32_t pages) {
    for (const Priced& p : priced)
      if (p.entry == entry && p.pages == pages) return p.option;
    const SizableEntry& e = entries[entry];
    std::optional<PressureOwner> out;
    if (std::optional<PrivateOwnerOption> o = size_pressure_option(
            *program, *model, cached[e.view], owners[e.whole], e.whole, e.disposition, e.drops, e.states, pages)) {
      out = std::move(o->owner);
      // The key and page count come from the sizing result itself and replace those inside its
      // owner record.
      out->owner_key = o->owner_key;
      out->kv_pages = o->kv_pages;
      out->successors.clear();
    }
    priced.push_back({entry, pages, std::move(out)});
    return priced.back().option;
  }

  void offer(std::uint32_t entry, const q::ContextResources& basis, std::vector<PressureOwner>& out) {
    // Entries that were never marked sizable, or lie past the table, add nothing to `out`.
    if (entry >= entries.size() || !entries[entry].sizable) return;
    const GoalSizes sizes = goal_sizes(std::span(&basis, 1), page_bytes, false);
    const std::uint32_t own = entries[entry].kv_pages;
    for (const std::uint32_t n :
         entries[entry].disposition == kDispositionMove ? sizes.move : sizes.release) {
      // Every page is the entries' own size already.
      if (n == UINT32_MAX || n == own) continue;
      const std::optional<PressureOwner>& o = price(entry, n);
      // Sizing may settle on another page count than the one asked for, so the result is compared
      // again. With an own size of 8, a request for 4 that comes back as 8 would only duplicate
      // the listed entry.
      if (o && o->kv_pages != own) out.push_back(*o);
    }
  }
};

}  // namespace

void bind_sized_options(PressureInputs& inputs, q::Program& program, const ContextCostModel& model,
                        std::span<const CachedContinuationView> cached) {
  auto state = std::make_shared<SizedOptions>();
  state->program = &program;
  state->model = &model;
  state->page_bytes = host_page_bytes(program.impl()->storage());
  state->cached.assign(cached.begin(), cached.end());
  state->owners = inputs.problem.owners;
  // One slot per owner, so the hook's entry number indexes directly; slots left at their defaults
  // stay unsizable.
  state->entries.resize(inputs.problem.owners.size());
  // Only entries below `shared_first` are considered, and of those only variants of a whole owner
  // that are moved or given host copies.
  for (std::uint32_t e = 0; e < inputs.shared_first && e < inputs.problem.owners.size(); ++e) {
    const PressureOwner& owner = inputs.problem.owners[e];
    const std::uint8_t disposition = inputs.owner_dispositions.at(e);
    if (!owner.variant_of || (disposition != kDispositionMove && disposition != kDispositionHostCopies)) continue;
    for (std::uint32_t v = 0; v < cached.size(); ++v) {
      // Views are matched by cell; an entry whose cell has no view stays unsizable.
      if (cached[v].cell != inputs.owner_cells.at(e)) continue;
      state->entries[e] = {true,
                           v,
                           *owner.variant_of,
                           disposition,
                           inputs.owner_drops.at(e),
                           !inputs.owner_state_actions.at(e).empty(),
                           owner.kv_pages};
    }
  }
  // The lambda shares ownership of the state, so copies of the hook use the same table of priced
  // sizes.
  inputs.problem.sized_options = [state](std::uint32_t entry, const q::ContextResources& basis,
                                         std::vector<PressureOwner>& out) { state->offer(entry, basis, out); };
}

}  // namespace drelix::runtime
