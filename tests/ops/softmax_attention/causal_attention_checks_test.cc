// Entry checks of causal attention: each fault alone gives its fixed message,
// several faults report the first in check order, and nothing is carved or
// enqueued before a refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/arena.h"
#include "device/host_control.h"
#include "ops/softmax_attention/attention_fixture.h"
#include "ops/softmax_attention/causal_attention.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::KVCacheDType;
using drelix::Tensor;

// A valid append call: 24 heads, B = 2 rows of T = 2 over a bf16 cache with
// three table rows of four pages.
struct AppendCall {
  Tensor q, k, v, positions, valid, rows, out;
  AttentionHeadGeometry heads{256, 24, 4};
  // 0.0625 is 1/16, that is 1/sqrt(256) for the head dimension 256 given above.
  float scale = 0.0625f;
  drelix::PagedKVCacheView cache;
  // The upper bound 256 is the full table row: four pages of 64 keys. One more key makes the
  // envelope invalid, which a case below relies on.
  CausalAttentionExecutionEnvelope envelope{1, 256};
};

// A valid cached call: 16 heads, T = 3 over an int8 cache of one table row.
struct CachedCall {
  Tensor q, positions, out;
  AttentionHeadGeometry heads{256, 16, 2};
  float scale = 0.0625f;
  drelix::PagedKVCacheView cache;
  CausalAttentionExecutionEnvelope envelope{1, 256};
};

// Swaps extents and strides on a by-value copy; the data pointer stays the same, so the result
// describes the same storage with its first two dimensions no longer in contiguous order.
Tensor transposed(Tensor t) {
  std::swap(t.nb[0], t.nb[1]);
  std::swap(t.ne[0], t.ne[1]);
  return t;
}

class CausalAttentionChecksTest : public ::testing::Test {
 protected:
  // The deferred mode matters to the refusal checks: launches stay queued until they are drained,
  // so a count of zero pending work shows that nothing was enqueued, not merely that it had
  // already finished.
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  }
  // Queued work must run before the stream is destroyed. The buffers are a fixture member and
  // outlive this function, so drained launches still find their storage.
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // The first tensor has a null address and serves only to compute the byte size for the
  // allocation; the second describes the same shape over the allocated storage.
  Tensor tensor(DType dtype, std::initializer_list<std::int32_t> shape) {
    const Tensor t(0, dtype, shape);
    return Tensor(buffers_.allocate(t.bytes()), dtype, shape);
  }

  // Extents run from the innermost, so q is head dimension, heads, T, B, and positions are T by B:
  // row 0 holds 5 and 6, row 1 holds 9 and 10. Batch row 0 uses table row 2 and batch row 1 uses
  // table row 0, so an entry that ignored the mapping would pick other rows. The cache helper is a
  // temporary; only its view is kept, over storage taken from the fixture's buffers.
  AppendCall append_call() {
    AppendCall c;
    c.q = tensor(DType::BF16, {256, 24, 2, 2});
    c.k = tensor(DType::BF16, {256, 4, 2, 2});
    c.v = tensor(DType::BF16, {256, 4, 2, 2});
    c.positions = Tensor(buffers_.upload(std::vector<std::int32_t>{5, 6, 9, 10}), DType::I32, {2, 2});
    c.valid = Tensor(buffers_.upload(std::vector<std::int32_t>{2, 1}), DType::I32, {2});
    c.rows = Tensor(buffers_.upload(std::vector<std::int32_t>{2, 0}), DType::I32, {2});
    c.out = tensor(DType::BF16, {256, 24, 2, 2});
    c.cache = test::TestCache(buffers_, KVCacheDType::bf16, 4, 4, 3).view;
    return c;
  }

  // The same pattern without k, v, valid columns or table rows. Positions are one-dimensional
  // here, of length T = 3, and the int8 cache carries scale pages, which the scale cases below
  // damage.
  CachedCall cached_call() {
    CachedCall c;
    c.q = tensor(DType::BF16, {256, 16, 3, 1});
    c.positions = Tensor(buffers_.upload(std::vector<std::int32_t>{7, 8, 9}), DType::I32, {3});
    c.out = tensor(DType::BF16, {256, 16, 3, 1});
    c.cache = test::TestCache(buffers_, KVCacheDType::int8, 2, 4, 1).view;
    return c;
  }

  // The message of the refusal, or "" when the call was accepted.
  std::string run(const AppendCall& c) {
    // A new arena for each call makes the peak start at zero, so it reflects this call alone.
    drelix::DeviceArena arena(8u << 20);
    try {
      causal_softmax_attention(c.q, c.k, c.v, c.positions, c.valid, c.rows, c.heads, c.scale, c.cache,
                               c.envelope, arena, c.out, stream_);
    } catch (const std::exception& e) {
      // The peak is stricter than the offset: an entry that carved memory and rewound it before
      // throwing would show offset 0 but a peak above 0.
      EXPECT_EQ(arena.peak(), 0u) << e.what();
      EXPECT_EQ(drelix::host::pending_work(stream_), 0u) << e.what();
      return e.what();
    }
    // An accepted call leaves its launches queued, so they are run here while the arena and the
    // tensors still exist. The offset check then shows that the entry gave back all it carved.
    drelix::host::drain_all();
    EXPECT_EQ(arena.offset(), 0u);
    return "";
  }
  // Same contract as the append overload: a refusal must leave peak and pending work at zero, and
  // an accepted call must leave the arena rewound.
  std::string run(const CachedCall& c) {
    drelix::DeviceArena arena(8u << 20);
    try {
      causal_softmax_attention_cached(c.q, c.positions, c.heads, c.scale, c.cache, c.envelope, arena, c.out,
                                      stream_);
    } catch (const std::exception& e) {
      EXPECT_EQ(arena.peak(), 0u) << e.what();
      EXPECT_EQ(drelix::host::pending_work(stream_), 0u) << e.what();
      return e.what();
    }
    drelix::host::drain_all();
    EXPECT_EQ(arena.offset(), 0u);
    return "";
  }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

