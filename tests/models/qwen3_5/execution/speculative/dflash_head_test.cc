// The DFlash draft head and its masked draft context on the tiny DFlash test
// model (one sliding and one full-attention draft layer): two lanes whose
// prompts end at different positions feed their prompt features to the draft
// context through the prefill feature sink, then one batched proposal drafts
// for both; every decisive draft is the numpy reference's. Also: the append's
// refusals and its layer placement, the append of a draft without local
// layers, and the refusals and planned workspace of the proposal.
#include "models/qwen3_5/execution/speculative/dflash_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cuda_check.h"
#include "core/shape_admission.h"
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"
#include "models/qwen3_5/program/persistent_layout.h"
#include "reference_oracle.h"
#include "support/trace_recorder.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5::execution {
namespace {

using testing::TinyForward;
using testing::TinyOptions;

// The proposal test also spells out two prompts and writes slots, rows and valid columns as pairs,
// so a third lane needs those lists extended as well as this count.
constexpr std::int32_t kLanes = 2;
constexpr std::int32_t kWindow = 4;  // drafts per lane
// A multiple of the 64 positions a KV page holds, so DraftState gives each lane 256 / 64 = 4 whole
// pages and no position falls outside them.
constexpr std::uint32_t kContext = 256;

TinyOptions dflash_options() {
  TinyOptions options;
  options.model = "tiny-dflash";
  options.capacity = kContext;
  return options;
}

// The draft's rings, Full KV cache (every lane's execution row mapped to its
// own pages) and feature regions over one zeroed backing, as a Program lays
// them out, for a given draft configuration.
class DraftState {
 public:
  // Regions are plain offsets until the arena exists. All of them are reserved in one layout, the
  // arena is sized from its total, and then the offsets are resolved against the arena's span. A
  // region reserved after the total is read would lie outside the backing.
  DraftState(TinyForward& f, const DraftConfig& config) : f_(f), config_(config) {
    std::uint32_t locals = 0, fulls = 0;
    // The conditional yields the counter itself, so the increment lands in one of the two. The
    // tiny draft gives locals = 1 and fulls = 1.
    for (const DraftLayerPlace& p : draft_layer_places(config_)) (p.local ? locals : fulls) += 1;
    const std::int32_t heads = static_cast<std::int32_t>(config_.num_key_value_heads);
    const std::int32_t head_dim = static_cast<std::int32_t>(config_.head_dim);
    // One target hidden size for each tapped target layer, so this width follows target_layer_ids
    // and not the draft's own depth.
    const std::int32_t width = static_cast<std::int32_t>(config_.target_layer_ids.size()) * f.hidden();
    const std::uint32_t per_lane = kContext / 64;
    WorkspaceLayout layout;
    std::optional<CyclicKVCacheLayout> rings;
    // The guard also protects sliding_window.value(), which throws on a configuration with no
    // window, such as the all-full draft below.
    if (locals > 0) {
      rings = CyclicKVCache::plan(layout, locals, static_cast<std::int32_t>(config_.sliding_window.value()),
                                  heads, head_dim, kLanes);
    }
    DFlashPersistentPart part;
    // With no full-attention layer, as in a DFlash2 draft, full_kv stays unset and no pages or
    // tables are planned.
    if (fulls > 0) {
      PagedKvCachePlan plan;
      plan.planes = PagedKVCache::plan_layout(
          layout, {static_cast<std::int32_t>(per_lane * kLanes), dflash_full_kv_geometry(config_, fulls)});
      plan.tables = PagedKVExecutionTables::plan(layout, per_lane, kLanes);
      part.full_kv = plan;
    }
    part.full_attention_layers = fulls;
    part.max_context = kContext;
    part.kv_heads = config_.num_key_value_heads;
    // These staging regions have no lane dimension: they hold 256 columns for one lane at a time,
    // which is enough because prefill_lane runs the lanes one after the other.
    part.prefill_target_features =
        layout.reserve_tensor("features", DType::BF16, {width, static_cast<std::int32_t>(kContext)}, 256);
    part.prefill_target_positions =
        layout.reserve_tensor("positions", DType::I32, {static_cast<std::int32_t>(kContext)}, 256);
    part.pending_target_features = layout.reserve_tensor("pending", DType::BF16, {width, 16, kLanes}, 256);
    const TensorRegion produced = layout.reserve_tensor("produced", DType::I32, {1}, 256);
    backing_ = std::make_unique<DeviceArena>(layout.total_bytes(256));
    const DeviceSpan span{backing_->base(), backing_->capacity()};
    // The host writes through the device address, so the arena has to be host-accessible. The
    // zeros matter later: full_key_written takes any nonzero value as proof of a write.
    std::memset(reinterpret_cast<void*>(span.address), 0, span.bytes);
    // The draft context receives a pointer to the rings held in this object, so the rings are
    // built first and must stay where they are while draft_ lives.
    if (rings) rings_.emplace(CyclicKVCache::validate_layout(span, *rings));
    draft_.emplace(rings_ ? &*rings_ : nullptr, span, part, config_);
    io_.dflash_prefill.emplace();
    io_.dflash_prefill->produced_count = produced.resolve(span);
    // Sets up the page side only if the draft has a full KV cache. The reservation is raised to
    // all 8 pages first, then each lane draws its 4 from it.
    if (const PagedKVLayerCache* full = draft_->full_kv()) {
      PagedKVCache& pool = full->pool();
      reservation_ = PagedKVReservation(&pool);
      pool.resize_reservation(reservation_, per_lane * kLanes);
      pages_.resize(kLanes);
      for (std::int32_t r = 0; r < kLanes; ++r) {
        pages_[r].reserve(per_lane);
        pool.materialize(reservation_, per_lane, pages_[r]);
        // Rows are bound in lane order, so index r in rows_ and pages_ belongs to the same lane,
        // and the tests can use the lane number as the KV row.
        rows_.push_back(full->tables().bind_execution_row(r));
        full->tables().publish_mapping(rows_.back(), 0, pages_[r], f.device().stream());
      }
    }
    f.sync();
  }
  // Waits for the device before giving anything back, then releases in the reverse of the order of
  // acquisition: row bindings, pages, reservation. Left to the members' own destruction, pages_
  // would go before rows_, as it is declared last.
  ~DraftState() {
    f_.sync();
    rows_.clear();
    pages_.clear();
    reservation_.release();
  }

