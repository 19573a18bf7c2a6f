/*
 * Maps a cache kind and head size to the plane types and widths of one layer, settling first the
 * kind that takes any positive head_dim and then the kinds that need exactly 256.
 */
#include "core/paged_kv_storage_geometry.h"

namespace drelix {

std::optional<PagedKVStorageGeometry> kv_storage_geometry(std::uint8_t kind, std::int32_t head_dim) {
  using Plane = PagedKVStorageGeometry::Plane;
  // The range check precedes the casts to KVCacheDType, so the default of the second switch can
  // only mean k8v4.
  if (head_dim <= 0 || kind > static_cast<std::uint8_t>(KVCacheDType::k8v4)) return std::nullopt;
  PagedKVStorageGeometry g;
  g.kind = kind;
  g.head_dim = head_dim;
  const Plane none{DType::U8, 0};
  const Plane fp8_codes{DType::FP8, 256};
  const Plane fp8_scale{DType::FP16, 1};
  // At head_dim 256, 128 bytes hold two codes each, and each of the 16 scale bytes covers 16
  // elements.
  const Plane fp4_codes{DType::U8, 128};
  const Plane fp4_scales{DType::U8, 16};
  switch (static_cast<KVCacheDType>(kind)) {
    case KVCacheDType::bf16:
      g.k = Plane{DType::BF16, head_dim};
      g.v = Plane{DType::FP16, head_dim};
      g.k_scale = g.v_scale = none;
      return g;
    default:
      break;
  }
  if (head_dim != 256) return std::nullopt;
  switch (static_cast<KVCacheDType>(kind)) {
    case KVCacheDType::int8:
      g.k = g.v = Plane{DType::I8, 256};
      g.k_scale = g.v_scale = Plane{DType::FP16, 4};
      break;
    case KVCacheDType::fp8:
      g.k = g.v = fp8_codes;
      g.k_scale = g.v_scale = fp8_scale;
      break;
    case KVCacheDType::nvfp4:
      g.k = g.v = fp4_codes;
      g.k_scale = g.v_scale = fp4_scales;
      break;
    default:  // k8v4
      g.k = fp8_codes;
      g.k_scale = fp8_scale;
      g.v = fp4_codes;
      g.v_scale = fp4_scales;
      break;
  }
  return g;
}

}  // namespace drelix
