// Host backend of the KV-cache appends: reference implementations enqueued on
// the stream, one (token, head) of 256 elements at a time with the kernels'
// rounding points (kv_quantize.h). Every index read from device memory (the
// table row, positions, block-table entries, counts, selectors) is
// bounds-checked and aborts naming the operation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/kv_cache/append/kv_cache_append_plan.h"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {

namespace {

using drelix::KVCacheDType;
using host::check_device_index;

constexpr const char* kOp = "kv_cache_append";
constexpr const char* kPrefixOp = "kv_cache_append_prefix";

// Starts from 0, so an all-zero group gives 0. A NaN element is passed over, because std::max
// keeps its first argument when the comparison is false.
float amax_of(const float* x, int n) {
  float a = 0.0f;
  for (int i = 0; i < n; ++i) a = std::max(a, std::fabs(x[i]));
  return a;
}

// Each 64-element group has its own scale. The inverse is derived from the 16-bit scale that is
// stored, not from the raw maximum, so the codes agree with the rounded scale kept beside them.
void quantize_int8(const float* x, std::int8_t* codes, std::uint16_t* scales) {
  for (int g = 0; g < 4; ++g) {
    const std::uint16_t scale = kv::int8_group_scale(amax_of(x + 64 * g, 64));
    const float inverse = kv::int8_inverse_scale(scale);
    scales[g] = scale;
    for (int e = 64 * g; e < 64 * g + 64; ++e) codes[e] = kv::int8_code(x[e], inverse);
  }
}

// One scale covers the whole head of 256 elements, so a single large element coarsens all of them.
// As in quantize_int8, the inverse comes from the stored scale.
void quantize_fp8(const float* x, std::uint8_t* codes, std::uint16_t* scale) {
  *scale = kv::fp8_head_scale(amax_of(x, 256));
  const float inverse = kv::fp8_inverse_scale(*scale);
  for (int e = 0; e < 256; ++e) codes[e] = kv::fp8_code(x[e], inverse);
}

// Sixteen groups of 16 elements, a one-byte scale per group and two 4-bit codes per byte, the even
// element in the low nibble. Element 37 falls in group 2 at k = 2 and lands in the high nibble of
// byte 18.
void quantize_nvfp4(const float* x, std::uint8_t* codes, std::uint8_t* scales) {
  for (int g = 0; g < 16; ++g) {
    const std::uint8_t scale = kv::nvfp4_group_scale(amax_of(x + 16 * g, 16));
    scales[g] = scale;
    for (int k = 0; k < 8; ++k) {
      const std::uint8_t lo = kv::nvfp4_code(x[16 * g + 2 * k], scale);
      const std::uint8_t hi = kv::nvfp4_code(x[16 * g + 2 * k + 1], scale);
      codes[8 * g + k] = static_cast<std::uint8_t>(lo | (hi << 4));
    }
  }
}

// Plane addresses are kept as integers because the element type behind them depends on the cache
// kind; store_head picks the pointer type. The two counts are the limits for the indices read from
// device memory.
struct PagedPlanes {
  std::uint64_t k = 0, v = 0, k_scale = 0, v_scale = 0;
  std::int32_t pages = 0;  // physical pages of the planes
  std::int32_t rows = 0;   // rows of the block table
};

// One (token, head): slot index `entry` = (page * H + h) * 64 + slot.
void store_head(KVCacheDType kind, const std::uint16_t* k_in, const std::uint16_t* v_in,
                const PagedPlanes& planes, std::int64_t entry) {
  // The transform works in place, so the head is expanded into local copies and the source tensors
  // stay unchanged.
  float k[256];
  float v[256];
  for (int e = 0; e < 256; ++e) {
    k[e] = drelix::bf16_to_float(k_in[e]);
    v[e] = drelix::bf16_to_float(v_in[e]);
  }
  auto* k_u8 = reinterpret_cast<std::uint8_t*>(planes.k);
  auto* v_u8 = reinterpret_cast<std::uint8_t*>(planes.v);
  // The scale planes are viewed both as 16-bit and as 8-bit values. Each kind uses the view that
  // matches its format, and the entry offsets below count in elements of that view.
  auto* ks16 = reinterpret_cast<std::uint16_t*>(planes.k_scale);
  auto* vs16 = reinterpret_cast<std::uint16_t*>(planes.v_scale);
  auto* ks8 = reinterpret_cast<std::uint8_t*>(planes.k_scale);
  auto* vs8 = reinterpret_cast<std::uint8_t*>(planes.v_scale);
  // Unquantised storage: K is copied bit for bit and V is converted to FP16, so the two planes
  // hold different 16-bit formats. No rotation is applied and the scale planes are not touched.
  if (kind == KVCacheDType::bf16) {
    auto* kb = reinterpret_cast<std::uint16_t*>(planes.k) + entry * 256;
    auto* vb = reinterpret_cast<std::uint16_t*>(planes.v) + entry * 256;
    for (int e = 0; e < 256; ++e) {
      kb[e] = k_in[e];
      vb[e] = kv::fp16_value(v[e]);
    }
    return;
  }
  // K must be rotated before it is quantised, since the scales are taken from the rotated values.
  // V is rotated only in the cases that store it as nvfp4; int8 and fp8 quantise it as it arrived.
  kv::hadamard256(k);
  switch (kind) {
    case KVCacheDType::int8:
      quantize_int8(k, reinterpret_cast<std::int8_t*>(k_u8) + entry * 256, ks16 + entry * 4);
      quantize_int8(v, reinterpret_cast<std::int8_t*>(v_u8) + entry * 256, vs16 + entry * 4);
      break;
    case KVCacheDType::fp8:
      quantize_fp8(k, k_u8 + entry * 256, ks16 + entry);
      quantize_fp8(v, v_u8 + entry * 256, vs16 + entry);
      break;
    case KVCacheDType::nvfp4:
      kv::hadamard256(v);
      // Two codes share a byte, so a head takes 128 code bytes and 16 scale bytes. Entry 3 starts
      // at code byte 384 and scale byte 48.
      quantize_nvfp4(k, k_u8 + entry * 128, ks8 + entry * 16);
      quantize_nvfp4(v, v_u8 + entry * 128, vs8 + entry * 16);
      break;
    // The mixed format stores K like fp8, with one 16-bit scale per head, and V like nvfp4, with
    // 16 one-byte scales, so the two scale planes have different strides.
    default:  // k8v4
      kv::hadamard256(v);
      quantize_fp8(k, k_u8 + entry * 256, ks16 + entry);
      quantize_nvfp4(v, v_u8 + entry * 128, vs8 + entry * 16);
      break;
  }
}

void append_reference(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                      const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                      cudaStream_t stream) {
  PagedPlanes planes{view.k.data,       view.v.data,  view.k_scale.data,
                     view.v_scale.data, view.k.ne[3], view.block_table.ne[1]};
  // Everything is captured by value because the caller's plan, source and table may be gone when
  // the stream runs this. The buffers behind the pointers must stay alive until then.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, source, table, planes] {
    const std::int64_t capacity = table.pages_per_row;
    const std::int32_t* row_table = table.block_table;
    std::int64_t count = plan.tokens;
    // A null row means that the table consists of one execution row. The token count is consulted
    // only when a row is given; otherwise all plan.tokens are appended.
    if (table.row != nullptr) {
      const std::int32_t row = *table.row;
      check_device_index(kOp, "block-table row", row, planes.rows);
      row_table += static_cast<std::int64_t>(row) * capacity;
      if (table.token_count != nullptr) {
        // With plan.tokens = 8, a device count of 20 appends 8 tokens and a count of -1 appends
        // none.
        count = std::clamp<std::int64_t>(*table.token_count, 0, plan.tokens);
      }
    }
    const std::int64_t first = source.positions[0];
    for (std::int64_t t = 0; t < count; ++t) {
      const std::int64_t position = first + t;
      // This must come before the table lookup, which uses position / 64 as its index.
      check_device_index(kOp, "position", position, 64 * capacity);
      const std::int32_t page = row_table[position / 64];
      check_device_index(kOp, "block-table entry", page, planes.pages);
      for (std::int64_t h = 0; h < plan.heads; ++h) {
        // With 2 heads, position 130 is slot 2 of logical page 2. If the table maps that page to
        // physical page 3, head 1 gets entry (3 * 2 + 1) * 64 + 2 = 450. The heads factor is
        // widened first so that the product is formed in 64 bits.
        const std::int64_t entry = (page * std::int64_t{plan.heads} + h) * 64 + position % 64;
        const std::int64_t in = (t * plan.heads + h) * 256;
        store_head(plan.kind, source.k + in, source.v + in, planes, entry);
      }
    }
  }));
}

}  // namespace

