/*
 * Turns a view, a list of element ranges in a resident parent object, into native descriptors with
 * device addresses. Both builders call resolve_region first, which merges the ranges and checks
 * that they lie inside the parent, so the offsets computed afterwards stay within it.
 * make_native_weight offsets each plane by elements or rows, while make_direct_tensor handles a
 * single unencoded plane. Encoded layouts can be cut only at whole rows, and RowScale and
 * BlockScale restrict this further.
 */
#include "core/weight_view.h"

#include <limits>
#include <stdexcept>

namespace drelix {
namespace {

constexpr std::uint64_t kI32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

std::int32_t native_i32(std::uint64_t value) {
  if (value > kI32Max) throw std::invalid_argument("weight dimension is outside the native i32 domain");
  return static_cast<std::int32_t>(value);
}

std::int32_t native_extent(std::uint64_t value) {
  if (value == 0) throw std::invalid_argument("weight dimension is outside the native i32 domain");
  return native_i32(value);
}

DType direct_dtype(QType qtype) {
  switch (qtype) {
    case QType::BF16: return DType::BF16;
    case QType::FP32: return DType::FP32;
    case QType::INT32: return DType::I32;
    default: throw std::invalid_argument("direct weight requires BF16, FP32 or INT32");
  }
}

}  // namespace

WeightRegion WeightView::resolve_region() const {
  if (regions.empty()) throw std::invalid_argument("weight view has no regions");
  WeightRegion merged{};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const WeightRegion& r = regions[i];
    if (r.parent == nullptr || r.begin_element >= r.end_element ||
        r.end_element > r.parent->encoding.elements) {
      throw std::invalid_argument("weight region exceeds its parent element domain");
    }
    if (i == 0) {
      merged = r;
      continue;
    }
    // Regions must come in element order: [0, 100) and [100, 250) merge to [0, 250), while a gap,
    // an overlap or another parent is refused.
    if (r.parent != merged.parent || r.begin_element != merged.end_element) {
      throw std::invalid_argument("native input requires one contiguous parent region");
    }
    merged.end_element = r.end_element;
  }
  if (merged.end_element - merged.begin_element != weight_element_count(shape)) {
    throw std::invalid_argument("weight view shape differs from its regions");
  }
  return merged;
}

bool WeightView::is_complete_parent() const {
  if (regions.empty()) return false;
  const ResidentWeightObject* parent = regions.front().parent;
  if (parent == nullptr) return false;
  std::uint64_t next = 0;
  for (const WeightRegion& r : regions) {
    if (r.parent != parent || r.begin_element != next || r.end_element <= r.begin_element) {
      return false;
    }
    next = r.end_element;
  }
  // A reshaped view covers the same elements in different rows, so the shape must match too.
  return next == parent->encoding.elements && shape == parent->encoding.shape;
}

