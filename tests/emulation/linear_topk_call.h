// One call of either linear_topk entry for the parity tests: random hidden
// columns, the ids and scores, the row map (optimized head) and a workspace
// of stale bytes, as the arena holds after other work. The workspace
// (partial keys, merge levels) is compared too: a producer that stores a key
// at the wrong slot can still yield the right top 16.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/arena.h"
#include "core/device_span.h"
#include "emulation/parity.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/linear_topk/linear_topk_run.h"

namespace drelix::emulation {

struct TopkCall {
  // `map` (one entry per row) selects the optimized head; without it the
  // full head ranks the first `valid_rows` rows.
  TopkCall(const Weight& w, std::int32_t n, std::int32_t valid_rows, const std::vector<std::int32_t>* map,
           std::mt19937& rng)
      : weight(w), valid_rows(valid_rows), mapped(map != nullptr), head(ops::resolve_topk_head(w.qtype, w.rows, w.k)) {
    auto* hidden_values = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(w.k) * n, "hidden");
    fill_bf16(hidden_values, static_cast<std::size_t>(w.k) * n, rng, -2.0f, 2.0f);
    auto* id_values = buffers.allocate<std::int32_t>(16u * n, "candidate ids");
    auto* score_values = buffers.allocate<float>(16u * n, "candidate scores");
    if (map != nullptr) {
      auto* m = buffers.allocate<std::int32_t>(map->size(), "row map");
      std::copy(map->begin(), map->end(), m);
      row_map = tensor(m, DType::I32, {w.rows});
    }
    hidden = tensor(hidden_values, DType::BF16, {w.k, n});
    ids = tensor(id_values, DType::I32, {16, n});
    scores = tensor(score_values, DType::FP32, {16, n});
    const std::uint64_t workspace = ops::linear_topk_workspace(w.qtype, w.rows, w.k, n, n);
    void* stale = buffers.allocate(workspace, "workspace");
    std::memset(stale, 0xa5, workspace);
    arena.emplace(DeviceSpan{reinterpret_cast<std::uint64_t>(stale), workspace});
  }

  // The entry the call is for, on the buffers' stream.
  void run_entry() {
    if (mapped) {
      ops::linear_topk_optimized_head(hidden, weight, row_map, ids, scores, *arena, buffers.stream());
    } else {
      ops::linear_topk_full_head(hidden, weight, valid_rows, ids, scores, *arena, buffers.stream());
    }
  }

  DeviceBuffers buffers;
  const Weight& weight;
  std::int32_t valid_rows;
  bool mapped;
  ops::TopkHead head;
  Tensor hidden, ids, scores, row_map;
  std::optional<DeviceArena> arena;
};

}  // namespace drelix::emulation
