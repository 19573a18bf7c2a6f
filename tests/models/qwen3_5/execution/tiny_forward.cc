/*
 * Builds one tiny model together with the memory a TextContext works on, then drives prompt and
 * decode steps whose results come back as float vectors. The constructor plans all persistent
 * state in one layout, carves it from one arena and gives every execution row its full set of KV
 * pages. Each step then takes a fresh context over those shared caches, slots and step buffers, so
 * successive steps continue one another through a row's pages and a state slot. Host code touches
 * device memory directly, so work queued on the stream has to be finished by sync() before a
 * buffer is written or read.
 */
#include "tiny_forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "core/numeric_codecs.h"
#include "load_support.h"
#include "support/test_model_cache.h"

namespace drelix::models::qwen3_5::execution::testing {

// Defined here so that the header needs only a forward declaration; the unique_ptr to it can be
// destroyed because the destructor is in this file too, where the type is complete.
struct TinyForward::Loaded {
  models::qwen3_5::testing::Loaded model;
};

std::filesystem::path tiny_model(const std::string& model, QType format) {
  tools::TestModelOptions options;
  options.model = model;
  options.matrix_format = format;
  return drelix::testing::cached_test_model(options);
}

TinyForward::TinyForward(const TinyOptions& options) : options_(options) {
  loaded_ = std::make_unique<Loaded>();
  // Any name containing "mtp" selects the MTP head, and the same flag later decides whether a
  // second KV cache exists. The two dflash models load draft weights but get no second cache.
  const bool mtp = options.model.find("mtp") != std::string::npos;
  LoadOptions load;
  if (mtp) load.speculative_backend = 1;
  if (options.model == "tiny-dflash") load.speculative_backend = 2;
  if (options.model == "tiny-dflash2") load.speculative_backend = 3;
  loaded_->model =
      models::qwen3_5::testing::load_model(tiny_model(options.model, options.format), device_, load);
  // config() reads through weights_, so the binding must come before every use of config(),
  // hidden() or vocab() below.
  weights_ = bind_model_weights(*loaded_->model.model);
  const TextConfig& text = config();
  const AttentionConfig& attention = text.attention.value();
  const GdnConfig& gdn = text.gdn.value();
  // Rounds up to whole pages of 64 tokens: a capacity of 512 gives 575 / 64 = 8 pages, and 100
  // gives 163 / 64 = 2.
  const std::uint32_t pages_per_row = (options.capacity + 63) / 64;

  // The KV caches, the state pool and the replay records are planned into this one layout in turn.
  // Its total size is taken only after the last of them, and each is then resolved against the
  // same span.
  WorkspaceLayout layout;
  PagedKVGeometryRequest request;
  request.main_layers = static_cast<std::uint32_t>(text.full_attention_layers);
  request.capacity_tokens = options.capacity;
  request.kv_heads = static_cast<std::int32_t>(attention.num_key_value_heads);
  request.head_dim = static_cast<std::int32_t>(attention.head_dim);
  request.kv_dtype = options.kv_dtype;
  request.execution_rows = options.rows;
  // Enough pages for all rows to be full at once: 8 rows of 8 pages make 64 with the default
  // options.
  request.main_physical_pages = pages_per_row * static_cast<std::uint32_t>(options.rows);
  request.has_backend = mtp;
  request.backend_physical_pages = mtp ? request.main_physical_pages : 0;
  const PagedKVGeometryPair kv_geometry = make_paged_kv_geometry_pair(layout, request);
  LinearAttentionStateSpec spec;
  spec.layers = static_cast<std::uint32_t>(text.linear_attention_layers);
  spec.conv_channels = static_cast<std::int32_t>(gdn.conv_channels());
  // A causal convolution needs the previous kernel - 1 columns to continue a sequence, so a kernel
  // of 4 would keep 3.
  spec.conv_width = static_cast<std::int32_t>(gdn.linear_conv_kernel_dim) - 1;
  spec.value_heads = static_cast<std::int32_t>(gdn.linear_num_value_heads);
  spec.value_head_dim = static_cast<std::int32_t>(gdn.linear_value_head_dim);
  spec.key_head_dim = static_cast<std::int32_t>(gdn.linear_key_head_dim);
  spec.slot_count = options.slots;
  const LinearAttentionStatePoolLayout pool_layout = LinearAttentionStatePool::plan(layout, spec);
  GdnReplayGeometry replay;
  replay.layer_count = text.linear_attention_layers;
  replay.record_capacity = 8;
  replay.width = options.replay_width;
  replay.conv_channels = spec.conv_channels;
  replay.qk_heads = static_cast<std::int32_t>(gdn.linear_num_key_heads);
  replay.value_heads = spec.value_heads;
  replay.key_dim = spec.key_head_dim;
  replay.value_dim = spec.value_head_dim;
  const GdnReplayLayout replay_layout = GdnReplayLayout::plan(layout, replay);

  persistent_ = std::make_unique<DeviceArena>(layout.total_bytes(256));
  const DeviceSpan span{persistent_->base(), persistent_->capacity()};
  kv_.emplace(build_paged_kv_cache_pair(span, kv_geometry));
  pool_.emplace(span, pool_layout);
  records_ = GdnReplayLayout::resolve(span, replay_layout);
  pool_->zero_state(device_.stream());

  PagedKVCache& kv_pool = kv_->main().pool();
  reservation_ = PagedKVReservation(&kv_pool);
  // The reservation is grown to the whole pool first, because the loop below materializes each
  // row's pages out of it.
  kv_pool.resize_reservation(reservation_, request.main_physical_pages);
  pages_.resize(static_cast<std::size_t>(options.rows));
  for (std::int32_t r = 0; r < options.rows; ++r) {
    pages_[r].reserve(pages_per_row);
    kv_pool.materialize(reservation_, pages_per_row, pages_[r]);
    kv_pool.zero_pages(pages_[r], device_.stream());
    rows_.push_back(kv_->main().tables().bind_execution_row(r));
    // The mapping starts at logical page 0 and covers the row's full capacity, so no later step
    // has to add pages.
    kv_->main().tables().publish_mapping(rows_.back(), 0, pages_[r], device_.stream());
  }
  if (PagedKVLayerCache* backend = kv_->backend()) {
    // The MTP KV cache: execution row r has its own pages, as in the Main cache.
    backend_reservation_ = PagedKVReservation(&backend->pool());
    backend->pool().resize_reservation(backend_reservation_, request.backend_physical_pages);
    backend_pages_.resize(static_cast<std::size_t>(options.rows));
    for (std::int32_t r = 0; r < options.rows; ++r) {
      backend_pages_[r].reserve(pages_per_row);
      backend->pool().materialize(backend_reservation_, pages_per_row, backend_pages_[r]);
      backend->pool().zero_pages(backend_pages_[r], device_.stream());
      backend_rows_.push_back(backend->tables().bind_execution_row(r));
      backend->tables().publish_mapping(backend_rows_.back(), 0, backend_pages_[r], device_.stream());
    }
    // Present whenever the MTP cache is, independently of mtp_prefill, which controls only the
    // prefill buffers below.
    io_.mtp_decode.emplace();
  }

  scratch_ = std::make_unique<DeviceArena>(options.scratch_bytes);
  buffers_ = std::make_unique<DeviceArena>(64ull << 20);
  io_.step.token = buffers_->allocate_tensor(DType::I32, {1});
  io_.step.pos = buffers_->allocate_tensor(DType::I32, {1});
  io_.step.rope_position = buffers_->allocate_tensor(DType::I32, {1});
  io_.step.rope_delta = buffers_->allocate_tensor(DType::I32, {1});
  io_.step.logits = buffers_->allocate_tensor(DType::BF16, {vocab(), 1});
  io_.step.text_kv_row = buffers_->allocate_tensor(DType::I32, {1});
  // Without these buffers io_.mtp stays empty and backend_kv_row stays unallocated, which
  // context() checks before it writes the row.
  if (options.mtp_prefill && kv_->backend() != nullptr) {
    io_.step.backend_kv_row = buffers_->allocate_tensor(DType::I32, {1});
    MtpPrefillBuffers& mtp = io_.mtp.emplace();
    mtp.position = buffers_->allocate_tensor(DType::I32, {1});
    mtp.ar_hidden = buffers_->allocate_tensor(DType::BF16, {hidden(), 1});
    mtp.draft_tokens = buffers_->allocate_tensor(DType::I32, {5});
    mtp.target_input_ids = buffers_->allocate_tensor(DType::I32, {1});
    mtp.target_positions = buffers_->allocate_tensor(DType::I32, {1});
  }
  sync();
}

// Waits for queued work that may still use the pages, then lets go in the reverse order of setup:
// rows, page handles, and last the reservation they were drawn from. The pools in kv_ are still
// alive here, since members are destroyed after this body.
TinyForward::~TinyForward() {
  sync();
  backend_rows_.clear();
  backend_pages_.clear();
  backend_reservation_.release();
  rows_.clear();
  pages_.clear();
  reservation_.release();
}

std::int32_t TinyForward::hidden() const { return static_cast<std::int32_t>(config().hidden_size); }
std::int32_t TinyForward::vocab() const { return static_cast<std::int32_t>(config().vocab_size); }
std::int32_t TinyForward::public_tokens() const {
  return static_cast<std::int32_t>(weights_.model->frontend.public_token_count);
}

std::unique_ptr<TextContext> TinyForward::context(std::int32_t row, std::int32_t chunk, std::uint32_t start,
                                                  std::uint32_t source_slot, std::uint32_t destination_slot) {
  // The row number is written by the host into step buffers that all contexts share, so earlier
  // work that may still read them must finish first. For the same reason a new context changes the
  // row seen through the buffers of an older one; use them one after the other.
  sync();
  *reinterpret_cast<std::int32_t*>(io_.step.text_kv_row.data) = row;
  if (io_.step.backend_kv_row.data != 0) *reinterpret_cast<std::int32_t*>(io_.step.backend_kv_row.data) = row;
  // With an MTP head, the row's view of the MTP KV cache as well.
  const PagedKVExecutionView mtp_row = kv_->backend() != nullptr
                                           ? paged_kv_execution_row(*kv_->backend(), backend_rows_[row])
                                           : PagedKVExecutionView{};
  auto context = std::make_unique<TextContext>(device_, weights_, *scratch_, mtp_row, kv_->main(),
                                               kv_->backend(), *pool_, io_, no_final_hidden_, chunk, start);
  context->set_linear_attention_slots(source_slot, destination_slot);
  return context;
}

// Tensors come from buffers_, which is not reset here: they stay valid as long as the fixture, and
// every call uses up part of its 64 MiB. The number of values must match the shape exactly; four
// values for shape {3} throw.
Tensor TinyForward::i32(const std::vector<std::int32_t>& values, std::initializer_list<std::int32_t> shape) {
  const Tensor t = buffers_->allocate_tensor(DType::I32, shape);
  if (static_cast<std::int64_t>(values.size()) != t.elements()) throw std::logic_error("i32: value count");
  sync();
  std::memcpy(reinterpret_cast<void*>(t.data), values.data(), t.bytes());
  return t;
}

Tensor TinyForward::bf16(std::initializer_list<std::int32_t> shape) {
  return buffers_->allocate_tensor(DType::BF16, shape);
}

void TinyForward::sync() const { device_.synchronize(); }

// Copies the tensor as one contiguous block. Being static it cannot wait for the device, so the
// caller must have synchronised.
std::vector<std::int32_t> TinyForward::read_i32(const Tensor& t) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(t.elements()));
  std::memcpy(out.data(), reinterpret_cast<const void*>(t.data), t.bytes());
  return out;
}