Weight make_native_weight(const WeightView& view, float activation_divisor) {
  const WeightRegion region = view.resolve_region();
  const ResidentWeightObject& parent = *region.parent;
  const WeightEncoding& enc = parent.encoding;
  if (view.shape.size() != 2 || parent.device_address == 0) {
    throw std::invalid_argument("native Weight requires a resident logical matrix");
  }
  const std::int32_t n = native_extent(view.shape[0]);
  const std::int32_t k = native_extent(view.shape[1]);
  const std::uint64_t payload = parent.device_address;

  Weight w;
  w.shape = w.padded_shape = {n, k, 1, 1};
  w.rows = n;
  w.k = k;
  w.rank = 2;
  w.qtype = enc.qtype;
  w.layout = enc.layout;
  w.payload = payload;
  w.payload_bytes = enc.encoded_bytes;
  w.high_bytes = enc.high_bytes;

  // A direct weight has no padding, groups or scales, so a view may start at any element, and the
  // fields set further down, activation_divisor among them, keep their defaults.
  if (enc.layout == WeightLayout::Direct) {
    // Regions lie inside the parent, so this offset cannot overflow.
    w.qdata = payload + region.begin_element * direct_weight_element_size(enc.qtype);
    return w;
  }

  if (enc.shape.size() != 2 || enc.shape[1] != view.shape[1]) {
    throw std::invalid_argument("quantized native Weight requires unchanged parent K");
  }
  const std::uint64_t kk = view.shape[1];
  if (region.begin_element % kk != 0 || region.end_element % kk != 0) {
    throw std::invalid_argument("row view requires resident complete logical rows");
  }
  // Region bounds count logical elements, so the unpadded K gives the row numbers, and the per-row
  // byte sizes account for padding. With K = 100 and elements 300 to 700, row0 is 3 and view_rows
  // is 4; at 64 low bytes per row, qdata starts 192 bytes in.
  const std::uint64_t row0 = region.begin_element / kk;
  const std::uint64_t view_rows = (region.end_element - region.begin_element) / kk;

  // RowSplit sets high_offset even without high bits, where it points at the scales, so the test
  // uses high_bytes.
  w.high = enc.high_bytes != 0 ? payload + enc.high_offset + row0 * enc.high_row_bytes : 0;
  if (enc.scale_bytes == 0) {
    w.scales = 0;
  } else if (enc.layout == WeightLayout::BlockScale) {
    // The row offset of a partial view is added below, since it goes by blocks of 128 rows.
    w.scales = payload + enc.scale_offset;
  } else {
    w.scales = payload + enc.scale_offset + row0 * enc.scale_row_bytes;
  }
  const bool complete = view.is_complete_parent();
  if (enc.layout == WeightLayout::RowScale && !complete) {
    throw std::invalid_argument("this native Weight input requires a complete FP8 parent");
  }
  if (enc.layout == WeightLayout::BlockScale && !complete) {
    if (row0 % 128 != 0 || view_rows % 128 != 0) {
      throw std::invalid_argument(
          "this native Weight input requires a complete or 128-row-aligned NVFP4 parent");
    }
    // A block of 128 rows by 64 columns has 8192 elements and, at one scale byte per 16, 512 scale
    // bytes. For K = 256 and row0 = 128 the scales move by 4 * 1 * 512 = 2048 bytes.
    w.scales += (kk / 64) * (row0 / 128) * 512;
  }
  w.padded_shape[1] = native_i32(enc.padded_k);
  w.qdata = payload + row0 * enc.low_row_bytes;
  w.group = native_i32(enc.group);
  w.group_size = w.group;
  w.weight_divisor = parent.weight_divisor;
  w.activation_divisor = activation_divisor;

  switch (enc.layout) {
    case WeightLayout::RowSplit: {
      const auto scale_row = static_cast<std::int64_t>(enc.scale_row_bytes);
      w.scale_dtype = DType::FP16;
      // One scale per group, padding included, by the rows of the view, not of the parent.
      w.scale_ne = {native_i32(enc.padded_k / enc.group), n, 1, 1};
      w.scale_nb = {2, scale_row, n * scale_row, n * scale_row};
      break;
    }
    case WeightLayout::RowScale:
      w.scale_dtype = DType::BF16;
      w.scale_ne = {n, 1, 1, 1};
      w.scale_nb = {2, 2 * static_cast<std::int64_t>(n), 2 * static_cast<std::int64_t>(n),
                    2 * static_cast<std::int64_t>(n)};
      break;
    case WeightLayout::BlockScale: w.scale_dtype = DType::FP8; break;
    default: break;
  }
  return w;
}

Tensor make_direct_tensor(const WeightView& view, std::span<const std::int32_t> shape) {
  const WeightRegion region = view.resolve_region();
  const ResidentWeightObject& parent = *region.parent;
  if (parent.encoding.layout != WeightLayout::Direct || parent.device_address == 0) {
    throw std::invalid_argument("direct tensor requires a resident contiguous weight");
  }
  const std::uint64_t size = direct_weight_element_size(parent.encoding.qtype);
  const DType dtype = direct_dtype(parent.encoding.qtype);
  Tensor tensor(parent.device_address + region.begin_element * size, dtype, shape);
  // The requested shape may differ from the view's as long as the element count agrees.
  if (static_cast<std::uint64_t>(tensor.elements()) != region.end_element - region.begin_element) {
    throw std::invalid_argument("native tensor shape differs from its logical weight");
  }
  return tensor;
}

}  // namespace drelix
