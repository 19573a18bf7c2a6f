// The operands of one fused GDN convolution call over W columns of one
// sequence row, allocated in a DeviceBuffers with random conv weights and
// state (source slot 3). `make_gdn_conv_case` is the hidden-5120 model's
// (C 10240 channels: query 2048, key 2048, value 6144; z 6144 rows; 16
// slots), compared only at the given channel bands (query, key, value,
// every tap of every state slot, the record columns) and z row bands.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "emulation/parity.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"
#include "ops/linear/linear_test_support.h"

namespace drelix::emulation {

struct GdnConvCase {
  int w;
  bool snapshot;
  std::int32_t valid;    // < 0: absent
  std::int32_t history;  // first history slot (snapshot form)
};

using RowBands = std::vector<std::array<int, 2>>;

// The model's convolution widths (channels: query and key of query_width
// each, then value_width) and state slots.
struct GdnConvGeometry {
  int query_width = 2048;
  int value_width = 6144;
  int slots = 16;
  int channels() const { return 2 * query_width + value_width; }
};

// The buffers behind one case's operands; z has value_width rows.
struct GdnConvPlanes {
  std::uint16_t* weight;
  std::uint16_t* state;
  std::uint16_t* query;
  std::uint16_t* key;
  std::uint16_t* value;
  std::uint16_t* z;
  std::uint16_t* record;
};

// Allocates the case's buffers in b, fills the conv weight and state at
// random (the source slot is 3), sets their BF16 tolerances and returns the
// operands; the caller chooses what is compared.
inline ops::detail::GdnConvOperands allocate_gdn_conv_case(DeviceBuffers& b, const GdnConvCase& c,
                                                           const GdnConvGeometry& g, std::mt19937& rng,
                                                           GdnConvPlanes& planes, Tensor& z_plane) {
  const int kC = g.channels();
  const std::size_t w = static_cast<std::size_t>(c.w);
  const std::size_t state_size = static_cast<std::size_t>(kC) * 3 * g.slots;
  planes.weight = b.allocate<std::uint16_t>(kC * 4, "conv weight");
  planes.state = b.allocate<std::uint16_t>(state_size, "conv state");
  planes.query = b.allocate<std::uint16_t>(g.query_width * w, "query");
  planes.key = b.allocate<std::uint16_t>(g.query_width * w, "key");
  planes.value = b.allocate<std::uint16_t>(g.value_width * w, "value");
  planes.z = b.allocate<std::uint16_t>(g.value_width * w, "z");
  planes.record = b.allocate<std::uint16_t>(kC * w, "conv record");
  auto* selectors = b.allocate<std::int32_t>(3, "selectors");
  fill_bf16(planes.weight, kC * 4, rng, -1.0f, 1.0f);
  fill_bf16(planes.state, state_size, rng, -2.0f, 2.0f);
  selectors[0] = 3;
  selectors[1] = c.history;
  selectors[2] = c.valid;
  b.compare_only(planes.weight, {{0, 0, Element::Bytes}});
  for (auto* plane : {planes.query, planes.key, planes.value, planes.z, planes.record, planes.state})
    b.tolerate(plane, Element::Bf16, 2e-3, 1.0 / 128);

  ops::detail::GdnConvOperands conv;
  conv.conv_weight = tensor(planes.weight, DType::BF16, {kC, 4});
  conv.conv_state = tensor(planes.state, DType::BF16, {kC, 3, g.slots});
  conv.valid_columns = c.valid < 0 ? Tensor() : tensor(selectors + 2, DType::I32, {1});
  conv.selector = tensor(selectors, DType::I32, {1});
  if (c.snapshot) {
    conv.history = tensor(selectors + 1, DType::I32, {1});
  } else {
    conv.record = tensor(planes.record, DType::BF16, {kC, c.w, 1});
  }
  conv.query = tensor(planes.query, DType::BF16, {g.query_width, c.w, 1});
  conv.key = tensor(planes.key, DType::BF16, {g.query_width, c.w, 1});
  conv.value = tensor(planes.value, DType::BF16, {g.value_width, c.w, 1});
  conv.channels = kC;
  conv.query_width = conv.key_width = g.query_width;
  conv.value_width = g.value_width;
  conv.columns = c.w;
  conv.rows = 1;
  z_plane = tensor(planes.z, DType::BF16, {g.value_width, c.w, 1});
  return conv;
}

inline ops::detail::GdnConvOperands make_gdn_conv_case(DeviceBuffers& b, const GdnConvCase& c,
                                                       const RowBands& channels, const RowBands& z_rows,
                                                       std::mt19937& rng, Tensor& z_plane) {
  constexpr int kC = 10240, kValue = 6144, kSlots = 16;
  GdnConvPlanes p;
  const ops::detail::GdnConvOperands conv = allocate_gdn_conv_case(b, c, {}, rng, p, z_plane);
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
  b.compare_only(p.query, ranges(channels, 0, 2048, c.w, 2048));
  b.compare_only(p.key, ranges(channels, 2048, 4096, c.w, 2048));
  b.compare_only(p.value, ranges(channels, 4096, kC, c.w, kValue));
  b.compare_only(p.record, ranges(channels, 0, kC, c.w, kC));
  b.compare_only(p.state, ranges(channels, 0, kC, 3 * kSlots, kC));
  b.compare_only(p.z, ranges(z_rows, 0, kValue, c.w, kValue));
  return conv;
}

// The fused convolution unit that `run`(x, z, conv) calls refuses a snapshot
// row of `too_wide` columns and a record row of one column with the
// messages of its `unit` ("fp8", "nvfp4"); x holds at least k values.
template <typename Run>
void expect_fused_conv_refusals(const Run& run, std::uint16_t* x, int k, int too_wide,
                                const std::string& unit) {
  ops::detail::GdnConvOperands snapshot, record;
  snapshot.history = tensor(x, DType::I32, {1});
  EXPECT_EQ(linear_test::message_of([&] {
              run(tensor(x, DType::BF16, {k, too_wide, 1}), Tensor(), snapshot);
            }),
            unit + " GDN snapshot fused: unsupported B/W");
  EXPECT_EQ(linear_test::message_of([&] {
              run(tensor(x, DType::BF16, {k, 1, 1}), Tensor(), record);
            }),
            unit + " GDN record fused: unsupported B/W");
}

}  // namespace drelix::emulation
