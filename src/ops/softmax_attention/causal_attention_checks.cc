/*
 * Rejects unsupported attention calls by throwing std::invalid_argument before any GPU work is set
 * up. The two argument checkers run from cheap facts to dependent ones: head geometry, dtypes,
 * scale, T and B, operand shapes and storage, then the cache view, and last the envelope. The
 * cache check returns the context capacity of the block table, which the envelope test needs, so
 * that order cannot be swapped. Append and cached forms share one view check that differs in how
 * many block-table rows it accepts.
 */
#include "ops/softmax_attention/causal_attention_checks.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ops/kv_cache/append/kv_storage_geometry.h"
#include "ops/softmax_attention/attention_checks.h"

namespace ops {

namespace {

using drelix::DType;
using drelix::Tensor;

// Composes the "<op>: <what>" text; the noreturn mark tells the compiler that control does not
// continue past a call.
[[noreturn]] void fail(const char* op, const char* what) {
  throw std::invalid_argument(std::string(op) + ": " + what);
}

// The condition is evaluated by the caller before this runs, so an expression that depends on an
// earlier check needs its own preceding statement or a short-circuit inside the condition.
void require(bool ok, const char* op, const char* what) {
  if (!ok) fail(op, what);
}

// Looks up the storage layout of a cache kind for head dimension 256. An unknown kind throws here
// without the operation prefix that the other messages carry.
drelix::PagedKVStorageGeometry resolve_geometry(std::uint8_t kind) {
  auto geometry = detail::kv_storage_geometry(kind, 256);
  if (!geometry) throw std::invalid_argument("unsupported paged KV-cache storage geometry");
  return *geometry;
}

// Accepts 1/16 within 1e-6, compared in double: 0.0625005 passes, 0.0626 does not. NaN and
// infinities fail.
bool scale_ok(float scale) {
  return std::isfinite(scale) && std::fabs(static_cast<double>(scale) - 0.0625) <= 1e-6;
}

// The cache checks shared by both forms.
std::int64_t check_view(const drelix::PagedKVCacheView& view, std::int32_t kv_heads, const char* op,
                        bool cached) {
  // Resolved first because the dtypes and page widths tested below come from this layout.
  const drelix::PagedKVStorageGeometry g = resolve_geometry(view.kind);
  require(view.kv_heads == static_cast<std::uint32_t>(kv_heads) && view.head_dim == 256, op,
          "invalid KV cache geometry or storage");
  const std::int32_t pages = view.k.ne[3];
  const std::int32_t width = view.block_table.ne[0];
  const std::int32_t rows = view.block_table.ne[1];
  // A page holds 64 context columns, so a table row of 4096 entries reaches 262144. The product is
  // formed in 64 bits so that a wide table cannot wrap before the limit is tested: 33554431
  // entries give 2147483584 and pass, one more gives 2147483648 and fails.
  const std::int64_t capacity = 64 * static_cast<std::int64_t>(width);
  // The cached form skips the row test here because its table must have exactly one row, which the
  // shape check below enforces.
  require(pages > 0 && width > 0 && (cached || rows > 0) && capacity <= 2147483647, op,
          "invalid KV cache capacity");
  require(view.k.dtype == g.k.dtype && view.v.dtype == g.v.dtype, op, "invalid KV cache data dtype");
  check_attention_tensor_shape(view.k, g.k.width, 64, kv_heads, pages, op, "cache k pages");
  check_attention_tensor_shape(view.v, g.v.width, 64, kv_heads, pages, op, "cache v pages");
  check_attention_tensor_storage(view.k, op, "cache k pages");
  check_attention_tensor_storage(view.v, op, "cache v pages");
  const char* table = cached ? "block table" : "block tables";
  require(view.block_table.dtype == DType::I32, op,
          cached ? "block table must be I32" : "block tables must be I32");
  // Width and, for the append form, rows were read from this same tensor, so what is really tested
  // is that the two outer extents are 1, plus the single row of the cached form.
  check_attention_tensor_shape(view.block_table, width, cached ? 1 : rows, 1, 1, op, table);
  check_attention_tensor_storage(view.block_table, op, table);
  check_kv_scale_plane(view.k_scale, g.k_scale.dtype, g.k_scale.width, kv_heads, pages, op,
                       "cache k scale pages");
  check_kv_scale_plane(view.v_scale, g.v_scale.dtype, g.v_scale.width, kv_heads, pages, op,
                       "cache v scale pages");
  // Returned so that the callers can bound the envelope's max_context by it.
  return capacity;
}

}  // namespace

// Contiguity is tested before the address, so a tensor failing both is reported as not contiguous.
void check_attention_tensor_storage(const Tensor& t, const char* op, const char* name) {
  if (!t.is_contiguous()) throw std::invalid_argument(std::string(op) + ": " + name + " must be contiguous");
  if (t.data == 0) throw std::invalid_argument(std::string(op) + ": " + name + " data must be non-null");
}

void check_causal_attention_head_geometry(const AttentionHeadGeometry& heads, const char* op) {
  // The zero tests precede the modulo and short-circuit, so kv_heads = 0 is rejected without a
  // division by zero. The accepted pairs are 24 over 4 (six query heads per KV head) and 16 over 2
  // (eight).
  const bool ok =
      heads.head_dim > 0 && heads.q_heads > 0 && heads.kv_heads > 0 && heads.q_heads % heads.kv_heads == 0 &&
      heads.head_dim == 256 &&
      ((heads.q_heads == 24 && heads.kv_heads == 4) || (heads.q_heads == 16 && heads.kv_heads == 2));
  require(ok, op, "unsupported head geometry");
}

void check_kv_scale_plane(const Tensor& plane, DType dtype, std::int32_t width, std::int32_t kv_heads,
                          std::int32_t pages, const char* op, const char* name) {
  // Width 0 marks a storage kind without scales. The plane must then have a null address, and its
  // dtype and shape are not examined.
  if (width == 0) {
    require(plane.data == 0, op, "unscaled KV cache must not have scales");
    return;
  }
  require(plane.dtype == dtype, op, "invalid KV cache scale dtype");
  check_attention_tensor_shape(plane, width, 64, kv_heads, pages, op, name);
  check_attention_tensor_storage(plane, op, name);
}

std::int64_t check_causal_attention_kv_view(const drelix::PagedKVCacheView& view, std::int32_t kv_heads,
                                            const char* op) {
  return check_view(view, kv_heads, op, false);
}

std::int64_t check_causal_attention_cached_kv_view(const drelix::PagedKVCacheView& view,
                                                   std::int32_t kv_heads, const char* op) {
  return check_view(view, kv_heads, op, true);
}

void check_causal_attention_arguments(const Tensor& q, const Tensor& positions, const Tensor& valid_columns,
                                      const Tensor& table_rows, const AttentionHeadGeometry& heads,
                                      float scale, const drelix::PagedKVCacheView& cache,
                                      CausalAttentionExecutionEnvelope envelope, const Tensor& out) {
  const char* op = "causal_softmax_attention";
  check_causal_attention_head_geometry(heads, op);
  // A null address means the operand was left out; its dtype, shape and storage are then skipped,
  // and the envelope test at the end becomes stricter.
  const bool has_valid = valid_columns.data != 0;
  require(q.dtype == DType::BF16 && out.dtype == DType::BF16, op, "q/out must be BF16");
  require(positions.dtype == DType::I32 && table_rows.dtype == DType::I32 &&
              (!has_valid || valid_columns.dtype == DType::I32),
          op, "batch metadata must be I32");
  require(scale_ok(scale), op, "scale must be 1/sqrt(256)");
  const std::int32_t t = q.ne[2];
  const std::int32_t b = q.ne[3];
  // Batches are limited to short calls: T = 16 with B = 8 passes, T = 17 with B = 2 fails, and T =
  // 17 with B = 1 passes again.
  require(t >= 1 && b >= 1 && b <= 8 && !(b > 1 && t > 16), op, "unsupported B/W domain");
  const std::int32_t hq = static_cast<std::int32_t>(heads.q_heads);
  const std::int32_t hkv = static_cast<std::int32_t>(heads.kv_heads);
  check_attention_tensor_shape(q, 256, hq, t, b, op, "q");
  check_attention_tensor_shape(positions, t, b, 1, 1, op, "positions");
  if (has_valid) check_attention_tensor_shape(valid_columns, b, 1, 1, 1, op, "valid columns");
  check_attention_tensor_shape(table_rows, b, 1, 1, 1, op, "KV table rows");
  check_attention_tensor_shape(out, 256, hq, t, b, op, "out");
  check_attention_tensor_storage(q, op, "q");
  check_attention_tensor_storage(positions, op, "positions");
  if (has_valid) check_attention_tensor_storage(valid_columns, op, "valid columns");
  check_attention_tensor_storage(table_rows, op, "KV table rows");
  check_attention_tensor_storage(out, op, "out");
  require(cache.kv_heads == heads.kv_heads, op, "invalid KV cache head geometry");
  const std::int64_t capacity = check_causal_attention_kv_view(cache, hkv, op);
  // The table may have more rows than the batch, since table_rows names the row for each batch
  // entry. Those indices are device data and are not read here.
  require(cache.block_table.ne[1] >= b, op, "invalid execution envelope or table");
  // Widening to signed 64 bits lets the unsigned bounds be compared with the signed capacity and T
  // without conversion surprises.
  const std::int64_t lo = envelope.min_context;
  const std::int64_t hi = envelope.max_context;
  // Extents count from 1, so a lower bound of 0 is invalid. Without valid_columns the envelope
  // must also reach T: T = 8 with max_context 4 is refused, whereas with valid_columns present
  // that bound is not applied.
  require(lo != 0 && lo <= hi && hi <= kCausalAttentionMaxContext && hi <= capacity && (has_valid || hi >= t),
          op, "invalid execution envelope or table");
}

// The single-sequence counterpart: B is fixed at 1 through the expected shapes, and T has no upper
// limit of its own beyond what the envelope allows.
void check_causal_attention_cached_arguments(const Tensor& q, const Tensor& positions,
                                             const AttentionHeadGeometry& heads, float scale,
                                             const drelix::PagedKVCacheView& cache,
                                             CausalAttentionExecutionEnvelope envelope, const Tensor& out) {
  const char* op = "causal_softmax_attention_cached";
  check_causal_attention_head_geometry(heads, op);
  require(q.dtype == DType::BF16 && out.dtype == DType::BF16, op, "q/out must be BF16");
  require(positions.dtype == DType::I32, op, "positions must be I32");
  require(scale_ok(scale), op, "scale must be 1/sqrt(256)");
  const std::int32_t t = q.ne[2];
  require(t >= 1, op, "T must be positive");
  const std::int32_t hq = static_cast<std::int32_t>(heads.q_heads);
  check_attention_tensor_shape(q, 256, hq, t, 1, op, "q");
  check_attention_tensor_shape(positions, t, 1, 1, 1, op, "positions");
  check_attention_tensor_shape(out, 256, hq, t, 1, op, "out");
  check_attention_tensor_storage(q, op, "q");
  check_attention_tensor_storage(positions, op, "positions");
  check_attention_tensor_storage(out, op, "out");
  require(cache.kv_heads == heads.kv_heads, op, "invalid KV cache head geometry");
  // Only a table with one row passes this variant, matching the absence of a table_rows operand.
  const std::int64_t capacity =
      check_causal_attention_cached_kv_view(cache, static_cast<std::int32_t>(heads.kv_heads), op);
  const std::int64_t lo = envelope.min_context;
  const std::int64_t hi = envelope.max_context;
  require(lo != 0 && lo <= hi && hi <= kCausalAttentionMaxContext && hi <= capacity, op,
          "invalid execution envelope");
  // There is no valid_columns operand to relax this bound, so T may not exceed max_context in any
  // cached call; it is kept separate to give its own message.
  require(hi >= t, op, "execution envelope is shorter than T");
}

}  // namespace ops
