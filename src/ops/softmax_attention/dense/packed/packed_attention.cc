/*
 * Checks a packed attention call in full, picks a tile size from the segment length, and hands
 * plan and operand addresses to the backend. The checks run first and throw on the first failure,
 * so the planner can divide by the segment length and head counts without testing them again. Byte
 * strides become element strides on the way, and nothing is kept between calls.
 */
#include "ops/softmax_attention/dense/packed/packed_attention.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops {

namespace {

constexpr const char* kOp = "packed_softmax_attention";

[[noreturn]] void fail(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string(op) + ": " + what);
}

bool listed_geometry(const AttentionHeadGeometry& g) {
  return g.head_dim == 72 && g.q_heads == 16 && g.kv_heads == 16;
}

// Rounds the segment up to whole tiles and squares it, as queries and keys are both padded.
// Segment 100 with tile 16 gives 112 * 112 * 8 = 100352. The sum is widened before adding, and the
// product needs 128 bits because a segment near 2^31 squared and times 8 reaches 2^65.
unsigned __int128 tile_cost(std::int32_t segment, std::int32_t tile, unsigned weight) {
  const auto padded =
      static_cast<unsigned __int128>((static_cast<std::int64_t>(segment) + tile - 1) / tile * tile);
  return padded * padded * weight;
}

}  // namespace

void check_packed_attention_geometry(const AttentionHeadGeometry& g, const char* op) {
  // The positive tests come before the modulo, so a zero KV head count fails here instead of
  // dividing by zero.
  const bool structural = g.head_dim > 0 && g.q_heads > 0 && g.kv_heads > 0 && g.q_heads % g.kv_heads == 0 &&
                          g.head_dim <= 65535 && g.q_heads <= 65535;
  if (!structural || !drelix::admits_kernel_shape(listed_geometry(g))) fail(op, "unsupported head geometry");
}

void check_packed_attention_tensor(const drelix::Tensor& t, std::int32_t head_dim, std::int32_t heads,
                                   std::int32_t tokens, const char* op, const char* name) {
  const std::string n(name);
  if (t.dtype != drelix::DType::BF16 || t.ne[0] != head_dim || t.ne[1] != heads || t.ne[2] != tokens ||
      t.ne[3] != 1) {
    fail(op, "invalid " + n + " shape");
  }
  // For 72 dims and 16 heads a row is 144 bytes and the smallest token stride 2304; a view into a
  // fused QKV projection has a larger one, such as 6912.
  const std::int64_t row_bytes = 2 * static_cast<std::int64_t>(head_dim);
  // Token rows are staged by 16-byte asynchronous copies: every row start
  // must be 16-byte aligned, so the token stride and the data are too.
  if (t.nb[0] != 2 || t.nb[1] != row_bytes || t.nb[2] < row_bytes * heads || t.nb[2] % 16 != 0) {
    fail(op, "invalid " + n + " strides");
  }
  if (t.data == 0) fail(op, n + " data must be non-null");
  if (t.data % 16 != 0) fail(op, n + " data must be 16-byte aligned");
}

void check_packed_attention_arguments(const drelix::Tensor& q, const drelix::Tensor& k,
                                      const drelix::Tensor& v, const AttentionHeadGeometry& geometry,
                                      float scale, std::int32_t segment, const drelix::Tensor& out) {
  check_packed_attention_geometry(geometry, kOp);
  const float expected = detail::packed_attention_scale(geometry.head_dim);
  // NaN compares false with everything, so without the finiteness test it would pass the
  // tolerance.
  if (!std::isfinite(scale) || std::fabs(static_cast<double>(scale) - static_cast<double>(expected)) > 1e-7) {
    fail(kOp, "scale must be 1/sqrt(" + std::to_string(geometry.head_dim) + ")");
  }
  const std::int32_t t = q.ne[2];
  if (t < 1) fail(kOp, "T must be positive");
  const auto d = static_cast<std::int32_t>(geometry.head_dim);
  const auto hq = static_cast<std::int32_t>(geometry.q_heads);
  const auto hkv = static_cast<std::int32_t>(geometry.kv_heads);
  check_packed_attention_tensor(q, d, hq, t, kOp, "q");
  check_packed_attention_tensor(k, d, hkv, t, kOp, "k");
  check_packed_attention_tensor(v, d, hkv, t, kOp, "v");
  check_packed_attention_tensor(out, d, hq, t, kOp, "out");
  // The backend arguments carry no stride for the output, so gaps between its tokens could not be
  // expressed.
  if (!out.is_contiguous()) fail(kOp, "out must be contiguous");
  if (segment <= 0 || t % segment != 0) {
    throw std::invalid_argument("packed_softmax_attention: invalid uniform segment length");
  }
}

// Strict comparisons keep the smaller tile on a tie. Segment 16 costs 2048, 4096 and 12288 and
// takes 16; segment 70 costs 51200, 36864 and 49152 and takes 32; segment 100 costs 100352, 65536
// and 49152 and takes 64.
std::int32_t select_packed_attention_tile(std::int32_t segment) {
  std::int32_t tile = 16;
  unsigned __int128 cost = tile_cost(segment, 16, 8);
  if (const unsigned __int128 c32 = tile_cost(segment, 32, 4); c32 < cost) {
    tile = 32;
    cost = c32;
  }
  if (tile_cost(segment, 64, 3) < cost) tile = 64;
  return tile;
}

void packed_softmax_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const AttentionHeadGeometry& geometry, float scale, std::int32_t segment,
                              const drelix::Tensor& out, cudaStream_t stream) {
  check_packed_attention_arguments(q, k, v, geometry, scale, segment, out);
  const detail::PackedAttentionPlan plan = detail::plan_packed_attention(
      q.ne[2], segment, select_packed_attention_tile(segment), static_cast<std::int32_t>(geometry.head_dim),
      static_cast<std::int32_t>(geometry.q_heads), static_cast<std::int32_t>(geometry.kv_heads));
  detail::PackedAttentionArgs args;
  args.q = q.data;
  args.k = k.data;
  args.v = v.data;
  args.out = out.data;
  // Halving is exact after the checks: byte strides 2, 144 and 2304 become 1, 72 and 1152 BF16
  // elements.
  for (int i = 0; i < 3; ++i) {
    args.q_stride[i] = q.nb[i] / 2;
    args.k_stride[i] = k.nb[i] / 2;
    args.v_stride[i] = v.nb[i] / 2;
  }
  detail::run_packed_attention(plan, args, stream);
}

}  // namespace ops