// The three entry points share one body here, since store_head chooses the conversion from
// plan.kind. They stay separate because launch_kv_cache_append calls them by name.
void run_kv_cache_append(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                         const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                         cudaStream_t stream) {
  append_reference(plan, source, view, table, stream);
}

void run_kv_cache_append_nvfp4(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                               const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                               cudaStream_t stream) {
  append_reference(plan, source, view, table, stream);
}

void run_kv_cache_append_k8v4(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                              const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                              cudaStream_t stream) {
  append_reference(plan, source, view, table, stream);
}

namespace {

// Copies one token of 8 heads x 128 elements: K as BF16, V rounded to FP16.
// `destination(h)` is the element index of head h's first element.
template <typename Destination>
void store_prefix_token(const std::uint16_t* k_in, const std::uint16_t* v_in, std::uint16_t* k_out,
                        std::uint16_t* v_out, Destination destination) {
  // The source keeps the 8 heads of a token next to each other, while the caches place them far
  // apart. The callback supplies each head's start, so both cache layouts share this copy.
  for (std::int64_t h = 0; h < 8; ++h) {
    const std::int64_t at = destination(h);
    for (std::int64_t e = 0; e < 128; ++e) {
      k_out[at + e] = k_in[h * 128 + e];
      v_out[at + e] = kv::fp16_value_of_bf16(v_in[h * 128 + e]);
    }
  }
}

// Both ends are inclusive. Negative counts are refused before the cast, which would turn -1 into
// 4294967295. With lo = 2 and hi = 6, a count of 7 skips the whole row and is not cut to 6.
bool row_in_envelope(std::int32_t count, const KVCacheAppendPrefixPlan& plan) {
  return count >= 0 && static_cast<std::uint32_t>(count) >= plan.lo &&
         static_cast<std::uint32_t>(count) <= plan.hi;
}

}  // namespace