  const MaskedDraftContext& draft() const { return *draft_; }
  // The result points into this object and the fixture, so it must not outlive either. Passing
  // false hands over a null round state, which withholds the produced-count storage from the
  // append.
  DraftAppendContext append_context(bool with_prefill_count = true) {
    return {f_.device().execution_device(), &f_.weights(), &f_.scratch(), with_prefill_count ? &io_ : nullptr,
            &*draft_};
  }
  const Tensor& produced() const { return io_.dflash_prefill->produced_count; }
  // Key bytes of position p of a lane in the first full layer (0 when unwritten).
  bool full_key_written(std::int32_t lane, std::int32_t position) const {
    const PagedKVCacheView view = draft_->full_layer_view(0);
    const std::int64_t page = pages_[lane][position / 64].index();
    const auto* k = reinterpret_cast<const std::uint16_t*>(view.k.data);
    // Position 70 lies in the lane's second page at offset 6. If that page's index in the pool is
    // 5, its key starts at (5 * 64 + 6) * 128 = 41728.
    const std::int64_t at = (page * 64 + position % 64) * 128;  // head 0
    for (int d = 0; d < 128; ++d)
      if (k[at + d] != 0) return true;
    return false;
  }

 private:
  // A reference, so the fixture must be declared before the state and outlive it; the destructor
  // still syncs through it.
  TinyForward& f_;
  // A copy, which keeps the state's configuration fixed when a test edits the one held by the
  // weights.
  DraftConfig config_;
  std::unique_ptr<DeviceArena> backing_;
  std::optional<CyclicKVCache> rings_;
  std::optional<MaskedDraftContext> draft_;
  RoundState io_;
  PagedKVReservation reservation_;
  std::vector<PagedKVExecutionRow> rows_;
  std::vector<std::vector<PagedKVPageHandle>> pages_;
};

// Dereferences the draft configuration unchecked, so it suits only fixtures whose model carries a
// draft. The reference points into the weights.
const DraftConfig& model_draft(const TinyForward& f) { return *f.weights().model->config.draft; }

// Runs a lane's prompt through the target, appending its features.
void prefill_lane(TinyForward& f, DraftState& state, std::int32_t lane,
                  const std::vector<std::int32_t>& prompt) {
  // The lane number doubles as state slot and KV row. The slot is cleared first because the prompt
  // starts at position 0 with no history.
  f.zero_slot(lane);
  const auto n = static_cast<std::int32_t>(prompt.size());
  const Tensor counts = f.i32({n}, {1});
  const Tensor slots = f.i32({lane}, {1});
  const Tensor rows = f.i32({lane}, {1});
  DFlashFeatureSink sink;
  sink.prefill_features = &state.draft().prefill_features();
  sink.prefill_positions = &state.draft().prefill_positions();
  sink.layers = model_draft(f).target_layer_ids;
  // Captures by reference, which holds because the operands live until the prefill call below
  // returns. The count and the range both state n, the entire prompt, so this helper fits prompts
  // whose features arrive in one call, as the 7 and 3 tokens used here do.
  sink.consumer = [&](const Tensor& features, const Tensor& positions, bool) {
    append_masked_draft(state.append_context(), features, positions, counts, slots, rows, {n, n});
  };
  auto context = f.context(lane, 64, 0, lane, lane);
  context->prefill_text_window(prompt, 0, prompt.size(), true, sink);
}

TEST(DFlashHead, DraftsOfLanesAtDifferentPositionsMatchTheReference) {
  TinyForward f(dflash_options());
  DraftState state(f, model_draft(f));
  const std::vector<std::vector<std::int32_t>> prompts = {{5, 6, 7, 8, 9, 61, 62}, {40, 41, 90}};
  std::vector<nlohmann::json> records;
  // The reference sees each prompt on its own, so agreement of the batched run also shows that
  // neither lane disturbs the other.
  for (const auto& prompt : prompts) {
    drelix::testing::ReferenceRequest request;
    request.artifact = testing::tiny_model("tiny-dflash", QType::Q8_G32_FP16);
    request.tokens = prompt;
    request.dflash_drafts = kWindow;
    request.top_k = 4;
    records.push_back(drelix::testing::run_reference_forward(request));
  }
  std::vector<std::int32_t> anchors, lengths;
  for (std::int32_t b = 0; b < kLanes; ++b) {
    prefill_lane(f, state, b, prompts[b]);
    // The anchor is the reference's token after the prompt, so a different choice by the target
    // here could not carry over into the drafts.
    anchors.push_back(records[b]["greedy_ids"][0].get<std::int32_t>());
    lengths.push_back(static_cast<std::int32_t>(prompts[b].size()));
  }

  DFlashProposalFrame frame;
  frame.anchors = f.i32(anchors, {kLanes});
  frame.context_lengths = f.i32(lengths, {kLanes});
  // Five columns are valid in both lanes: the anchor and the four drafts.
  frame.valid_columns = f.i32({kWindow + 1, kWindow + 1}, {kLanes});
  // Slots and rows must name the ones prefill_lane filled, or a lane would draft from the other's
  // context.
  frame.slots = f.i32({0, 1}, {kLanes});
  frame.kv_rows = f.i32({0, 1}, {kLanes});
  frame.block_ids = f.i32(std::vector<std::int32_t>((kWindow + 1) * kLanes, 0), {kWindow + 1, kLanes});
  frame.block_positions = f.i32(std::vector<std::int32_t>((kWindow + 1) * kLanes, 0), {kWindow + 1, kLanes});
  // Starts at -1, so a draft the head leaves unwritten fails the lower-bound check below.
  frame.drafts = f.i32(std::vector<std::int32_t>(kWindow * kLanes, -1), {kWindow, kLanes});
  const DFlashHeadContext head{
      f.device().execution_device(), &f.weights(), &f.scratch(), &state.draft(), f.public_tokens(), false};
  // The 7 is the longer prompt's length and the 5 the block's column count. The workspace plan
  // below takes the same envelopes, without which the peak could not be compared with it.
  const DFlashEnvelopes envelopes{{{0, 7}, {0, 7}, {0, kWindow + 1}}};
  // The prefills used the same scratch arena, so their work is finished and the peak reset; what
  // is measured afterwards belongs to the proposal alone.
  f.sync();
  f.scratch().reset_peak();
  {
    // Each draft layer in its own range, its index the payload.
    drelix::testing::TraceRecorder trace;
    dflash_proposal_head(head, frame, kLanes, kWindow, envelopes);
    f.sync();
    using Push = drelix::testing::TraceRecorder::Push;
    EXPECT_EQ(trace.pushes_of({"dflash.layer"}),
              (std::vector<Push>{{"dflash.layer", 0}, {"dflash.layer", 1}}));
  }
  EXPECT_LE(f.scratch().peak(), dflash_proposal_workspace(f.weights(), kLanes, kWindow, envelopes, false));
  EXPECT_EQ(f.scratch().offset(), 0u);

  // The first dimension varies fastest, so a lane's values are contiguous. Lane 1, column 2 is
  // positions[1 * 5 + 2], expected to be 3 + 2 = 5, while its draft 2 is drafts[1 * 4 + 2].
  const auto drafts = TinyForward::read_i32(frame.drafts);
  const auto positions = TinyForward::read_i32(frame.block_positions);
  std::int32_t decisive = 0;
  for (std::int32_t b = 0; b < kLanes; ++b) {
    for (std::int32_t j = 0; j <= kWindow; ++j) EXPECT_EQ(positions[b * (kWindow + 1) + j], lengths[b] + j);
    const nlohmann::json& steps = records[b]["dflash"]["steps"];
    for (std::int32_t j = 0; j < kWindow; ++j) {
      const std::int32_t draft = drafts[b * kWindow + j];
      EXPECT_GE(draft, 0);
      EXPECT_LT(draft, f.public_tokens());
      // Where the reference does not call its choice decisive, a draft only has to be a public
      // token.
      if (steps[j]["decisive"].get<bool>()) {
        EXPECT_EQ(draft, steps[j]["draft"].get<std::int32_t>()) << "lane " << b << " draft " << j;
        ++decisive;
      }
    }
  }
  // Half of the eight drafts must have been compared, so the test cannot pass on range checks
  // alone.
  EXPECT_GE(decisive, 4);
}

TEST(DFlashHead, LayerPlacesCountEachKindAndDFlash2IsAllLocal) {
  DraftConfig config;
  config.num_hidden_layers = 4;
  config.layer_types = {1, 0, 1, 0};
  std::vector<DraftLayerPlace> places = draft_layer_places(config);
  ASSERT_EQ(places.size(), 4u);
  // The index counts within a kind, not over the depth: layer 2 is local 1 because layer 0 took
  // local 0, and layer 3 is full 1.
  const std::vector<std::pair<bool, std::uint32_t>> expected = {{true, 0}, {false, 0}, {true, 1}, {false, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(places[i].local, expected[i].first) << i;
    EXPECT_EQ(places[i].index, expected[i].second) << i;
  }
  // The layer types are left as they were, so this shows that DFlash2 overrides them: layers 1 and
  // 3 turn local and the index becomes the depth.
  config.dflash2.emplace();
  places = draft_layer_places(config);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(places[i].local);
    EXPECT_EQ(places[i].index, i);
  }
}

TEST(DFlashHead, AppendRefusesBadInputsBeforeAnyWork) {
  TinyForward f(dflash_options());
  DraftState state(f, model_draft(f));
  const std::int32_t width = static_cast<std::int32_t>(model_draft(f).target_layer_ids.size()) * f.hidden();
  const std::int32_t wide = 2050;  // beyond the sliding window of 2048
  DeviceArena operands(16ull << 20);
  // Nothing fills these tensors, as the refusals depend on types, shapes, ranges and the count
  // storage.
  const Tensor features = operands.allocate_tensor(DType::BF16, {width, wide}, 256);
  const Tensor positions = operands.allocate_tensor(DType::I32, {wide}, 256);
  const Tensor wrong_dtype = operands.allocate_tensor(DType::FP32, {width, 4}, 256);
  const Tensor wrong_width = operands.allocate_tensor(DType::BF16, {width - 1, 4}, 256);
  // Holds the single value 0 and serves as both slot and row; the name refers to its length.
  const Tensor one = f.i32({0}, {1});
  struct Case {
    const char* name;
    Tensor features;
    std::int32_t columns;
    AppendCountRange range;
    bool prefill_count;
    const char* message;
  };
  // The two oversized cases isolate one condition each. The first has count storage but a range
  // that starts at 0; the second has the exact range {2050, 2050} but no storage.
  const std::vector<Case> cases = {
      {"fp32 features", wrong_dtype, 4, {4, 4}, true, "DFlash context append inputs are invalid"},
      {"feature width", wrong_width, 4, {4, 4}, true, "DFlash context append inputs are invalid"},
      {"oversized, not a full prefix",
       features,
       wide,
       {0, wide},
       true,
       "DFlash oversized local append requires an exact full-prefix commit"},
      {"oversized, no count storage",
       features,
       wide,
       {wide, wide},
       false,
       "DFlash prefill count storage is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor counts = f.i32({c.columns}, {1});
    try {
      append_masked_draft(state.append_context(c.prefill_count), c.features, positions.slice(0, 0, c.columns),
                          counts, one, one, c.range);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A DFlash2 draft materializes its context with the fused operation,
  // whose kernels take only the five-layer draft: the cuda backend (and the
  // host under exact admission) refuses the tiny draft.
  DraftConfig fused = model_draft(f);
  // Marks every layer local, so the state built from it has two rings and no full KV cache.
  fused.dflash2.emplace();
  DraftState fused_state(f, fused);
  const Tensor counts = f.i32({4}, {1});
  set_kernel_shape_admission(ShapeAdmission::Exact);
  try {
    append_masked_draft(fused_state.append_context(), features.slice(1, 0, 4), positions.slice(0, 0, 4),
                        counts, one, one, {4, 4});
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "masked draft context: config is outside the fused materialization contract");
  }
  // The setter takes no fixture or context, so the mode would otherwise stay Exact for the tests
  // that follow.
  set_kernel_shape_admission(ShapeAdmission::Structural);
}

// A draft whose every layer attends to the full context has no window: its
// one-row appends of any range take every column into the Full KV cache.
TEST(DFlashHead, DraftWithoutLocalLayersAppendsAnyRange) {
  TinyForward f(dflash_options());
  DraftConfig all_full = model_draft(f);
  // The layer count is kept and each type set to 0, full attention. No ring is planned then, and
  // the draft context is built with a null ring pointer.
  all_full.layer_types.assign(all_full.layer_types.size(), 0);
  all_full.sliding_window.reset();
  DraftState state(f, all_full);
  const std::int32_t width = static_cast<std::int32_t>(all_full.target_layer_ids.size()) * f.hidden();
  DeviceArena operands(1ull << 20);
  const Tensor features = operands.allocate_tensor(DType::BF16, {width, 3}, 256);
  auto* raw = reinterpret_cast<std::uint16_t*>(features.data);
  // The features have to be nonzero, since the cache starts zeroed and a written zero key would
  // look the same as an untouched one.
  for (std::int64_t i = 0; i < features.elements(); ++i) raw[i] = 0x3f80;  // 1.0
  const Tensor positions = f.i32({10, 11, 12}, {3});
  // Slot 0 is paired with row 1 on purpose of the checks below: the keys must appear in the pages
  // of row 1 and not in those of row 0. The range {0, 3} is not exact, and no count storage is
  // given.
  append_masked_draft(state.append_context(false), features, positions, f.i32({3}, {1}), f.i32({0}, {1}),
                      f.i32({1}, {1}), {0, 3});
  f.sync();
  for (std::int32_t p = 10; p < 13; ++p) EXPECT_TRUE(state.full_key_written(1, p)) << p;
  // Position 13 is one past the last column appended, and lane 0 would hold position 10 if the
  // slot had been used as the row.
  EXPECT_FALSE(state.full_key_written(1, 13));
  EXPECT_FALSE(state.full_key_written(0, 10));
  EXPECT_LE(f.scratch().peak(), masked_draft_append_workspace(f.weights(), 3, 1));
}

TEST(DFlashHead, ProposalRefusesBeforeAnyLayerRuns) {
  TinyForward f(dflash_options());
  DraftState state(f, model_draft(f));
  DFlashProposalFrame frame;  // never read: every refusal precedes the device work
  const DFlashEnvelopes envelopes{{{0, 8}, {0, 8}, {0, 3}}};
  DFlashHeadContext head{
      f.device().execution_device(), &f.weights(), &f.scratch(), &state.draft(), f.public_tokens(), true};
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          dflash_proposal_head(head, frame, 1, 2, envelopes);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "optimized DFlash proposal head is unavailable");
          throw;
        }
      },
      std::logic_error);
  head.optimized_head = false;
  // Each pair has one bad value beside a good one, so batch sizes 0 and 9 and windows 0 and 16 are
  // each refused on their own account.
  for (const auto& [batch, window] : {std::pair{0, 2}, std::pair{9, 2}, std::pair{1, 0}, std::pair{1, 16}}) {
    EXPECT_THROW(dflash_proposal_head(head, frame, batch, window, envelopes), std::invalid_argument);
  }
  head.draft = nullptr;
  EXPECT_THROW(dflash_proposal_head(head, frame, 1, 2, envelopes), std::logic_error);
}

