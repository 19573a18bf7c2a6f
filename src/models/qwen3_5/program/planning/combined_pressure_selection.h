// The combined pressure selection of one materialization: what the owners
// chosen to give way free and need together (a page or StateImage several
// of them share is freed only once all of them go), and what they leave to
// the materialization's consumed source alone, so that its copies of those
// pages and images become moves. Read by the pressure composition before it
// changes the candidate; reads the Program's storage only. Scheduler thread.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/planning/source_move_credits.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

struct CombinedPressureSelection {
  // Pages and StateImages that lose their last reference, and what the
  // owners' partial actions free.
  ContextResources freed;
  // What the owners' actions need (Host room for their moves).
  ContextResources required;
  // The consumed source's pages and StateImages the owners leave to it
  // alone: their Device and Host footprint, the same counted as units (a
  // full page once per plane whatever its replicas, its Host bytes, the
  // images), and the images alone.
  ContextResources source_exclusive;
  ContextResources source_exclusive_units;
  ContextResources source_exclusive_state;
  // Set only when the source is consumed: whether its resumed image still
  // has references beyond the source's own once the owners go (its copy
  // stays), and whether its partial last Main and Backend pages must still
  // be copied.
  std::optional<bool> state_has_other_references;
  std::optional<bool> main_tail_needs_cow;
  std::optional<bool> backend_tail_needs_cow;
  // The Host copies that go with the pages the selection frees (every
  // reference to them goes with the owners released whole and the
  // checkpoints dropped), with the references that go: the selection's own
  // Host release list, for the fit of the owners' moves.
  std::vector<HostKvPageRef> host_releases;
};

// The KV the materialization assessed in `r` reuses from its source
// (materialization_source_pages), which no victim's move takes.
KvSourcePages assessment_source_pages(const SequenceStorage& storage, const AdmissionAssessmentRecord& r);

// The selection of `victims` and `shared_victims` for the materialization
// assessed in `r`; empty when the owners cannot give way together as
// planned (an action that no longer applies, an owner named twice or the
// source among them, a page one victim's KV action takes that another
// victim maps, StateImage references that do not add up). No victim's move
// takes a page the materialization reuses from its source. std::logic_error
// "evicted KV address is not an inactive publication", "dropped checkpoint
// KV suffix is invalid", "dropped checkpoint KV suffix exceeds its address
// space" when an owner's KV it gives up lies in a space a lane runs on or
// past its space.
std::optional<CombinedPressureSelection> select_combined_pressure(
    const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
    std::span<const PressureVictim> victims, std::span<const SharedPressureVictim> shared_victims);

// The copies of `r` the selection turns into moves: those `r` still plans
// whose page or image the owners leave to the source alone.
SourceMoveCredits move_credits_of(const AdmissionAssessmentRecord& r,
                                  const CombinedPressureSelection& selection);

}  // namespace drelix::models::qwen3_5
