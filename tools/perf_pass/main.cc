// drelix-perf-pass MODEL --out FILE [--context N] [--batch B] [--kv-dtype D]
//                  [--prefill-chunk C | --verify W | --dflash K | --dflash2 K]:
// one ordinary decode pass of B rows (1..8) at context N (every row's next
// token at position N) on the emulated device with its memory accounting on
// (the accounting tree, scripts/build.sh accounting), or with
// --prefill-chunk one prompt chunk of C tokens of one row at positions N to
// N + C - 1, its last token sampled, or with --verify W a target
// verification of W (1..16) columns for each of the B rows at positions N to
// N + W - 1 (the speculative round's target pass: a token and W - 1 drafts,
// the GDN layers recording their replay inputs), or with --dflash K
// (--dflash2 K) one DFlash (DFlash2) round of a model with that draft head,
// as the
// program's DFlash round runs it: the features of the K + 1 positions
// before N enter the draft context, the draft head proposes K drafts per
// row from the context of N positions, and the target verifies the anchor
// and the drafts at positions N to N + K (its feature capture keeping the
// verified columns' features). The context is written directly, not
// prefilled: every row's KV pages up to N are mapped and filled with a fixed
// byte pattern, and its recurrent state slot is zero; a DFlash round's draft
// context (its rings, its Full KV pages up to N and its stored features)
// is zero.
// A prefill chunk's launches of more than kWholeGridBlocks blocks run a
// sample of about that many blocks (chosen by a hash of the block index;
// "blocks" in the record says how many ran), except the kernels whose
// blocks meet through atomics (argmax, sampling, top-k) and the sparse
// MoE's (its routing decides its expert launches' work, which differs
// from block to block): the prefill's
// heavy kernels give every block of a grid the same work, or work that
// grows evenly along an axis (causal attention), so the sample's work
// scaled by the block count is the launch's.
// Writes one JSON line per kernel launch of the pass to FILE: the launch's
// traffic (backend/sim/memory_accounting.h) and where in the pass it ran
// ("section": "head" before the first layer, "layer" inside one, with
// "layer" and "kind" gdn|full, "tail" after the last, "draft" in a DFlash
// round's context append or proposal, with "part" append|proposal), then a
// last line
// {"model": ...} with the geometry the pass ran at.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact/artifact_reader.h"
#include "backend/sim/block_sample.h"
#include "backend/sim/memory_accounting.h"
#include "core/arena.h"
#include "core/cyclic_kv_cache.h"
#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "models/qwen3_5/execution/dflash_feature_sink.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/execution/speculative/dflash_head.h"
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"
#include "models/qwen3_5/execution/speculative/speculative_verify.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/frontend/frontend_resources.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/persistent_layout.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "ops/launcher/prepare_ragged_prefix.h"
#include "ops/sampling/speculative_round.h"
#include "ops/sampling_config.h"
#include "runtime/engine/public/trace.h"
#include "runtime/engine/public/trace_tool.h"