// Each case changes a freshly built valid call, so faults do not carry over from one case to the
// next. An empty message means that the call must be accepted. The messages are compared whole, so
// the text and its prefix are part of the contract.
TEST_F(CausalAttentionChecksTest, AppendFormRefusesEachFaultWithItsMessageInOrder) {
  const std::string p = "causal_softmax_attention: ";
  struct Case {
    const char* what;
    std::function<void(AppendCall&)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [](AppendCall&) {}, ""},
      {"heads",
       [](AppendCall& c) {
         c.heads = {256, 24, 8};
       },
       p + "unsupported head geometry"},
      {"q dtype before scale",
       [](AppendCall& c) {
         // Two faults at once: the dtype message must win, which fixes the order of the dtype and
         // scale checks.
         c.q.dtype = DType::FP32;
         c.scale = 1.0f;
       },
       p + "q/out must be BF16"},
      {"positions dtype", [](AppendCall& c) { c.positions.dtype = DType::FP32; },
       p + "batch metadata must be I32"},
      {"valid columns dtype", [](AppendCall& c) { c.valid.dtype = DType::FP32; },
       p + "batch metadata must be I32"},
      {"absent valid columns are not examined",
       [](AppendCall& c) {
         // A default tensor stands for absent valid columns. Its wrong dtype must be ignored, so
         // presence has to be tested before the dtype.
         c.valid = Tensor();
         c.valid.dtype = DType::FP32;
       },
       ""},
      {"scale within tolerance", [](AppendCall& c) { c.scale = 0.0625f + 0.5e-6f; }, ""},
      {"scale off", [](AppendCall& c) { c.scale = 0.0625f + 2e-6f; }, p + "scale must be 1/sqrt(256)"},
      {"scale NaN", [](AppendCall& c) { c.scale = std::nanf(""); }, p + "scale must be 1/sqrt(256)"},
      {"scale infinite", [](AppendCall& c) { c.scale = INFINITY; }, p + "scale must be 1/sqrt(256)"},
      {"B = 2 with T = 17", [](AppendCall& c) { c.q.ne[2] = 17; }, p + "unsupported B/W domain"},
      {"B = 9", [](AppendCall& c) { c.q.ne[3] = 9; }, p + "unsupported B/W domain"},
      {"q shape", [](AppendCall& c) { c.q.ne[1] = 16; }, p + "invalid shape for q"},
      {"positions shape",
       [](AppendCall& c) {
         // A 4 by 1 shape has the same four elements as the expected 2 by 2, so a check of the
         // element count alone would let it through.
         c.positions.ne[0] = 4;
         c.positions.ne[1] = 1;
       },
       p + "invalid shape for positions"},
      {"valid columns shape", [](AppendCall& c) { c.valid.ne[0] = 1; },
       p + "invalid shape for valid columns"},
      {"table rows shape", [](AppendCall& c) { c.rows.ne[0] = 3; }, p + "invalid shape for KV table rows"},
      {"out shape",
       [](AppendCall& c) {
         // T 1 and B 4 hold as many rows as T 2 and B 2, so again only a comparison of each extent
         // finds the fault.
         c.out.ne[2] = 1;
         c.out.ne[3] = 4;
       },
       p + "invalid shape for out"},
      {"q storage", [](AppendCall& c) { c.q.nb[1] *= 2; }, p + "q must be contiguous"},
      {"q null", [](AppendCall& c) { c.q.data = 0; }, p + "q data must be non-null"},
      {"out null", [](AppendCall& c) { c.out.data = 0; }, p + "out data must be non-null"},
      {"cache heads", [](AppendCall& c) { c.cache.kv_heads = 2; }, p + "invalid KV cache head geometry"},
      {"cache kind", [](AppendCall& c) { c.cache.kind = 5; }, "unsupported paged KV-cache storage geometry"},
      {"cache head dim", [](AppendCall& c) { c.cache.head_dim = 128; },
       p + "invalid KV cache geometry or storage"},
      {"cache pages", [](AppendCall& c) { c.cache.k.ne[3] = 0; }, p + "invalid KV cache capacity"},
      {"cache data dtype", [](AppendCall& c) { c.cache.v.dtype = DType::BF16; },
       p + "invalid KV cache data dtype"},
      {"cache v shape", [](AppendCall& c) { c.cache.v.ne[1] = 32; }, p + "invalid shape for cache v pages"},
      {"cache k storage",
       [](AppendCall& c) {
         // Transposing swaps the strides, and the next two lines restore the expected extents. The
         // shape check therefore passes and the contiguity check is the one that must fire.
         c.cache.k = transposed(c.cache.k);
         c.cache.k.ne[0] = 256;
         c.cache.k.ne[1] = 64;
       },
       p + "cache k pages must be contiguous"},
      {"block tables dtype", [](AppendCall& c) { c.cache.block_table.dtype = DType::FP32; },
       p + "block tables must be I32"},
      {"bf16 cache with scales", [](AppendCall& c) { c.cache.k_scale = c.cache.k; },
       p + "unscaled KV cache must not have scales"},
      {"fewer table rows than B",
       [](AppendCall& c) {
         // The table keeps its four pages per row but only one of its three rows, fewer than the
         // two batch rows.
         c.cache.block_table = c.cache.block_table.view({4, 3}).slice(1, 0, 1);
       },
       p + "invalid execution envelope or table"},
      {"envelope min 0",
       [](AppendCall& c) {
         c.envelope = {0, 10};
       },
       p + "invalid execution envelope or table"},
      {"envelope past the table row",
       [](AppendCall& c) {
         // The table row holds 4 x 64 = 256 keys, so 257 is the first upper bound that does not
         // fit.
         c.envelope = {1, 257};
       },
       p + "invalid execution envelope or table"},
      {"envelope shorter than T without valid columns",
       [](AppendCall& c) {
         // Without valid columns each batch row brings T = 2 new keys, so an upper bound of 1
         // cannot hold the call. The next case keeps the valid columns, and the same envelope is
         // accepted.
         c.valid = Tensor();
         c.envelope = {1, 1};
       },
       p + "invalid execution envelope or table"},
      {"envelope shorter than T with valid columns",
       [](AppendCall& c) {
         c.envelope = {1, 1};
       },
       ""},
      {"k dtype", [](AppendCall& c) { c.k.dtype = DType::FP16; }, p + "k/v must be BF16"},
      {"v shape", [](AppendCall& c) { c.v.ne[1] = 2; }, p + "invalid shape for v"},
      {"v null", [](AppendCall& c) { c.v.data = 0; }, p + "v data must be non-null"},
  };
  for (const Case& c : cases) {
    AppendCall call = append_call();
    c.fault(call);
    EXPECT_EQ(run(call), c.message) << c.what;
  }
}

