// Admission of a request that forks a retained source (a private
// continuation that stays cached for its own session, or a live shared
// prefix): the lane runs on a copy of the checkpoint's state image, and its
// new KV spaces share the prefix's full pages and receive a copy of its
// partial tail page. Reads the Program, never changes it; scheduler thread.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// What a fork reads of its source.
struct ForkAdmissionSource {
  const KvAddressBundle* bundle = nullptr;
  StateImageHandle image;              // the checkpoint's image
  std::uint32_t backend_tokens = 0;    // Backend KV entries resumed
  bool tail_backup = false;            // the partial Main tail may move to Host
  bool dflash = false;                 // the image holds a DFlash draft's local K/V
  // A private source's image with both replicas gives the fork its Device
  // replica and keeps the Host one.
  bool splits_replicas = false;
};

// Completes `r` (its resume frontier already applied) as a fork of `source`:
// the tail-copy flags, the six requirement vectors and the transfer records
// (the image's Host-to-Device copy when it is on the Host alone, else with
// `dflash` the Device copy of its DFlash local K/V into the fork's slot,
// unless the fork takes the image's Device replica itself; the
// Host-only Main KV pages of the prefix, which come back to the Device and
// keep their Host copies, the partial tails' Device copies, and a backed-up
// tail's Device-to-Host copy). False when the fork cannot be made now: the
// image has no replica, or a Host one without a Host state pool; a Host-only
// prefix page is not restorable (or a Backend one is not on the Device);
// the Backend KV would be empty or the plan's Backend entitlement disagrees
// with the source; or the prefix and the request's own pages would not fit
// the KV cache together. When they overfill a plane's cache by exactly the
// source's partial tail page of that plane, which the source holds alone
// and `tail_backup` allows, the record plans that page's move to Host
// (`main_tail_backed_up`, `backend_tail_backed_up`): that plane's fork is
// then staged and takes the page's Device page. With `splits_replicas` and an image on both Device and Host
// that nothing reads, binds or copies (is_splittable_checkpoint), the fork takes the image's Device slot and
// the source keeps its Host replica
// (`replica_split`):
// one StateImage of the request is transferred from the source, not new
// (std::logic_error "StateImage identity split has no active destination"
// when the plan has no StateImage for it).
// std::logic_error "retained source has no KV address space", "retained
// prefix exceeds its active KV entitlement".
bool complete_fork_admission(AdmissionAssessmentRecord& r, const SequenceStorage& storage,
                             const ForkAdmissionSource& source);

// Completes `r` as the fork of the checkpoint `selected` on `path` of the
// continuation in `source_slot`, resuming `backend_tokens` of its Backend
// KV (complete_fork_admission with a tail backup allowed), and names the
// continuation as the source.
bool complete_retained_private_admission(AdmissionAssessmentRecord& r, const SequenceStorage& storage,
                                         std::uint32_t source_slot, std::uint8_t path,
                                         const SelectedCheckpoint& selected, std::uint32_t backend_tokens,
                                         bool dflash);

}  // namespace drelix::models::qwen3_5