namespace {

namespace q = drelix::models::qwen3_5;
namespace accounting = drelix::sim::accounting;
using nlohmann::json;

// A named range of device memory the launches' sectors are attributed to.
struct Region {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string name;                  // a weight object's name, or the kind
  std::string kind;                  // weight, state, kv or activation
  std::vector<std::uint64_t> shape;  // a weight's
};
std::vector<Region> g_regions;  // in address order, disjoint

// Per region the launch touched: its distinct sectors read and written.
json region_traffic(const accounting::LaunchTraffic& r) {
  struct Sums {
    std::uint64_t read = 0, written = 0;
  };
  std::vector<Sums> sums(g_regions.size());
  std::uint64_t outside = 0;
  std::size_t at = 0;
  for (const accounting::SectorPage& page : r.sectors) {
    for (int half = 0; half < 2; ++half) {
      const std::uint64_t any = page.read[half] | page.written[half];
      for (std::uint64_t bits = any; bits != 0; bits &= bits - 1) {
        const int bit = __builtin_ctzll(bits);
        const std::uintptr_t address = page.page * 4096 + (half * 64 + bit) * accounting::kSectorBytes;
        // Pages come in address order: the region cursor only moves on.
        while (at < g_regions.size() && g_regions[at].end <= address) ++at;
        if (at == g_regions.size() || address < g_regions[at].start) {
          ++outside;
          continue;
        }
        if ((page.read[half] >> bit) & 1u) ++sums[at].read;
        if ((page.written[half] >> bit) & 1u) ++sums[at].written;
      }
    }
  }
  json out = json::array();
  for (std::size_t i = 0; i < g_regions.size(); ++i) {
    if (sums[i].read == 0 && sums[i].written == 0) continue;
    json region = {{"name", g_regions[i].name},
                   {"kind", g_regions[i].kind},
                   {"bytes", g_regions[i].end - g_regions[i].start},
                   {"read", sums[i].read * accounting::kSectorBytes},
                   {"written", sums[i].written * accounting::kSectorBytes}};
    if (!g_regions[i].shape.empty()) region["shape"] = g_regions[i].shape;
    out.push_back(std::move(region));
  }
  if (outside != 0) out.push_back({{"name", "other"}, {"kind", "other"}, {"read", outside * 32}});
  return out;
}

// Where the pass is: the open trace ranges (their registered names and
// payloads), from a recording trace tool.
struct Ranges {
  std::deque<std::string> names;  // registered strings; handles point here
  std::vector<std::pair<const std::string*, std::uint64_t>> open;
  std::vector<json>* launches = nullptr;
  bool seen_layer = false;
};
Ranges g_ranges;

// The launches that ran since the last range event belong to the innermost
// layer range open now (kernels run as they are enqueued: eager streams).
void take_launches() {
  for (accounting::LaunchTraffic& r : accounting::take_launches()) {
    json line;
    std::string section = g_ranges.seen_layer ? "tail" : "head";
    for (auto it = g_ranges.open.rbegin(); it != g_ranges.open.rend(); ++it) {
      const std::string& name = *it->first;
      if (name == "dflash.context_append" || name == "dflash.proposal") {
        section = "draft";
        line["part"] = name == "dflash.proposal" ? "proposal" : "append";
        break;
      }
      if (name.find(".layer.") == std::string::npos) continue;
      section = "layer";
      line["layer"] = it->second;
      line["kind"] = name.substr(name.rfind('.') + 1);
      break;
    }
    line["section"] = section;
    line["kernel"] = r.kernel;
    line["name"] = r.name;
    line["grid"] = {r.grid.x, r.grid.y, r.grid.z};
    line["block"] = {r.block.x, r.block.y, r.block.z};
    line["dynamic_shared_bytes"] = r.dynamic_shared_bytes;
    line["dependent"] = r.dependent;
    line["cooperative"] = r.cooperative;
    line["blocks"] = r.blocks;
    line["dram_bytes"] = r.dram_bytes;
    line["dram_read_bytes"] = r.dram_read_bytes;
    line["dram_written_bytes"] = r.dram_written_bytes;
    line["requested_bytes"] = r.requested_bytes;
    line["async_copy_bytes"] = r.async_copy_bytes;
    line["bulk_copy_bytes"] = r.bulk_copy_bytes;
    json mma = json::object();
    for (int i = 0; i < accounting::kMmaKinds; ++i) {
      if (r.mma[i] == 0) continue;
      const accounting::MmaShape& shape = accounting::mma_shape(static_cast<accounting::MmaKind>(i));
      mma[shape.name] = {{"instructions", r.mma[i]},
                         {"flops", 2ull * shape.m * shape.n * shape.k * r.mma[i]}};
    }
    line["mma"] = mma;
    line["regions"] = region_traffic(r);
    g_ranges.launches->push_back(std::move(line));
  }
}

drelix::TraceDomainHandle domain_create(const char*) { return &g_ranges; }
drelix::TraceStringHandle register_string(drelix::TraceDomainHandle, const char* text) {
  g_ranges.names.emplace_back(text);
  return &g_ranges.names.back();
}
int range_push(drelix::TraceDomainHandle, const drelix::TraceEventAttributes* attributes) {
  take_launches();
  const auto* name = static_cast<const std::string*>(attributes->message);
  static const std::string unnamed;
  g_ranges.open.emplace_back(name != nullptr ? name : &unnamed, attributes->payload);
  if (name != nullptr && name->find(".layer.") != std::string::npos) g_ranges.seen_layer = true;
  return 0;
}
int range_pop(drelix::TraceDomainHandle) {
  take_launches();
  if (!g_ranges.open.empty()) g_ranges.open.pop_back();
  return 0;
}

struct Options {
  std::string model;
  std::string out;
  std::uint32_t context = 4096;
  std::int32_t batch = 1;
  std::uint8_t kv_dtype = 0;
  std::uint32_t prefill_chunk = 0;  // 0: a decode pass
  std::int32_t verify = 0;          // columns of a target verification; 0: none
  std::int32_t dflash = 0;          // drafts of a DFlash round; 0: none
  bool dflash2 = false;             // the round is DFlash2's
  // The columns per row of the target's verification.
  std::int32_t verify_width() const { return dflash != 0 ? dflash + 1 : verify; }
};

constexpr std::uint64_t kWholeGridBlocks = 64;

// Every block of a launch up to kWholeGridBlocks blocks, else about that many;
// every block of the kernels whose blocks meet through atomics and of the
// sparse MoE's prefill: its routing's outputs (each token's experts, the
// experts' counts, offsets and tiles) decide every later launch's work, and
// its expert launches' blocks do unequal work (each its expert's tokens;
// the grid's blocks past the routed tiles return at once).
bool sampled_block(const std::string& kernel, const dim3& block) {
  for (const char* whole : {"argmax", "sample", "topk", "accept", "sparse_moe_prefill"}) {
    if (kernel.find(whole) != std::string::npos) return true;
  }
  const dim3 grid = accounting::counted_grid();
  const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
  if (blocks <= kWholeGridBlocks) return true;
  std::uint64_t h = (std::uint64_t{block.x} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{block.y} << 21) ^
                    (std::uint64_t{block.z} << 42);
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h % ((blocks + kWholeGridBlocks - 1) / kWholeGridBlocks) == 0;
}

Options parse(int argc, char** argv) {
  Options o;
  static const char* const kDtypes[] = {"bf16", "int8", "fp8", "nvfp4", "k8v4"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--out") {
      o.out = value();
    } else if (a == "--context") {
      o.context = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (a == "--batch") {
      o.batch = std::stoi(value());
    } else if (a == "--prefill-chunk") {
      o.prefill_chunk = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (a == "--verify") {
      o.verify = std::stoi(value());
    } else if (a == "--dflash" || a == "--dflash2") {
      o.dflash = std::stoi(value());
      o.dflash2 = a == "--dflash2";
    } else if (a == "--kv-dtype") {
      const std::string d = value();
      bool known = false;
      for (std::uint8_t k = 0; k < 5; ++k) {
        if (d == kDtypes[k]) {
          o.kv_dtype = k;
          known = true;
        }
      }
      if (!known) throw std::invalid_argument("invalid kv-dtype: " + d);
    } else if (o.model.empty() && a.rfind("--", 0) != 0) {
      o.model = a;
    } else {
      throw std::invalid_argument("unknown argument: " + a);
    }
  }
  if (o.model.empty() || o.out.empty()) throw std::invalid_argument("a model and --out are required");
  if (o.batch < 1 || o.batch > 8) throw std::invalid_argument("--batch must be 1..8");
  if (o.context < 1) throw std::invalid_argument("--context must be positive");
  if (o.prefill_chunk != 0 && o.batch != 1) throw std::invalid_argument("a prefill chunk runs one row");
  if (o.verify < 0 || o.verify > 16) throw std::invalid_argument("--verify must be 1..16");
  if (o.dflash < 0 || o.dflash > 15) throw std::invalid_argument("--dflash must be 1..15");
  if ((o.verify != 0) + (o.prefill_chunk != 0) + (o.dflash != 0) > 1)
    throw std::invalid_argument("--verify, --dflash and --prefill-chunk exclude each other");
  if (o.dflash != 0 && o.context < static_cast<std::uint32_t>(o.dflash) + 1)
    throw std::invalid_argument("--dflash needs a context of more than K positions");
  return o;
}

q::FrontendResources load_frontend(drelix::artifact::LoadSession& session, const q::ModelConfig& config) {
  return q::load_frontend_resources(session, config);
}

// A DFlash round's per-row inputs (the round state's ingress fields: the
// anchor, the verified frontier N, the draft context's frontier N - K - 1,
// the K drafts verified, the K + 1 columns; one lane, state slot and draft
// KV row per row) and its outputs.
struct DFlashRound {
  drelix::Tensor anchors, frontier, context_frontier, draft_extent, round_length, window_columns, lanes;
  drelix::Tensor append_positions, append_counts, block_ids, block_positions, drafts, candidate_ids,
      proposal_q;
  drelix::Tensor verify_ids, verify_positions, licensed_tokens, licensed_counts, accepted, accepted_hidden;
  drelix::Tensor continuation_hidden;
  ops::SamplingConfig* sampling = nullptr;
};

// The target pass's own tensors of a round.
struct TargetColumns {
  drelix::Tensor kv_rows, slots, rope_positions, hidden, logits, argmax;  // [B]; [K + 1, B] ...
};

// One DFlash round, as the program's DFlash round forward runs it: the
// stored features of each row's positions [context frontier, frontier)
// enter the draft context, the draft head proposes K drafts from it, and
// the target verifies the anchor and the drafts (greedy acceptance for
// DFlash, sparse for DFlash2), its feature capture storing the verified
// columns' features for the next round.
void dflash_round(const drelix::CudaDevice& device, const q::ModelWeights& weights,
                  drelix::DeviceArena& scratch, const q::execution::MaskedDraftContext& draft,
                  q::execution::TextContext& text, q::RoundState& io, const DFlashRound& r,
                  const TargetColumns& target, const drelix::GdnReplayRecords* records, std::int32_t batch,
                  std::int32_t window, const q::execution::DFlashEnvelopes& envelopes,
                  ops::CausalAttentionExecutionEnvelope target_envelope) {
  using namespace drelix;
  const cudaStream_t stream = device.stream();
  const std::int32_t columns = window + 1;
  const Tensor& pending = draft.pending_features();
  {
    const TraceRange append(TraceMessage::DflashContextAppend, TraceCategory::Dflash,
                            static_cast<std::uint64_t>(columns * batch));
    scratch.reset();
    const Tensor block = scratch.allocate_tensor(DType::BF16, {pending.ne[0], columns, batch}, 256);
    ops::prepare_ragged_prefix(pending, r.lanes, r.context_frontier, r.frontier, block, r.append_positions,
                               r.append_counts, stream);
    q::execution::append_masked_draft({device.execution_device(), &weights, &scratch, &io, &draft}, block,
                                      r.append_positions, r.append_counts, r.lanes, r.lanes, {0, columns});
  }
  q::execution::DFlashProposalFrame proposal;
  proposal.anchors = r.anchors;
  proposal.context_lengths = r.frontier;
  proposal.valid_columns = r.window_columns;
  proposal.slots = r.lanes;
  proposal.kv_rows = r.lanes;
  proposal.block_ids = r.block_ids;
  proposal.block_positions = r.block_positions;
  proposal.drafts = r.drafts;
  proposal.candidate_ids = r.candidate_ids;
  proposal.proposal_q = r.proposal_q;
  proposal.sampling = r.sampling;
  const auto domain = static_cast<std::int32_t>(weights.model->frontend.public_token_count);
  const q::execution::DFlashHeadContext head{
      device.execution_device(), &weights, &scratch, &draft, domain, false};
  q::execution::dflash_proposal_head(head, proposal, batch, window, envelopes);

  ops::speculative_prepare_verify_inputs(r.anchors, r.drafts, r.frontier, r.draft_extent, r.verify_ids,
                                         r.verify_positions, stream);
  q::execution::DFlashFeatureSink sink;
  sink.batch_features = &pending;
  sink.batch_indices = r.lanes;
  sink.batch_counts = r.round_length;
  sink.batch_width = columns;
  sink.batch_rows = batch;
  sink.layers = weights.model->config.draft->target_layer_ids;
  const TraceRange range(TraceMessage::DecodeDflashTarget, TraceCategory::Dflash,
                         static_cast<std::uint64_t>(columns * batch));
  q::execution::SpeculativeVerifyFrame frame;
  frame.verify_ids = r.verify_ids;
  frame.cache_positions = r.verify_positions;
  frame.rope_positions = target.rope_positions;
  frame.valid_columns = r.round_length;
  frame.kv_rows = target.kv_rows;
  frame.slots = target.slots;
  frame.continuation_rows = r.lanes;
  frame.target_hidden = target.hidden;
  frame.target_logits = target.logits;
  frame.target_argmax = target.argmax;
  frame.drafts = r.drafts;
  frame.current_extents = r.draft_extent;
  frame.candidate_ids = r.candidate_ids;
  frame.proposal_q = r.proposal_q;
  frame.round_lengths = r.frontier;
  frame.round_anchors = r.anchors;
  frame.licensed_tokens = r.licensed_tokens;
  frame.licensed_counts = r.licensed_counts;
  frame.accepted = r.accepted;
  frame.accepted_hidden = r.accepted_hidden;
  frame.replay_records = records;
  frame.sampling_configs = r.sampling;
  frame.feature_sink = &sink;
  scratch.reset();
  text.speculative_target_verify(r.continuation_hidden, frame, target_envelope);
}

json run(const Options& o, std::vector<json>& launches) {
  using namespace drelix;
  CudaDevice device(0);
  std::unique_ptr<artifact::ArtifactReader> reader = artifact::open_artifact(o.model);
  q::LoadOptions load;
  if (o.dflash != 0) load.speculative_backend = o.dflash2 ? 3 : 2;
  std::unique_ptr<q::ModelLoadPlan> plan = q::plan_model_load(*reader, load, load_frontend);
  std::unique_ptr<q::LoadedModel> model = q::execute_load_plan(plan, device, nullptr);
  // A round's acceptance and top-k proposal take the real vocabulary's
  // public tokens only; the generated tokenizer has few.
  constexpr std::uint32_t kPublicTokens = 248077;
  if (o.dflash != 0 && model->config.text.vocab_size > kPublicTokens)
    model->frontend.public_token_count = kPublicTokens;
  const q::ModelWeights weights = q::bind_model_weights(*model);
  const q::TextConfig& text = model->config.text;
  const q::AttentionConfig& attention = text.attention.value();
  const q::GdnConfig& gdn = text.gdn.value();
  const std::uint32_t capacity = o.context + o.prefill_chunk + 64;
  const std::uint32_t pages_per_row = (capacity + 63) / 64;

  WorkspaceLayout layout;
  q::execution::PagedKVGeometryRequest request;
  request.main_layers = static_cast<std::uint32_t>(text.full_attention_layers);
  request.capacity_tokens = capacity;
  request.kv_heads = static_cast<std::int32_t>(attention.num_key_value_heads);
  request.head_dim = static_cast<std::int32_t>(attention.head_dim);
  request.kv_dtype = o.kv_dtype;
  request.execution_rows = o.batch;
  request.main_physical_pages = pages_per_row * static_cast<std::uint32_t>(o.batch);
  const q::execution::PagedKVGeometryPair kv_geometry =
      q::execution::make_paged_kv_geometry_pair(layout, request);
  LinearAttentionStateSpec spec;
  spec.layers = static_cast<std::uint32_t>(text.linear_attention_layers);
  spec.conv_channels = static_cast<std::int32_t>(gdn.conv_channels());
  spec.conv_width = static_cast<std::int32_t>(gdn.linear_conv_kernel_dim) - 1;
  spec.value_heads = static_cast<std::int32_t>(gdn.linear_num_value_heads);
  spec.value_head_dim = static_cast<std::int32_t>(gdn.linear_value_head_dim);
  spec.key_head_dim = static_cast<std::int32_t>(gdn.linear_key_head_dim);
  spec.slot_count = o.batch;
  const LinearAttentionStatePoolLayout pool_layout = LinearAttentionStatePool::plan(layout, spec);
  GdnReplayGeometry replay;
  replay.layer_count = static_cast<std::int32_t>(text.linear_attention_layers);
  replay.record_capacity = o.batch;
  replay.width = std::max(o.verify_width(), 1);
  replay.conv_channels = spec.conv_channels;
  replay.qk_heads = static_cast<std::int32_t>(gdn.linear_num_key_heads);
  replay.value_heads = spec.value_heads;
  replay.key_dim = spec.key_head_dim;
  replay.value_dim = spec.value_head_dim;
  std::optional<GdnReplayLayout> replay_layout;
  if (o.verify_width() != 0) replay_layout = GdnReplayLayout::plan(layout, replay);
  // A DFlash round's draft context: the rings of the local draft layers, the
  // Full KV cache of the full ones, the stored target features.
  const bool dflash = o.dflash != 0;
  if (dflash && (!weights.draft || !model->config.draft))
    throw std::invalid_argument("--dflash needs a model with a DFlash or DFlash2 head");
  std::optional<CyclicKVCacheLayout> rings_layout;
  q::DFlashPersistentPart draft_part;
  std::int32_t feature_width = 0;
  if (dflash) {
    const q::DraftConfig& draft = *model->config.draft;
    std::uint32_t locals = 0, fulls = 0;
    for (const auto& place : q::execution::draft_layer_places(draft)) (place.local ? locals : fulls) += 1;
    const auto heads = static_cast<std::int32_t>(draft.num_key_value_heads);
    const auto head_dim = static_cast<std::int32_t>(draft.head_dim);
    feature_width = static_cast<std::int32_t>(draft.target_layer_ids.size() * text.hidden_size);
    if (locals > 0) {
      rings_layout = CyclicKVCache::plan(
          layout, locals, static_cast<std::int32_t>(draft.sliding_window.value()), heads, head_dim, o.batch);
    }
    if (fulls > 0) {
      q::PagedKvCachePlan plan;
      plan.planes = PagedKVCache::plan_layout(layout, {static_cast<std::int32_t>(request.main_physical_pages),
                                                       q::dflash_full_kv_geometry(draft, fulls)});
      plan.tables = PagedKVExecutionTables::plan(layout, pages_per_row, o.batch);
      draft_part.full_kv = plan;
    }
    draft_part.full_attention_layers = fulls;
    draft_part.max_context = capacity;
    draft_part.kv_heads = draft.num_key_value_heads;
    draft_part.prefill_target_features =
        layout.reserve_tensor("DFlash prefill target features", DType::BF16, {feature_width, 64}, 256);
    draft_part.prefill_target_positions =
        layout.reserve_tensor("DFlash prefill target positions", DType::I32, {64}, 256);
    draft_part.pending_target_features = layout.reserve_tensor("DFlash pending target features", DType::BF16,
                                                               {feature_width, o.dflash + 1, o.batch}, 256);
  }

  DeviceArena persistent(layout.total_bytes(256));
  const DeviceSpan span{persistent.base(), persistent.capacity()};
  // The draft context starts zero (its rings, pages and features).
  if (dflash) std::memset(reinterpret_cast<void*>(span.address), 0, span.bytes);
  q::execution::PagedKVCachePair kv = q::execution::build_paged_kv_cache_pair(span, kv_geometry);
  LinearAttentionStatePool pool(span, pool_layout);
  std::optional<GdnReplayRecords> records;
  if (replay_layout) records = GdnReplayLayout::resolve(span, *replay_layout);
  pool.zero_state(device.stream());
  PagedKVCache& kv_pool = kv.main().pool();
  const double kv_token_bytes = static_cast<double>(kv_pool.geometry().page_bytes()) / 64.0 /
                                static_cast<double>(text.full_attention_layers);
  PagedKVReservation reservation(&kv_pool);
  kv_pool.resize_reservation(reservation, request.main_physical_pages);
  std::vector<std::vector<PagedKVPageHandle>> pages(static_cast<std::size_t>(o.batch));
  std::vector<PagedKVExecutionRow> rows;
  for (std::int32_t r = 0; r < o.batch; ++r) {
    pages[r].reserve(pages_per_row);
    kv_pool.materialize(reservation, pages_per_row, pages[r]);
    rows.push_back(kv.main().tables().bind_execution_row(r));
    kv.main().tables().publish_mapping(rows.back(), 0, pages[r], device.stream());
  }
  for (const auto& row_pages : pages) kv_pool.zero_pages(row_pages, device.stream());
  std::optional<CyclicKVCache> rings;
  std::optional<q::execution::MaskedDraftContext> draft;
  std::optional<PagedKVReservation> draft_reservation;
  std::vector<std::vector<PagedKVPageHandle>> draft_pages(static_cast<std::size_t>(o.batch));
  std::vector<PagedKVExecutionRow> draft_rows;
  if (dflash) {
    if (rings_layout) rings.emplace(CyclicKVCache::validate_layout(span, *rings_layout));
    draft.emplace(rings ? &*rings : nullptr, span, draft_part, *model->config.draft);
    if (const q::execution::PagedKVLayerCache* full = draft->full_kv()) {
      PagedKVCache& draft_pool = full->pool();
      draft_reservation.emplace(&draft_pool);
      draft_pool.resize_reservation(*draft_reservation, request.main_physical_pages);
      for (std::int32_t r = 0; r < o.batch; ++r) {
        draft_pages[r].reserve(pages_per_row);
        draft_pool.materialize(*draft_reservation, pages_per_row, draft_pages[r]);
        draft_rows.push_back(full->tables().bind_execution_row(r));
        full->tables().publish_mapping(draft_rows.back(), 0, draft_pages[r], device.stream());
      }
    }
  }
  device.synchronize();

  const std::int32_t width = std::max(o.verify_width(), 1);
  const auto extent = o.context + static_cast<std::uint32_t>(width);
  const ops::CausalAttentionExecutionEnvelope envelope{extent, extent};
  // The draft passes attend to a context of N positions; the append takes
  // up to K + 1 columns a row.
  const q::execution::DFlashEnvelopes draft_envelopes{
      {{0, o.context}, {0, o.context}, {0, static_cast<std::uint32_t>(width)}}};
  const bool dflash2 = dflash && model->config.draft->dflash2.has_value();
  const std::uint64_t workspace =
      o.prefill_chunk != 0 ? q::execution::text_prefill_workspace(
                                 weights, o.kv_dtype, static_cast<std::int32_t>(o.prefill_chunk),
                                 {o.context + o.prefill_chunk, o.context + o.prefill_chunk})
      : o.verify != 0 ? q::execution::target_verify_workspace(weights, o.kv_dtype, width, o.batch, envelope)
      : dflash
          ? std::max<std::uint64_t>(
                {q::execution::masked_draft_append_workspace(weights, width, o.batch) +
                     2ull * static_cast<std::uint64_t>(feature_width) * width * o.batch + 256,
                 q::execution::dflash_proposal_workspace(weights, o.batch, o.dflash, draft_envelopes, false),
                 q::execution::speculative_verify_workspace(weights, o.kv_dtype, o.dflash, o.batch, envelope,
                                                            dflash2)})
          : q::execution::ordinary_decode_workspace(weights, o.kv_dtype, o.batch, envelope);
  DeviceArena scratch(workspace + (16ull << 20));
  DeviceArena buffers(dflash ? (256ull << 20) : (64ull << 20));
  q::RoundState io;
  const auto vocab = static_cast<std::int32_t>(text.vocab_size);
  const auto hidden = static_cast<std::int32_t>(text.hidden_size);
  io.step.token = buffers.allocate_tensor(DType::I32, {1});
  io.step.pos = buffers.allocate_tensor(DType::I32, {1});
  io.step.rope_position = buffers.allocate_tensor(DType::I32, {1});
  io.step.rope_delta = buffers.allocate_tensor(DType::I32, {1});
  io.step.logits = buffers.allocate_tensor(DType::BF16, {vocab, 1});
  io.step.text_kv_row = buffers.allocate_tensor(DType::I32, {1});
  std::memset(reinterpret_cast<void*>(io.step.text_kv_row.data), 0, io.step.text_kv_row.bytes());
  const auto i32 = [&](const std::vector<std::int32_t>& values) {
    const Tensor t = buffers.allocate_tensor(DType::I32, {static_cast<std::int32_t>(values.size())});
    std::memcpy(reinterpret_cast<void*>(t.data), values.data(), t.bytes());
    return t;
  };
  // Column-major [W, B]: row b's columns at positions N .. N + W - 1.
  std::vector<std::int32_t> tokens, positions, row_ids, slots, valid;
  for (std::int32_t b = 0; b < o.batch; ++b) {
    for (std::int32_t w = 0; w < width; ++w) {
      tokens.push_back(17 + 31 * b + 7 * w);
      positions.push_back(static_cast<std::int32_t>(o.context) + w);
    }
    row_ids.push_back(b);
    slots.push_back(b);
    valid.push_back(width);
  }
  const bool verifies = o.verify_width() != 0;
  const auto columns = [&](Tensor t) { return verifies ? t.view({width, o.batch}) : t; };
  const Tensor ids = columns(i32(tokens)), cache = columns(i32(positions)), rope = columns(i32(positions)),
               kv_rows = i32(row_ids), source = i32(slots), destination = i32(slots),
               valid_columns = i32(valid);
  const Tensor hidden_out = verifies ? buffers.allocate_tensor(DType::BF16, {hidden, width, o.batch})
                                     : buffers.allocate_tensor(DType::BF16, {hidden, o.batch});
  const Tensor logits = verifies ? buffers.allocate_tensor(DType::BF16, {vocab, width, o.batch})
                                 : buffers.allocate_tensor(DType::BF16, {vocab, o.batch});
  const Tensor verified = buffers.allocate_tensor(DType::I32, {width, o.batch});
  const Tensor no_final_hidden;
  DFlashRound round;
  if (dflash) {
    const std::int32_t k = o.dflash, b = o.batch;
    const auto n = static_cast<std::int32_t>(o.context);
    const auto each = [&](std::int32_t value) { return i32(std::vector<std::int32_t>(b, value)); };
    const auto zeros = [&](DType dtype, std::initializer_list<std::int32_t> shape) {
      const Tensor t = buffers.allocate_tensor(dtype, shape);
      std::memset(reinterpret_cast<void*>(t.data), 0, t.bytes());
      return t;
    };
    std::vector<std::int32_t> anchors;
    for (std::int32_t r = 0; r < b; ++r) anchors.push_back(tokens[static_cast<std::size_t>(r * width)]);
    round.anchors = i32(anchors);
    round.frontier = each(n);
    round.context_frontier = each(n - k - 1);
    round.draft_extent = each(k);
    round.round_length = each(k + 1);
    round.window_columns = each(k + 1);
    round.lanes = i32(row_ids);
    round.append_positions = zeros(DType::I32, {k + 1, b});
    round.append_counts = zeros(DType::I32, {b});
    round.block_ids = zeros(DType::I32, {k + 1, b});
    round.block_positions = zeros(DType::I32, {k + 1, b});
    round.drafts = zeros(DType::I32, {k, b});
    if (dflash2) {
      const auto top_k = static_cast<std::int32_t>(model->config.draft->dflash2->selector_top_k);
      round.candidate_ids = zeros(DType::I32, {top_k, k, b});
      round.proposal_q = zeros(DType::FP32, {top_k, k, b});
    }
    round.verify_ids = zeros(DType::I32, {k + 1, b});
    round.verify_positions = zeros(DType::I32, {k + 1, b});
    round.licensed_tokens = zeros(DType::I32, {k + 1, b});
    round.licensed_counts = zeros(DType::I32, {b});
    round.accepted = zeros(DType::I32, {b});
    round.accepted_hidden = zeros(DType::BF16, {hidden, b});
    round.continuation_hidden = zeros(DType::BF16, {hidden, b});
    const Tensor sampling =
        buffers.allocate_tensor(DType::U8, {static_cast<std::int32_t>(sizeof(ops::SamplingConfig)) * b});
    round.sampling = reinterpret_cast<ops::SamplingConfig*>(sampling.data);
    for (std::int32_t r = 0; r < b; ++r) round.sampling[r] = ops::default_sampling_row();
  }
  // The regions: every resident weight object, the state slots, the rest of
  // the persistent block (the KV pages and their tables), the scratch and
  // step buffers.
  const auto add = [](std::uintptr_t start, std::uint64_t bytes, std::string name, std::string kind,
                      std::vector<std::uint64_t> shape = {}) {
    if (bytes != 0)
      g_regions.push_back({start, start + bytes, std::move(name), std::move(kind), std::move(shape)});
  };
  const auto& directory = reader->directory().objects;
  for (std::size_t i = 0; i < model->objects.size(); ++i) {
    const auto& device_object = model->objects[i].device;
    if (!device_object || device_object->device_address == 0) continue;
    add(device_object->device_address, device_object->encoding.encoded_bytes,
        i < directory.size() ? directory[i].id : "object " + std::to_string(i), "weight",
        device_object->encoding.shape);
  }
  std::vector<Region> state;
  for (std::uint32_t layer = 0; layer < pool.layer_count(); ++layer) {
    for (std::int32_t slot = 0; slot < pool.slot_count(); ++slot) {
      for (const Tensor& t : {pool.conv_slot(layer, slot), pool.recurrent_slot(layer, slot)}) {
        state.push_back({t.data, t.data + t.bytes(), "state", "state", {}});
      }
    }
  }
  std::sort(state.begin(), state.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
  std::uintptr_t cursor = persistent.base();
  for (const Region& r : state) {
    if (r.start > cursor) add(cursor, r.start - cursor, "kv", "kv");
    g_regions.push_back(r);
    cursor = std::max(cursor, r.end);
  }
  add(cursor, persistent.base() + persistent.capacity() - cursor, "kv", "kv");
  add(scratch.base(), scratch.capacity(), "activation", "activation");
  add(buffers.base(), buffers.capacity(), "activation", "activation");
  std::sort(g_regions.begin(), g_regions.end(),
            [](const Region& a, const Region& b) { return a.start < b.start; });
  std::vector<std::int32_t> prompt;
  for (std::uint32_t i = 0; i < o.context + o.prefill_chunk; ++i)
    prompt.push_back(static_cast<std::int32_t>((17 + 31ull * i) % text.vocab_size));
  {
    const bool prefill = o.prefill_chunk != 0;
    q::execution::TextContext context(device, weights, scratch, q::execution::PagedKVExecutionView{},
                                      kv.main(), nullptr, pool, io, no_final_hidden,
                                      prefill ? static_cast<std::int32_t>(o.prefill_chunk) : 1,
                                      prefill ? o.context : 0);
    context.set_linear_attention_slots(0, 0);
    if (records) context.set_gdn_state_action(q::execution::GdnStateAction::replay_record, &*records);
    device.synchronize();
    if (prefill) sim::set_block_sample(&sampled_block);
    static const TraceTool tool = {&domain_create, nullptr, &register_string, &range_push,
                                   &range_pop,     nullptr, nullptr};
    g_ranges.launches = &launches;
    install_trace_tool(&tool);
    accounting::set_keep_sectors(true);
    accounting::set_enabled(true);
    {
      // The pass's own range: launches before its first layer are its head.
      const TraceRange pass(TraceMessage::DecodeEager, TraceCategory::Decode);
      if (prefill) {
        context.prefill_text_window(prompt, o.context, o.prefill_chunk, true);
      } else if (o.verify != 0) {
        context.target_verify(ids, cache, rope, valid_columns, kv_rows, source, envelope, hidden_out, logits,
                              verified);
      } else if (dflash) {
        dflash_round(device, weights, scratch, *draft, context, io, round,
                     {kv_rows, source, rope, hidden_out, logits, verified}, records ? &*records : nullptr,
                     o.batch, o.dflash, draft_envelopes, envelope);
      } else {
        context.decode_ordinary(ids, cache, rope, kv_rows, source, destination, envelope, hidden_out, logits);
      }
      device.synchronize();
    }
    accounting::set_enabled(false);
    sim::set_block_sample({});
    take_launches();
    install_trace_tool(nullptr);
  }
  json layers = json::array();
  for (const auto kind : text.layer_types) layers.push_back(kind == q::kLinearAttention ? "gdn" : "full");
  return {{"hidden", text.hidden_size},
          {"vocab", text.vocab_size},
          {"layers", layers},
          {"context", o.context},
          {"batch", o.batch},
          {"prefill_chunk", o.prefill_chunk},
          {"verify", o.verify},
          {"dflash", o.dflash},
          {"dflash2", dflash2},
          // The target layers the draft reads features of, and one row's
          // state (convolution and recurrence) of one GDN layer.
          {"feature_layers", dflash ? model->config.draft->target_layer_ids.size() : 0},
          {"state_slot_bytes",
           pool.layer_count() == 0 ? 0 : pool.conv_slot(0, 0).bytes() + pool.recurrent_slot(0, 0).bytes()},
          {"kv_dtype", o.kv_dtype},
          // One position's keys, values and scales in one layer's cache.
          {"kv_token_bytes", kv_token_bytes}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    std::vector<json> launches;
    const json model = run(options, launches);
    std::ofstream out(options.out, std::ios::trunc);
    for (const json& line : launches) out << line.dump() << '\n';
    out << json{{"model", model}}.dump() << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + options.out);
    std::printf("%zu launches\n", launches.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "drelix-perf-pass: %s\n", error.what());
    return 1;
  }
  return 0;
}
