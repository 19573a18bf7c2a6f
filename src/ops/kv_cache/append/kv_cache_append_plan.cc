/*
 * Chooses the kernel, block size and grid for an append from the cache kind, head count and token
 * count, and routes the plan to the backend entry for that kind. The prefix forms split this into
 * a plan that holds the token count and envelope, a later consistency check, and launch builders
 * that size the grid from the envelope's upper end. Nothing here touches device memory.
 */
#include "ops/kv_cache/append/kv_cache_append_plan.h"

#include <stdexcept>

namespace ops::detail {

using drelix::KVCacheDType;

namespace {

// page is null for bf16, which never uses the page-window form: its plan returns before that
// choice is made.
struct KindKernels {
  const char* full;
  const char* page;
};

KindKernels kernels_of(KVCacheDType kind) {
  switch (kind) {
    case KVCacheDType::bf16:
      return {"kv_cache_append_full_bf16_kernel", nullptr};
    case KVCacheDType::int8:
      return {"kv_cache_append_full_i8_kernel", "kv_cache_append_full_i8_page_kernel"};
    case KVCacheDType::fp8:
      return {"kv_cache_append_full_fp8_kernel", "kv_cache_append_full_fp8_page_kernel"};
    case KVCacheDType::nvfp4:
      return {"kv_cache_append_full_nvfp4_kernel", "kv_cache_append_full_nvfp4_page_kernel"};
    case KVCacheDType::k8v4:
      return {"kv_cache_append_full_k8v4_kernel", "kv_cache_append_full_k8v4_page_kernel"};
  }
  throw std::logic_error("kv_cache_append: unhandled cache kind");
}

// Expects a non-negative a and a positive b; ceil_div(20, 8) is 27 / 8 = 3.
std::uint32_t ceil_div(std::int64_t a, std::int64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

}  // namespace

KVCacheAppendPlan plan_kv_cache_append(KVCacheDType kind, std::int32_t heads, std::int32_t tokens) {
  // A logic_error, unlike the invalid_argument of the public checks, because callers are expected
  // to have settled the geometry already.
  if ((heads != 2 && heads != 4) || tokens < 1) {
    throw std::logic_error("kv_cache_append: unhandled append geometry");
  }
  KVCacheAppendPlan plan;
  plan.kind = kind;
  plan.heads = heads;
  plan.tokens = tokens;
  const KindKernels names = kernels_of(kind);
  const std::int64_t t = tokens;
  if (kind == KVCacheDType::bf16) {
    plan.launch.kernel = names.full;
    if (heads == 2) {
      plan.launch.block = LaunchDim{96, 1, 1};
      // Each token counts as 64 threads, shared out over blocks of 96: 3 tokens fill 2 blocks
      // exactly, while 4 tokens need 3.
      plan.launch.grid = LaunchDim{ceil_div(64 * t, 96), 1, 1};
    } else {
      plan.launch.block = LaunchDim{128, 1, 1};
      plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(tokens), 1, 1};
    }
    return plan;
  }
  plan.launch.block = LaunchDim{256, 1, 1};
  // Long two-head runs switch to the page kernel. The added 7 leaves room for a run that starts
  // inside a group of eight: 128 tokens give ceil(135 / 8) = 17 blocks in x.
  if (heads == 2 && tokens >= 128) {
    plan.page_window = true;
    plan.launch.kernel = names.page;
    plan.launch.grid = LaunchDim{ceil_div(t + 7, 8), 2, 1};
  } else {
    plan.launch.kernel = names.full;
    // One block per eight (token, head) pairs, so 4 heads and 5 tokens make 20 pairs and 3 blocks.
    plan.launch.grid = LaunchDim{ceil_div(heads * t, 8), 1, 1};
  }
  return plan;
}

void launch_kv_cache_append(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                            const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                            cudaStream_t stream) {
  switch (plan.kind) {
    case KVCacheDType::k8v4:
      run_kv_cache_append_k8v4(plan, source, view, table, stream);
      return;
    case KVCacheDType::nvfp4:
      run_kv_cache_append_nvfp4(plan, source, view, table, stream);
      return;
    // bf16, int8 and fp8 share this entry, which tells them apart by plan.kind.
    default:
      run_kv_cache_append(plan, source, view, table, stream);
      return;
  }
}

KVCacheAppendPrefixPlan plan_kv_cache_append_prefix(std::int32_t tokens, ExecutionEnvelope envelope) {
  if (tokens < 1) throw std::invalid_argument("kv_cache_append_prefix plan: T must be positive");
  // tokens is known to be positive by now, so the unsigned cast cannot turn a negative value into
  // a huge limit.
  if (envelope.lo > envelope.hi || envelope.hi > static_cast<std::uint32_t>(tokens)) {
    throw std::invalid_argument("kv_cache_append_prefix plan: invalid execution envelope");
  }
  return KVCacheAppendPrefixPlan{tokens, envelope.lo, envelope.hi};
}

KernelLaunch prefix_paged_launch(const KVCacheAppendPrefixPlan& plan, std::int32_t rows) {
  KernelLaunch launch;
  launch.kernel = "kv_cache_append_prefix_paged_kernel";
  launch.block = LaunchDim{256, 1, 1};
  // The grid covers hi tokens, not T, because no admitted row can hold more; hi = 6 gives 2 blocks
  // per row.
  launch.grid = LaunchDim{ceil_div(plan.hi, 4), static_cast<std::uint32_t>(rows), 1};
  return launch;
}

KernelLaunch prefix_cyclic_launch(const KVCacheAppendPrefixPlan& plan, std::int32_t rows,
                                  std::uint32_t capacity) {
  if (capacity != 2048 && capacity != 4096) {
    throw std::invalid_argument("kv_cache_append_prefix: unsupported cyclic capacity");
  }
  KernelLaunch launch;
  launch.kernel = "kv_cache_append_prefix_cyclic_kernel";
  const auto b = static_cast<std::uint32_t>(rows);
  // The product is formed in 64 bits so it cannot wrap. Either shape gives 128 threads per token:
  // hi = 32 with 4 rows reaches exactly 128 and uses 64-thread blocks in a 64 by 4 grid, while hi
  // = 33 uses 128-thread blocks in a 33 by 4 grid.
  if (static_cast<std::uint64_t>(plan.hi) * b > 128) {
    launch.block = LaunchDim{128, 1, 1};
    launch.grid = LaunchDim{plan.hi, b, 1};
  } else {
    launch.block = LaunchDim{64, 1, 1};
    launch.grid = LaunchDim{2 * plan.hi, b, 1};
  }
  return launch;
}

// Guards against a plan made for one T being run with tensors of another, which would shift the
// row stride.
void check_prefix_plan(const KVCacheAppendPrefixPlan& plan, std::int32_t k_tokens) {
  if (plan.tokens != k_tokens || plan.lo > plan.hi || plan.hi > static_cast<std::uint32_t>(k_tokens)) {
    throw std::logic_error("kv_cache_append_prefix: inconsistent plan");
  }
}

}  // namespace ops::detail
