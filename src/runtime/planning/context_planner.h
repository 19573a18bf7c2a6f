// Admission planning for a request that reuses no cached prefix: is there a
// free lane and a publication cell, does the request fit the program at all,
// and does its root materialization fit beside the running requests now.
// Choices that would reuse a cached prefix or put pressure on cached owners
// are not made: a root that does not fit now waits. Scheduler thread only.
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

// The program's assessment of a root materialization into one lane.
struct RootAssessment {
  bool fits_now = false;            // no pressure on cached owners is needed
  std::uint64_t program_epoch = 0;  // the epoch it was made at
  bool restore = false;             // materializing needs restore work
};

enum class AdmissionPlanStatus : std::uint8_t { Ready = 0, ReadyWithRestore = 1, NotNow = 2, Never = 3 };

struct RootAdmissionPlan {
  AdmissionPlanStatus status = AdmissionPlanStatus::NotNow;
  std::optional<ResourceChoice> choice;
};

struct RootAdmissionRequest {
  std::uint64_t publication_order = 0;
  SessionKeyRecord session_key;
  std::uint8_t retention_kind = 2;
  std::uint8_t session_continuation = 1;
};

// Plans one admission: not now while a transaction is open (either side) or
// no lane or cell is free; std::invalid_argument "request publication order
// is zero"; never when `fits_capacity` says the request exceeds the program;
// std::logic_error "Program rejected isolated root planning" when the
// program has no root assessment.
RootAdmissionPlan plan_root_admission(
    const ResourceManager& resources, bool program_has_transaction, const RootAdmissionRequest& request,
    const std::function<bool()>& fits_capacity,
    const std::function<std::optional<RootAssessment>(std::uint32_t)>& assess);

}  // namespace drelix::runtime
