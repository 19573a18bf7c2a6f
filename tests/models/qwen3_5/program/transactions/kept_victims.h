// Kept continuations that give way to a later request, on a Program built on
// the tiny model: the prompt of a token list, the assessment that the test
// then names victims on, the transaction run to its end, and a kept
// continuation (or any inactive space) whose pages get Host copies beside
// their Device copies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5::testing {

inline frontend::FrontendPrompt ids_prompt(const std::vector<TokenId>& ids, const PromptShape& shape = {}) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  frontend::fill_text_positions(*impl);
  if (shape) shape(*impl);
  return frontend::FrontendPrompt(std::move(impl));
}

inline SequenceCapability lane_capability(TinyProgram& p, std::uint32_t lane) {
  return SequenceCapability{p.program.get(), lane, p.program->impl()->storage().lane(lane).generation};
}

// The admission of `prompt` into lane 0, from `source` at `selector` or
// from nothing, without victims.
inline PressurePlanningCandidate assess_candidate(TinyProgram& p, const frontend::FrontendPrompt& prompt,
                                                  const RequestPlan& plan,
                                                  const ContinuationHandle* source = nullptr,
                                                  std::optional<CheckpointSelector> selector = std::nullopt) {
  PressurePlanningCandidate c;
  c.assessment = p.program->assess_identity_materialization(prompt, plan, 0, source, nullptr, selector, 0);
  c.epoch = p.program->epoch();
  return c;
}

// The options of a Program whose lanes decode with a DFlash draft of four
// tokens ("tiny-dflash": its draft has Full KV of its own).
inline ProgramOptions dflash_options() {
  ProgramOptions variation;
  variation.speculative_backend = 2;
  variation.draft_tokens = 4;
  return variation;
}

// `n` token ids inside the tiny model's vocabulary that differ with `seed`.
inline std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 53 + seed * 29 + 3) % 190));
  return ids;
}

// Steps the installed transaction until it ends, then releases it.
inline MaterializationResult finish_transaction(TinyProgram& p) {
  MaterializationResult r;
  do {
    r = p.program->impl()->rounds()->progress_context_transaction();
  } while (r.status == 0);
  p.program->release_context_transaction();
  return r;
}

// Cancels the running materialization while its copies are in flight: the
// step reports it running until they completed (drained here), then aborts
// it. Returns its result with the streams eager again and the transaction
// slot released.
inline MaterializationResult cancel_while_copying(TinyProgram& p, std::atomic<bool>& cancel) {
  cancel.store(true);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
  host::drain_all();
  MaterializationResult aborted = p.program->impl()->rounds()->progress_context_transaction();
  host::set_stream_mode(host::StreamMode::kEager);
  p.program->release_context_transaction();
  return aborted;
}

// Admits `ids`, planned as `plan`, into lane 0 from nothing and generates
// `rounds` decode rounds after its prefill (the last finishing the
// request): the first token of each round.
inline std::vector<std::int32_t> admit_root_and_generate(TinyProgram& p, const std::vector<TokenId>& ids,
                                                         const RequestPlan& plan, std::uint32_t rounds) {
  EXPECT_EQ(p.program->begin_materialization(assess_candidate(p, ids_prompt(ids), plan), ids_prompt(ids), nullptr),
            0u);
  EXPECT_EQ(finish_transaction(p).status, 1u);
  return p.generate(0, rounds);
}

// The plan of `ids` with at most 8 new tokens, taking part in the context
// cache or not.
inline RequestPlan plan_of(TinyProgram& p, const std::vector<TokenId>& ids, bool cache) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = cache;
  return p.program->plan_request(ids_prompt(ids), o);
}

// Admits `ids` from nothing, generates three rounds after the prefill and
// keeps the finished request as a continuation (appended to `kept`); its
// tokens.
inline std::vector<std::int32_t> run_and_keep(TinyProgram& p, const std::vector<TokenId>& ids,
                                              std::vector<ContinuationHandle>& kept) {
  const std::vector<std::int32_t> tokens = admit_root_and_generate(p, ids, plan_of(p, ids, true), 3);
  const TerminalRetention r = p.program->retain_terminal_sequence(lane_capability(p, 0));
  if (r.continuation) kept.push_back(*r.continuation);
  return tokens;
}

// Copies the endpoint image of a retained continuation to the Host state
// pool; it keeps its Device replica with `keep_device`, else it is left on
// the Host alone.
inline void move_endpoint_image_to_host(TinyProgram& p, const ContinuationHandle& handle, bool keep_device) {
  SequenceStorage& storage = p.program->impl()->storage();
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle endpoint = storage.continuation(handle.slot).primary;
  std::optional<StateImageBinding> copy = begin_device_to_host(images, storage.stores().host_states,
                                                               *storage.stores().state_slots, endpoint, nullptr);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  publish_binding(images, *copy, keep_device);
  ASSERT_EQ(images.replica_state(endpoint), keep_device ? 3u : 2u);
}

// Gives the Main KV pages of an inactive space that nobody writes or pins
// Host copies beside their Device copies (copied, then published).
inline void replicate_space_to_host(TinyProgram& p, const KvAddressSpaceHandle& space) {
  SequenceStorage& storage = p.program->impl()->storage();
  KvAddressSpaceTable& table = *storage.stores().main_kv;
  HostKvExtentStore& extents = *storage.stores().host_kv_extents;
  std::vector<LogicalKvPageHandle> list;
  for (std::uint32_t i = 0; i < table.mapped_pages(space); ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    if (is_host_movable(table.page_store(), page)) list.push_back(page);
  }
  std::optional<HostKvExtentReservation> reservation = extents.reserve(table.page_store(), list);
  ASSERT_TRUE(reservation);
  std::vector<PagedKVPageHandle> sources(list.size());
  extents.device_sources(*reservation, sources);
  table.page_store().cache().copy_device_to_host(sources, extents.reservation_view(*reservation), nullptr);
  extents.publish_extent(*reservation);
}

// The same for the Main KV pages of a retained continuation.
inline void replicate_to_host(TinyProgram& p, const ContinuationHandle& handle) {
  replicate_space_to_host(p, p.program->impl()->storage().continuation(handle.slot).bundle.main);
}

}  // namespace drelix::models::qwen3_5::testing
