// The resources and device state graph preparation runs over: one capture
// StateImage and one capture KV address space per lane (on the target cache
// and on the MTP or DFlash Full KV cache), the representative batch each
// warm-up, capture and representative launch sees, and the clean state the
// preparation leaves behind. Constructing thread only.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {
namespace {

// A zero data address marks a tensor this Program does not have, and is skipped. The fill is only
// queued on the stream, so the host must synchronize before relying on it.
void zero_tensor(const Tensor& t, cudaStream_t stream) {
  if (t.data == 0) return;
  CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(t.data), 0, t.bytes(), stream));
}

// Writes `value` into the first element of an I32 tensor with a synchronous
// copy (never inside a capture), so the host source may go out of scope.
void upload_scalar(const Tensor& t, std::int64_t value, const char* what) {
  if (t.data == 0) return;
  const auto narrowed = static_cast<std::int32_t>(checked_nonnegative(value, what));
  CUDA_CHECK(
      cudaMemcpy(reinterpret_cast<void*>(t.data), &narrowed, sizeof(narrowed), cudaMemcpyHostToDevice));
}

// The order matters: value-initialising the record also wipes its sampling rows, so the defaults
// are written afterwards, to every row and not just those a batch uses.
template <class Ingress>
void reset_ingress(Ingress& in) {
  in = Ingress{};
  for (ops::SamplingConfig& row : in.sampling) row = ops::default_sampling_row();
}

}  // namespace

void ProgramImpl::make_capture_kv_spaces(KvAddressSpaceTable& table, std::vector<KvAddressSpaceHandle>& list,
                                         const char* name) {
  const cudaStream_t stream = device_->stream();
  // Tested before any space is activated: with 4 lanes and 3 physical pages the call throws while
  // the table is still unchanged.
  if (table.page_store().cache().physical_pages() < inputs_.lanes) {
    throw std::invalid_argument(std::string(name) +
                                " cannot provide one Paged KV page per concurrent request");
  }
  PagedKVExecutionTables& tables = table.execution_tables();
  for (std::uint32_t r = 0; r < inputs_.lanes; ++r) {
    // Lane r is activated on execution row r. The ingress records rely on this when they write r
    // as the KV row.
    const std::optional<KvAddressSpaceHandle> space =
        activate_kv_address_space_unreserved(table, 1, r, stream);
    if (!space) throw std::bad_alloc();
    list.push_back(*space);
    map_kv_coverage(table, *space, 1, stream);
    // A captured round may read any block-table entry of its row.
    tables.republish_mapping(table.execution_row(*space),
                             table.page_store().device_page(table.page_at(*space, 0)),
                             tables.logical_page_capacity(), stream);
  }
}

// Clears page 0 alone, which is enough because a capture space maps a single Device page. The loop
// ends at the shorter of `rows` and the list, and the pages are gathered first so that one call
// zeroes them all.
void ProgramImpl::zero_capture_kv_pages(KvAddressSpaceTable& table,
                                        std::span<const KvAddressSpaceHandle> list, std::uint32_t rows) {
  std::vector<PagedKVPageHandle> pages;
  for (std::uint32_t r = 0; r < rows && r < list.size(); ++r) {
    if (!table.is_live(list[r])) throw std::invalid_argument("KV address-space handle is stale");
    pages.push_back(table.page_store().device_page(table.page_at(list[r], 0)));
  }
  table.page_store().cache().zero_pages(pages, device_->stream());
}

// Takes one StateImage per lane before the KV spaces. restore_after_graph_capture is the
// counterpart that gives everything back.
ProgramImpl::GraphCaptureResources ProgramImpl::make_graph_capture_resources() {
  GraphCaptureResources capture;
  const cudaStream_t stream = device_->stream();
  for (std::uint32_t r = 0; r < inputs_.lanes; ++r) {
    const std::optional<StateImageHandle> image = state_store_->allocate_active(stream);
    if (!image) throw std::bad_alloc();
    capture.images.push_back(*image);
  }
  make_capture_kv_spaces(*main_spaces_, capture.target_spaces, "target KV cache");
  // The Backend spaces belong either to the MTP cache or to the masked draft's Full KV cache. With
  // neither, backend_spaces stays empty, and later steps use that emptiness as their test.
  if (backend_spaces_ && kv_->backend() != nullptr) {
    make_capture_kv_spaces(*backend_spaces_, capture.backend_spaces, "MTP KV cache");
  } else if (backend_spaces_ && masked_draft_ != nullptr) {
    make_capture_kv_spaces(*backend_spaces_, capture.backend_spaces, "DFlash Full KV cache");
  }
  // The activations and mappings were given the stream, so wait for it before the resources are
  // handed out.
  device_->synchronize();
  return capture;
}

