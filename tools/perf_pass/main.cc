// drelix-perf-pass MODEL --out FILE [--context N] [--batch B] [--kv-dtype D]
//                  [--prefill-chunk C | --verify W]:
// one ordinary decode pass of B rows (1..8) at context N (every row's next
// token at position N) on the emulated device with its memory accounting on
// (the accounting tree, scripts/build.sh accounting), or with
// --prefill-chunk one prompt chunk of C tokens of one row at positions N to
// N + C - 1, its last token sampled, or with --verify W a target
// verification of W (1..16) columns for each of the B rows at positions N to
// N + W - 1 (the speculative round's target pass: a token and W - 1 drafts,
// the GDN layers recording their replay inputs). The context is written directly, not
// prefilled: every row's KV pages up to N are mapped and filled with a fixed
// byte pattern, and its recurrent state slot is zero.
// A prefill chunk's launches of more than kWholeGridBlocks blocks run a
// sample of about that many blocks (chosen by a hash of the block index;
// "blocks" in the record says how many ran), except the kernels whose
// blocks meet through atomics (argmax, sampling, top-k): the prefill's
// heavy kernels give every block of a grid the same work, or work that
// grows evenly along an axis (causal attention), so the sample's work
// scaled by the block count is the launch's.
// Writes one JSON line per kernel launch of the pass to FILE: the launch's
// traffic (backend/sim/memory_accounting.h) and where in the pass it ran
// ("section": "head" before the first layer, "layer" inside one, with
// "layer" and "kind" gdn|full, "tail" after the last), then a last line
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
#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/frontend/frontend_resources.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/round_state_layout.h"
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
};

constexpr std::uint64_t kWholeGridBlocks = 64;

// Every block of a launch up to kWholeGridBlocks blocks, else about that many.
bool sampled_block(const std::string& kernel, const dim3& block) {
  for (const char* whole : {"argmax", "sample", "topk", "accept"}) {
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
  if (o.verify != 0 && o.prefill_chunk != 0)
    throw std::invalid_argument("--verify and --prefill-chunk exclude each other");
  return o;
}

q::FrontendResources load_frontend(drelix::artifact::LoadSession& session, const q::ModelConfig& config) {
  return q::load_frontend_resources(session, config);
}

json run(const Options& o, std::vector<json>& launches) {
  using namespace drelix;
  CudaDevice device(0);
  std::unique_ptr<artifact::ArtifactReader> reader = artifact::open_artifact(o.model);
  std::unique_ptr<q::ModelLoadPlan> plan = q::plan_model_load(*reader, q::LoadOptions{}, load_frontend);
  std::unique_ptr<q::LoadedModel> model = q::execute_load_plan(plan, device, nullptr);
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
  replay.width = std::max(o.verify, 1);
  replay.conv_channels = spec.conv_channels;
  replay.qk_heads = static_cast<std::int32_t>(gdn.linear_num_key_heads);
  replay.value_heads = spec.value_heads;
  replay.key_dim = spec.key_head_dim;
  replay.value_dim = spec.value_head_dim;
  std::optional<GdnReplayLayout> replay_layout;
  if (o.verify != 0) replay_layout = GdnReplayLayout::plan(layout, replay);

  DeviceArena persistent(layout.total_bytes(256));
  const DeviceSpan span{persistent.base(), persistent.capacity()};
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
  device.synchronize();

  const std::int32_t width = std::max(o.verify, 1);
  const auto extent = o.context + static_cast<std::uint32_t>(width);
  const ops::CausalAttentionExecutionEnvelope envelope{extent, extent};
  const std::uint64_t workspace =
      o.prefill_chunk != 0 ? q::execution::text_prefill_workspace(
                                 weights, o.kv_dtype, static_cast<std::int32_t>(o.prefill_chunk),
                                 {o.context + o.prefill_chunk, o.context + o.prefill_chunk})
      : o.verify != 0 ? q::execution::target_verify_workspace(weights, o.kv_dtype, width, o.batch, envelope)
                      : q::execution::ordinary_decode_workspace(weights, o.kv_dtype, o.batch, envelope);
  DeviceArena scratch(workspace + (16ull << 20));
  DeviceArena buffers(64ull << 20);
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
  const auto columns = [&](Tensor t) { return o.verify != 0 ? t.view({width, o.batch}) : t; };
  const Tensor ids = columns(i32(tokens)), cache = columns(i32(positions)), rope = columns(i32(positions)),
               kv_rows = i32(row_ids), source = i32(slots), destination = i32(slots),
               valid_columns = i32(valid);
  const Tensor hidden_out = o.verify != 0 ? buffers.allocate_tensor(DType::BF16, {hidden, width, o.batch})
                                          : buffers.allocate_tensor(DType::BF16, {hidden, o.batch});
  const Tensor logits = o.verify != 0 ? buffers.allocate_tensor(DType::BF16, {vocab, width, o.batch})
                                      : buffers.allocate_tensor(DType::BF16, {vocab, o.batch});
  const Tensor verified = buffers.allocate_tensor(DType::I32, {width, o.batch});
  const Tensor no_final_hidden;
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
