/*
 * Walks the media runs of a tokenized prompt in order, giving text positions to the gaps between
 * them and grid positions to the runs themselves. One cursor tracks the next unplaced token and a
 * separate counter the next position, since a media group usually advances positions by less than
 * its token count. Each run is checked against its item before it is placed, and a final pass
 * confirms that no item lacks a group.
 */
#include "models/qwen3_5/frontend/multimodal_positions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5::frontend {

namespace {

// Positions are 32-bit; the token count and grids keep them far below the
// limit, so a value beyond it is a broken invariant.
std::int32_t position_value(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::overflow_error("multimodal position exceeds int32");
  }
  return static_cast<std::int32_t>(value);
}

// An image counts as one group whatever its grid_t says; a negative video grid_t counts as zero.
std::uint64_t group_count(const VisionItem& item) {
  return item.kind == 1 ? 1 : static_cast<std::uint64_t>(std::max(item.grid_t, 0));
}

}  // namespace

MultimodalPositions assign_multimodal_positions(std::span<const TokenId> ids,
                                                std::span<const MediaTokenRun> runs,
                                                std::span<VisionItem> items) {
  const std::uint64_t n = ids.size();
  MultimodalPositions out;
  out.token_kinds.assign(n, 0);
  out.positions.assign(3 * n, 0);
  std::vector<std::uint64_t> groups_seen(items.size(), 0);
  std::uint64_t cursor = 0;
  std::uint64_t next = 0;
  std::uint64_t maximum = 0;

  // The planes lie one after another, so with n tokens the height of token i is at n + i and its
  // width at 2 * n + i.
  auto place = [&](std::uint64_t token, std::uint64_t t, std::uint64_t h, std::uint64_t w) {
    out.positions[token] = position_value(t);
    out.positions[n + token] = position_value(h);
    out.positions[2 * n + token] = position_value(w);
    maximum = std::max({maximum, t, h, w});
  };
  // Leaves the cursor alone; the run loop moves it past the media tokens once they are placed.
  auto place_text = [&](std::uint64_t end) {
    for (std::uint64_t i = cursor; i < end; ++i) place(i, next + (i - cursor), next + (i - cursor), next + (i - cursor));
    next += end - cursor;
  };

  for (const MediaTokenRun& run : runs) {
    // Testing start against n first keeps n - start from wrapping, and comparing the length with
    // that difference avoids an overflowing sum.
    if (run.start < cursor || run.start > n || run.length == 0 || run.length > n - run.start) {
      throw std::logic_error("encoded media token runs are not ordered disjoint spans");
    }
    place_text(run.start);
    if (run.media_index >= items.size()) {
      throw std::logic_error("encoded media token run references no Vision item");
    }
    VisionItem& item = items[run.media_index];
    std::uint64_t& seen = groups_seen[run.media_index];
    // The groups of an item must arrive as 0, 1, 2 and so on, without gaps or repeats.
    if (item.kind != run.kind || run.group != seen) {
      throw std::logic_error("encoded media token run identity is inconsistent");
    }
    if (run.group >= group_count(item)) throw std::logic_error("encoded media token run exceeds its temporal grid");
    ++seen;
    const std::uint64_t rows = static_cast<std::uint64_t>(std::max(item.grid_h, 0) / 2);
    const std::uint64_t columns = static_cast<std::uint64_t>(std::max(item.grid_w, 0) / 2);
    if (rows * columns != run.length) throw std::invalid_argument("vision placeholder run does not match media grid");
    item.token_spans.push_back({run.start, run.length});
    std::fill_n(out.token_kinds.begin() + static_cast<std::ptrdiff_t>(run.start), run.length, run.kind);
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < columns; ++c) place(run.start + r * columns + c, next, next + r, next + c);
    }
    // Three text tokens take 0 to 2. A 4 x 6 patch grid then gives 2 rows and 3 columns, all at
    // temporal 3, with heights 3 to 4 and widths 3 to 5, and the next text starts at 3 + 3 = 6.
    next += std::max(rows, columns);
    cursor = run.start + run.length;
  }
  place_text(n);

  // Catches items with missing groups, and items that already held token_spans on entry, since
  // spans are appended.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (groups_seen[i] != group_count(items[i]) || items[i].token_spans.size() != group_count(items[i])) {
      throw std::invalid_argument("media grid count does not match placeholder runs");
    }
  }
  // Continuing that example with two more text tokens, the maximum is 7 and n is 11, so the delta
  // is 7 - 11 + 1 = -3. It is often negative, hence the signed arithmetic.
  out.position_delta = static_cast<std::int32_t>(static_cast<std::int64_t>(maximum) - static_cast<std::int64_t>(n) + 1);
  return out;
}

}  // namespace drelix::models::qwen3_5::frontend