std::vector<float> TinyForward::read_bf16(const Tensor& t) {
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(t.elements()));
  // Flattens the outer dimensions into consecutive columns and steps by the byte stride nb[1], so
  // padding between columns is skipped. For a shape {vocab, 4, 3}, column 1 of row 2 is found at
  // index 2 * 4 + 1 = 9 of the result.
  for (std::int32_t c = 0; c < t.ne[1] * t.ne[2] * t.ne[3]; ++c) {
    const auto* column =
        reinterpret_cast<const std::uint16_t*>(t.data + static_cast<std::uint64_t>(c) * t.nb[1]);
    for (std::int32_t r = 0; r < t.ne[0]; ++r) out.push_back(bf16_to_float(column[r]));
  }
  return out;
}

// Appends, layer by layer, the BF16 conv state and then the float recurrent state. The order is
// the same for every slot, so the vectors of two slots can be compared element by element.
std::vector<float> TinyForward::state_of(std::int32_t slot) const {
  sync();
  std::vector<float> out;
  for (std::uint32_t layer = 0; layer < pool_->layer_count(); ++layer) {
    const Tensor conv = pool_->conv_slot(layer, slot);
    const auto* c = reinterpret_cast<const std::uint16_t*>(conv.data);
    for (std::int64_t i = 0; i < conv.elements(); ++i) out.push_back(bf16_to_float(c[i]));
    const Tensor rec = pool_->recurrent_slot(layer, slot);
    const auto* r = reinterpret_cast<const float*>(rec.data);
    out.insert(out.end(), r, r + rec.elements());
  }
  return out;
}

