// Move credits of a take-over under memory pressure: a consumed source's
// partial tail page that other owners share, or its resumed image that
// other owners reference, is copied for the lane; when every other holder
// is among the owners that give way to the same admission, the page or
// image becomes the source's alone and the lane takes it over in place
// instead. The credit turns the copy into a move in the assessment: one
// fresh page or image fewer, one more transferred from the source, the
// Device copy's transfer record gone. Reads the Program; scheduler thread.
#pragma once

#include <optional>
#include <span>

#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// The copies of `r` that `victims` and `shared_victims` make unnecessary:
// each is set when `r` plans that copy (its copy flag set) for a consumed
// private source and the page or image it copies becomes the source's alone
// once the victims go. Whether the copy can then become a move is
// apply_source_move_credits's answer: when it cannot, the choice is
// impossible.
struct SourceMoveCredits {
  bool state = false;         // the resumed image's copy
  bool main_tail = false;     // the Main KV partial tail page's copy
  bool backend_tail = false;  // the Backend KV partial tail page's copy

  bool any() const { return state || main_tail || backend_tail; }
};

// Victims are counted as they are planned: released whole, or dropping
// their checkpoints; other actions keep what they reference.
SourceMoveCredits source_move_credits(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                                      std::span<const PressureVictim> victims,
                                      std::span<const SharedPressureVictim> shared_victims);

// What the credits take off the assessment's net demand (the pages and
// images the copies would have added on the Device).
ContextResources credited_demand(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                                 const SourceMoveCredits& credits);

// What the StateImages a consumed source shares beside its resumed image
// (on a rewrite path: the rewrite checkpoint's image it reuses, its long
// anchors' at or before the resumed frontier) occupy once `victims` and
// `shared_victims` leave them to the source alone: one StateImage per
// Device replica, one Host StateImage per Host replica. Empty when the
// references do not add up (the choice cannot be composed).
std::optional<ContextResources> source_exclusive_states(const SequenceStorage& storage,
                                                        const AdmissionAssessmentRecord& r,
                                                        std::span<const PressureVictim> victims,
                                                        std::span<const SharedPressureVictim> shared_victims);

// What the credited tail pages, left to the source alone, occupy: one KV
// page of their plane when on the Device, their Host bytes when on the Host.
// Read before the credits are written.
ContextResources credited_tail_footprint(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                                         const SourceMoveCredits& credits);

// Writes the credits into `r`: each copy flag cleared; for a resumed image
// on the Device, one StateImage moves from `fresh_demand` and `net_demand`
// (and `shortfall`) to `transferred`; for a tail page, one KV page of its
// plane leaves `fresh_demand` and `net_demand` (and `shortfall`), and is
// transferred when the page is on the Device;
// the Device copy's transfer record is removed (the tail's single-page
// copy, the DFlash draft rings' copy of an image under a DFlash decoder)
// and the transfer summary is made again. False when a credit cannot be
// made (the tail page not mapped or on neither replica, a fresh count
// already zero, no such record): `r` is then partly changed and must be
// discarded, and the choice that gave the credit cannot be composed. std::overflow_error "source StateImage
// Move credit overflow", "source KV Move credit overflow".
bool apply_source_move_credits(const SequenceStorage& storage, AdmissionAssessmentRecord& r,
                               const SourceMoveCredits& credits);

}  // namespace drelix::models::qwen3_5
