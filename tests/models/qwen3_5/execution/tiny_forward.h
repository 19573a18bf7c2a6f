// A loaded tiny test model with everything a TextContext binds, built
// directly: the paged KV caches (every execution row mapped to its own
// pages), the linear-attention state pool, the step buffers of the
// RoundState, replay records and the scratch arena. Device memory of the host
// backend is host memory, so tests read and write it directly after a
// synchronisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/round_state_layout.h"

namespace drelix::models::qwen3_5::execution::testing {

struct TinyOptions {
  QType format = QType::Q8_G32_FP16;
  std::uint8_t kv_dtype = 0;
  std::int32_t rows = 8;          // execution rows (lanes)
  std::uint32_t capacity = 512;   // tokens per row
  std::int32_t slots = 16;        // linear-attention slots
  std::int32_t replay_width = 4;  // columns of a verification
  std::uint64_t scratch_bytes = 64ull << 20;
  std::string model = "tiny";  // or "tiny-moe", "tiny-mtp" (with its MTP head and MTP KV cache;
                               // so every model named "...mtp..."), "tiny-dflash" or "tiny-dflash2"
                               // (with the draft weights)
  // With an MTP head: the RoundState's MTP prefill buffers too (up to 5
  // drafts), so that prompt chunks run the head over their columns.
  bool mtp_prefill = false;
};

// The test model artifact in this format (generated once, then cached).
std::filesystem::path tiny_model(const std::string& model, QType format);

class TinyForward {
 public:
  explicit TinyForward(const TinyOptions& options);
  ~TinyForward();

  const ModelWeights& weights() const { return weights_; }
  const TextConfig& config() const { return weights_.model->config.text; }
  std::int32_t hidden() const;
  std::int32_t vocab() const;
  std::int32_t public_tokens() const;
  const CudaDevice& device() const { return device_; }
  DeviceArena& scratch() { return *scratch_; }
  RoundState& io() { return io_; }
  const PagedKVCachePair& kv() const { return *kv_; }
  const LinearAttentionStatePool& pool() const { return *pool_; }
  const GdnReplayRecords& records() const { return records_; }
  const TinyOptions& options() const { return options_; }

  // A context over execution row `row` (its KV row in the step buffers).
  std::unique_ptr<TextContext> context(std::int32_t row, std::int32_t chunk, std::uint32_t start,
                                       std::uint32_t source_slot, std::uint32_t destination_slot);

  // Device tensors owned by the fixture.
  Tensor i32(const std::vector<std::int32_t>& values, std::initializer_list<std::int32_t> shape);
  Tensor bf16(std::initializer_list<std::int32_t> shape);
  void sync() const;
  static std::vector<std::int32_t> read_i32(const Tensor& t);
  static std::vector<float> read_bf16(const Tensor& t);
  // The conv and recurrent state of a slot in every GDN layer, as floats.
  std::vector<float> state_of(std::int32_t slot) const;
  // Copies one slot's state to another; zeroes one slot.
  void copy_slot(std::int32_t from, std::int32_t to) const;
  void zero_slot(std::int32_t slot) const;

 private:
  TinyOptions options_;
  CudaDevice device_{0};
  struct Loaded;
  std::unique_ptr<Loaded> loaded_;
  ModelWeights weights_;
  std::unique_ptr<DeviceArena> persistent_;
  std::optional<PagedKVCachePair> kv_;
  std::optional<LinearAttentionStatePool> pool_;
  GdnReplayRecords records_;
  PagedKVReservation reservation_;
  std::vector<PagedKVExecutionRow> rows_;
  std::vector<std::vector<PagedKVPageHandle>> pages_;
  PagedKVReservation backend_reservation_;
  std::vector<PagedKVExecutionRow> backend_rows_;
  std::vector<std::vector<PagedKVPageHandle>> backend_pages_;
  std::unique_ptr<DeviceArena> scratch_;
  std::unique_ptr<DeviceArena> buffers_;
  RoundState io_;
  Tensor no_final_hidden_;
};

}  // namespace drelix::models::qwen3_5::execution::testing

namespace drelix::models::qwen3_5::execution::testing {

// Prefills prompt[0, n) on execution row `row` from a zeroed slot `slot` in
// calls of at most `chunk` tokens; the last call samples greedily. Returns
// the step logits of the last token.
std::vector<float> prefill_prompt(TinyForward& f, std::int32_t row, std::int32_t slot,
                                  std::span<const std::int32_t> prompt, std::int32_t chunk);

// One ordinary decode step of B rows: row b decodes tokens[b] at
// positions[b] (rotated at positions[b] + rope_delta) from slot sources[b]
// into destinations[b]. Returns the logits [vocab, B] column-major.
std::vector<float> decode_step(TinyForward& f, const std::vector<std::int32_t>& rows,
                               const std::vector<std::int32_t>& tokens,
                               const std::vector<std::int32_t>& positions,
                               const std::vector<std::int32_t>& sources,
                               const std::vector<std::int32_t>& destinations, std::int32_t rope_delta = 0);

float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b);
float max_abs(const std::vector<float>& a);

}  // namespace drelix::models::qwen3_5::execution::testing