void TinyForward::copy_slot(std::int32_t from, std::int32_t to) const {
  pool_->copy_slot(from, to, device_.stream());
  sync();
}

}  // namespace drelix::models::qwen3_5::execution::testing

namespace drelix::models::qwen3_5::execution::testing {

void TinyForward::zero_slot(std::int32_t slot) const {
  pool_->zero_slot(slot, device_.stream());
  sync();
}

std::vector<float> prefill_prompt(TinyForward& f, std::int32_t row, std::int32_t slot,
                                  std::span<const std::int32_t> prompt, std::int32_t chunk) {
  // Only the recurrent state needs clearing; the row's KV pages are left alone and the prompt is
  // written from position 0.
  f.zero_slot(slot);
  std::uint32_t t = 0;
  while (t < prompt.size()) {
    // Source and destination are the same slot, so each chunk picks up the state the previous one
    // left. The call is offered all remaining tokens and reports how many it took: 70 tokens with
    // a chunk of 32 go as 32, 32 and 6. An empty prompt runs nothing and returns what the logits
    // buffer already held.
    auto context =
        f.context(row, chunk, t, static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(slot));
    const PrefillChunkResult r =
        context->prefill_text_window(prompt, t, static_cast<std::uint32_t>(prompt.size() - t), true);
    t += static_cast<std::uint32_t>(r.processed_tokens);
  }
  return TinyForward::read_bf16(f.io().step.logits);
}

std::vector<float> decode_step(TinyForward& f, const std::vector<std::int32_t>& rows,
                               const std::vector<std::int32_t>& tokens,
                               const std::vector<std::int32_t>& positions,
                               const std::vector<std::int32_t>& sources,
                               const std::vector<std::int32_t>& destinations, std::int32_t rope_delta) {
  const auto b = static_cast<std::int32_t>(rows.size());
  const Tensor ids = f.i32(tokens, {b});
  const Tensor cache = f.i32(positions, {b});
  std::vector<std::int32_t> rotated = positions;
  // Only the rotary positions shift; the cache positions stay. Position 69 with a delta of -3 is
  // stored at 69 and rotated as 66.
  for (std::int32_t& p : rotated) p += rope_delta;
  const Tensor rope = f.i32(rotated, {b});
  const Tensor kv_rows = f.i32(rows, {b});
  const Tensor source = f.i32(sources, {b});
  const Tensor destination = f.i32(destinations, {b});
  const Tensor hidden = f.bf16({f.hidden(), b});
  const Tensor logits = f.bf16({f.vocab(), b});
  // A token at position p attends to p + 1 entries, itself included, so the envelope runs from the
  // shortest to the longest row: positions 70, 9 and 130 give {10, 131}. There must be at least
  // one row, as both iterators are dereferenced.
  const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end());
  // The lanes and their slots reach the step through the tensors passed below, not through these
  // arguments.
  auto context = f.context(0, 1, 0, 0, 0);
  context->decode_ordinary(ids, cache, rope, kv_rows, source, destination,
                           {static_cast<std::uint32_t>(*lo + 1), static_cast<std::uint32_t>(*hi + 1)}, hidden,
                           logits);
  f.sync();
  return TinyForward::read_bf16(logits);
}

float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity exceeds any finite tolerance, so vectors of different lengths fail a comparison
  // instead of being compared in part.
  if (a.size() != b.size()) return INFINITY;
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// Gives 0 for an empty vector, and 3 for {-3, 2}.
float max_abs(const std::vector<float>& a) {
  float worst = 0.0f;
  for (const float v : a) worst = std::max(worst, std::fabs(v));
  return worst;
}

}  // namespace drelix::models::qwen3_5::execution::testing
