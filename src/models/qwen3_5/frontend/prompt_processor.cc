/*
 * Turns a conversation with images or videos into token ids, positions and patch payloads, or just
 * counts its tokens. Processing renders the chat, prepares the media through the shared cache,
 * expands each placeholder to match its item's grid, then tokenizes and assigns positions.
 * Expansion therefore has to wait until the media items are known. A gate lease is held during
 * media work, and one collection object per call keeps the abort flag, the budgets and the first
 * error. Counting follows the same order but inspects grids one by one and builds no payloads.
 */
#include "models/qwen3_5/frontend/prompt_processor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>

#include "artifact/sha256.h"
#include "media/decode.h"
#include "models/qwen3_5/frontend/media_preparation.h"
#include "models/qwen3_5/frontend/multimodal_positions.h"
#include "models/qwen3_5/frontend/placeholder_expansion.h"
#include "models/qwen3_5/frontend/prompt_tokenization.h"
#include "models/qwen3_5/frontend/vision_geometry.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

// Stands for an absent context limit. Code that adds one to a limit has to test for this value
// first, because the sum would wrap to 0.
constexpr std::uint64_t kNoLimit = UINT64_MAX;

void check_limits(const ProcessorLimits& l) {
  // Equal bounds are accepted: a minimum and maximum of 100 pixels pass, a maximum of 99 fails.
  // The chain from min_frames through max_frames to max_source_frames makes the later two positive
  // as well.
  const bool positive = l.max_request_media_bytes != 0 && l.max_decoded_pixels != 0 &&
                        l.max_sampled_video_pixels != 0 && l.max_raw_patches != 0 && l.max_vision_tokens != 0 &&
                        l.image_min_pixels != 0 && l.image_max_pixels >= l.image_min_pixels &&
                        l.video_min_pixels != 0 && l.video_max_pixels >= l.video_min_pixels && l.fps > 0 &&
                        l.min_frames > 0 && l.max_frames >= l.min_frames && l.max_source_frames >= l.max_frames &&
                        l.max_video_seconds > 0;
  if (!positive) throw std::invalid_argument("processor budgets must be positive");
}

// Used both before and after placeholder expansion, so the two length checks report the same
// error.
ProcessorError context_length_error(std::uint64_t max_context) {
  return ProcessorError(ProcessorErrorKind::ContextLength,
                        "prepared prompt exceeds Engine max_context " + std::to_string(max_context));
}