void ProgramImpl::zero_graph_io() {
  const cudaStream_t stream = device_->stream();
  const StepRoundBuffers& step = round_state_.step;
  for (const Tensor* t : {&step.token, &step.pos, &step.rope_position, &step.rope_delta})
    zero_tensor(*t, stream);
  if (round_state_.mtp) {
    const MtpPrefillBuffers& m = *round_state_.mtp;
    for (const Tensor* t : {&m.position, &m.draft_tokens, &m.target_input_ids, &m.target_positions}) {
      zero_tensor(*t, stream);
    }
  }
  if (round_state_.dflash_prefill) zero_tensor(round_state_.dflash_prefill->produced_count, stream);
}

// Runs before the eager warm-up round and for representative launches. Device state is cleared
// first, then the positions are uploaded, then the one host record matching the decode kind is
// filled. Rows from `rows` upward keep their reset values.
void ProgramImpl::set_representative_batch(const GraphCaptureResources& capture, std::uint32_t position,
                                           std::uint32_t rows) {
  if (rows < 1 || rows > inputs_.lanes) throw std::logic_error("CUDA Graph representative batch is invalid");
  const cudaStream_t stream = device_->stream();
  text_workspace_->reset();
  zero_graph_io();
  zero_capture_kv_pages(*main_spaces_, capture.target_spaces, rows);
  // An empty list also covers a Program without backend_spaces_, so the pointer is dereferenced
  // only when it exists.
  if (!capture.backend_spaces.empty()) zero_capture_kv_pages(*backend_spaces_, capture.backend_spaces, rows);
  std::uint32_t slots[kDecodeRowCapacity] = {};
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (!state_store_->is_live(capture.images[r])) throw std::invalid_argument("StateImage handle is stale");
    // The record needs the Device slot behind the image, which need not equal r.
    slots[r] = state_store_->device_slot(capture.images[r]);
    state_slots_->zero_slot(slots[r], stream);
    if (masked_draft_ != nullptr) {
      const Tensor& pending = masked_draft_->pending_features();
      zero_tensor(pending.slice(2, static_cast<std::int32_t>(r), 1), stream);
    }
  }
  const StepRoundBuffers& step = round_state_.step;
  upload_scalar(step.pos, position, "graph representative position");
  upload_scalar(step.rope_position, position, "graph representative rope position");
  if (round_state_.mtp) {
    upload_scalar(round_state_.mtp->position, position, "graph representative MTP position");
  }

  const std::uint32_t window = inputs_.draft_tokens;
  // Unsigned arithmetic, so `position` must be below max_context. The subtracted 1 is the column
  // every round has besides its drafts.
  const std::uint32_t room = inputs_.max_context - position - 1;
  // The draft length is cut near the context end: with max_context 4096, position 4093 and window
  // 4, room is 2 and c is 2, while at position 100 c is the full 4.
  const std::uint32_t c = std::min(room, window);
  const auto p = static_cast<std::int32_t>(position);
  if (round_state_.dflash_decode) {
    // The ingress pointer is untyped, so the branch taken must match the decode kind the pinned
    // frame was made for.
    auto& in = *static_cast<DFlashDecodeIngress*>(pinned_.ingress);
    reset_ingress(in);
    std::memset(pinned_.egress, 0, sizeof(DFlashDecodeEgress));
    for (std::uint32_t r = 0; r < rows; ++r) {
      in.frontier[r] =
          static_cast<std::int32_t>(checked_nonnegative(p, "graph representative DFlash frontier"));
      in.context_frontier[r] =
          static_cast<std::int32_t>(checked_nonnegative(p, "graph representative DFlash context frontier"));
      // With c 2 and window 4, the extent is 2, the round length 3 and the window columns 5: the
      // columns keep the full width even when the round is short.
      in.draft_extent[r] = static_cast<std::int32_t>(c);
      in.round_length[r] = static_cast<std::int32_t>(c + 1);
      in.window_columns[r] = static_cast<std::int32_t>(window + 1);
      // Columns beyond c repeat the last valid position. For position 4093, window 4 and c 2 they
      // are 4093, 4094, 4095, 4095, 4095, so none reaches max_context 4096.
      for (std::uint32_t z = 0; z <= window; ++z) {
        in.rope_position[dflash_rope_index(r, window, z)] = static_cast<std::int32_t>(checked_nonnegative(
            std::int64_t{p} + std::min(c, z), "graph representative DFlash target RoPE position"));
      }
      in.kv_row[r] = in.backend_kv_row[r] = in.lane[r] = static_cast<std::int32_t>(r);
      // Source and destination are the same slot, so the round updates the lane's state in place.
      in.linear_attention_source_slot[r] = in.linear_attention_destination_slot[r] =
          static_cast<std::int32_t>(slots[r]);
    }
  } else if (round_state_.mtp_decode) {
    auto& in = *static_cast<MtpDecodeIngress*>(pinned_.ingress);
    reset_ingress(in);
    std::memset(pinned_.egress, 0, sizeof(MtpDecodeEgress));
    for (std::uint32_t r = 0; r < rows; ++r) {
      in.frontier[r] = static_cast<std::int32_t>(checked_nonnegative(p, "graph representative MTP frontier"));
      // The whole context as budget is never less than the round length c + 1, so the budget does
      // not shorten the representative round.
      in.remaining_budget[r] = static_cast<std::int32_t>(
          checked_nonnegative(inputs_.max_context, "graph representative MTP budget"));
      in.draft_extent[r] = static_cast<std::int32_t>(c);
      in.round_length[r] = static_cast<std::int32_t>(c + 1);
      for (std::uint32_t z = 0; z <= window; ++z) {
        in.rope_position[mtp_rope_index(r, window, z)] = static_cast<std::int32_t>(
            checked_nonnegative(std::int64_t{p} + std::min(c, z), "graph representative MTP RoPE position"));
      }
      in.kv_row[r] = in.backend_kv_row[r] = static_cast<std::int32_t>(r);
      in.linear_attention_source_slot[r] = in.linear_attention_destination_slot[r] =
          static_cast<std::int32_t>(slots[r]);
    }
  } else if (round_state_.ordinary) {
    // An ordinary round has no draft window, so each row needs just one cache position and an
    // equal RoPE position.
    auto& in = *static_cast<OrdinaryDecodeIngress*>(pinned_.ingress);
    reset_ingress(in);
    std::memset(pinned_.egress, 0, sizeof(OrdinaryDecodeEgress));
    for (std::uint32_t r = 0; r < rows; ++r) {
      in.cache_position[r] =
          static_cast<std::int32_t>(checked_nonnegative(p, "graph representative ordinary position"));
      in.rope_position[r] =
          static_cast<std::int32_t>(checked_nonnegative(p, "graph representative ordinary RoPE position"));
      in.kv_row[r] = static_cast<std::int32_t>(r);
      in.linear_attention_source_slot[r] = in.linear_attention_destination_slot[r] =
          static_cast<std::int32_t>(slots[r]);
    }
  }
}

