/*
 * Checks the operands and the cache view of a single-sequence append on the host, then turns them
 * into a plan, raw source pointers and a table record for launch_kv_cache_append. The public entry
 * validates dtypes, shapes, addresses and capacity first, so a bad argument throws before any work
 * is queued. The batched entry in detail skips these checks and adds the device addresses of the
 * row and token count. Neither entry reads the tensors' contents; only their descriptors are
 * inspected.
 */
#include "ops/kv_cache/append/kv_cache_append.h"

#include <stdexcept>
#include <string>

#include "ops/kv_cache/append/kv_cache_append_plan.h"
#include "ops/kv_cache/append/kv_storage_geometry.h"
#include "ops/launcher/entry_checks.h"
#include "ops/softmax_attention/attention_checks.h"

namespace ops {

namespace {

using detail::require;
using drelix::DType;
using drelix::PagedKVCacheView;
using drelix::Tensor;

constexpr const char* kOp = "kv_cache_append";
// At this limit 64 * 33554431 = 2147483584 still fits a signed 32-bit position; one page more
// would give 2147483648, which does not.
constexpr std::int64_t kMaxLogicalPages = 33554431;  // 64 * C fits in 31 bits

bool usable(const Tensor& t) { return t.is_contiguous() && t.data != 0; }

void require_usable(const Tensor& t, const char* operand) {
  if (!usable(t)) {
    throw std::invalid_argument(std::string(kOp) + ": " + operand + " must be contiguous and non-null");
  }
}

// A plane width of 0 marks a format without scales, and then the view must carry a null scale
// address. Otherwise the scale must match the cache's head and page counts.
void check_scale_plane(const Tensor& scale, const drelix::PagedKVStorageGeometry::Plane& plane,
                       std::int32_t heads, std::int32_t pages, const char* operand) {
  if (plane.width == 0) {
    require(scale.data == 0, "kv_cache_append: unscaled cache must not have scales");
    return;
  }
  require(scale.dtype == plane.dtype, "kv_cache_append: invalid cache scale dtype");
  check_attention_tensor_shape(scale, plane.width, 64, heads, pages, kOp, operand);
  // A scaled format without its scale plane would be written through a null
  // address, so the plane must exist as well as be contiguous.
  require_usable(scale, operand);
}

// Validates the view for `heads` KV heads; returns its token capacity.
std::int64_t validate_view(const PagedKVCacheView& view, std::int32_t heads) {
  const auto geometry = detail::kv_storage_geometry(view.kind, 256);
  // has_value is tested first because geometry is dereferenced below; a kind with no known storage
  // for 256-element heads stops here.
  require(geometry.has_value() && view.kv_heads == static_cast<std::uint32_t>(heads) && view.head_dim == 256,
          "kv_cache_append: invalid cache geometry or storage");
  const std::int32_t pages = view.k.ne[3];
  const std::int32_t capacity = view.block_table.ne[0];
  require(pages >= 1 && capacity >= 1 && capacity <= kMaxLogicalPages,
          "kv_cache_append: invalid cache capacity");
  require(view.k.dtype == geometry->k.dtype && view.v.dtype == geometry->v.dtype,
          "kv_cache_append: invalid cache data dtype");
  check_attention_tensor_shape(view.k, geometry->k.width, 64, heads, pages, kOp, "cache k pages");
  check_attention_tensor_shape(view.v, geometry->v.width, 64, heads, pages, kOp, "cache v pages");
  require_usable(view.k, "cache k pages");
  require_usable(view.v, "cache v pages");
  require(view.block_table.dtype == DType::I32, "kv_cache_append: block table must be I32");
  // The table must be exactly one row, because this path passes no row index to the backend.
  check_attention_tensor_shape(view.block_table, capacity, 1, 1, 1, kOp, "block table");
  require_usable(view.block_table, "block table");
  check_scale_plane(view.k_scale, geometry->k_scale, heads, pages, "cache k scale pages");
  check_scale_plane(view.v_scale, geometry->v_scale, heads, pages, "cache v scale pages");
  return 64 * static_cast<std::int64_t>(capacity);
}

// Only reinterprets the addresses, so the dtypes must already be known to be BF16 and I32.
detail::KVCacheAppendSource source_of(const Tensor& k, const Tensor& v, const Tensor& positions) {
  return {reinterpret_cast<const std::uint16_t*>(k.data), reinterpret_cast<const std::uint16_t*>(v.data),
          reinterpret_cast<const std::int32_t*>(positions.data)};
}

}  // namespace

void kv_cache_append(const Tensor& k, const Tensor& v, const Tensor& positions, const PagedKVCacheView& view,
                     cudaStream_t stream) {
  require(k.dtype == DType::BF16 && v.dtype == DType::BF16, "kv_cache_append: k/v must be BF16");
  require(positions.dtype == DType::I32, "kv_cache_append: positions must be I32");
  // Head and token counts are taken from k, and the shapes of v, positions and the cache are then
  // held to them.
  const std::int32_t heads = k.ne[1];
  require(heads == 2 || heads == 4, "kv_cache_append: unsupported KV head geometry");
  const std::int32_t tokens = k.ne[2];
  require(tokens >= 1, "kv_cache_append: T must be positive");
  check_attention_tensor_shape(k, 256, heads, tokens, 1, kOp, "k");
  check_attention_tensor_shape(v, 256, heads, tokens, 1, kOp, "v");
  check_attention_tensor_shape(positions, tokens, 1, 1, 1, kOp, "positions");
  require_usable(k, "k");
  require_usable(v, "v");
  require_usable(positions, "positions");
  const std::int64_t capacity = validate_view(view, heads);
  // This compares lengths only. The start position lives in device memory and is not read here, so
  // whether the run fits from that start depends on the caller.
  require(capacity >= tokens, "kv_cache_append: T exceeds cache capacity");
  const auto plan = detail::plan_kv_cache_append(static_cast<drelix::KVCacheDType>(view.kind), heads, tokens);
  detail::KVCacheAppendTable table;
  table.block_table = reinterpret_cast<const std::int32_t*>(view.block_table.data);
  table.pages_per_row = view.block_table.ne[0];
  detail::launch_kv_cache_append(plan, source_of(k, v, positions), view, table, stream);
}

namespace detail {

// The row address is passed on without being read, so its value is picked up when the work runs.
// This lets the same launch serve another row or token count.
void kv_cache_append_full(const Tensor& k, const Tensor& v, const Tensor& positions,
                          const Tensor& token_count, const Tensor& row, const PagedKVCacheView& view,
                          cudaStream_t stream) {
  // The page count per row comes from the view, and the head count is reduced to the two values
  // that plan_kv_cache_append accepts.
  const std::int32_t heads = k.ne[1] == 4 ? 4 : 2;
  const auto plan = plan_kv_cache_append(static_cast<drelix::KVCacheDType>(view.kind), heads, k.ne[2]);
  KVCacheAppendTable table;
  table.block_table = reinterpret_cast<const std::int32_t*>(view.block_table.data);
  table.row = reinterpret_cast<const std::int32_t*>(row.data);
  table.token_count = reinterpret_cast<const std::int32_t*>(token_count.data);
  table.pages_per_row = view.block_table.ne[0];
  launch_kv_cache_append(plan, source_of(k, v, positions), view, table, stream);
}

}  // namespace detail

}  // namespace ops
