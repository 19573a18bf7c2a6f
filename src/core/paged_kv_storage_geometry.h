#pragma once
// The planes of one paged KV-cache layer for each KVCacheDType: element types
// and widths (elements per token and head) of K, K scale, V and V scale. The
// program configuration sizes the pool by it; the KV append and attention
// operations check their plane tensors against it. Pure host code.

#include <cstdint>
#include <optional>

#include "core/paged_kv_cache_view.h"

namespace drelix {

// The storage geometry of `kind` at `head_dim`, or nothing for a kind outside
// 0..4, a non-positive head_dim, or a head_dim other than 256 for the
// quantised kinds (1 to 4). Planes that do not exist have width 0 and U8.
std::optional<PagedKVStorageGeometry> kv_storage_geometry(std::uint8_t kind, std::int32_t head_dim);

}  // namespace drelix
