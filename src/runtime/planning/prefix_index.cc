// The prefix index: every cached prefix an admission may resume from,
// rebuilt from the owner records before each admission is planned.
#include <stdexcept>

#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

namespace q = models::qwen3_5;

// Private entries come first, then shared ones, each in slot order. An entry copies its owner's
// serial and generation, so a later change of the owner can be noticed.
void ResourceManager::refresh_prefix_index() {
  // Clearing stops at the old count, so its cost follows the entries in use, not the capacity.
  for (std::size_t i = 0; i < prefix_entries_; ++i) prefix_index_[i] = PrefixIndexEntry{};
  prefix_entries_ = 0;
  const auto append = [&](bool shared, std::uint32_t slot, std::uint64_t serial, std::uint64_t generation,
                          const q::CheckpointSummary& checkpoint) {
    if (prefix_entries_ == prefix_index_.size()) throw std::logic_error("prefix index exceeded fixed capacity");
    prefix_index_[prefix_entries_++] =
        PrefixIndexEntry{true, shared, checkpoint.prefix, slot, serial, generation, checkpoint.key};
  };
  for (std::uint32_t slot = 0; slot < private_slots_; ++slot) {
    const PrivateOwnerRecord& r = private_owners_[slot];
    // A Held owner is left out, since a transaction may be taking its checkpoints away; it returns
    // with the first rebuild after adoption sets it back to Live.
    if (r.state != OwnerState::Live || !r.retained) continue;
    q::for_each_checkpoint(r.summary,
                           [&](const q::CheckpointSummary& c) { append(false, slot, r.serial, r.generation, c); });
  }
  for (std::uint32_t slot = 0; slot < shared_slots_; ++slot) {
    const SharedPublicationRecord& r = shared_publications_[slot];
    if (r.state == OwnerState::Live && r.published) append(true, slot, r.serial, r.generation, r.checkpoint);
  }
}

}  // namespace drelix::runtime
