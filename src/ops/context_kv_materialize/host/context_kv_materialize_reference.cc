// Host backend of the context KV materialisation: the reference enqueued on
// the stream. The projection decodes the weight rows with the reference
// linear algebra's decoders and sums each scale group in index order; keys
// go through the FP32 workspace and the key post stage exactly as the
// unfused profiles do (the fused profile computes the same values). State
// slots and positions read from device memory are bounds-checked and abort
// naming the operation.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/context_kv_materialize/context_kv_materialize_plan.h"
#include "ops/context_kv_materialize/context_kv_math.h"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/weight_rows.h"

namespace ops::detail {

namespace {

namespace ckv = context_kv;
constexpr const char* kOp = "context_kv_materialize";

drelix::Weight weight_of(ContextKVFormat format, std::int32_t features, std::uint64_t codes,
                         std::uint64_t scales) {
  drelix::Weight w;
  if (format == ContextKVFormat::Bf16) {
    w.qtype = drelix::QType::BF16;
    w.layout = drelix::WeightLayout::Direct;
    w.rank = 2;
    w.shape = {ckv::kOutputs, features, 1, 1};
    w.padded_shape = w.shape;
    w.rows = ckv::kOutputs;
    w.k = features;
    w.qdata = codes;
    return w;
  }
  w.qtype = format == ContextKVFormat::Nvfp4 ? drelix::QType::NVFP4 : drelix::QType::Q8_G32_FP16;
  w.layout =
      format == ContextKVFormat::Nvfp4 ? drelix::WeightLayout::BlockScale : drelix::WeightLayout::RowSplit;
  w.rank = 2;
  w.shape = {ckv::kOutputs, features, 1, 1};
  w.padded_shape = w.shape;
  w.rows = ckv::kOutputs;
  w.k = features;
  w.group = w.group_size = format == ContextKVFormat::Nvfp4 ? 16 : 32;
  w.qdata = codes;
  w.scales = scales;
  return w;
}

// y_i = W x_i for all 1024 outputs of each of `count` inputs (x_i at
// x + i * k, y_i at y(i)), decoding each weight row once. Quantised weights
// sum each scale group in index order, then add the groups in index order;
// a BF16 weight (host only) sums in FP32 in index order. Rows go in blocks of
// kBlockRows, their weights transposed so that the rows' sums run side by
// side, each in its own order.
constexpr int kBlockRows = 16;
static_assert(ckv::kOutputs % kBlockRows == 0);

template <typename Output>
void project(const drelix::Weight& w, float factor, const float* x, std::size_t count, Output y) {
  const std::int64_t features = w.k;
  const bool dense = w.qtype == drelix::QType::BF16;
  const std::int64_t group = dense ? features : w.group_size;
  const std::int64_t groups = features / group;
  std::vector<float> codes(static_cast<std::size_t>(features)), scales(static_cast<std::size_t>(groups));
  // wt[e * kBlockRows + r] and st[g * kBlockRows + r] of the block's rows.
  std::vector<float> wt(static_cast<std::size_t>(features * kBlockRows)),
      st(static_cast<std::size_t>(groups * kBlockRows));
  for (std::int64_t n0 = 0; n0 < ckv::kOutputs; n0 += kBlockRows) {
    for (int r = 0; r < kBlockRows; ++r) {
      reference::decode_weight_row_codes(w, n0 + r, codes.data());
      for (std::int64_t e = 0; e < features; ++e) wt[static_cast<std::size_t>(e * kBlockRows + r)] = codes[e];
      if (dense) continue;
      reference::decode_weight_row_scales(w, n0 + r, scales.data());
      for (std::int64_t g = 0; g < groups; ++g) st[static_cast<std::size_t>(g * kBlockRows + r)] = scales[g];
    }
    for (std::size_t i = 0; i < count; ++i) {
      const float* xi = x + i * static_cast<std::size_t>(features);
      float sum[kBlockRows] = {};
      if (dense) {
        for (std::int64_t e = 0; e < features; ++e) {
          const float* column = wt.data() + e * kBlockRows;
          for (int r = 0; r < kBlockRows; ++r) sum[r] = std::fma(column[r], xi[e], sum[r]);
        }
      } else {
        for (std::int64_t g = 0; g < groups; ++g) {
          float partial[kBlockRows] = {};
          for (std::int64_t e = g * group; e < (g + 1) * group; ++e) {
            const float* column = wt.data() + e * kBlockRows;
            for (int r = 0; r < kBlockRows; ++r) partial[r] += column[r] * xi[e];
          }
          const float* scale = st.data() + g * kBlockRows;
          for (int r = 0; r < kBlockRows; ++r) sum[r] = ckv::add_group(sum[r], partial[r], scale[r], factor);
        }
      }
      float* out = y(i) + n0;
      for (int r = 0; r < kBlockRows; ++r) out[r] = sum[r];
    }
  }
}

// RMS norm with the key norm weight, then the rotary embedding, of one head.
void post_key(const float* y, const std::uint16_t* norm_weight, std::int32_t position, std::uint16_t* out,
              std::int64_t out_stride) {
  float partial[32];
  for (int j = 0; j < 32; ++j) {
    float p = y[2 * j] * y[2 * j];
    p = std::fma(y[2 * j + 1], y[2 * j + 1], p);
    p = std::fma(y[64 + 2 * j], y[64 + 2 * j], p);
    partial[j] = std::fma(y[65 + 2 * j], y[65 + 2 * j], p);
  }
  for (int m = 16; m > 0; m >>= 1) {
    float next[32];
    for (int j = 0; j < 32; ++j) next[j] = partial[j] + partial[j ^ m];
    for (int j = 0; j < 32; ++j) partial[j] = next[j];
  }
  const float r = 1.0f / std::sqrt(ckv::norm_mean(partial[0]));
  float z[ckv::kHeadDim];
  for (int d = 0; d < ckv::kHeadDim; ++d) z[d] = y[d] * (r * drelix::bf16_to_float(norm_weight[d]));
  for (int i = 0; i < 64; ++i) {
    const float angle = ops::dflash_rope_angle(position, i);
    float low = 0.0f, high = 0.0f;
    ckv::rotate_pair(z[i], z[i + 64], std::cos(angle), std::sin(angle), &low, &high);
    out[i * out_stride] = drelix::float_to_bf16(low);
    out[(i + 64) * out_stride] = drelix::float_to_bf16(high);
  }
}

}  // namespace

namespace {

// A lane's count outside [0, W] aborts; one outside [lo, hi] skips the lane.
bool row_valid(const ContextKVOperands& o, std::int64_t r) {
  const std::int32_t n = reinterpret_cast<const std::int32_t*>(o.counts)[r / o.hi];
  host::check_device_index(kOp, "count", n, std::int64_t{o.width} + 1);
  return n >= 0 && static_cast<std::uint32_t>(n) >= o.lo && static_cast<std::uint32_t>(n) <= o.hi &&
         r % o.hi < n;
}

// Values into the caches and unnormalised keys into `keys` (FP32 [1024, R, layers]).
void project_rows(const ContextKVPlan& plan, const ContextKVOperands& o, const DeviceLayers& layers,
                  float* keys) {
  const std::int64_t rows = plan.rows;
  const std::int64_t features = o.features;
  const auto* slots = reinterpret_cast<const std::int32_t*>(o.state_slots);
  const auto* positions = reinterpret_cast<const std::int32_t*>(o.positions);
  const auto* context = reinterpret_cast<const std::uint16_t*>(o.context);
  struct Row {
    std::int64_t r, slot, ring;
  };
  std::vector<Row> valid;
  std::vector<float> x;
  for (std::int64_t r = 0; r < rows; ++r) {
    if (!row_valid(o, r)) continue;
    const std::int64_t b = r / o.hi;
    const std::int64_t column = b * o.width + r % o.hi;
    const std::int32_t slot = slots[b];
    host::check_device_index(kOp, "state slot", slot, o.slots);
    const std::int32_t position = positions[column];
    host::check_device_index(kOp, "position", position, std::numeric_limits<std::int32_t>::max());
    valid.push_back({r, slot, position % ckv::kRing});
    for (std::int64_t e = 0; e < features; ++e)
      x.push_back(drelix::bf16_to_float(context[column * features + e]));
  }
  if (valid.empty()) return;
  std::vector<float> y(ckv::kOutputs * valid.size());
  for (int l = 0; l < plan.layers; ++l) {
    const ContextKVDeviceLayer& layer = layers.layer[l];
    project(weight_of(plan.format, o.features, layer.value_codes, layer.value_scales), layer.value_factor,
            x.data(), valid.size(), [&](std::size_t i) { return y.data() + i * ckv::kOutputs; });
    auto* cache_v = reinterpret_cast<std::uint16_t*>(layer.cache_v);
    for (std::size_t i = 0; i < valid.size(); ++i) {
      for (std::int64_t n = 0; n < ckv::kOutputs; ++n) {
        const std::int64_t h = n / 128, d = n % 128;
        cache_v[((valid[i].slot * 8 + h) * layer.padded_capacity + valid[i].ring) * 128 + d] =
            kv::fp16_value(drelix::bf16_to_float(drelix::float_to_bf16(y[i * ckv::kOutputs + n])));
      }
    }
    project(weight_of(plan.format, o.features, layer.key_codes, layer.key_scales), layer.key_factor, x.data(),
            valid.size(), [&](std::size_t i) { return keys + (l * rows + valid[i].r) * ckv::kOutputs; });
  }
}

// Key post stage, grid (R, layers): one head per warp.
void post_rows(const ContextKVPlan& plan, const ContextKVOperands& o, const DeviceLayers& layers,
               const float* keys) {
  const std::int64_t rows = plan.rows;
  const auto* slots = reinterpret_cast<const std::int32_t*>(o.state_slots);
  const auto* positions = reinterpret_cast<const std::int32_t*>(o.positions);
  for (std::int64_t r = 0; r < rows; ++r) {
    if (!row_valid(o, r)) continue;
    const std::int64_t b = r / o.hi;
    const std::int64_t slot = slots[b];
    host::check_device_index(kOp, "state slot", slot, o.slots);
    const std::int32_t position = positions[b * o.width + r % o.hi];
    host::check_device_index(kOp, "position", position, std::numeric_limits<std::int32_t>::max());
    for (int l = 0; l < plan.layers; ++l) {
      const ContextKVDeviceLayer& layer = layers.layer[l];
      auto* cache_k = reinterpret_cast<std::uint16_t*>(layer.cache_k);
      for (std::int64_t h = 0; h < 8; ++h) {
        post_key(keys + (l * rows + r) * ckv::kOutputs + h * 128,
                 reinterpret_cast<const std::uint16_t*>(layer.key_norm_weight), position,
                 cache_k + ((slot * 8 + h) * layer.padded_capacity + position % ckv::kRing) * 128, 1);
      }
    }
  }
}

}  // namespace

void run_context_kv_materialize(const ContextKVPlan& plan, const ContextKVOperands& operands,
                                const DeviceLayers& layers, std::uint64_t workspace, cudaStream_t stream) {
  if (!plan.key_post) {
    // The fused profile normalises and rotates the keys in the projection.
    CUDA_CHECK(host::launch_reference(plan.projection, stream, [plan, operands, layers] {
      std::vector<float> keys(static_cast<std::size_t>(ckv::kOutputs) * plan.rows * plan.layers);
      project_rows(plan, operands, layers, keys.data());
      post_rows(plan, operands, layers, keys.data());
    }));
    return;
  }
  auto* keys = reinterpret_cast<float*>(workspace);
  CUDA_CHECK(host::launch_reference(plan.projection, stream, [plan, operands, layers, keys] {
    project_rows(plan, operands, layers, keys);
  }));
  CUDA_CHECK(host::launch_reference(
      plan.post, stream, [plan, operands, layers, keys] { post_rows(plan, operands, layers, keys); }));
}

}  // namespace ops::detail
