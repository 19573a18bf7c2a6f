/*
 * Stores the ids of the running requests as donors at construction, then judges later running sets
 * against them. No later method adds or removes a donor; rebind changes only the program epoch.
 * After an epoch change, admits answers false until rebind has accepted the running set under the
 * new value.
 */
#include "runtime/engine/protected_admission.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::runtime {

ProtectedAdmission::ProtectedAdmission(std::uint64_t epoch_id, std::uint64_t head_id,
                                       std::uint64_t program_epoch, std::span<const AdmissionEntry> entries)
    : epoch_id_(epoch_id), head_id_(head_id), program_epoch_(program_epoch) {
  // The size bound keeps the donor writes below inside the fixed array.
  if (epoch_id == 0 || head_id == 0 || program_epoch == 0 || entries.empty() ||
      entries.size() > donors_.size()) {
    throw std::invalid_argument("invalid protected-admission identity");
  }
  for (const AdmissionEntry& entry : entries) {
    const auto end = donors_.begin() + static_cast<std::ptrdiff_t>(donor_count_);
    if (entry.request_id == 0 || entry.request_id == head_id ||
        std::find(donors_.begin(), end, entry.request_id) != end) {
      throw std::invalid_argument("invalid protected-admission incumbent");
    }
    donors_[donor_count_++] = entry.request_id;
  }
}

bool ProtectedAdmission::is_donor(std::uint64_t request_id) const {
  // Search only the filled prefix: unused slots hold 0, so a full scan would report id 0 as a
  // donor.
  const auto end = donors_.begin() + static_cast<std::ptrdiff_t>(donor_count_);
  return std::find(donors_.begin(), end, request_id) != end;
}

bool ProtectedAdmission::contains_any(std::span<const AdmissionEntry> entries) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const AdmissionEntry& e) { return is_donor(e.request_id); });
}

bool ProtectedAdmission::admits(std::uint64_t candidate_id, std::span<const AdmissionEntry> entries,
                                std::uint64_t program_epoch) const {
  if (candidate_id == 0 || candidate_id == head_id_) return false;
  if (program_epoch == 0 || program_epoch != program_epoch_) return false;
  // Also refuses an empty running set. With epoch 5 and donors 1 and 2, running {2, 7} admits
  // candidate 8 if 7 has owner 5 and role 1; once 2 leaves, {7} alone is refused here.
  if (!contains_any(entries)) return false;
  for (const AdmissionEntry& entry : entries) {
    if (entry.request_id == candidate_id) return false;
    if (!is_donor(entry.request_id) && (entry.protection_owner != epoch_id_ || entry.role != 1)) return false;
  }
  return true;
}

// Every check precedes the single assignment, so a throw leaves the old epoch in force. Unlike
// admits, this accepts a set with no donor left, even an empty one.
void ProtectedAdmission::rebind(std::span<const AdmissionEntry> entries, std::uint64_t program_epoch) {
  if (epoch_id_ == 0 || head_id_ == 0 || program_epoch == 0) {
    throw std::invalid_argument("invalid protected-admission rebind");
  }
  if (entries.size() > donors_.size())
    throw std::invalid_argument("protected admission exceeds startup concurrency");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AdmissionEntry& entry = entries[i];
    if (entry.request_id == 0 || entry.request_id == head_id_) {
      throw std::invalid_argument("protected admission contains an invalid request");
    }
    // Quadratic, but the size check above caps it at 28 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].request_id == entry.request_id) {
        throw std::invalid_argument("protected admission contains a duplicate request");
      }
    }
    const bool borrower = entry.protection_owner == epoch_id_ && entry.role == 1;
    if (!is_donor(entry.request_id) && !borrower) {
      throw std::logic_error("new active request is outside protected-head ownership");
    }
    // Donor and borrower must stay disjoint.
    if (is_donor(entry.request_id) && borrower) {
      throw std::logic_error("frozen donor was relabelled as a persistent borrower");
    }
  }
  program_epoch_ = program_epoch;
}

}  // namespace drelix::runtime