// Device memory is cleared before the handles are released, so the slots and pages return to their
// stores after the capture work has finished.
void ProgramImpl::restore_after_graph_capture(GraphCaptureResources& capture) {
  const cudaStream_t stream = device_->stream();
  zero_graph_io();
  state_slots_->zero_all(stream);
  if (masked_draft_ != nullptr) {
    zero_tensor(masked_draft_->prefill_features(), stream);
    zero_tensor(masked_draft_->prefill_positions(), stream);
    zero_tensor(masked_draft_->pending_features(), stream);
  }
  if (token_counts_) zero_tensor(*token_counts_, stream);
  // Device work may still be reading the pinned ingress record, so the host rewrites it only after
  // this wait.
  device_->synchronize();
  // The rounds start from zero rows with the default sampling records.
  if (round_state_.dflash_decode) {
    reset_ingress(*static_cast<DFlashDecodeIngress*>(pinned_.ingress));
  } else if (round_state_.mtp_decode) {
    reset_ingress(*static_cast<MtpDecodeIngress*>(pinned_.ingress));
  } else if (round_state_.ordinary) {
    reset_ingress(*static_cast<OrdinaryDecodeIngress*>(pinned_.ingress));
  }
  for (const StateImageHandle& image : capture.images) {
    if (!state_store_->is_live(image) || !state_store_->release(image)) {
      throw std::logic_error("CUDA Graph capture StateImage could not be released");
    }
  }
  capture.images.clear();
  const auto release = [](KvAddressSpaceTable* table, std::vector<KvAddressSpaceHandle>& list) {
    for (const KvAddressSpaceHandle& space : list) {
      if (!table->is_live(space))
        throw std::logic_error("CUDA Graph capture KV address space could not be released");
      // A space is deactivated before its release. The liveness test comes ahead of both, so a
      // stale handle throws without touching the table.
      table->deactivate(space);
      if (!table->release(space)) {
        throw std::logic_error("CUDA Graph capture KV address space could not be released");
      }
    }
    list.clear();
  };
  // Without Backend spaces the table pointer may be null. The list is then empty, so the loop
  // never uses it.
  release(backend_spaces_.get(), capture.backend_spaces);
  release(main_spaces_.get(), capture.target_spaces);
}

}  // namespace drelix::models::qwen3_5
