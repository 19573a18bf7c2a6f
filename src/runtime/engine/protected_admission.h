// ProtectedAdmission: the record that keeps a blocked FIFO head from being
// overtaken for good. When the head cannot be admitted beside the requests
// that run, those requests become its frozen donors; a later request may be
// admitted in its place (backfill) only while a donor still runs, the
// program is unchanged since the protection was last rebound, and every
// other running request was itself admitted as a borrower of this
// protection. Plain value; used on the scheduler thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace drelix::runtime {

// One running request as admission sees it.
struct AdmissionEntry {
  std::uint64_t request_id = 0;
  std::uint64_t protection_owner = 0;  // the protection that admitted it by backfill
  std::uint8_t role = 0;               // 1 persistent borrower, 0 ordinary admission
};

class ProtectedAdmission {
 public:
  // std::invalid_argument "invalid protected-admission identity" unless the
  // three ids are nonzero and there are 1 to 8 entries; "invalid
  // protected-admission incumbent" for an entry id that is 0, the head's or
  // repeated. The entries become the donors.
  ProtectedAdmission(std::uint64_t epoch_id, std::uint64_t head_id, std::uint64_t program_epoch,
                     std::span<const AdmissionEntry> entries);

  std::uint64_t epoch_id() const { return epoch_id_; }
  std::uint64_t head_id() const { return head_id_; }
  std::uint64_t program_epoch() const { return program_epoch_; }

  bool is_donor(std::uint64_t request_id) const;
  bool contains_any(std::span<const AdmissionEntry> entries) const;
  bool admits(std::uint64_t candidate_id, std::span<const AdmissionEntry> entries,
              std::uint64_t program_epoch) const;
  // Checks the running requests against the protection and moves it to
  // `program_epoch`; the refusals are std::invalid_argument or
  // std::logic_error naming the broken rule.
  void rebind(std::span<const AdmissionEntry> entries, std::uint64_t program_epoch);

 private:
  std::uint64_t epoch_id_;
  std::uint64_t head_id_;
  std::uint64_t program_epoch_;
  std::array<std::uint64_t, 8> donors_{};
  std::uint64_t donor_count_ = 0;
};

}  // namespace drelix::runtime
