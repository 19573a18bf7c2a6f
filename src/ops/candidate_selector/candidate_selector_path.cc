// Entry of candidate_selector_path: the checks in their fixed order, the
// path choice and the lattice workspace.
#include "ops/candidate_selector/candidate_selector_path.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/candidate_selector/candidate_selector_run.h"
#include "ops/launcher/workspace.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/sampling_config.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

constexpr const char* kOp = "candidate_selector_path: ";

[[noreturn]] void invalid(const char* name) {
  throw std::invalid_argument(std::string(kOp) + "invalid " + name);
}

bool is_tensor(const Tensor& t, DType dtype, std::int32_t a, std::int32_t b, std::int32_t c) {
  return t.dtype == dtype && t.ne[0] == a && t.ne[1] == b && t.ne[2] == c && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0 && t.data % 16 == 0;
}

// The codebook's row count: the tabled vocabulary, or under structural
// kernel-shape admission any (the host reference bounds-checks the ids).
bool codebook_rows_ok(std::int32_t rows) {
  return rows >= 1 && drelix::admits_kernel_shape(rows == kSelectorCodebookRows);
}

std::uint64_t bf16_codebook_bytes(const Weight& w) {
  return static_cast<std::uint64_t>(w.rows) * kSelectorRank * 2;
}

void check_codebook(const Weight& w, const char* name) {
  if (w.qtype == QType::NVFP4) {
    if (!codebook_rows_ok(w.rows) || w.k != kSelectorRank) invalid(name);
    detail::check_nvfp4_weight(w, "candidate_selector_path");
    return;
  }
  const std::int32_t r = w.rows;
  const bool ok = w.qtype == QType::BF16 && w.layout == drelix::WeightLayout::Direct && w.rank == 2 &&
                  codebook_rows_ok(r) && w.k == kSelectorRank && w.shape[0] == r &&
                  w.shape[1] == kSelectorRank && w.padded_shape[0] == r &&
                  w.padded_shape[1] == kSelectorRank && w.payload_bytes >= bf16_codebook_bytes(w) &&
                  w.high_bytes == 0 && w.high == 0 && w.qdata != 0 && w.qdata % 16 == 0;
  if (!ok) invalid(name);
}

struct NamedRange {
  const char* name;
  std::uint64_t begin;
  std::uint64_t bytes;
};

std::uint64_t range_end(const NamedRange& r) {
  if (r.begin > std::numeric_limits<std::uint64_t>::max() - r.bytes)
    throw std::overflow_error("candidate_selector_path: operand range overflows");
  return r.begin + r.bytes;
}

bool intersects(const NamedRange& a, const NamedRange& b) {
  const std::uint64_t a_end = range_end(a), b_end = range_end(b);
  if (a.bytes == 0 || b.bytes == 0) return false;
  return a.begin < b_end && b.begin < a_end;
}

NamedRange tensor_range(const char* name, const Tensor& t) { return {name, t.data, t.bytes()}; }

}  // namespace

void candidate_selector_path(const Tensor& candidate_ids, const Tensor& unary_scores,
                             const Tensor& projected_hidden, const Tensor& anchors,
                             const Weight& predecessor_codebook, const Weight& successor_codebook,
                             const Tensor& base_positions, std::uint64_t configs, const Tensor& drafts,
                             const Tensor& proposal_q, drelix::DeviceArena& workspace, cudaStream_t stream) {
  const std::int32_t k = candidate_ids.ne[1], b = candidate_ids.ne[2];
  if (k < 1 || k > 15) throw std::invalid_argument("candidate_selector_path: K must be in [1,15]");
  if (b < 1 || b > 8) throw std::invalid_argument("candidate_selector_path: B must be in [1,8]");
  constexpr std::int32_t c = kSelectorCandidates;
  if (!is_tensor(candidate_ids, DType::I32, c, k, b)) invalid("candidate_ids");
  if (!is_tensor(unary_scores, DType::FP32, c, k, b)) invalid("unary_scores");
  if (!is_tensor(projected_hidden, DType::BF16, kSelectorRank, k, b)) invalid("projected_hidden");
  if (!is_tensor(anchors, DType::I32, b, 1, 1)) invalid("anchors");
  check_codebook(predecessor_codebook, "predecessor_codebook");
  check_codebook(successor_codebook, "successor_codebook");
  // Both codebooks go through the path the predecessor chooses, so they must
  // share one format.
  if ((successor_codebook.qtype == QType::NVFP4) != (predecessor_codebook.qtype == QType::NVFP4))
    invalid("successor_codebook");
  if (!is_tensor(base_positions, DType::I32, b, 1, 1)) invalid("base_positions");
  if (!is_tensor(drafts, DType::I32, k, b, 1)) invalid("drafts");
  if (!is_tensor(proposal_q, DType::FP32, c, k, b)) invalid("proposal_q");
  if (configs == 0 || configs % 8 != 0)
    throw std::invalid_argument("candidate_selector_path: invalid configs");

  const NamedRange ranges[] = {
      tensor_range("candidate_ids", candidate_ids),
      tensor_range("unary_scores", unary_scores),
      tensor_range("projected_hidden", projected_hidden),
      tensor_range("anchors", anchors),
      {"predecessor_codebook", predecessor_codebook.qdata, predecessor_codebook.payload_bytes},
      {"successor_codebook", successor_codebook.qdata, successor_codebook.payload_bytes},
      tensor_range("base_positions", base_positions),
      {"configs", configs,
       static_cast<std::uint64_t>(sizeof(SamplingConfig)) * static_cast<std::uint64_t>(b)},
      tensor_range("drafts", drafts),
      tensor_range("proposal_q", proposal_q),
  };
  constexpr std::size_t kRanges = sizeof(ranges) / sizeof(ranges[0]);
  for (std::size_t i = 0; i < kRanges; ++i) {
    for (std::size_t j = i + 1; j < kRanges; ++j) {
      if (intersects(ranges[i], ranges[j]))
        throw std::invalid_argument(std::string(kOp) + ranges[i].name + " overlaps " + ranges[j].name);
    }
  }

  const bool nvfp4 = predecessor_codebook.qtype == QType::NVFP4;
  detail::require_selector_units(nvfp4);
  detail::SelectorCall call{candidate_ids,
                            unary_scores,
                            projected_hidden,
                            anchors,
                            base_positions,
                            drafts,
                            proposal_q,
                            predecessor_codebook,
                            successor_codebook,
                            configs,
                            k,
                            b,
                            plan_selector(k, b, nvfp4),
                            Tensor{}};
  const drelix::ArenaMark mark = workspace.mark();
  if (call.plan.route == 1) {
    drelix::WorkspaceLayout layout;
    const drelix::TensorRegion region = reserve_selector_lattice(layout, k, b);
    call.lattice = region.resolve(detail::carve_workspace(workspace, layout));
    if (!nvfp4) {
      const NamedRange lattice{"lattice", call.lattice.data, call.lattice.bytes()};
      for (std::size_t i = 0; i < kRanges; ++i) {
        if (i == 7) continue;
        if (intersects(lattice, ranges[i]))
          throw std::invalid_argument("selector workspace overlaps operand");
      }
      if (intersects(lattice, ranges[7])) throw std::invalid_argument("selector workspace overlaps configs");
    }
  }
  detail::run_candidate_selector(call, stream);
}

}  // namespace ops
