// The session index of the resource manager: which retained continuation
// each prompt-cache session's latest published turn left. A continuation
// that a later turn of its session displaces is no longer kept as the
// session's own.
#include <stdexcept>

#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {
namespace {

// The length counts as part of the key, so keys with equal byte arrays but different lengths stay
// distinct.
bool same_key(const SessionIndexEntry& e, const SessionKeyRecord& key) noexcept {
  return e.key_length == key.length && e.key == key.bytes;
}

// A tombstone keeps nothing of what it held.
void delete_entry(SessionIndexEntry& e) noexcept {
  // Deleted rather than Empty: publish_session ends its probe at an Empty entry and would miss a
  // key stored beyond this one.
  e.state = SessionEntryState::Deleted;
  e.slot = kNoSlot;
  e.serial = 0;
  e.generation = 0;
  e.publication_order = 0;
}

}  // namespace

// XORs in each byte, then multiplies, wrapping modulo 2^64. The second loop bound keeps a length
// larger than the array from reading past it.
std::uint64_t session_key_hash(const SessionKeyRecord& key) noexcept {
  std::uint64_t h = 0x14650fb0739d0383ULL;
  for (std::uint16_t i = 0; i < key.length && i < key.bytes.size(); ++i)
    h = (h ^ key.bytes[i]) * 0x100000001b3ULL;
  return h;
}

// Finds the entry for a key by linear probing and changes nothing itself. With 4 entries and a
// hash that leaves remainder 3, the probe visits 3, 0, 1, 2.
std::uint32_t ResourceManager::publish_session(const SessionKeyRecord& key) const {
  const auto n = static_cast<std::uint64_t>(sessions_.size());
  if (n == 0) throw std::logic_error("session publication has no index capacity");
  const std::uint64_t start = session_key_hash(key) % n;
  std::optional<std::uint32_t> tombstone;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::uint32_t>((start + i) % n);
    const SessionIndexEntry& e = sessions_[at];
    if (e.state == SessionEntryState::Used && same_key(e, key)) return at;
    // The search goes on past the first tombstone, since the key may sit further along; stopping
    // here could give one session two entries.
    if (e.state == SessionEntryState::Deleted && !tombstone) tombstone = at;
    if (e.state == SessionEntryState::Empty) return tombstone.value_or(at);
  }
  if (!tombstone) throw std::logic_error("session index is full");
  return *tombstone;
}

// Returns false and leaves the entry alone when it already holds a later order. With order 7
// stored, 5 is refused, 7 for the same slot and serial only refreshes the generation, and 9
// overwrites the entry.
bool ResourceManager::assign_publication_order(const SessionKeyRecord& key, std::uint32_t slot,
                                               std::uint64_t serial, std::uint64_t generation,
                                               std::uint64_t order) {
  SessionIndexEntry& e = sessions_[publish_session(key)];
  if (e.state == SessionEntryState::Used) {
    if (e.publication_order > order) return false;
    if (e.publication_order == order) {
      if (e.slot != slot || e.serial != serial)
        throw std::logic_error("equal publication order names two continuations");
      e.generation = generation;
      return true;
    }
    // A newer turn of the session displaces the continuation the entry
    // named, when that one is still kept as it was.
    if ((e.slot != slot || e.serial != serial) && e.slot < private_slots_) {
      // Serial and generation must both match, or the slot no longer holds what the entry named
      // and must not be altered.
      PrivateOwnerRecord& displaced = private_owners_[e.slot];
      if (displaced.state == OwnerState::Live && displaced.retained && displaced.serial == e.serial &&
          displaced.generation == e.generation) {
        displaced.session_key = SessionKeyRecord{};
        displaced.retention_kind = 2;
        for (CheckpointObservation& row : displaced.observations) row.data.retention_kind = 2;
      }
    }
  }
  e.state = SessionEntryState::Used;
  e.key_length = key.length;
  e.key = key.bytes;
  e.slot = slot;
  e.serial = serial;
  e.generation = generation;
  e.publication_order = order;
  return true;
}

void ResourceManager::clear_activation(std::uint64_t serial) {
  if (serial == 0) return;
  for (SessionIndexEntry& e : sessions_)
    if (e.state == SessionEntryState::Used && e.serial == serial) delete_entry(e);
}

// Keeps the entry in step with its owner: the displacement check in assign_publication_order
// compares generations and would pass over an owner whose entry lagged behind.
void ResourceManager::update_session_generation(std::uint64_t serial, std::uint32_t slot,
                                                std::uint64_t generation) {
  if (serial == 0 || slot >= private_slots_) return;
  for (SessionIndexEntry& e : sessions_) {
    if (e.state != SessionEntryState::Used || e.serial != serial || e.slot != slot) continue;
    e.generation = generation;
    return;
  }
}

}  // namespace drelix::runtime
