/*
 * Holds a bounded, oldest-first list of admissions and answers by linear scan which of them refer
 * to a prefix key. A push fills the list and advances the count; the mask queries turn list
 * positions into bits, the identity counts share one helper that drops repeated session pairs, and
 * the probation methods compare a limit with the push count. Positions shift once the list is
 * full, so a mask holds only until the next push.
 */
#include "runtime/planning/admission_history.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace drelix::runtime {
namespace {

bool contains(const std::vector<PrefixKey>& keys, const PrefixKey& key) noexcept {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool AdmissionIdentity::references(const PrefixKey& key) const noexcept {
  return contains(marker_keys, key) || contains(matched_keys, key) || (chosen && *chosen == key);
}

bool AdmissionIdentity::matched(const PrefixKey& key) const noexcept { return contains(matched_keys, key); }

void AdmissionIdentity::add_marker_key(const PrefixKey& key) {
  if (!contains(marker_keys, key)) marker_keys.push_back(key);
}

void AdmissionIdentity::add_matched_key(const PrefixKey& key) {
  if (!contains(matched_keys, key)) matched_keys.push_back(key);
}

PressureHistory::PressureHistory() { entries_.reserve(kCapacity); }

void PressureHistory::push(AdmissionIdentity identity) {
  // Erasing before appending keeps the size within kCapacity, so the storage reserved by the
  // constructor suffices and the append does not reallocate.
  if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(std::move(identity));
  // A wrap to 0 would put the count below limits already handed out, and ends_probation would no
  // longer see them as reached.
  if (push_count_ != std::numeric_limits<std::uint64_t>::max()) ++push_count_;
}

void PressureHistory::reset() noexcept {
  entries_.clear();
  push_count_ = 0;
}

std::uint32_t PressureHistory::outcome_group_mask(const PrefixKey& key) const noexcept {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].references(key)) mask |= 1u << i;
  }
  return mask;
}

std::uint32_t PressureHistory::find_outcome_slot(const PrefixKey& key,
                                                 const AdmissionIdentity& current) const noexcept {
  std::uint32_t mask = 0;
  std::uint32_t bit = 0;
  // With 32 entries held, entries 1 to 31 take bits 0 to 30 and the current admission bit 31;
  // keeping the oldest would need a shift by 32, which is undefined. With 5 held, the current
  // admission takes bit 5.
  for (std::size_t i = window_begin(); i < entries_.size(); ++i, ++bit) {
    if (entries_[i].references(key)) mask |= 1u << bit;
  }
  if (current.references(key)) mask |= 1u << bit;
  return mask;
}

std::uint32_t PressureHistory::count_identities(const PrefixKey& key, std::size_t begin,
                                                const AdmissionIdentity* current) const noexcept {
  std::array<std::pair<std::uint64_t, std::uint64_t>, kCapacity + 1> seen{};
  std::uint32_t count = 0;
  const auto add = [&](const AdmissionIdentity& identity) {
    const std::pair<std::uint64_t, std::uint64_t> pair{identity.session_a, identity.session_b};
    // Only the first count elements are searched, since the unused zero pairs behind them would
    // match an identity whose hashes are both 0.
    if (std::find(seen.begin(), seen.begin() + count, pair) == seen.begin() + count) seen[count++] = pair;
  };
  for (std::size_t i = begin; i < entries_.size(); ++i) {
    if (entries_[i].references(key)) add(entries_[i]);
  }
  if (current != nullptr && current->references(key)) add(*current);
  return count;
}

std::uint32_t PressureHistory::count_history_identities(const PrefixKey& key) const noexcept {
  return count_identities(key, 0, nullptr);
}

std::uint32_t PressureHistory::count_window_identities(const PrefixKey& key,
                                                       const AdmissionIdentity& current) const noexcept {
  return count_identities(key, window_begin(), &current);
}

bool PressureHistory::ends_probation(const PrefixKey& key, std::uint64_t limit) const noexcept {
  return (!entries_.empty() && entries_.back().matched(key)) || push_count_ >= limit;
}

std::uint64_t PressureHistory::probation_limit() const noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison is made before the addition so that the sum cannot wrap.
  return push_count_ > kMax - kCapacity ? kMax : push_count_ + kCapacity;
}

}  // namespace drelix::runtime