TEST_F(CausalAttentionChecksTest, EnvelopeMayReachTheLargestContextOnAWideEnoughTable) {
  AppendCall call = append_call();
  // 4096 pages of 64 keys give a table row of exactly 262144 keys, so the largest envelope fits
  // and one key more is refused.
  call.cache = test::TestCache(buffers_, KVCacheDType::bf16, 4, 4096, 3, 4).view;
  call.envelope = {1, 262144};
  EXPECT_EQ(run(call), "");
  call.envelope = {1, 262145};
  EXPECT_EQ(run(call), "causal_softmax_attention: invalid execution envelope or table");
}

// The cached entry has its own prefix and some messages of its own, such as the separate one for
// an envelope shorter than T. As above, each case starts from a fresh valid call.
TEST_F(CausalAttentionChecksTest, CachedFormRefusesEachFaultWithItsMessageInOrder) {
  const std::string p = "causal_softmax_attention_cached: ";
  struct Case {
    const char* what;
    std::function<void(CachedCall&)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [](CachedCall&) {}, ""},
      {"heads",
       [](CachedCall& c) {
         c.heads = {128, 16, 2};
       },
       p + "unsupported head geometry"},
      {"out dtype", [](CachedCall& c) { c.out.dtype = DType::FP16; }, p + "q/out must be BF16"},
      {"positions dtype", [](CachedCall& c) { c.positions.dtype = DType::I64; }, p + "positions must be I32"},
      {"scale", [](CachedCall& c) { c.scale = 0.125f; }, p + "scale must be 1/sqrt(256)"},
      {"T zero", [](CachedCall& c) { c.q.ne[2] = 0; }, p + "T must be positive"},
      {"batch of two",
       [](CachedCall& c) {
         // T 1 with B 3 keeps the row count of the valid call at three, but this form takes a
         // single batch row, so the shape of q is refused.
         c.q.ne[2] = 1;
         c.q.ne[3] = 3;
       },
       p + "invalid shape for q"},
      {"positions shape", [](CachedCall& c) { c.positions.ne[0] = 2; }, p + "invalid shape for positions"},
      {"positions storage", [](CachedCall& c) { c.positions.nb[0] = 8; }, p + "positions must be contiguous"},
      {"cache heads", [](CachedCall& c) { c.cache.kv_heads = 4; }, p + "invalid KV cache head geometry"},
      {"block table dtype", [](CachedCall& c) { c.cache.block_table.dtype = DType::U8; },
       p + "block table must be I32"},
      {"block table of two rows",
       [](CachedCall& c) {
         // The four table entries are regrouped as two rows of two pages. The data is unchanged,
         // yet this form accepts one row only.
         c.cache.block_table = c.cache.block_table.view({2, 2});
       },
       p + "invalid shape for block table"},
      {"scale dtype", [](CachedCall& c) { c.cache.v_scale.dtype = DType::FP32; },
       p + "invalid KV cache scale dtype"},
      {"scale shape", [](CachedCall& c) { c.cache.k_scale.ne[0] = 8; },
       p + "invalid shape for cache k scale pages"},
      {"scale null", [](CachedCall& c) { c.cache.v_scale.data = 0; },
       p + "cache v scale pages data must be non-null"},
      {"envelope",
       [](CachedCall& c) {
         // The lower bound 5 lies above the upper bound 4, an empty interval.
         c.envelope = {5, 4};
       },
       p + "invalid execution envelope"},
      {"envelope shorter than T",
       [](CachedCall& c) {
         // The interval itself is valid, but its upper bound 2 is below T = 3, which has a message
         // of its own here.
         c.envelope = {1, 2};
       },
       p + "execution envelope is shorter than T"},
  };
  for (const Case& c : cases) {
    CachedCall call = cached_call();
    c.fault(call);
    EXPECT_EQ(run(call), c.message) << c.what;
  }
}

