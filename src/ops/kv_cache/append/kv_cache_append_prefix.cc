// Entries of the prefix appends into the DFlash draft context's caches.
#include <stdexcept>
#include <string>

#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/kv_cache/append/kv_cache_append_plan.h"
#include "ops/launcher/entry_checks.h"
#include "ops/softmax_attention/attention_checks.h"

namespace ops {

namespace {

using detail::require;
using drelix::DType;
using drelix::Tensor;

// Prefix of the messages put together at run time. The literals passed to require below repeat the
// same text, so a change of the name has to reach both.
constexpr const char* kOp = "kv_cache_append_prefix";

// The backend gets bare addresses with no strides (see source_of), so a tensor with gaps between
// its elements could not be described to it.
void require_usable(const Tensor& t, const char* operand) {
  if (!t.is_contiguous() || t.data == 0) {
    throw std::invalid_argument(std::string(kOp) + ": " + operand + " must be contiguous and non-null");
  }
}

// Adds the alignment rule for key and value storage: an address ending in 0x8 leaves remainder 8
// and throws. The I32 operands skip this and go through require_usable alone.
void require_vector_operand(const Tensor& t, const char* operand) {
  require_usable(t, operand);
  if (t.data % 16 != 0) {
    throw std::invalid_argument(std::string(kOp) + ": " + operand + " must be 16-byte aligned");
  }
}

// The checks both prefix forms share; returns the plan.
detail::KVCacheAppendPrefixPlan check_common(const Tensor& k, const Tensor& v, const Tensor& positions,
                                             const Tensor& counts, const Tensor& selectors,
                                             ExecutionEnvelope envelope) {
  require(k.dtype == DType::BF16 && v.dtype == DType::BF16, "kv_cache_append_prefix: k/v must be BF16");
  require(positions.dtype == DType::I32 && counts.dtype == DType::I32 && selectors.dtype == DType::I32,
          "kv_cache_append_prefix: positions/counts/selectors must be I32");
  // T and B are read from k, and the other operands are then measured against them, so a v with
  // another token count is reported as a wrong v.
  const std::int32_t tokens = k.ne[2];
  const std::int32_t rows = k.ne[3];
  require(tokens >= 1, "kv_cache_append_prefix: T must be positive");
  require(rows >= 1 && rows <= 8, "kv_cache_append_prefix: B must be 1..8");
  check_attention_tensor_shape(k, 128, 8, tokens, rows, kOp, "k");
  check_attention_tensor_shape(v, 128, 8, tokens, rows, kOp, "v");
  check_attention_tensor_shape(positions, tokens, rows, 1, 1, kOp, "positions");
  check_attention_tensor_shape(counts, rows, 1, 1, 1, kOp, "counts");
  check_attention_tensor_shape(selectors, rows, 1, 1, 1, kOp, "selectors");
  require_vector_operand(k, "k");
  require_vector_operand(v, "v");
  require_usable(positions, "positions");
  require_usable(counts, "counts");
  require_usable(selectors, "selectors");
  // Planning comes last because it checks the envelope against T: with T = 16, the range [0, 16]
  // passes and [1, 20] throws. An envelope with hi = 0 is valid and later enqueues nothing.
  return detail::plan_kv_cache_append_prefix(tokens, envelope);
}

// The initialisers follow the declaration order of KVCacheAppendPrefixSource. positions, counts
// and selectors share one pointer type, so swapping two of them would still compile. The result
// borrows the tensors' memory and owns nothing.
detail::KVCacheAppendPrefixSource source_of(const Tensor& k, const Tensor& v, const Tensor& positions,
                                            const Tensor& counts, const Tensor& selectors) {
  return {reinterpret_cast<const std::uint16_t*>(k.data),
          reinterpret_cast<const std::uint16_t*>(v.data),
          reinterpret_cast<const std::int32_t*>(positions.data),
          reinterpret_cast<const std::int32_t*>(counts.data),
          reinterpret_cast<const std::int32_t*>(selectors.data),
          k.ne[3]};
}

bool has_shape(const Tensor& t, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return t.ne[0] == a && t.ne[1] == b && t.ne[2] == c && t.ne[3] == d;
}

}  // namespace

void kv_cache_append_prefix_cyclic(const Tensor& k, const Tensor& v, const Tensor& positions,
                                   const Tensor& counts, const Tensor& selectors, ExecutionEnvelope envelope,
                                   const drelix::CyclicKVLayer& cache, cudaStream_t stream) {
  // Runs before the cache checks because they compare the capacity with plan.hi.
  const auto plan = check_common(k, v, positions, counts, selectors, envelope);
  const drelix::CyclicKVGeometry& g = cache.geometry;
  // The sign of padded_capacity is tested before the cast; otherwise -1 would turn into 4294967295
  // and pass as large enough. One append may not exceed the ring: hi = 3000 is refused for a
  // capacity of 2048 and accepted for 4096.
  require((g.capacity == 2048 || g.capacity == 4096) && g.heads == 8 && g.head_dim == 128 &&
              g.padded_capacity >= 0 && static_cast<std::uint32_t>(g.padded_capacity) >= g.capacity &&
              g.capacity >= plan.hi,
          "kv_cache_append_prefix: invalid cyclic cache");
  // Storage is sized by padded_capacity, not by capacity. Keys stay BF16 while cached values are
  // FP16, although the incoming v is BF16, so values change format on their way into the cache.
  require(cache.k.dtype == DType::BF16 && cache.v.dtype == DType::FP16 && g.slots > 0 &&
              has_shape(cache.k, 128, g.padded_capacity, 8, g.slots) &&
              has_shape(cache.v, 128, g.padded_capacity, 8, g.slots),
          "kv_cache_append_prefix: invalid cyclic cache tensors");
  require_vector_operand(cache.k, "cache k");
  require_vector_operand(cache.v, "cache v");
  // T is handed over separately from the plan so that the launcher can compare it with plan.tokens
  // again.
  detail::run_kv_cache_append_prefix_cyclic(plan, source_of(k, v, positions, counts, selectors), k.ne[2],
                                            cache, stream);
}

void kv_cache_append_prefix_paged(const Tensor& k, const Tensor& v, const Tensor& positions,
                                  const Tensor& counts, const Tensor& selectors, ExecutionEnvelope envelope,
                                  const drelix::PagedKVCacheView& view, cudaStream_t stream) {
  const auto plan = check_common(k, v, positions, counts, selectors, envelope);
  require(view.kind == static_cast<std::uint8_t>(drelix::KVCacheDType::bf16) && view.kv_heads == 8 &&
              view.head_dim == 128,
          "kv_cache_append_prefix: invalid paged cache");
  const std::int32_t pages = view.k.ne[2];
  const std::int32_t capacity = view.block_table.ne[0];
  // A table entry covers a page of 64 tokens, so hi = 130 needs three entries (192 tokens), since
  // two reach 128. The product is taken in 64 bits because a large entry count times 64 can exceed
  // int32.
  require(pages > 0 && view.v.ne[2] == pages && capacity >= 1 &&
              64 * static_cast<std::int64_t>(capacity) >= plan.hi,
          "kv_cache_append_prefix: invalid paged cache");
  const Tensor& table = view.block_table;
  // Heads are the outermost extent here, unlike the cyclic layout, where slots are. Both scale
  // tensors must be null, as BF16 pages carry no scales.
  require(view.k.dtype == DType::BF16 && view.v.dtype == DType::FP16 &&
              has_shape(view.k, 128, 64, pages, 8) && has_shape(view.v, 128, 64, pages, 8) &&
              view.k_scale.data == 0 && view.v_scale.data == 0 && table.dtype == DType::I32 &&
              table.ne[1] >= 1 && table.ne[2] == 1 && table.ne[3] == 1,
          "kv_cache_append_prefix: invalid paged cache tensors");
  require_vector_operand(view.k, "cache k pages");
  require_vector_operand(view.v, "cache v pages");
  require_usable(table, "cache block tables");
  detail::run_kv_cache_append_prefix_paged(plan, source_of(k, v, positions, counts, selectors), k.ne[2], view,
                                           stream);
}

}  // namespace ops