TEST(DFlashHead, DFlash2RefusesNumericsOutsideItsFusedNormAndRope) {
  TinyOptions options = dflash_options();
  options.model = "tiny-dflash2";
  TinyForward f(options);
  ASSERT_TRUE(model_draft(f).dflash2.has_value());
  // The edit goes to the weights' configuration because the proposal takes its norm and RoPE
  // constants from there; the state keeps its own copy.
  DraftConfig* config = const_cast<DraftConfig*>(&model_draft(f));
  const DraftConfig kept = *config;
  DraftState state(f, kept);
  DFlashProposalFrame frame;
  const DFlashEnvelopes envelopes{{{0, 8}, {0, 8}, {0, 3}}};
  const DFlashHeadContext head{
      f.device().execution_device(), &f.weights(), &f.scratch(), &state.draft(), f.public_tokens(), false};
  // Each pair breaks one constant and keeps the other at its required value. Both are assigned on
  // every pass, so the first case's epsilon does not linger in the second.
  for (const auto& [eps, theta] : {std::pair{1e-5f, 1e7f}, std::pair{1e-6f, 1e6f}}) {
    config->rms_norm_eps = eps;
    config->rope_theta = theta;
    try {
      dflash_proposal_head(head, frame, 1, 1, envelopes);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DFlash2: fused norm/RoPE requires epsilon=1e-6 and theta=1e7");
    }
  }
  *config = kept;
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
