/*
 * Translates a range of a space's logical pages into their Device pages and lets the page cache
 * count the runs those form.
 */
#include "models/qwen3_5/program/storage/checkpoints/physical_kv_runs.h"

#include <stdexcept>
#include <vector>

namespace drelix::models::qwen3_5 {

std::uint32_t count_physical_runs(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                                  std::uint32_t first, std::uint32_t count) {
  if (count == 0) return 0;
  if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
  const std::uint32_t mapped = table.mapped_pages(space);
  // Compares against the pages left instead of adding, since first + count could wrap: with 10
  // mapped pages and first 8, a count of 3 fails because only 2 are left.
  if (first > mapped || count > mapped - first)
    throw std::logic_error("physical KV run range is outside its address space");
  const LogicalKvPageStore& store = table.page_store();
  std::vector<PagedKVPageHandle> pages;
  pages.reserve(count);
  for (std::uint32_t i = first; i < first + count; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    if (!store.is_live(page)) throw std::invalid_argument("logical KV page handle is stale");
    pages.push_back(store.device_page(page));
  }
  return store.cache().count_page_runs(pages);
}

}  // namespace drelix::models::qwen3_5
