// Admission of a request from a retained private continuation: the request
// takes the continuation over (consumes it), or with `retain_source` forks
// it while it stays cached (see retained_admission.h), and resumes after the
// prefix one of its checkpoints holds (its endpoint, or its rewrite
// checkpoint, when the continuation is first cut back there), so only the
// rest of its prompt is prefilled. A long anchor is never taken over: the
// continuation stays whole and resumable and the request runs on a fork of
// the anchor's state, as it does from an endpoint whose image is also an
// anchor's. The prompt must equal the continuation's tokens and resident
// identity over that whole prefix; prefix hashes only shortlist candidates
// and never decide reuse. Reads the Program, never changes it; scheduler
// thread.
#pragma once

#include <cstdint>
#include <optional>

#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// The assessment record of `plan` in `lane` from the checkpoint `checkpoint`
// (kind 0 endpoint, 1 and 2 rewrite checkpoint, 4 long anchor) of the
// retained continuation
// in `source_slot`, or nothing when that checkpoint cannot serve the prompt:
// the request takes no part in the context cache, the prompt differs from
// the continuation's prefix, nothing of the prompt would remain to prefill,
// or the checkpoint would need what this Program does not do yet (a
// take-over that copies a shared state image or KV tail page, restores
// Backend KV from Host memory or cuts back a shared page). The record's
// transfers are the Host restores a take-over makes (its image, its Main KV
// pages), or those of the fork. With a
// speculative decoder the Backend KV (the MTP KV, or the DFlash draft's Full
// KV) is resumed with the Main KV; a DFlash endpoint only where its draft
// context stands.
//
// std::out_of_range "request lane is out of range"; std::logic_error
// "admission inspection requires a free active lane", "request base plan is
// empty", "private endpoint checkpoint ordinal is invalid", "catalog
// endpoint summary disagrees with Program state" (the selector is not the
// continuation's endpoint), "private rewrite checkpoint ordinal is invalid",
// "catalog rewrite summary disagrees with Program state", "catalog
// long-anchor summary disagrees with Program state", "private checkpoint
// has no KV address space", "shared Main KV exceeds the active entitlement",
// "shared Backend KV exceeds the active entitlement", "published MTP
// checkpoint is not materializable", "published DFlash checkpoint is not
// materializable".
std::optional<AdmissionAssessmentRecord> inspect_private_admission(
    const AssessmentContext& program, std::uint32_t lane, bool lane_free,
    const PreparedPromptContents& prompt, const RequestPlan& plan, const SequenceStorage& storage,
    std::uint32_t source_slot, const CheckpointSelector& checkpoint, std::uint8_t retain_source);

}  // namespace drelix::models::qwen3_5
