// Admission planning over the resource manager's records: whether a
// request may be planned now and into which lane, the two session hashes
// of its identity, which retained continuation its session left (the
// session probe), which prefix-index entries still name a live owner, and
// whether a cached continuation a request reuses must stay cached. The
// candidates themselves (the root and every cached prefix the prompt
// extends) are assessed by the program and ranked with the cost model by
// the pressure search (pressure/pressure_search.h). Scheduler thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

struct SessionHashes {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const SessionHashes&, const SessionHashes&) = default;
};

// The two session hashes of an admission: over the key's bytes when it has
// a session key, else derived from the publication order.
SessionHashes admission_session_hashes(const SessionKeyRecord& key, std::uint64_t publication_order);

enum class AdmissionPlanStatus : std::uint8_t { Ready = 0, ReadyWithRestore = 1, NotNow = 2, Never = 3 };

// Whether one admission may be planned now, in this order: not now while
// a transaction is open (either side); std::invalid_argument "request
// publication order is zero"; never when `fits_capacity` says the request
// exceeds the program's total capacity; not now when no lane is free, the
// caller names none, or the lowest free lane is not `lane`. Empty: plan it
// into `lane`.
std::optional<AdmissionPlanStatus> admission_gate(const ResourceManager& resources,
                                                  bool program_has_transaction,
                                                  std::uint64_t publication_order,
                                                  const std::function<bool()>& fits_capacity,
                                                  std::optional<std::uint32_t> lane);

// The retained continuation the session index names for `key`: probing
// from the key's hash, an empty entry ends the probe without a match, a
// used entry with the same length and bytes is the match, anything else is
// passed over; none after every entry.
std::optional<OwnerKey> probe_session(const ResourceManager& resources, const SessionKeyRecord& key);

// Whether a prefix-index entry names its owner as it stands: live, its
// slot inside its table, the owner live and published (shared) or retained
// (private), with the entry's serial and generation.
bool is_live_candidate(const ResourceManager& resources, const PrefixIndexEntry& entry);

// Whether a cached continuation left by `owner`'s session must stay cached
// when `request` reuses it: it belongs to a session, and the request does
// not continue that session (it carries another key or none, or does not
// continue its session).
bool preserves_source(const SessionKeyRecord& owner, const SessionKeyRecord& request,
                      std::uint8_t session_continuation);

}  // namespace drelix::runtime
