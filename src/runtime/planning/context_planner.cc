/*
 * Read-only queries used while an admission is planned. They derive a session's hash pair, decide
 * whether planning may start at all, find the owner stored for a session key, and test whether an
 * index entry or a source owner can still be used. Resource state is read through the
 * ResourceManager and is never changed here.
 */
#include "runtime/planning/context_planner.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::runtime {

SessionHashes admission_session_hashes(const SessionKeyRecord& key, std::uint64_t publication_order) {
  // Without a session key the pair comes from the publication order, so keyless requests with
  // different orders get different pairs.
  if (!key.present) return {publication_order, publication_order ^ 0xd6e8feb86659fd93ULL};
  // Hash A is the session index's hash of the key.
  std::uint64_t b = 0x9e3778b97f4a7da6ULL;
  const std::size_t length = std::min<std::size_t>(key.length, key.bytes.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t byte = key.bytes[i];
    b = (b ^ ((b >> 2) + 0x9e3779b97f4a7c15ULL + byte + (b << 6))) * 0xd6e8feb86659fd93ULL;
  }
  return {session_key_hash(key), b};
}

std::optional<AdmissionPlanStatus> admission_gate(const ResourceManager& resources,
                                                  bool program_has_transaction,
                                                  std::uint64_t publication_order,
                                                  const std::function<bool()>& fits_capacity,
                                                  std::optional<std::uint32_t> lane) {
  if (resources.transaction_kind() != TransactionKind::None || program_has_transaction)
    return AdmissionPlanStatus::NotNow;
  if (publication_order == 0) throw std::invalid_argument("request publication order is zero");
  // Capacity is tested before the lane, so a request that can never fit is told so even while no
  // lane is free. An open transaction answers earlier still, without calling fits_capacity.
  if (!fits_capacity()) return AdmissionPlanStatus::Never;
  const std::optional<std::uint32_t> free = resources.free_lane();
  if (!free || !lane || *free != *lane) return AdmissionPlanStatus::NotNow;
  return std::nullopt;
}

std::optional<OwnerKey> probe_session(const ResourceManager& resources, const SessionKeyRecord& key) {
  const std::uint64_t n = resources.private_slots();
  if (!key.present || n == 0) return std::nullopt;
  const std::uint64_t start = session_key_hash(key) % n;
  for (std::uint64_t j = 0; j < n; ++j) {
    // The probe wraps around the table: with 8 slots and a start of 6 it visits 6, 7, 0 and so on,
    // at most 8 in all.
    const SessionIndexEntry& e = resources.session_entry(static_cast<std::uint32_t>((start + j) % n));
    // An empty entry ends the search, while an entry that is neither empty nor used is passed
    // over, so keys placed behind it are still found.
    if (e.state == SessionEntryState::Empty) return std::nullopt;
    if (e.state == SessionEntryState::Used && e.key_length == key.length && e.key == key.bytes)
      return OwnerKey{0, e.serial, e.slot, e.generation};
  }
  return std::nullopt;
}

bool is_live_candidate(const ResourceManager& resources, const PrefixIndexEntry& entry) {
  if (!entry.live) return false;
  if (entry.shared) {
    if (entry.slot >= resources.shared_slots()) return false;
    const SharedPublicationRecord& r = resources.shared_publication(entry.slot);
    // Serial and generation must both match, which refuses an entry left from an earlier occupant
    // or earlier content of the slot.
    return r.state == OwnerState::Live && r.published && r.serial == entry.serial &&
           r.generation == entry.generation;
  }
  if (entry.slot >= resources.private_slots()) return false;
  const PrivateOwnerRecord& r = resources.private_owner(entry.slot);
  return r.state == OwnerState::Live && r.retained && r.serial == entry.serial &&
         r.generation == entry.generation;
}

bool preserves_source(const SessionKeyRecord& owner, const SessionKeyRecord& request,
                      std::uint8_t session_continuation) {
  if (!owner.present) return false;
  const bool same = request.present && request.length == owner.length && request.bytes == owner.bytes;
  // An owner with the request's own key is given up only when session_continuation is not 0; with
  // 0, or with a different key, it is preserved.
  return !(same && session_continuation != 0);
}

}  // namespace drelix::runtime
