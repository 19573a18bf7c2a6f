#include "core/gdn_replay_layout.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace drelix {
namespace {

constexpr std::uint64_t kAlignment = 256;

void validate(const GdnReplayGeometry& g) {
  const std::array<std::pair<std::int32_t, const char*>, 8> fields = {{
      {g.layer_count, "layer count"},
      {g.record_capacity, "record capacity"},
      {g.width, "width"},
      {g.conv_channels, "convolution channel count"},
      {g.qk_heads, "Q/K head count"},
      {g.value_heads, "value head count"},
      {g.key_dim, "key dimension"},
      {g.value_dim, "value dimension"},
  }};
  for (const auto& [value, name] : fields) {
    if (value < 1) throw std::invalid_argument(std::string("GDN replay ") + name + " must be positive");
  }
  if (g.record_capacity > kGdnReplayMaxRows) {
    throw std::invalid_argument("GDN replay record capacity exceeds eight rows");
  }
  if (g.value_heads % g.qk_heads != 0) {
    throw std::invalid_argument("GDN replay value heads must be grouped by Q/K heads");
  }
  if (static_cast<std::int64_t>(g.layer_count) * g.record_capacity >
      std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("GDN replay layer/row extent exceeds int32");
  }
}

struct Expected {
  const char* kind;
  const TensorRegion* region;
  Tensor shape;
};

std::array<Expected, 4> expected_planes(const GdnReplayLayout& layout) {
  const GdnReplayGeometry& g = layout.geometry;
  const std::int32_t rows = g.layer_count * g.record_capacity;
  return {{
      {"conv", &layout.conv, Tensor(0, DType::BF16, {g.conv_channels, g.width, rows})},
      {"key", &layout.key, Tensor(0, DType::BF16, {g.key_dim, g.qk_heads, g.width, rows})},
      {"value", &layout.value, Tensor(0, DType::BF16, {g.value_dim, g.value_heads, g.width, rows})},
      {"gate", &layout.gate, Tensor(0, DType::FP32, {2, g.value_heads, g.width, rows})},
  }};
}

}  // namespace

GdnReplayLayout GdnReplayLayout::plan(WorkspaceLayout& layout, const GdnReplayGeometry& geometry) {
  validate(geometry);
  GdnReplayLayout result;
  result.geometry = geometry;
  const std::array<Expected, 4> planes = expected_planes(result);
  const char* names[4] = {"GDN replay conv records", "GDN replay key records", "GDN replay value records",
                          "GDN replay gate records"};
  TensorRegion* targets[4] = {&result.conv, &result.key, &result.value, &result.gate};
  for (int i = 0; i < 4; ++i) {
    const Tensor& shape = planes[i].shape;
    *targets[i] =
        layout.reserve_tensor(names[i], shape.dtype, std::span<const std::int32_t>(shape.ne, 4), kAlignment);
  }
  return result;
}

GdnReplayRecords GdnReplayLayout::resolve(DeviceSpan backing, const GdnReplayLayout& layout) {
  validate(layout.geometry);
  const std::array<Expected, 4> planes = expected_planes(layout);
  for (const Expected& plane : planes) {
    const TensorRegion& region = *plane.region;
    bool matches = region.dtype == plane.shape.dtype && region.alignment == kAlignment;
    for (int d = 0; d < 4; ++d) matches = matches && region.ne[d] == plane.shape.ne[d];
    if (!matches) {
      throw std::logic_error(std::string("GDN replay ") + plane.kind + " layout does not match its spec");
    }
    if (region.bytes != plane.shape.bytes()) {
      throw std::logic_error(std::string("GDN replay ") + plane.kind +
                             " layout has an inconsistent byte size");
    }
    if (region.offset > std::numeric_limits<std::uint64_t>::max() - region.bytes) {
      throw std::overflow_error("GDN replay region end overflows size_t");
    }
  }
  for (std::size_t i = 0; i < planes.size(); ++i) {
    for (std::size_t j = i + 1; j < planes.size(); ++j) {
      const TensorRegion& a = *planes[i].region;
      const TensorRegion& b = *planes[j].region;
      if (a.offset < b.offset + b.bytes && b.offset < a.offset + a.bytes) {
        throw std::logic_error("GDN replay record planes overlap");
      }
    }
  }
  GdnReplayRecords records;
  records.conv = layout.conv.resolve(backing);
  records.key = layout.key.resolve(backing);
  records.value = layout.value.resolve(backing);
  records.gate = layout.gate.resolve(backing);
  records.geometry = layout.geometry;
  return records;
}

GdnReplayRows GdnReplayRecords::rows(std::int32_t layer, std::int32_t active_rows) const {
  validate(geometry);
  if (layer < 0 || layer >= geometry.layer_count) {
    throw std::out_of_range("GDN replay layer index out of range");
  }
  if (active_rows < 1 || active_rows > geometry.record_capacity) {
    throw std::out_of_range("GDN replay active row count out of range");
  }
  const std::int32_t first = layer * geometry.record_capacity;
  return GdnReplayRows{conv.slice(2, first, active_rows), key.slice(3, first, active_rows),
                       value.slice(3, first, active_rows), gate.slice(3, first, active_rows)};
}

}  // namespace drelix
