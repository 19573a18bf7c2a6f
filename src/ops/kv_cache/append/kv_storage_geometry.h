#pragma once
// The KV-cache operations' view of the paged KV storage geometry, which lives
// with the cache itself (core/paged_kv_storage_geometry.h).

#include "core/paged_kv_storage_geometry.h"

namespace ops::detail {

using drelix::kv_storage_geometry;

}  // namespace ops::detail
