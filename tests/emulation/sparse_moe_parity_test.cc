// Parity of the sparse-MoE kernels (decode, small-T and the Q8 and Q4
// prefill routes) with their host reference. The kernels exist only at the model
// geometry (256 experts), so the expert banks are reserved address space
// (untouched pages cost nothing) and hold weights only where the sampled
// blocks read them: the experts the host routing chooses for the checked
// tokens, their down rows at the checked outputs, the router and the shared
// expert. Routing runs whole; gate/up and down run only the blocks of the
// checked tokens, experts and output rows. Chunks of 768 tokens and more (the
// 64-row tiles) check one token: the router runs only its block of tokens
// (the others' logits are the host's, which the router's K-ordered sums
// match bit for bit). On the prefill route the reference routes every token
// and computes the checked tokens' outputs alone, since a token's outputs
// depend on its own routing only.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/sparse_moe/host/sparse_moe_reference.h"
#include "ops/sparse_moe/sparse_moe.h"
#include "ops/sparse_moe/sparse_moe_launch.h"
#include "ops/sparse_moe/sparse_moe_plan.h"
#include "ops/sparse_moe/sparse_moe_routing.h"

namespace drelix::emulation {
namespace {

struct Codec {
  QType qtype;
  std::int64_t group;
  std::int64_t code_bytes_per_group;
  std::int64_t high_bytes_per_group;
  float max_scale;  // scales drawn from [max_scale / 2, max_scale]: |weight| <= 0.08
};

Codec codec_of(QType q) {
  switch (q) {
    case QType::Q4_G64_FP16:
      return {q, 64, 32, 0, 0.01f};
    case QType::Q5_G64_FP16:
      return {q, 64, 32, 8, 0.005f};
    case QType::Q6_G64_FP16:
      return {q, 64, 32, 16, 0.0025f};
    default:
      return {QType::Q8_G32_FP16, 32, 32, 0, 0.000625f};
  }
}

// A row-split bank of n x k, its planes zero until rows are filled.
Weight bank(Reservation& r, QType q, std::int32_t n, std::int32_t k) {
  const Codec c = codec_of(q);
  const std::uint64_t groups = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) / c.group;
  Weight w;
  w.rank = 2;
  w.rows = n;
  w.k = k;
  w.shape = w.padded_shape = {n, k, 1, 1};
  w.qtype = q;
  w.layout = WeightLayout::RowSplit;
  w.scale_dtype = DType::FP16;
  w.group = w.group_size = static_cast<std::int32_t>(c.group);
  w.qdata = r.take(c.code_bytes_per_group * groups);
  if (c.high_bytes_per_group > 0) w.high = r.take(c.high_bytes_per_group * groups);
  w.scales = r.take(2 * groups);
  w.high_bytes = c.high_bytes_per_group * groups;
  w.payload_bytes = (34 + c.high_bytes_per_group) * groups;
  return w;
}

// Random codes (every bit pattern of the planes is a code) and scales for
// rows [first, first + count).
void fill_rows(const Weight& w, std::int64_t first, std::int64_t count, std::mt19937& rng) {
  const Codec c = codec_of(w.qtype);
  const std::int64_t groups_per_row = w.k / c.group;
  std::uniform_real_distribution<float> scale(c.max_scale / 2, c.max_scale);
  // Four code bytes from each 32-bit draw (a group's bytes are a multiple of 4).
  const auto bytes = [&](std::uint64_t plane, std::int64_t per_group) {
    auto* p = reinterpret_cast<std::uint8_t*>(plane) + first * groups_per_row * per_group;
    for (std::int64_t i = 0; i < count * groups_per_row * per_group; i += 4) {
      const std::uint32_t word = rng();
      std::memcpy(p + i, &word, 4);
    }
  };
  bytes(w.qdata, c.code_bytes_per_group);
  if (c.high_bytes_per_group > 0) bytes(w.high, c.high_bytes_per_group);
  auto* s = reinterpret_cast<std::uint16_t*>(w.scales) + first * groups_per_row;
  for (std::int64_t g = 0; g < count * groups_per_row; ++g) s[g] = float_to_fp16(scale(rng));
}

struct MoeCase {
  QType gate_up;
  QType down;
  std::int32_t tokens;  // picks the route: 1 decode, 2..19 small-T, 20 the Q8 prefill, 52 the Q4 prefill,
                        // 768 its 64-row tiles
  // Above 0, tokens share the first token's input row plus `own` times their
  // own: they choose fewer experts, so a chunk in the fallback window keeps
  // the grouped path (2 x tiles <= 7 x tokens) and runs its guarded kernels,
  // or rows gather in few experts, so tiles outnumber 7/4 x the experts with
  // rows (the 2-stage gate/up of 32-row tiles).
  float own = 0.0f;
};

// Printed as the test's name (e.g. Q4_Q6_T52_own200): CTest keeps no
// timings of a test whose name has a space.
void PrintTo(const MoeCase& c, std::ostream* os) {
  const auto codec = [](QType q) {
    return q == QType::Q4_G64_FP16   ? "Q4"
           : q == QType::Q5_G64_FP16 ? "Q5"
           : q == QType::Q6_G64_FP16 ? "Q6"
                                     : "Q8";
  };
  *os << codec(c.gate_up) << "_" << codec(c.down) << "_T" << c.tokens;
  if (c.own > 0.0f) *os << "_own" << static_cast<int>(c.own * 100.0f + 0.5f);
}

class SparseMoeParity : public ::testing::TestWithParam<MoeCase> {};

// Output rows checked: both ends, warp and block edges, and spread rows.
constexpr std::int32_t kSampledRows[] = {0,    1,    31,   32,   255,  256,  511, 777,
                                         1023, 1024, 1337, 1535, 1800, 2046, 2047};

bool sampled(const std::vector<std::int32_t>& set, std::int32_t v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The sampled tokens (first and last) run whole through the router and the
// routing, and through gate/up and down at the sampled rows; the other
// tokens' experts stay unfilled, and their outputs unchecked.
TEST_P(SparseMoeParity, SampledOutputsOfTheChosenExperts) {
  const MoeCase c = GetParam();
  const std::int32_t tokens = c.tokens;
  std::mt19937 rng(static_cast<std::uint32_t>(c.gate_up) * 31 + static_cast<std::uint32_t>(c.down) * 7 +
                   static_cast<std::uint32_t>(tokens));
  Reservation r(1ull << 30);
  ops::SparseMoeWeights w;
  {
    Weight& router = w.router_shared_gate;
    router.rank = 2;
    router.rows = ops::kMoeRouterRows;
    router.k = ops::kMoeHidden;
    router.shape = router.padded_shape = {router.rows, router.k, 1, 1};
    router.qtype = QType::BF16;
    router.layout = WeightLayout::Direct;
    router.payload_bytes = static_cast<std::uint64_t>(router.rows) * router.k * 2;
    router.qdata = r.take(router.payload_bytes);
    fill_bf16(reinterpret_cast<std::uint16_t*>(router.qdata), router.payload_bytes / 2, rng, -0.05f, 0.05f);
  }
  w.routed_gate_up = bank(r, c.gate_up, ops::kMoeExperts * 2 * ops::kMoeIntermediate, ops::kMoeHidden);
  w.routed_down = bank(r, c.down, ops::kMoeExperts * ops::kMoeHidden, ops::kMoeIntermediate);
  w.shared_gate_up = bank(r, QType::Q8_G32_FP16, 2 * ops::kMoeIntermediate, ops::kMoeHidden);
  w.shared_down = bank(r, QType::Q8_G32_FP16, ops::kMoeHidden, ops::kMoeIntermediate);

  DeviceBuffers b;
  const std::size_t elements = static_cast<std::size_t>(ops::kMoeHidden) * static_cast<std::size_t>(tokens);
  auto* x = b.allocate<std::uint16_t>(elements, "x");
  auto* destination = b.allocate<std::uint16_t>(elements, "destination");
  fill_bf16(x, elements, rng, -1.0f, 1.0f);
  if (c.own > 0.0f) {
    for (std::size_t i = ops::kMoeHidden; i < elements; ++i)
      x[i] = float_to_bf16(bf16_to_float(x[i % ops::kMoeHidden]) + c.own * bf16_to_float(x[i]));
  }
  fill_bf16(destination, elements, rng, -1.0f, 1.0f);

  // The host routing picks each sampled token's experts; the 8th must lead
  // the 9th by far more than the kernels' FP32 summation order can move a
  // score.
  const bool long_chunk = tokens >= 768;
  const std::vector<std::int32_t> checked_tokens = tokens == 1 || long_chunk
                                                       ? std::vector<std::int32_t>{tokens - 1}
                                                       : std::vector<std::int32_t>{0, tokens - 1};
  ops::reference::MoeOperands operands;
  operands.weights = &w;
  operands.x = x;
  operands.tokens = tokens;
  std::vector<std::int32_t> experts;
  for (const std::int32_t t : checked_tokens) {
    std::vector<float> scores(ops::kMoeRouterRows);
    ops::reference::moe_router_scores(operands, t, scores.data());
    const ops::MoeTokenRouting routing = ops::route_moe_token(scores.data(), ops::kMoeExperts);
    std::vector<float> sorted(scores.begin(), scores.begin() + ops::kMoeExperts);
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    ASSERT_GT(sorted[7] - sorted[8], 1e-3f) << "choose another seed";
    for (const std::int32_t e : routing.ids)
      if (!sampled(experts, e)) experts.push_back(e);
  }
  // The Q4 prefill kernels walk row tiles (expert order, 32 rows each) that
  // the device lays out from every token's routing: the host lays them out
  // alike, which needs every token's top 8 clear of the 9th.
  std::vector<std::int32_t> expert_rows(ops::kMoeExperts, 0);
  // Per expert, the rows of the 8-token routing blocks before the checked
  // token's and with it: its row lies between the two.
  std::vector<std::int32_t> rows_before(ops::kMoeExperts, 0), rows_through(ops::kMoeExperts, 0);
  std::vector<float> all_scores;  // every token's, for the prefill tile layout
  if (c.gate_up == QType::Q4_G64_FP16 &&
      tokens >= ops::moe_prefill_threshold(ops::moe_codec_profile(c.gate_up, c.down))) {
    all_scores.resize(static_cast<std::size_t>(tokens) * ops::kMoeRouterRows);
    ops::reference::moe_router_scores(operands, 0, tokens, all_scores.data());
    for (std::int32_t t = 0; t < tokens; ++t) {
      const float* scores = all_scores.data() + std::size_t{ops::kMoeRouterRows} * t;
      std::vector<float> sorted(scores, scores + ops::kMoeExperts);
      std::sort(sorted.begin(), sorted.end(), std::greater<>());
      // Long chunks route from the host's own logits (see above), so a
      // close ninth expert cannot move a row.
      if (!long_chunk) {
        ASSERT_GT(sorted[7] - sorted[8], 1e-4f) << "choose another seed";
      }
      for (const std::int32_t e : ops::route_moe_token(scores, ops::kMoeExperts).ids) {
        ++expert_rows[e];
        if (t / 8 < checked_tokens.back() / 8) ++rows_before[e];
        if (t / 8 <= checked_tokens.back() / 8) ++rows_through[e];
      }
    }
  }
  for (const std::int32_t e : experts) {
    fill_rows(w.routed_gate_up, 2 * ops::kMoeIntermediate * e, 2 * ops::kMoeIntermediate, rng);
    for (const std::int32_t h : kSampledRows)
      fill_rows(w.routed_down, std::int64_t{ops::kMoeHidden} * e + h, 1, rng);
  }
  fill_rows(w.shared_gate_up, 0, 2 * ops::kMoeIntermediate, rng);
  for (const std::int32_t h : kSampledRows) fill_rows(w.shared_down, h, 1, rng);

  const ops::MoeCodecProfile profile = ops::moe_codec_profile(c.gate_up, c.down);
  const ops::SparseMoeRoute route = ops::select_sparse_moe_route(profile, tokens);
  const bool decode = route == ops::SparseMoeRoute::Decode;
  const bool prefill = route == ops::SparseMoeRoute::Prefill;
  ops::SparseMoeSmallTPlan small_t;
  ops::SparseMoePrefillPlan grouped;
  std::uint64_t workspace_bytes = 0;
  if (decode) {
    workspace_bytes = ops::plan_sparse_moe_decode(profile, 0, 0).workspace_bytes;
  } else if (prefill) {
    grouped = ops::plan_sparse_moe_prefill(profile, tokens);
    workspace_bytes = grouped.workspace_bytes;
  } else {
    small_t = ops::plan_sparse_moe_small_t(profile, tokens);
    workspace_bytes = small_t.workspace_bytes;
  }
  void* workspace = b.allocate(workspace_bytes, "workspace");
  const DeviceSpan span{reinterpret_cast<std::uint64_t>(workspace), workspace_bytes};
  // Routing results for every token; activations of the sampled tokens.
  std::vector<DeviceBuffers::Range> ws;
  const auto add = [&](const Tensor& t, Element element, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t at = t.data - span.address;
    ws.push_back({at + begin, at + end, element});
  };
  const std::uint64_t act_bytes = std::uint64_t{ops::kMoePaths} * ops::kMoeIntermediate * 4;
  Tensor ids, alpha, shared_scale, act, control, logits;
  {
    DeviceArena layout(span);
    if (prefill) {
      const ops::SparseMoePrefillWorkspace carved =
          ops::carve_sparse_moe_prefill_workspace(layout, grouped.max_tokens);
      ids = carved.ids, alpha = carved.alpha, shared_scale = carved.shared_scale, control = carved.control;
      logits = carved.logits;
    } else if (decode) {
      const ops::SparseMoeDecodeWorkspace carved = ops::carve_sparse_moe_decode_workspace(layout);
      ids = carved.ids, alpha = carved.alpha, shared_scale = carved.shared_scale, act = carved.act;
    } else {
      const ops::SparseMoeSmallTWorkspace carved = ops::carve_sparse_moe_small_t_workspace(layout, tokens);
      ids = carved.token_ids, alpha = carved.token_alpha, shared_scale = carved.shared_scale,
      act = carved.act;
    }
  }
  add(ids, Element::Bytes, 0, ids.bytes());
  add(alpha, Element::Fp32, 0, alpha.bytes());
  add(shared_scale, Element::Fp32, 0, shared_scale.bytes());
  if (prefill) {
    // The grouped path's intermediates have no reference counterpart; its
    // control word (tiles, active experts) has.
    add(control, Element::Bytes, 0, control.bytes());
  } else {
    for (const std::int32_t t : checked_tokens) add(act, Element::Fp32, t * act_bytes, (t + 1) * act_bytes);
  }
  // Activations and routing weights are FP32 dot products of up to 2048
  // terms summed in another order (lane-strided chains and a shuffle tree
  // against one chain): the difference is a few 2^-24 of the terms' absolute
  // sum (at most about 150 here) times √K, far below 1e-4. The experts are
  // chosen exactly.
  b.tolerate(workspace, Element::Fp32, 1e-4, 1e-4);
  b.compare_only(workspace, ws);
  // The output sums agree to FP32 rounding, so their BF16 results differ by
  // at most one step: 2^-7 of the value.
  // The grouped path also rounds activations and the 8 routed outputs to
  // BF16, where a last-bit difference may flip one step (2^-8) of each:
  // at most 2^-8 of the routed outputs' weighted magnitudes (below 2 here).
  b.tolerate(destination, Element::Bf16, prefill ? 0x1p-7 : 1e-6, 0x1p-7);
  std::vector<DeviceBuffers::Range> rows;
  for (const std::int32_t t : checked_tokens) {
    for (const std::int32_t h : kSampledRows) {
      const std::size_t at = 2 * (static_cast<std::size_t>(t) * ops::kMoeHidden + h);
      rows.push_back({at, at + 2, Element::Bf16});
    }
  }
  b.compare_only(destination, rows);

  // Gate/up blocks: y = token x path blocks + path block; down blocks: x =
  // first row / rows per block, y = token.
  constexpr std::int32_t kPathsPerBlock[] = {1, 3, 9};
  constexpr std::int32_t kRowsPerBlock[] = {1, 2, 4};
  const std::int32_t path_blocks = decode ? 1 : ops::kMoePaths / kPathsPerBlock[small_t.d3_schedule];
  const std::int32_t rows_per_block = decode ? 1 : kRowsPerBlock[small_t.d4_schedule];
  std::vector<std::int32_t> down_blocks;
  for (const std::int32_t h : kSampledRows) down_blocks.push_back(h / rows_per_block);
  // Grouped kernels: y = expert; the down kernels' x = 64-row chunk.
  std::vector<std::int32_t> token_blocks;
  for (const std::int32_t t : checked_tokens) token_blocks.push_back(t / 64);
  std::vector<std::int32_t> chunks;
  for (const std::int32_t h : kSampledRows) chunks.push_back(h / 64);
  // Q4 grouped kernels: work item w = 16 tile + intermediate chunk (gate/up)
  // or 32 tile + 64-row chunk (down), block w mod grid.
  std::vector<std::int32_t> q4_gate_up_blocks, q4_down_blocks;
  {
    const std::int32_t tile = long_chunk ? 64 : 32;
    const auto grid = [&](std::int32_t per_tile) {
      return std::min<std::int32_t>((8 * tokens / tile + ops::kMoeExperts) * per_tile, 5440);
    };
    std::int32_t first_tile = 0;
    for (std::int32_t e = 0; e < ops::kMoeExperts; ++e) {
      const std::int32_t tiles = (expert_rows[e] + tile - 1) / tile;
      // Long chunks: only the tiles that may hold the checked token's row.
      const std::int32_t first = long_chunk ? first_tile + rows_before[e] / tile : first_tile;
      const std::int32_t end =
          long_chunk ? first_tile + (std::max(rows_through[e], 1) - 1) / tile + 1 : first_tile + tiles;
      for (std::int32_t k = first; sampled(experts, e) && k < end; ++k) {
        for (std::int32_t chunk = 0; chunk < 16; ++chunk)
          q4_gate_up_blocks.push_back((16 * k + chunk) % grid(16));
        for (const std::int32_t chunk : chunks) q4_down_blocks.push_back((32 * k + chunk) % grid(32));
      }
      first_tile += tiles;
    }
  }
  sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
    const auto y = static_cast<std::int32_t>(block.y);
    const auto x = static_cast<std::int32_t>(block.x);
    if (prefill) {
      if (long_chunk && kernel.find("router_mma_kernel") != std::string::npos)
        return y == checked_tokens.back() / 64;
      if (kernel.find("q4_gate_up_kernel") != std::string::npos) return sampled(q4_gate_up_blocks, x);
      if (kernel.find("qx_down_kernel") != std::string::npos) return sampled(q4_down_blocks, x);
      if (kernel.find("q8_gate_up_kernel<false") != std::string::npos) return sampled(experts, y);
      if (kernel.find("q8_down_kernel<false") != std::string::npos)
        return sampled(experts, y) && sampled(chunks, x);
      // The shared expert's dense kernels: y = 64-token block.
      if (kernel.find("q8_gate_up_kernel<true") != std::string::npos) return sampled(token_blocks, y);
      if (kernel.find("q8_down_kernel<true") != std::string::npos)
        return sampled(chunks, x) && sampled(token_blocks, y);
      return true;
    }
    if (kernel.find("sparse_moe_d3") != std::string::npos) return sampled(checked_tokens, y / path_blocks);
    if (kernel.find("sparse_moe_d4") != std::string::npos)
      return sampled(checked_tokens, y) && sampled(down_blocks, static_cast<std::int32_t>(block.x));
    return true;
  });
  const Tensor xt = tensor(x, DType::BF16, {ops::kMoeHidden, tokens});
  const Tensor dt = tensor(destination, DType::BF16, {ops::kMoeHidden, tokens});
  if (long_chunk) {
    auto* l = reinterpret_cast<float*>(logits.data);
    for (std::int32_t t = 0; t < tokens; ++t) {
      std::copy_n(all_scores.begin() + t * ops::kMoeRouterRows, ops::kMoeRouterRows, l + t * 260);
    }
  }
  // The prefill route's reference: every token's routing and the chunk's
  // control word, then the outputs of the checked tokens alone (a token's
  // outputs depend on its own routing only, and the others are not
  // compared). Long chunks route from the host's logits (see above).
  const auto prefill_reference = [&] {
    auto* id = reinterpret_cast<std::int32_t*>(ids.data);
    auto* a = reinterpret_cast<float*>(alpha.data);
    auto* scale = reinterpret_cast<float*>(shared_scale.data);
    if (long_chunk) {
      for (std::int32_t t = 0; t < tokens; ++t) {
        const ops::MoeTokenRouting r =
            ops::route_moe_token(all_scores.data() + t * ops::kMoeRouterRows, ops::kMoeExperts);
        std::copy_n(r.ids, 8, id + 8 * t);
        std::copy_n(r.alpha, 8, a + 8 * t);
        scale[t] = r.shared_scale;
      }
    } else {
      std::vector<float> scores(ops::kMoeRouterRows);
      ops::reference::moe_route_tokens(operands, id, a, scale, scores.data());
    }
    const bool fallback = (c.down == QType::Q5_G64_FP16 && tokens >= 47 && tokens <= 51) ||
                          (c.down == QType::Q6_G64_FP16 && tokens >= 47 && tokens <= 52);
    const ops::reference::MoePrefillControl word =
        ops::reference::moe_prefill_control(ops::reference::MoeShape{}, id, tokens, fallback);
    reinterpret_cast<std::int32_t*>(control.data)[0] = word.tiles;
    reinterpret_cast<std::int32_t*>(control.data)[1] = word.active;
    for (const std::int32_t t : checked_tokens) {
      ops::reference::MoeOperands one = operands;
      one.x = x + std::size_t{ops::kMoeHidden} * t;
      one.destination = destination + std::size_t{ops::kMoeHidden} * t;
      one.tokens = 1;
      if (word.tiles < 0) {
        std::vector<float> act(static_cast<std::size_t>(ops::kMoePaths) * ops::kMoeIntermediate);
        ops::reference::moe_gemv_activations(one, id + 8 * t, act.data());
        ops::reference::moe_gemv_combine(one, id + 8 * t, a + 8 * t, scale + t, act.data());
      } else {
        ops::reference::moe_grouped_prefill(one, id + 8 * t, a + 8 * t, scale + t);
      }
    }
  };
  b.expect_parity(
      [&] {
        if (prefill) return prefill_reference();
        DeviceArena arena(span);
        ops::sparse_moe(xt, w, 0, dt, ops::PrefetchWindow{}, arena, b.stream());
      },
      [&] {
        DeviceArena arena(span);
        if (prefill) {
          ops::detail::launch_sparse_moe_prefill(
              ops::SparseMoeGeometry{}, xt, w, dt, grouped,
              ops::carve_sparse_moe_prefill_workspace(arena, grouped.max_tokens), b.stream());
        } else if (decode) {
          ops::detail::launch_sparse_moe_decode(ops::SparseMoeGeometry{}, xt, w, dt,
                                                ops::plan_sparse_moe_decode(profile, 0, 0),
                                                ops::carve_sparse_moe_decode_workspace(arena), b.stream());
        } else {
          ops::detail::launch_sparse_moe_small_t(ops::SparseMoeGeometry{}, xt, w, dt, small_t,
                                                 ops::carve_sparse_moe_small_t_workspace(arena, tokens),
                                                 b.stream());
        }
      });
  sim::set_block_sample({});
}

