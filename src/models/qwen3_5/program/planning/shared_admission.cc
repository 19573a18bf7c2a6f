#include "models/qwen3_5/program/planning/shared_admission.h"

#include <stdexcept>

namespace drelix::models::qwen3_5 {
std::optional<AdmissionAssessmentRecord> inspect_shared_admission(
    const AssessmentContext& program, std::uint32_t lane, bool lane_free,
    const PreparedPromptContents& prompt, const RequestPlan& plan, const SequenceStorage& storage,
    std::uint32_t shared_slot, const CheckpointSelector& checkpoint) {
  AdmissionAssessmentRecord r = inspect_root_admission(program, lane, lane_free, prompt, plan);
  const RequestPlanRecord& p = *r.plan;
  r.checkpoint = checkpoint;
  const StateImageStore& images = *storage.stores().state_images;
  const SharedPrefix& s = storage.shared_prefix(shared_slot);
  if (checkpoint.kind != 3 || checkpoint.ordinal != 0 || checkpoint.frontier == 0 ||
      checkpoint.frontier != s.frontier || !s.identity || !s.identity->backing ||
      storage.shared_header(shared_slot).state != SlotState::retained || !images.is_live(s.checkpoint)) {
    throw std::logic_error("catalog shared-prefix summary disagrees with Program state");
  }
  if (p.cache_participation == 0 || !prompt.capture_eligible) return std::nullopt;
  const std::uint32_t resume = checkpoint.frontier;
  // The comparison that decides reuse: every token and position of the
  // prefix, never its hash.
  const PreparedCaptureBacking& backing = *s.identity->backing;
  if (backing.token_ids.size() < resume ||
      !prompt_matches_resident_prefix(prompt, backing.token_ids, backing.identity, resume)) {
    return std::nullopt;
  }
  // The first output token is sampled after the last prompt token ran, or,
  // for a prompt that is the whole prefix, from the hidden state the prefix
  // kept when it was published at its own prompt's end.
  if (resume > p.view.prompt_tokens || (resume == p.view.prompt_tokens && s.tail_hidden_present == 0))
    return std::nullopt;
  if (!s.bundle.present) return std::nullopt;
  // The speculative decoder's state must come along: the MTP KV up to the
  // position before the frontier (the staged bridge writes that entry again),
  // the DFlash draft's Full KV and rings up to it.
  const KvAddressSpaceTable* backend_table = storage.stores().backend_kv;
  const std::uint8_t spec = program.speculative_backend;
  if (spec == 0 && s.bundle.has_backend) return std::nullopt;
  if (spec == 1 && (backend_table == nullptr || !s.bundle.has_backend || resume - 1 > s.backend_frontier))
    throw std::logic_error("published MTP checkpoint is not materializable");
  if ((spec == 2 || spec == 3) && backend_table != nullptr && !s.bundle.has_backend)
    throw std::logic_error("published DFlash checkpoint is not materializable");
  // The Backend KV tokens that go with the frontier.
  const std::uint32_t backend_tokens = spec == 1 ? resume - 1 : (spec == 2 ? resume : 0);
  if (s.bundle.has_backend && backend_tokens == 0) return std::nullopt;
  r.consumes_source = 0;
  const std::uint8_t rewrite_mode = (!p.view.capture_enabled || !p.rewrite_checkpoint)
                                        ? 2
                                        : (p.rewrite_checkpoint->frontier > resume ? 1 : 2);
  apply_resume_frontier(r, program, prompt, ReusePath::SharedStablePrefix, resume, rewrite_mode);

  // An image or Main pages of the prefix on the Host come back for the fork;
  // a fork that overfills the KV pool by just the prefix's partial tail page
  // (held by the prefix alone) moves that page to Host and takes its Device
  // page.
  const ForkAdmissionSource source{&s.bundle, s.checkpoint, backend_tokens, true, spec == 2 || spec == 3};
  if (!complete_fork_admission(r, storage, source)) return std::nullopt;
  r.has_shared_source = 1;
  r.shared_slot = shared_slot;
  r.shared_generation = storage.shared_header(shared_slot).generation;
  return r;
}

}  // namespace drelix::models::qwen3_5
