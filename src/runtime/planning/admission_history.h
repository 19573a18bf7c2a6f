// Admission history and prefix demand: the identities of the last 32
// admissions whose materialization was published, from which the planner
// derives which recent admissions asked for a prefix (demand masks) and how
// many distinct requesters asked for it. A shared publication's demand
// probation ends at the first admission that matched its prefix, or after
// 32 further admissions.
//
// Owned by the ResourceManager; scheduler thread only; never allocates after
// construction (the identities' key lists are the callers').
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/checkpoint_summary.h"

namespace drelix::runtime {

using models::qwen3_5::PrefixKey;

// The planning context of one admission.
struct AdmissionIdentity {
  std::uint64_t session_a = 0;
  std::uint64_t session_b = 0;
  std::vector<PrefixKey> marker_keys;   // distinct keys of the request's shared cache markers
  std::vector<PrefixKey> matched_keys;  // distinct keys of the cached prefixes that gave a candidate
  std::optional<PrefixKey> chosen;      // the key of the candidate the admission took

  // Whether the key is a marker key, a matched key or the chosen key.
  bool references(const PrefixKey& key) const noexcept;
  bool matched(const PrefixKey& key) const noexcept;
  // Append the key unless already listed.
  void add_marker_key(const PrefixKey& key);
  void add_matched_key(const PrefixKey& key);
};

class PressureHistory {
 public:
  static constexpr std::size_t kCapacity = 32;

  PressureHistory();

  // Appends the identity, dropping the oldest when 32 are held; the push
  // count saturates at 2^64 - 1.
  void push(AdmissionIdentity identity);
  // Forgets every entry and the push count.
  void reset() noexcept;

  std::span<const AdmissionIdentity> entries() const noexcept { return entries_; }
  std::uint64_t push_count() const noexcept { return push_count_; }

  // Bit i for every entry i (oldest first) that references the key.
  std::uint32_t outcome_group_mask(const PrefixKey& key) const noexcept;
  // Over the demand window: the history without its oldest entry when full,
  // numbered from bit 0, then the current admission in the next bit.
  std::uint32_t find_outcome_slot(const PrefixKey& key, const AdmissionIdentity& current) const noexcept;
  // Distinct session-hash pairs among the entries that reference the key.
  std::uint32_t count_history_identities(const PrefixKey& key) const noexcept;
  // The same over the window's entries, plus the current admission when it
  // references the key with a pair not yet counted.
  std::uint32_t count_window_identities(const PrefixKey& key,
                                        const AdmissionIdentity& current) const noexcept;
  // Whether a publication of `key` whose probation runs until push count
  // `limit` leaves probation with the latest push: the latest admission
  // matched the key, or the push count reached the limit.
  bool ends_probation(const PrefixKey& key, std::uint64_t limit) const noexcept;
  // The probation limit of a publication made now: push count + 32,
  // saturating.
  std::uint64_t probation_limit() const noexcept;

 private:
  std::size_t window_begin() const noexcept { return entries_.size() == kCapacity ? 1 : 0; }
  std::uint32_t count_identities(const PrefixKey& key, std::size_t begin,
                                 const AdmissionIdentity* current) const noexcept;

  std::vector<AdmissionIdentity> entries_;
  std::uint64_t push_count_ = 0;
};

}  // namespace drelix::runtime
