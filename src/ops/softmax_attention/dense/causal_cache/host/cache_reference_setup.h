#pragma once
// The set-up shared by the host references of causal attention over the paged
// caches, for the bf16/int8 and the compressed element types alike: the
// small-T block (partial-stat layout, empty partials, the rows, positions,
// split range and block-table row of one (sequence, KV head, split slot)
// block) and the prompt pass's table row, valid rows and page list. Every
// block-table row and entry read is bounds-checked and aborts naming the
// operation. Host backend only.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ops/launcher/host/reference_launch.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops::detail::cache_reference {

// What a small-T block reads once its set-up has passed.
struct SmallTStart {
  std::int64_t row0 = 0;                // first query row of the block's sequence
  std::int32_t valid_rows = 0;          // rows that append new keys and values
  CausalSplitRange range;               // the block's positions [begin, end)
  const std::int32_t* table = nullptr;  // the sequence's block-table row

  // The physical page holding position p, both reads bounds-checked.
  std::int64_t page_of(const CausalSmallTArgs& a, std::int64_t p) const {
    host::check_device_index(a.op, "logical page", p >> 6, a.table_stride);
    const std::int64_t page = table[p >> 6];
    host::check_device_index(a.op, "block-table entry", page, a.pages);
    return page;
  }
};

// One (sequence, KV head, split slot) block of the small-T partial pass over
// a plan with hq, hkv, rows, splits, kv_tile, batched and row_limit.
template <class Plan>
struct SmallTBlock {
  const Plan& plan;
  const CausalSmallTArgs& a;
  std::int32_t z, kvh, slot;

  std::int32_t g() const { return plan.hq / plan.hkv; }

  std::int64_t stat_index(std::int32_t t, std::int32_t head) const {
    return ((static_cast<std::int64_t>(z) * plan.splits + slot) * plan.rows + t) * plan.hq + head;
  }

  void write_empty() const {
    auto* mx = reinterpret_cast<float*>(a.partial_max);
    auto* sm = reinterpret_cast<float*>(a.partial_sum);
    auto* acc = reinterpret_cast<float*>(a.partial_acc);
    for (std::int32_t t = 0; t < plan.rows; ++t) {
      for (std::int32_t h = 0; h < g(); ++h) {
        const std::int64_t i = stat_index(t, kvh * g() + h);
        mx[i] = -INFINITY;
        sm[i] = 0.0f;
        std::fill(acc + i * 256, acc + i * 256 + 256, 0.0f);
      }
    }
  }

  // The block's set-up. `active_splits(l)` is the launch's active-split count
  // for context extent l, `split_range(l, active, slot)` its range rule.
  // Returns false when the block has nothing to
  // attend: a slot past the active count writes nothing; no valid rows, bad
  // positions or an empty range write empty partials.
  template <class ActiveSplits, class SplitRange>
  bool start(ActiveSplits&& active_splits, SplitRange&& split_range, SmallTStart& s) const {
    const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
    const std::int32_t t_rows = plan.rows;
    s.row0 = (plan.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + a.row_begin;
    std::int64_t kvrow = 0;
    if (a.table_rows != 0) {
      kvrow = reinterpret_cast<const std::int32_t*>(a.table_rows)[plan.batched ? z : 0];
      host::check_device_index(a.op, "KV table row", kvrow, a.table_height);
    }
    s.valid_rows = t_rows;
    if (plan.row_limit) {
      const std::int64_t v = static_cast<std::int64_t>(reinterpret_cast<const std::int32_t*>(
                                 a.valid_columns)[plan.batched ? z : 0]) -
                             a.row_begin;
      if (v <= 0) {
        write_empty();
        return false;
      }
      s.valid_rows = static_cast<std::int32_t>(std::min<std::int64_t>(v, t_rows));
    }
    const std::int32_t p_first = positions[s.row0];
    // The context extent comes from the last valid row: filler rows may carry
    // any position.
    const std::int32_t p_last = positions[s.row0 + s.valid_rows - 1];
    if (p_first < 0 || p_last < 0 || p_last >= a.max_context) {
      write_empty();
      return false;
    }
    const std::int64_t l = static_cast<std::int64_t>(p_last) + 1;
    const std::int32_t active = active_splits(l);
    if (slot >= active) return false;
    s.range = split_range(l, active, slot);
    if (s.range.begin >= s.range.end) {
      write_empty();
      return false;
    }
    s.table = reinterpret_cast<const std::int32_t*>(a.block_table) + kvrow * a.table_stride;
    return true;
  }
};

// The rows of a launch of t_rows rows from row_begin up to and including its
// last valid one (at least 1): the position of that row gives the context
// extent the partial and merge passes agree on. `valid` is the sequence's
// valid-row count when the launch has a row limit.
inline std::int32_t rows_through_last_valid(bool row_limit, std::int32_t valid, std::int64_t row_begin,
                                            std::int32_t t_rows) {
  if (!row_limit) return t_rows;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(valid - row_begin, 1, t_rows));
}

// What the prompt pass reads once its set-up has passed.
struct PromptStart {
  std::int64_t pos0 = 0;                // position of the first query row
  std::int32_t valid = 0;               // rows at or past it are zeros
  const std::int32_t* table = nullptr;  // the sequence's block-table row
};

// The prompt pass's set-up over a plan with hq, rows, batch_form and
// has_valid_columns: reads the first position (a negative one aborts: query
// row t sits at position P0 + t and keys are addressed from 0), the
// bounds-checked table row and the valid row count, and zeroes the output
// rows past that count.
template <class Plan>
PromptStart start_prompt(const Plan& plan, const CausalPromptArgs& a) {
  PromptStart s;
  const std::int32_t t_rows = plan.rows;
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  s.pos0 = reinterpret_cast<const std::int32_t*>(a.positions)[0];
  host::check_device_index(a.op, "first position", s.pos0, std::int64_t{INT32_MAX});
  std::int64_t table_row = 0;
  if (plan.batch_form) {
    table_row = reinterpret_cast<const std::int32_t*>(a.table_rows)[0];
    host::check_device_index(a.op, "KV table row", table_row, a.table_height);
  }
  s.table = reinterpret_cast<const std::int32_t*>(a.block_table) + table_row * a.table_stride;
  s.valid = t_rows;
  if (plan.has_valid_columns) {
    const std::int32_t c = reinterpret_cast<const std::int32_t*>(a.valid_columns)[0];
    s.valid = c > 0 ? std::min(c, t_rows) : 0;
  }
  // Rows at or past the valid count are zeros.
  for (std::int64_t r = s.valid; r < t_rows; ++r) {
    std::fill(out + r * plan.hq * 256, out + (r + 1) * plan.hq * 256, std::uint16_t{0});
  }
  return s;
}

// The physical pages of the first `tiles` logical pages, each read checked.
inline std::vector<std::int64_t> prompt_pages(const CausalPromptArgs& a, const std::int32_t* table,
                                              std::int64_t tiles) {
  std::vector<std::int64_t> pages(static_cast<std::size_t>(tiles));
  for (std::int64_t j = 0; j < tiles; ++j) {
    host::check_device_index(a.op, "logical page", j, a.table_stride);
    pages[j] = table[j];
    host::check_device_index(a.op, "block-table entry", pages[j], a.pages);
  }
  return pages;
}

}  // namespace ops::detail::cache_reference