// The envelope alone turns the first case into the second: 24 heads with T 2 go through the
// small-T kernels at an upper bound of 256 and through the prompt kernel at 100. The third case
// has 13 rows on 16 heads, which exceed one small-T launch, so the partial and reduce pair runs
// three times, once per slice.
TEST_F(CausalAttentionChecksTest, EachRouteEnqueuesItsLaunchesInOrderAndRewindsTheArena) {
  struct Case {
    const char* what;
    std::int32_t heads, kv_heads, t;
    CausalAttentionExecutionEnvelope envelope;
    std::vector<std::string> launches;
  } cases[] = {
      {"small-T",
       24,
       4,
       2,
       {1, 256},
       {"causal_attention_small_t_tc_partial_bf16_kernel", "causal_attention_small_t_reduce_output_kernel"}},
      {"prompt: the new rows are stored first",
       24,
       4,
       2,
       {1, 100},
       {"kv_cache_append_full_bf16_kernel", "causal_attention_prompt_bf16_kernel"}},
      {"split rows: one small-T launch per slice",
       16,
       2,
       13,
       {1, 2000},
       {"causal_attention_small_t_tc_partial_bf16_kernel", "causal_attention_small_t_reduce_output_kernel",
        "causal_attention_small_t_tc_partial_bf16_kernel", "causal_attention_small_t_reduce_output_kernel",
        "causal_attention_small_t_tc_partial_bf16_kernel", "causal_attention_small_t_reduce_output_kernel"}},
  };
  for (const Case& c : cases) {
    // Valid columns stay at their default and so count as absent, which means that every envelope
    // in the table has to cover T.
    AppendCall call;
    call.heads = {256, static_cast<std::uint32_t>(c.heads), static_cast<std::uint32_t>(c.kv_heads)};
    call.q = tensor(DType::BF16, {256, c.heads, c.t, 1});
    call.out = tensor(DType::BF16, {256, c.heads, c.t, 1});
    call.k = tensor(DType::BF16, {256, c.kv_heads, c.t, 1});
    call.v = tensor(DType::BF16, {256, c.kv_heads, c.t, 1});
    std::vector<std::int32_t> positions;
    for (int t = 0; t < c.t; ++t) positions.push_back(40 + t);
    call.positions = Tensor(buffers_.upload(positions), DType::I32, {c.t, 1});
    call.rows = Tensor(buffers_.upload(std::vector<std::int32_t>{0}), DType::I32, {1});
    // 32 pages of 64 keys make 2048, enough for the largest envelope used here, 2000.
    call.cache = test::TestCache(buffers_, KVCacheDType::bf16, c.kv_heads, 32, 1, 4).view;
    call.envelope = c.envelope;
    // The log is cleared and enabled only after the tensors are built, so uploads and allocations
    // of the setup do not enter it.
    drelix::host::clear_call_log();
    drelix::host::set_call_log_enabled(true);
    EXPECT_EQ(run(call), "") << c.what;
    drelix::host::set_call_log_enabled(false);
    std::vector<std::string> launches;
    for (const drelix::host::CallRecord& r : drelix::host::call_log()) {
      // The log may hold other device calls too; only names containing "kernel" are compared, in
      // the order in which they were recorded.
      if (r.function.find("kernel") != std::string::npos) launches.push_back(r.function);
    }
    EXPECT_EQ(launches, c.launches) << c.what;
  }
  // An arena too small for the partials: the allocation fails before any
  // launch and the scope rewinds the arena.
  AppendCall call = append_call();
  // The entry is called directly because the helper above would bring its own 8 MiB arena. 4096
  // bytes cannot hold the partials: the workspace test of the planner expects 99200 bytes for a
  // single 24-head row at an upper bound of 129.
  drelix::DeviceArena arena(4096);
  EXPECT_THROW(
      causal_softmax_attention(call.q, call.k, call.v, call.positions, call.valid, call.rows, call.heads,
                               call.scale, call.cache, call.envelope, arena, call.out, stream_),
      std::bad_alloc);
  EXPECT_EQ(arena.offset(), 0u);
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);
}

}  // namespace
}  // namespace ops