void run_kv_cache_append_prefix_cyclic(const KVCacheAppendPrefixPlan& plan,
                                       const KVCacheAppendPrefixSource& source, std::int32_t k_tokens,
                                       const drelix::CyclicKVLayer& cache, cudaStream_t stream) {
  check_prefix_plan(plan, k_tokens);
  // With hi = 0 an admitted row could only hold zero tokens, and the launch grid would have a zero
  // extent. This return also comes before the capacity check in prefix_cyclic_launch.
  if (plan.hi == 0) return;
  const KernelLaunch launch = prefix_cyclic_launch(plan, source.rows, cache.geometry.capacity);
  auto* k_out = reinterpret_cast<std::uint16_t*>(cache.k.data);
  auto* v_out = reinterpret_cast<std::uint16_t*>(cache.v.data);
  const drelix::CyclicKVGeometry g = cache.geometry;
  CUDA_CHECK(host::launch_reference(launch, stream, [plan, source, k_out, v_out, g] {
    const std::int64_t tokens = plan.tokens;
    for (std::int64_t b = 0; b < source.rows; ++b) {
      const std::int32_t n = source.counts[b];
      // The envelope test precedes the selector read, so the selector of a skipped row is never
      // examined.
      if (!row_in_envelope(n, plan)) continue;
      const std::int32_t slot = source.selectors[b];
      check_device_index(kPrefixOp, "cyclic slot", slot, g.slots);
      for (std::int64_t t = 0; t < n; ++t) {
        const std::int32_t position = source.positions[b * tokens + t];
        // Positions may exceed the ring capacity because they wrap below. A negative one must not
        // pass, since its remainder would be negative too.
        check_device_index(kPrefixOp, "position", position, std::numeric_limits<std::int32_t>::max());
        // With a capacity of 2048, position 2050 goes to ring index 2 and replaces what position 2
        // stored.
        const std::int64_t ring = position % static_cast<std::int64_t>(g.capacity);
        // A token holds 8 * 128 = 1024 elements. Rows are spaced by the full T, not by their
        // counts.
        const std::int64_t in = (b * tokens + t) * 1024;
        store_prefix_token(source.k + in, source.v + in, k_out, v_out, [&](std::int64_t h) {
          // Wrapping uses capacity but the stride between heads is padded_capacity; swapping them
          // would mix heads whenever the two differ. Slot 1, head 2 is the ring with index 10.
          return ((static_cast<std::int64_t>(slot) * 8 + h) * g.padded_capacity + ring) * 128;
        });
      }
    }
  }));
}

void run_kv_cache_append_prefix_paged(const KVCacheAppendPrefixPlan& plan,
                                      const KVCacheAppendPrefixSource& source, std::int32_t k_tokens,
                                      const drelix::PagedKVCacheView& view, cudaStream_t stream) {
  check_prefix_plan(plan, k_tokens);
  if (plan.hi == 0) return;
  const KernelLaunch launch = prefix_paged_launch(plan, source.rows);
  auto* k_out = reinterpret_cast<std::uint16_t*>(view.k.data);
  auto* v_out = reinterpret_cast<std::uint16_t*>(view.v.data);
  const auto* table = reinterpret_cast<const std::int32_t*>(view.block_table.data);
  const std::int64_t capacity = view.block_table.ne[0];
  const std::int32_t table_rows = view.block_table.ne[1];
  // Heads are the outermost dimension in this layout, so the page count is the third extent here
  // and not the fourth as in append_reference.
  const std::int64_t pages = view.k.ne[2];
  CUDA_CHECK(host::launch_reference(launch, stream, [=] {
    const std::int64_t tokens = plan.tokens;
    for (std::int64_t b = 0; b < source.rows; ++b) {
      const std::int32_t n = source.counts[b];
      if (!row_in_envelope(n, plan)) continue;
      const std::int32_t row = source.selectors[b];
      check_device_index(kPrefixOp, "block-table row", row, table_rows);
      for (std::int64_t t = 0; t < n; ++t) {
        const std::int64_t position = source.positions[b * tokens + t];
        check_device_index(kPrefixOp, "position", position, 64 * capacity);
        const std::int32_t page = table[row * capacity + position / 64];
        check_device_index(kPrefixOp, "block-table entry", page, pages);
        const std::int64_t in = (b * tokens + t) * 1024;
        // With 10 physical pages, head 2, page 3 and position 70 give ((2 * 10 + 3) * 64 + 6) *
        // 128 = 189184 as the first element.
        store_prefix_token(source.k + in, source.v + in, k_out, v_out,
                           [&](std::int64_t h) { return ((h * pages + page) * 64 + position % 64) * 128; });
      }
    }
  }));
}

}  // namespace ops::detail