// Every codec instance of the decode kernels; the small-T gate/up schedules
// of 1, 3 and 9 paths per block and the down schedules of 1, 2 and 4 rows;
// the prefill route over every codec: Q8/Q8, Q4/Q5, and Q4/Q6 in the
// fallback window with inputs that keep the grouped path (154 tiles of 52
// tokens), so its guarded kernels run; Q4/Q5 with its rows in 8 experts
// (16 tiles), so the 2-stage gate/up runs; and 768-token chunks of both down
// codecs, whose 64-row tiles run the 8-warp gate/up and down (the Q6 one
// with every row in 8 experts: 12 tiles each).
INSTANTIATE_TEST_SUITE_P(Routes, SparseMoeParity,
                         ::testing::Values(MoeCase{QType::Q4_G64_FP16, QType::Q5_G64_FP16, 1},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q6_G64_FP16, 1},
                                           MoeCase{QType::Q8_G32_FP16, QType::Q8_G32_FP16, 1},
                                           MoeCase{QType::Q8_G32_FP16, QType::Q8_G32_FP16, 2},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q5_G64_FP16, 3},
                                           MoeCase{QType::Q8_G32_FP16, QType::Q8_G32_FP16, 9},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q6_G64_FP16, 12},
                                           MoeCase{QType::Q8_G32_FP16, QType::Q8_G32_FP16, 20},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q5_G64_FP16, 52},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q6_G64_FP16, 52, 2.0f},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q5_G64_FP16, 52, 0.01f},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q5_G64_FP16, 768},
                                           MoeCase{QType::Q4_G64_FP16, QType::Q6_G64_FP16, 768, 0.01f}));

}  // namespace
}  // namespace drelix::emulation
