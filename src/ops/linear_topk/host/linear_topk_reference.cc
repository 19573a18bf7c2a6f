// Host backend of linear_topk: the producers and the merge as reference C++,
// enqueued on the stream under the planned launches. A producer computes the
// chunk's logits with the rounding points of its kernel family and reduces
// every group of rows to 16 keys in the partial tensor; the merge levels then
// pick 16 of every 32 groups until the last block of a column decodes them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/common/score_id_order.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/reference/row_parallel.h"
#include "ops/linear/reference/weight_rows.h"
#include "ops/linear_topk/linear_topk_run.h"

namespace ops::detail {
namespace {

using reference::LinearArithmetic;

LinearArithmetic family_arithmetic(TopkProducerFamily family) {
  switch (family) {
    case TopkProducerFamily::Q8KSplit:
    case TopkProducerFamily::Q4SlicedK:
      return LinearArithmetic::IntegerGroupFold;
    case TopkProducerFamily::Fp8KSplit:
    case TopkProducerFamily::Fp8M64:
      return LinearArithmetic::ExactCast;
    case TopkProducerFamily::Q8M64:
    case TopkProducerFamily::Q4M64:
    case TopkProducerFamily::Bf16Reference:
      return LinearArithmetic::Bf16Weight;
  }
  return LinearArithmetic::Bf16Weight;
}

// The k-split producers: 8 warps each take a slice of K (whole Q8 scale
// groups, or steps of 16 FP8 values) from 0 (the Q8 fold: a chain per group,
// then total = fma(group sum, scale, total); FP8: one chain); the slice sums
// are added 2j+1 into 2j, then 2, 4 and 6 into 0; the FP8 row scale
// multiplies the reduced sum.
void ksplit_logits(const LinearTopkChunk& c, float* logits) {
  const std::int32_t n = c.workspace.columns, rows = c.head.rows, k = c.head.k;
  const bool q8 = c.producer.family == TopkProducerFamily::Q8KSplit;
  const std::int32_t step = q8 ? 32 : 16, steps = (k + step - 1) / step;
  const auto* x = reinterpret_cast<const std::uint16_t*>(c.hidden.data);
  reference::parallel_items(rows, 1.0 * rows * k * n, [&](int, std::int64_t r) {
    std::vector<float> codes(static_cast<std::size_t>(c.weight.padded_shape[1]) + 64);
    std::vector<float> scales(static_cast<std::size_t>(steps) + 1);
    reference::decode_weight_row_codes(c.weight, r, codes.data());
    reference::decode_weight_row_scales(c.weight, r, scales.data());
    for (std::int32_t col = 0; col < n; ++col) {
      const std::uint16_t* xc = x + static_cast<std::int64_t>(col) * k;
      float part[8];
      for (int w = 0; w < 8; ++w) {
        float total = 0.0f;
        for (std::int32_t s = w * steps / 8; s < (w + 1) * steps / 8; ++s) {
          float sum = q8 ? 0.0f : total;
          for (std::int32_t e = s * step; e < std::min(k, (s + 1) * step); ++e)
            sum = std::fma(codes[static_cast<std::size_t>(e)], drelix::bf16_to_float(xc[e]), sum);
          total = q8 ? std::fma(sum, scales[static_cast<std::size_t>(s)], total) : sum;
        }
        part[w] = total;
      }
      for (int w = 0; w < 8; w += 2) part[w] = part[w] + part[w + 1];
      const float v = ((part[0] + part[2]) + part[4]) + part[6];
      logits[static_cast<std::size_t>(col) * rows + r] = q8 ? v : v * scales[0];
    }
  });
}

// The Q4 sliced-K producer: 8 warps split K, warp w taking the scale groups
// w, w + 8, ... in order, each group a fresh chain folded as total =
// fma(group sum, scale, total); warp 0 then adds warps 1 to 7 in order.
void sliced_k_logits(const LinearTopkChunk& c, float* logits) {
  constexpr int kWarps = 8, kGroup = 64;
  const std::int32_t n = c.workspace.columns, rows = c.head.rows, k = c.head.k;
  const std::int32_t groups = (k + kGroup - 1) / kGroup;
  const auto* x = reinterpret_cast<const std::uint16_t*>(c.hidden.data);
  reference::parallel_items(rows, 1.0 * rows * k * n, [&](int, std::int64_t r) {
    std::vector<float> codes(static_cast<std::size_t>(c.weight.padded_shape[1]) + kGroup);
    std::vector<float> scales(static_cast<std::size_t>(groups) + 1);
    reference::decode_weight_row_codes(c.weight, r, codes.data());
    reference::decode_weight_row_scales(c.weight, r, scales.data());
    for (std::int32_t col = 0; col < n; ++col) {
      const std::uint16_t* xc = x + static_cast<std::int64_t>(col) * k;
      float v = 0.0f;
      for (int w = 0; w < kWarps; ++w) {
        float total = 0.0f;
        for (std::int32_t g = w; g < groups; g += kWarps) {
          float sum = 0.0f;
          for (std::int32_t e = g * kGroup; e < std::min(k, (g + 1) * kGroup); ++e)
            sum = std::fma(codes[static_cast<std::size_t>(e)], drelix::bf16_to_float(xc[e]), sum);
          total = std::fma(sum, scales[static_cast<std::size_t>(g)], total);
        }
        v = w == 0 ? total : v + total;
      }
      logits[static_cast<std::size_t>(col) * rows + r] = v;
    }
  });
}

void sort_descending(std::vector<std::uint64_t>& keys) {
  std::sort(keys.begin(), keys.end(), std::greater<>());
}

void produce(const LinearTopkChunk& c) {
  const std::int32_t n = c.workspace.columns, rows = c.head.rows, groups = c.workspace.groups;
  const std::int32_t per_group = c.workspace.rows_per_group;
  std::vector<float> logits(static_cast<std::size_t>(rows) * static_cast<std::size_t>(n));
  if (c.producer.family == TopkProducerFamily::Q8KSplit ||
      c.producer.family == TopkProducerFamily::Fp8KSplit) {
    ksplit_logits(c, logits.data());
  } else if (c.producer.family == TopkProducerFamily::Q4SlicedK) {
    sliced_k_logits(c, logits.data());
  } else {
    reference::LinearProblem p;
    p.weight = &c.weight;
    p.x = reinterpret_cast<const std::uint16_t*>(c.hidden.data);
    p.tokens = n;
    p.out_f32 = logits.data();
    p.out_token_stride = rows;
    p.arithmetic = family_arithmetic(c.producer.family);
    reference::linear(p);
  }

  const auto* map = reinterpret_cast<const std::int32_t*>(c.row_map.data);
  auto key_of = [&](std::int32_t row, std::int32_t column) -> std::uint64_t {
    std::int32_t id = row;
    if (map != nullptr) {
      id = map[row];
      if (id == kNoCandidateId) return 0;
    } else if (row >= c.valid_rows) {
      return 0;
    }
    return score_id_order_key(logits[static_cast<std::size_t>(column) * rows + row], id);
  };
  auto* partial = reinterpret_cast<std::uint64_t*>(c.workspace.partial.data);
  std::vector<std::uint64_t> keys;
  for (std::int32_t col = 0; col < n; ++col) {
    for (std::int32_t g = 0; g < groups; ++g) {
      std::uint64_t* out = partial + (static_cast<std::size_t>(col) * groups + g) * kTopkCandidates;
      const std::int32_t first = g * per_group, last = std::min(rows, first + per_group);
      keys.assign(static_cast<std::size_t>(std::max(per_group, kTopkCandidates)), 0);
      for (std::int32_t r = first; r < last; ++r) keys[static_cast<std::size_t>(r - first)] = key_of(r, col);
      // The 16-row sliced-K epilogue stores every row at its slot; the other
      // producers keep their group's 16 best, best first.
      if (c.producer.family != TopkProducerFamily::Q4SlicedK) sort_descending(keys);
      std::copy_n(keys.begin(), kTopkCandidates, out);
    }
  }
}

// One merge level: blocks (o, col) reduce input groups 32o..32o+31 of the
// column. The final level elects the last block of a column through
// group_done, which merges the level's groups and writes the column's result.
void merge(const LinearTopkChunk& c, const std::uint64_t* in, std::int32_t in_groups, std::uint64_t* out,
           std::int32_t out_groups, bool final_level) {
  const std::int32_t n = c.workspace.columns;
  auto* done = reinterpret_cast<std::int32_t*>(c.workspace.group_done.data);
  auto* ids = reinterpret_cast<std::int32_t*>(c.candidate_ids.data);
  auto* scores = reinterpret_cast<float*>(c.candidate_scores.data);
  std::vector<std::uint64_t> keys;
  auto reduce = [&](const std::uint64_t* src, std::int32_t src_groups, std::int32_t first, std::int32_t col) {
    keys.assign(static_cast<std::size_t>(kTopkMergeFanIn) * kTopkCandidates, 0);
    for (std::int32_t i = 0; i < kTopkMergeFanIn && first + i < src_groups; ++i) {
      std::copy_n(src + (static_cast<std::size_t>(col) * src_groups + first + i) * kTopkCandidates,
                  kTopkCandidates, keys.begin() + static_cast<std::ptrdiff_t>(i) * kTopkCandidates);
    }
    sort_descending(keys);
  };
  for (std::int32_t col = 0; col < n; ++col) {
    for (std::int32_t o = 0; o < out_groups; ++o) {
      reduce(in, in_groups, o * kTopkMergeFanIn, col);
      std::copy_n(keys.begin(), kTopkCandidates,
                  out + (static_cast<std::size_t>(col) * out_groups + o) * kTopkCandidates);
      if (!final_level || ++done[col] != out_groups) continue;
      reduce(out, out_groups, 0, col);
      for (std::int32_t j = 0; j < kTopkCandidates; ++j) {
        ids[col * kTopkCandidates + j] = id_from_order_key(keys[static_cast<std::size_t>(j)]);
        scores[col * kTopkCandidates + j] = score_from_order_key(keys[static_cast<std::size_t>(j)]);
      }
      done[col] = 0;
    }
  }
}

}  // namespace

void require_linear_topk_units(TopkHeadProfile) {}

void run_linear_topk_chunk(const LinearTopkChunk& chunk, cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(chunk.producer.launch, stream, [chunk] { produce(chunk); }));
  const LinearTopkWorkspace& ws = chunk.workspace;
  CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(ws.group_done.data), 0, ws.group_done.bytes(), stream));
  const drelix::Tensor* levels[] = {&ws.partial, &ws.level1, &ws.level2};
  for (std::int32_t i = 0; i < chunk.merge.launches; ++i) {
    const bool final_level = i + 1 == chunk.merge.launches;
    const auto* in = reinterpret_cast<const std::uint64_t*>(levels[i]->data);
    auto* out = reinterpret_cast<std::uint64_t*>(levels[i + 1]->data);
    const std::int32_t in_groups = chunk.merge.in_groups[i], out_groups = chunk.merge.out_groups[i];
    CUDA_CHECK(host::launch_reference(chunk.merge.launch[i], stream,
                                      [chunk, in, in_groups, out, out_groups, final_level] {
                                        merge(chunk, in, in_groups, out, out_groups, final_level);
                                      }));
  }
}

}  // namespace ops::detail
