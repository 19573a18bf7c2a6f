// The operands of one fused GDN convolution call of the hidden-5120 model
// (C 10240 channels: query 2048, key 2048, value 6144; z 6144 rows) over W
// columns of one sequence row, allocated in a DeviceBuffers with random
// conv weights and state (16 slots, source slot 3), compared only at the
// given channel bands (query, key, value, every tap of every state slot,
// the record columns) and z row bands.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace drelix::emulation {

struct GdnConvCase {
  int w;
  bool snapshot;
  std::int32_t valid;    // < 0: absent
  std::int32_t history;  // first history slot (snapshot form)
};

using RowBands = std::vector<std::array<int, 2>>;

inline ops::detail::GdnConvOperands make_gdn_conv_case(DeviceBuffers& b, const GdnConvCase& c,
                                                       const RowBands& channels, const RowBands& z_rows,
                                                       std::mt19937& rng, Tensor& z_plane) {
  constexpr int kC = 10240, kValue = 6144, kSlots = 16;
  const std::size_t w = static_cast<std::size_t>(c.w);
  auto* cw = b.allocate<std::uint16_t>(kC * 4, "conv weight");
  auto* state = b.allocate<std::uint16_t>(static_cast<std::size_t>(kC) * 3 * kSlots, "conv state");
  auto* query = b.allocate<std::uint16_t>(2048 * w, "query");
  auto* key = b.allocate<std::uint16_t>(2048 * w, "key");
  auto* value = b.allocate<std::uint16_t>(kValue * w, "value");
  auto* z = b.allocate<std::uint16_t>(kValue * w, "z");
  auto* record = b.allocate<std::uint16_t>(kC * w, "conv record");
  auto* selectors = b.allocate<std::int32_t>(3, "selectors");
  fill_bf16(cw, kC * 4, rng, -1.0f, 1.0f);
  fill_bf16(state, static_cast<std::size_t>(kC) * 3 * kSlots, rng, -2.0f, 2.0f);
  selectors[0] = 3;
  selectors[1] = c.history;
  selectors[2] = c.valid;
  b.compare_only(cw, {{0, 0, Element::Bytes}});
  for (auto* plane : {query, key, value, z, record, state}) b.tolerate(plane, Element::Bf16, 2e-3, 1.0 / 128);
  // The bands inside [first, end) of a plane of `columns` columns,
  // `column_rows` elements apart.
  const auto ranges = [&](const RowBands& bands, int first, int end, int columns, std::int64_t column_rows) {
    std::vector<DeviceBuffers::Range> out;
    for (const auto& band : bands) {
      const int lo = std::max(band[0], first), hi = std::min(band[1], end);
      for (int t = 0; lo < hi && t < columns; ++t) {
        const std::size_t at = static_cast<std::size_t>(t * column_rows) + (lo - first);
        out.push_back({at * 2, (at + (hi - lo)) * 2, Element::Bf16});
      }
    }
    return out;
  };
  b.compare_only(query, ranges(channels, 0, 2048, c.w, 2048));
  b.compare_only(key, ranges(channels, 2048, 4096, c.w, 2048));
  b.compare_only(value, ranges(channels, 4096, kC, c.w, kValue));
  b.compare_only(record, ranges(channels, 0, kC, c.w, kC));
  b.compare_only(state, ranges(channels, 0, kC, 3 * kSlots, kC));
  b.compare_only(z, ranges(z_rows, 0, kValue, c.w, kValue));

  ops::detail::GdnConvOperands conv;
  conv.conv_weight = tensor(cw, DType::BF16, {kC, 4});
  conv.conv_state = tensor(state, DType::BF16, {kC, 3, kSlots});
  conv.valid_columns = c.valid < 0 ? Tensor() : tensor(selectors + 2, DType::I32, {1});
  conv.selector = tensor(selectors, DType::I32, {1});
  if (c.snapshot) {
    conv.history = tensor(selectors + 1, DType::I32, {1});
  } else {
    conv.record = tensor(record, DType::BF16, {kC, c.w, 1});
  }
  conv.query = tensor(query, DType::BF16, {2048, c.w, 1});
  conv.key = tensor(key, DType::BF16, {2048, c.w, 1});
  conv.value = tensor(value, DType::BF16, {kValue, c.w, 1});
  conv.channels = kC;
  conv.query_width = conv.key_width = 2048;
  conv.value_width = kValue;
  conv.columns = c.w;
  conv.rows = 1;
  z_plane = tensor(z, DType::BF16, {kValue, c.w, 1});
  return conv;
}

}  // namespace drelix::emulation