// Rethrows `error`, with a decoder failure turned into its ProcessorError.
[[noreturn]] void rethrow_mapped(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const media::decode::Error& decode_error) {
    map_decode_error(decode_error);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

VisionGrid grid_of(const VisionItem& item) { return {item.grid_t, item.grid_h, item.grid_w}; }

std::vector<LiteralSpan> literal_spans_of(const RenderedChat& chat) {
  std::vector<LiteralSpan> spans;
  spans.reserve(chat.literal_spans.size());
  for (const auto& span : chat.literal_spans) spans.push_back({span.begin, span.end});
  return spans;
}

// The media phase of one process call: submits every part to the cache and
// collects the prepared items in input order. After the first failure it
// stops submitting, aborts its own preparations and drains the rest.
class MediaCollection {
 public:
  // Keeps references to the limits, cache and control, so the object must not outlive the call
  // that owns them.
  MediaCollection(const ProcessorLimits& limits, MediaPreprocessCache& cache, const PreparationControl& control)
      : limits_(limits), cache_(cache), control_(control) {
    pool_control_.deadline = control.deadline;
    // The pool's callback reads only the abort flag, held by its own shared pointer. It must not
    // touch the request's control, which may be gone while a task still runs.
    pool_control_.is_cancelled = [abort = abort_] { return abort->load(); };
    // A cancel the request sees while waiting stops its preparations before
    // the error unwinds, so none of them runs on (and is retained) meanwhile.
    wait_control_.deadline = control.deadline;
    wait_control_.is_cancelled = [&control, abort = abort_] {
      if (!control.is_cancelled || !control.is_cancelled()) return false;
      abort->store(true);
      return true;
    };
  }

  const PreparationControl& pool_control() const { return pool_control_; }

  // Does not throw on a failed part: the error is stored and the loop ends. Callers have to run
  // collect afterwards, which waits for the parts already submitted and then reports the error.
  void submit(const std::shared_ptr<const std::vector<ChatMessage>>& owner,
              std::span<const ChatContentPart* const> parts) {
    for (const ChatContentPart* part : parts) {
      try {
        control_.check("preparation");
        const auto bytes = std::as_bytes(std::span(part->bytes));
        // The callback repeats the check while hashing, so a large file does not delay a cancel or
        // deadline until the end.
        const artifact::Sha256Digest digest =
            artifact::sha256_fingerprint(bytes, [this] { control_.check("preparation"); });
        // The kind is part of the key, so identical bytes sent once as an image and once as a
        // video get separate entries.
        const MediaCacheKey key{digest, static_cast<std::uint8_t>(part->kind)};
        // The aliasing constructor points at one part but shares ownership of the whole message
        // vector, which keeps the part's bytes alive for a preparation that outlasts this call.
        std::shared_ptr<const ChatContentPart> shared_part(owner, part);
        pending_.push_back(cache_.begin_prepare(
            key, pool_control_,
            make_media_preparation(limits_, cache_, std::move(shared_part), digest, shared_budget_, pool_control_)));
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
  }

  // Waits for every submitted item; rethrows the first failure.
  void collect(ProcessedInput& out) {
    // Has neither deadline nor callback, so waiting with it ends only when the item itself
    // finishes or fails.
    const PreparationControl unbounded;
    for (const PendingMedia& pending : pending_) {
      PreparedMedia prepared;
      try {
        prepared = pending.wait(first_error_ ? unbounded : wait_control_, wait_stats_);
      } catch (...) {
        // The wait may have ended through the request's deadline or cancel while the item was
        // still running. The abort flag is raised first, then a second, unbounded wait sees the
        // item through before the loop goes on.
        fail(std::current_exception());
        try {
          (void)pending.wait(unbounded, wait_stats_);
        } catch (...) {
          // The item's own failure; the first one is reported.
        }
        continue;
      }
      // After a failure the remaining items are still waited for, but their results are dropped.
      if (first_error_) continue;
      try {
        take(std::move(prepared), out);
      } catch (...) {
        fail(std::current_exception());
      }
    }
    if (first_error_) rethrow_mapped(first_error_);
    // Cross-checks two independent totals: patches counted from payload sizes and patches
    // accumulated from the item grids. It also makes sure that each submitted part produced one
    // item and one payload.
    if (patch_count_ != budget_.raw_patches || out.payloads.size() != out.items.size() ||
        out.items.size() != pending_.size()) {
      throw std::logic_error("preprocessed patch count does not match processor budget");
    }
  }

  const VisionBudget& budget() const { return budget_; }
  const MediaWaitStatistics& wait_statistics() const { return wait_stats_; }

 private:
  // Keeps the earliest error, since later ones may merely result from the abort it triggers.
  void fail(std::exception_ptr error) {
    if (!first_error_) first_error_ = std::move(error);
    abort_->store(true);
  }

  void take(PreparedMedia prepared, ProcessedInput& out) {
    // A payload must hold whole patches; otherwise the division below would silently drop a
    // remainder.
    if (!prepared.payload || prepared.payload->element_count % kVisionPatchElements != 0) {
      throw std::logic_error("preprocessed patch buffer is not row aligned");
    }
    VisionItem item = std::move(prepared.item);
    // Offsets run across the request in input order: items of 4 and 6 patches get offsets 0 and 4,
    // and the running total becomes 10.
    item.patch_offset = patch_count_;
    item.patch_count = prepared.payload->element_count / kVisionPatchElements;
    patch_count_ += item.patch_count;
    const VisionGrid grid = grid_of(item);
    check_item_capacity(grid);
    accumulate_grid(budget_, grid);
    // Checked after each item, so the request fails at the first item that exceeds a budget,
    // before that item reaches the output.
    check_request_budget(budget_, limits_);
    // Counts two bytes per element.
    out.statistics.patch_bytes += 2 * prepared.payload->element_count;
    out.items.push_back(std::move(item));
    out.payloads.push_back(std::move(prepared.payload));
  }

  const ProcessorLimits& limits_;
  MediaPreprocessCache& cache_;
  const PreparationControl& control_;
  // Shared with the pool tasks, which may end after this request stops
  // waiting for a joined item.
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
  // Handed to each preparation, apart from budget_, which only the collecting side updates as
  // results arrive.
  std::shared_ptr<SharedVisionBudget> shared_budget_ = std::make_shared<SharedVisionBudget>(limits_);
  PreparationControl pool_control_;
  PreparationControl wait_control_;  // control_, setting abort_ when it sees a cancel
  std::vector<PendingMedia> pending_;
  std::exception_ptr first_error_;
  MediaWaitStatistics wait_stats_;
  VisionBudget budget_;
  std::uint64_t patch_count_ = 0;
};

}  // namespace

// The result points into the given messages, in conversation order, and is valid only while that
// vector and its parts stay in place.
std::vector<const ChatContentPart*> collect_media_parts(const std::vector<ChatMessage>& messages) {
  std::vector<const ChatContentPart*> parts;
  for (const ChatMessage& message : messages) {
    // Tool is the highest role, so a value of 5 or more is refused. A role added after it would
    // have to change this bound.
    if (static_cast<std::uint8_t>(message.role) > static_cast<std::uint8_t>(ChatRole::Tool)) {
      throw std::invalid_argument("unsupported chat role value");
    }
    const bool instruction = message.role == ChatRole::System || message.role == ChatRole::Developer;
    for (const ChatContentPart& part : message.content) {
      if (part.kind != ChatContentKind::Image && part.kind != ChatContentKind::Video) continue;
      if (instruction) throw std::invalid_argument("system and developer messages cannot contain images or videos");
      parts.push_back(&part);
    }
  }
  return parts;
}

Processor::Processor(const Tokenizer& tokenizer, const CompiledChatTemplate& chat_template,
                     const ProcessorLimits& limits, std::shared_ptr<MediaPreprocessCache> cache)
    : tokenizer_(tokenizer), chat_template_(chat_template), limits_(limits), cache_(std::move(cache)) {
  check_limits(limits_);
  // Tests the member, because the parameter has already been moved from.
  if (!cache_) throw std::invalid_argument("processor media cache must not be null");
  (void)pad_token_id(tokenizer_, kImagePadMarker);
  (void)pad_token_id(tokenizer_, kVideoPadMarker);
}

ProcessedInput Processor::process(std::vector<ChatMessage> messages, ChatRenderOptions options,
                                  const PreparationControl& control, std::uint64_t max_context) const {
  control.check("preparation");
  ProcessedInput out;
  // The preparations read the parts through shared pointers into this vector.
  const auto owner = std::make_shared<const std::vector<ChatMessage>>(std::move(messages));
  const std::vector<const ChatContentPart*> parts = collect_media_parts(*owner);
  out.statistics.media_bytes = check_request_media(parts, limits_);
  // Renders from the shared vector without moving it, because the preparations still read the
  // media bytes from there.
  RenderedChat chat = chat_template_.render(*owner, std::move(options), control);

  const bool limited = max_context != kNoLimit;
  if (limited) {
    const auto start = std::chrono::steady_clock::now();
    TokenizerEncodeOptions encode;
    encode.match_added_tokens = true;
    // Tokenizes the text with its placeholders still unexpanded, so a prompt that is already too
    // long is refused before the gate is taken or media is decoded. One token above the limit is
    // enough to show the excess.
    encode.max_tokens = max_context + 1;
    const std::vector<LiteralSpan> spans = literal_spans_of(chat);
    const std::uint64_t count = tokenizer_.encode_with_spans(chat.text, {}, encode, spans).ids.size();
    out.statistics.tokenize = seconds_since(start);
    control.check("tokenization");
    if (count > max_context) throw context_length_error(max_context);
  }

  // Declared before the collection, so during unwinding the collection is destroyed first and the
  // lease is released last.
  MediaPreparationLease lease = cache_->gate().acquire(control);
  MediaCollection media(limits_, *cache_, control);
  {
    const media::decode::DecodeLimits decode_limits = make_decode_limits(limits_, media.pool_control());
    try {
      // All parts pass this check before the first is submitted. Its decoder errors are mapped
      // here because they don't go through collect.
      for (const ChatContentPart* part : parts) check_oversized_image(*part, limits_, decode_limits);
    } catch (const media::decode::Error& error) {
      map_decode_error(error);
    }
  }
  out.statistics.media_items = parts.size();
  const auto media_start = std::chrono::steady_clock::now();
  media.submit(owner, parts);
  media.collect(out);
  out.statistics.media_preprocess = seconds_since(media_start);
  // Replaces the lease with an empty one, so the gate is not held during expansion, tokenization
  // and position assignment.
  lease = MediaPreparationLease();
  control.check("preparation");

  chat = expand_media_placeholders(std::move(chat), out.items);
  const auto tokenize_start = std::chrono::steady_clock::now();
  TokenizedPrompt tokens = tokenize_rendered_chat(tokenizer_, chat, limited ? max_context + 1 : kNoLimit);
  out.statistics.tokenize += seconds_since(tokenize_start);
  control.check("tokenization");
  // The length is checked again because expansion changes the token count: a prompt that passed
  // the first check can still be too long with its media tokens.
  if (limited && tokens.ids.size() > max_context) throw context_length_error(max_context);

  out.thinking_open = chat.thinking_open;
  out.ids = std::move(tokens.ids);
  out.rewrite_checkpoint = tokens.rewrite_checkpoint;
  out.rewrite_frontiers = std::move(tokens.rewrite_frontiers);
  out.message_boundaries = std::move(tokens.message_boundaries);
  out.cache_boundaries = std::move(tokens.cache_boundaries);
  out.statistics.prompt_tokens = out.ids.size();
  const VisionBudget& budget = media.budget();
  check_request_budget(budget, limits_);
  out.statistics.raw_patches = budget.raw_patches;
  out.statistics.vision_tokens = budget.vision_tokens;
  out.statistics.attention_pairs = budget.attention_pairs;
  // Needs the final ids, now in the output, and the media runs, which is why those are left in the
  // tokens above.
  MultimodalPositions positions = assign_multimodal_positions(out.ids, tokens.media_runs, out.items);
  out.token_kinds = std::move(positions.token_kinds);
  out.positions = std::move(positions.positions);
  out.position_delta = positions.position_delta;
  control.check("preparation");
  const MediaWaitStatistics& waits = media.wait_statistics();
  out.statistics.cache_hits = waits.cache_hits;
  out.statistics.cache_misses = waits.cache_misses;
  out.statistics.singleflight_waits = waits.singleflight_waits;
  out.statistics.built_patch_bytes = waits.built_patch_bytes;
  out.statistics.reused_patch_bytes = waits.reused_patch_bytes;
  out.statistics.media_preprocess_work = waits.media_preprocess_work;
  return out;
}

// Works on the calling thread without submitting to the cache, so the decode limits can use the
// request's own control. The gate lease is held until the function returns.
std::uint64_t Processor::count_tokens(std::vector<ChatMessage> messages, ChatRenderOptions options,
                                      const PreparationControl& control) const {
  control.check("preparation");
  const std::vector<const ChatContentPart*> parts = collect_media_parts(messages);
  (void)check_request_media(parts, limits_);
  RenderedChat chat = chat_template_.render(messages, std::move(options), control);
  MediaPreparationLease lease = cache_->gate().acquire(control);
  const media::decode::DecodeLimits decode_limits = make_decode_limits(limits_, control);
  std::vector<VisionItem> items;
  items.reserve(parts.size());
  VisionBudget budget;
  try {
    for (const ChatContentPart* part : parts) {
      control.check("preparation");
      check_oversized_image(*part, limits_, decode_limits);
      VisionItem item = part->kind == ChatContentKind::Image
                            ? inspect_image_grid(part->bytes, limits_, decode_limits)
                            : inspect_video_grid(part->bytes, limits_, decode_limits);
      const VisionGrid grid = grid_of(item);
      check_item_capacity(grid);
      accumulate_grid(budget, grid);
      // The same per-item budget test as in processing, so an excess stops the loop before further
      // parts are inspected.
      check_request_budget(budget, limits_);
      items.push_back(std::move(item));
    }
  } catch (const media::decode::Error& error) {
    map_decode_error(error);
  }
  // Items were added in the order of the parts, which is the order of the media in the
  // conversation.
  chat = expand_media_placeholders(std::move(chat), items);
  const TokenizedPrompt tokens = tokenize_rendered_chat(tokenizer_, chat, kNoLimit);
  control.check("tokenization");
  return tokens.ids.size();
}

}  // namespace drelix::models::qwen3_5::frontend
