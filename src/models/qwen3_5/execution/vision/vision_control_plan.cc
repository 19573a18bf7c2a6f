/*
 * Expands validated media items into the flat tables the vision encoder copies to the device. For
 * each item from the requested one on, the geometry is checked again, the prompt positions of its
 * tokens are collected, and then its patches are visited in merge order to produce rotary
 * coordinates and four bilinear taps each. The tables share one patch order, so entry k of each
 * describes the same patch. Sizes are compared at the end, and an item that fails a check throws,
 * so a partial plan is not returned.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/execution/vision/vision_control.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr const char* kIncomplete = "vision item control metadata is incomplete";

// The grid coordinate of patch `p` of `extent` on a grid of `side` rows, in
// single precision with the product formed before the division.
float grid_coordinate(std::int32_t p, std::int32_t extent, std::int32_t side) {
  // A single patch along an axis sits at coordinate 0, which also avoids dividing by extent - 1 =
  // 0.
  if (extent <= 1) return 0.0f;
  // The ends of the image map to the ends of the grid. With extent 4 and side 48, patch 1 gives 1
  // * 47 / 3 = 15.67 and patch 3 gives 141 / 3 = 47.
  const float product = static_cast<float>(p) * static_cast<float>(side - 1);
  return product / static_cast<float>(extent - 1);
}

void append_scatter(VisionItemControl& out, const PreparedPromptContents& prompt,
                    const frontend::VisionItem& item) {
  const std::uint64_t n = prompt.token_kinds.size();
  for (const frontend::VisionTokenSpan& span : item.token_spans) {
    // A span outside the kinds has no kind to match.
    if (span.first_token > n || span.token_count > n - span.first_token)
      throw std::invalid_argument("vision control token span modality mismatch");
    // The kinds of the whole span are checked before any of its indices is appended.
    for (std::uint64_t i = 0; i < span.token_count; ++i) {
      if (prompt.token_kinds[span.first_token + i] != item.kind)
        throw std::invalid_argument("vision control token span modality mismatch");
    }
    for (std::uint64_t i = 0; i < span.token_count; ++i) {
      // Indices follow span order, so the j-th entry is the prompt position of the item's j-th
      // merged token.
      out.scatter_indices.push_back(checked_vision_int32(span.first_token + i, "scatter index"));
    }
  }
}

// Rotary positions and bilinear taps of every patch in merge order.
void append_patches(VisionItemControl& out, std::int32_t m, std::int32_t g) {
  const std::uint64_t n = out.patch_count;
  const std::int32_t h_extent = out.grid_h, w_extent = out.grid_w;
  std::uint64_t k = 0;
  for (std::int32_t t = 0; t < out.grid_t; ++t) {
    // r and c choose the token, j and q the patch inside it. On a 4x4 slice with m = 2 the first
    // four patches are (0,0), (0,1), (1,0), (1,1), and the next token starts at (0,2).
    for (std::int32_t r = 0; r < h_extent / m; ++r) {
      for (std::int32_t c = 0; c < w_extent / m; ++c) {
        for (std::int32_t j = 0; j < m; ++j) {
          for (std::int32_t q = 0; q < m; ++q) {
            const std::int32_t h = r * m + j, w = c * m + q;
            // position_ids must already hold 2n entries, as both halves are written by index.
            out.position_ids[k] = h;
            out.position_ids[n + k] = w;
            const float y = grid_coordinate(h, h_extent, g);
            const float x = grid_coordinate(w, w_extent, g);
            const auto y0 = static_cast<std::int64_t>(std::floor(y));
            const auto x0 = static_cast<std::int64_t>(std::floor(x));
            // On the last grid row y0 is already g - 1, so the clamp makes both taps name the same
            // row instead of one past the table.
            const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, g - 1);
            const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, g - 1);
            const float dy = y - static_cast<float>(y0);
            const float dx = x - static_cast<float>(x0);
            // The order of the four taps must match the order of the weights below: upper left,
            // upper right, lower left, lower right.
            for (const std::int64_t row : {y0 * g + x0, y0 * g + x1, y1 * g + x0, y1 * g + x1}) {
              out.position_indices.push_back(
                  checked_vision_int32(static_cast<std::uint64_t>(row), "position table index"));
            }
            // The four weights sum to 1 up to rounding: dy = 0.25 and dx = 0.5 give 0.375, 0.375,
            // 0.125, 0.125.
            out.position_weights.push_back((1.0f - dy) * (1.0f - dx));
            out.position_weights.push_back((1.0f - dy) * dx);
            out.position_weights.push_back(dy * (1.0f - dx));
            out.position_weights.push_back(dy * dx);
            ++k;
          }
        }
      }
    }
  }
}

VisionItemControl item_control(const PreparedPromptContents& prompt, const VisionControl& control,
                               std::size_t i) {
  const frontend::VisionItem& item = prompt.items[i];
  VisionItemControl out;
  out.modality = item.kind;
  out.grid_t = item.grid_t;
  out.grid_h = item.grid_h;
  out.grid_w = item.grid_w;
  out.patch_offset = item.patch_offset;
  out.patch_count = item.patch_count;
  out.merged_tokens = control.items[i].merged_tokens;
  // Clamping to 0 keeps a negative extent from turning into a huge unsigned factor; the resulting
  // zero product then fails the match with a nonzero patch count.
  out.segment_length = checked_vision_int32(
      checked_vision_product(static_cast<std::uint64_t>(std::max(item.grid_h, 0)),
                             static_cast<std::uint64_t>(std::max(item.grid_w, 0)), "segment length"),
      "segment length");
  out.segment_count = item.grid_t;
  const std::uint64_t n = item.patch_count;
  // The loops below visit T x H x W patches: refuse a count they would not fill.
  const std::uint64_t grid =
      checked_vision_product(static_cast<std::uint64_t>(out.segment_length),
                             static_cast<std::uint64_t>(std::max(item.grid_t, 0)), "segmented patch count");
  const std::int32_t m = control.merge_size;
  // The remainder tests matter because the patch loops divide by m and would drop leftover rows or
  // columns.
  if (grid != n || item.grid_h % m != 0 || item.grid_w % m != 0) throw std::invalid_argument(kIncomplete);

  // This table is resized because it is filled by index; the others are only reserved because they
  // grow by push_back.
  out.position_ids.resize(checked_vision_product(n, 2, "position id count"));
  out.position_indices.reserve(checked_vision_product(n, 4, "position table index count"));
  out.position_weights.reserve(checked_vision_product(n, 4, "position table weight count"));
  out.scatter_indices.reserve(out.merged_tokens);
  append_scatter(out, prompt, item);
  append_patches(out, m, control.position_grid_side);
  // The scatter comparison ties the spans of the prompt to the token count recorded in `control`,
  // which catches a control that disagrees with the item.
  if (out.position_ids.size() != 2 * n || out.position_indices.size() != 4 * n ||
      out.position_weights.size() != 4 * n || out.scatter_indices.size() != out.merged_tokens) {
    throw std::invalid_argument(kIncomplete);
  }
  return out;
}

}  // namespace

VisionControlPlan build_vision_control_plan(const PreparedPromptContents& prompt,
                                            const VisionControl& control, std::uint32_t first_item) {
  const std::size_t count = prompt.items.size();
  // first_item equal to the item count is valid and yields an empty plan.
  if (control.items.size() != count || first_item > count)
    throw std::invalid_argument("vision control plan does not cover the prepared media");
  // item_control takes remainders by merge_size, so zero has to be refused before the loop.
  if (control.merge_size < 1 || control.position_grid_side < 1)
    throw std::invalid_argument("Vision control plan has no geometry");
  VisionControlPlan plan;
  plan.first_item = first_item;
  plan.items.reserve(count - first_item);
  for (std::size_t i = first_item; i < count; ++i) plan.items.push_back(item_control(prompt, control, i));
  if (plan.items.size() != count - first_item)
    throw std::invalid_argument("vision control metadata does not cover prepared prompt");
  return plan;
}

}  // namespace drelix::models::qwen3_5
