/*
 * Validates the operands of one sparse MoE call against a geometry and collects the byte ranges
 * they occupy. The geometry has to be settled first, since the expected shapes and plane sizes
 * derive from it. The weight checks append each storage plane they accept to a fixed-size list
 * owned by the caller. The overlap test sees only ranges already in that list, so it must run
 * after everything has been added. A failed check throws and leaves the ranges appended so far in
 * place.
 */
#include "ops/sparse_moe/sparse_moe_checks.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/sparse_moe/sparse_moe_plan.h"

namespace ops::detail {
namespace {

using drelix::QType;
using drelix::Weight;

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

bool check_activation(const SparseMoeGeometry& g, const drelix::Tensor& t) {
  return t.dtype == drelix::DType::BF16 && t.ne[0] == g.hidden && t.ne[1] >= 1 && t.ne[2] == 1 &&
         t.ne[3] == 1 && t.is_contiguous() && t.data != 0 && t.data % 16 == 0;
}

bool aligned16(std::uint64_t address) { return address % 16 == 0; }

// Names of one bank's ranges (string literals, so checks allocate nothing).
struct BankNames {
  const char* member;
  const char* code;
  // Read only for Q5 and Q6, the formats with a separate high plane; other banks supply it without
  // effect.
  const char* high;
  const char* scales;
};

// Logical size, shape and padded shape must all agree. A bank padded beyond n by k is refused,
// because the plane sizes are later computed from n * k alone.
void check_shape(const Weight& w, std::int32_t n, std::int32_t k, const char* name) {
  const bool ok = w.rank == 2 && w.rows == n && w.k == k && w.shape[0] == n && w.shape[1] == k &&
                  w.shape[2] == 1 && w.shape[3] == 1 && w.padded_shape[0] == n && w.padded_shape[1] == k &&
                  w.padded_shape[2] == 1 && w.padded_shape[3] == 1;
  if (!ok) fail(std::string("sparse_moe: invalid shape for ") + name);
}

void check_bank(const Weight& w, std::int32_t n, std::int32_t k, const BankNames& names,
                MoeByteRanges& ranges) {
  check_shape(w, n, k, names.member);
  // A group takes 32 code bytes and one 2-byte scale: 64 four-bit codes or 32 eight-bit codes. Q5
  // and Q6 keep their one or two extra bits per weight in the high plane, which adds 8 or 16 bytes
  // per group of 64.
  std::uint64_t group = 0;
  std::uint64_t high_per_group = 0;
  switch (w.qtype) {
    case QType::Q4_G64_FP16:
      group = 64;
      break;
    case QType::Q5_G64_FP16:
      group = 64;
      high_per_group = 8;
      break;
    case QType::Q6_G64_FP16:
      group = 64;
      high_per_group = 16;
      break;
    case QType::Q8_G32_FP16:
      group = 32;
      break;
    default:
      throw std::invalid_argument("sparse_moe: unsupported quantized weight format");
  }
  // For a Q5 routed_down at the fixed geometry, 524288 * 512 / 64 gives 4194304 groups: 134217728
  // code bytes, 33554432 high bytes and 8388608 scale bytes. The factors are widened first so the
  // product is formed in 64 bits.
  const std::uint64_t groups = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) / group;
  // payload_bytes has to cover codes, scales and high plane together, 42 bytes per group for Q5,
  // while high_bytes has to cover the high plane alone. Both are lower bounds, so larger storage
  // passes.
  const bool ok = w.layout == drelix::WeightLayout::RowSplit && w.scale_dtype == drelix::DType::FP16 &&
                  static_cast<std::uint64_t>(w.group) == group &&
                  static_cast<std::uint64_t>(w.group_size) == group && w.qdata != 0 && w.scales != 0 &&
                  34 * groups + high_per_group * groups <= w.payload_bytes &&
                  high_per_group * groups <= w.high_bytes && aligned16(w.qdata) && aligned16(w.scales);
  if (!ok) fail(std::string("sparse_moe: invalid row-split ") + names.member);
  // A format without a high plane must have a null address there; a non-null one is refused rather
  // than ignored.
  const bool high_ok = high_per_group == 0 ? w.high == 0 : (w.high != 0 && aligned16(w.high));
  if (!high_ok) fail(std::string("sparse_moe: invalid high plane for ") + names.member);
  // The ranges use the computed plane sizes, not payload_bytes, so slack behind a plane does not
  // count in the overlap test.
  add_moe_range(ranges, w.qdata, 32 * groups, names.code);
  if (high_per_group > 0) add_moe_range(ranges, w.high, high_per_group * groups, names.high);
  add_moe_range(ranges, w.scales, 2 * groups, names.scales);
}

}  // namespace

SparseMoeGeometry sparse_moe_geometry(const ops::SparseMoeWeights& w) noexcept {
  const SparseMoeGeometry fixed;
  if (!drelix::admits_kernel_shape(false)) return fixed;
  SparseMoeGeometry g;
  // The router has one row more than there are experts, for the shared gate. A [17, 256] router
  // with routed_down.k = 128 describes 16 experts, hidden 256 and intermediate 128.
  g.hidden = w.router_shared_gate.k;
  g.experts = w.router_shared_gate.rows - 1;
  g.intermediate = w.routed_down.k;
  const bool model_shaped = g.hidden >= 128 && g.hidden <= kMoeHidden && g.hidden % 128 == 0 &&
                            g.experts >= kMoeExpertsPerToken && g.experts <= kMoeExperts &&
                            g.intermediate >= 128 && g.intermediate <= kMoeIntermediate &&
                            g.intermediate % 128 == 0;
  // Widths out of bounds fall back to the fixed geometry, so the later shape checks report the
  // mismatch.
  return model_shaped ? g : fixed;
}

std::int32_t check_sparse_moe_activations(const SparseMoeGeometry& g, const drelix::Tensor& x,
                                          const drelix::Tensor& destination) {
  if (!check_activation(g, x)) throw std::invalid_argument("sparse_moe: invalid x");
  if (!check_activation(g, destination)) throw std::invalid_argument("sparse_moe: invalid destination");
  if (destination.ne[1] != x.ne[1]) {
    throw std::invalid_argument("sparse_moe: x and destination token counts must match");
  }
  return x.ne[1];
}

void add_moe_range(MoeByteRanges& ranges, std::uint64_t begin, std::uint64_t bytes, const char* name) {
  if (begin == 0 || bytes == 0) fail(std::string("sparse_moe: ") + name + " storage must be non-empty");
  // Compared by subtraction because begin + bytes could itself wrap and look small.
  if (bytes > std::numeric_limits<std::uint64_t>::max() - begin) {
    throw std::overflow_error(std::string("sparse_moe: ") + name + " address range overflows");
  }
  if (ranges.count >= MoeByteRanges::kCapacity) throw std::logic_error("sparse_moe: too many byte ranges");
  ranges.items[ranges.count++] = MoeByteRange{begin, begin + bytes, name};
}

void check_sparse_moe_weights(const SparseMoeGeometry& g, const ops::SparseMoeWeights& w,
                              MoeByteRanges& ranges) {
  // At the fixed geometry this is 257 * 2048 * 2 = 1052672 bytes.
  const std::uint64_t router_bytes =
      static_cast<std::uint64_t>(g.experts + 1) * static_cast<std::uint64_t>(g.hidden) * 2u;
  const Weight& router = w.router_shared_gate;
  check_shape(router, g.experts + 1, g.hidden, "router_shared_gate");
  const bool router_ok = router.qtype == QType::BF16 && router.layout == drelix::WeightLayout::Direct &&
                         router.qdata != 0 && router.high == 0 && router.scales == 0 &&
                         router.payload_bytes >= router_bytes && aligned16(router.qdata);
  if (!router_ok)
    throw std::invalid_argument("sparse_moe: router_shared_gate must be aligned contiguous BF16");
  add_moe_range(ranges, router.qdata, router_bytes, "router_shared_gate");

  // Each format is judged on its own here. Q4 gate/up with Q8 down passes these tests, and it is
  // moe_codec_profile that classes the pair as unsupported.
  const QType gate_up = w.routed_gate_up.qtype;
  if (gate_up != QType::Q4_G64_FP16 && gate_up != QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe: routed_gate_up must be Q4 or Q8");
  }
  const QType down = w.routed_down.qtype;
  if (down != QType::Q5_G64_FP16 && down != QType::Q6_G64_FP16 && down != QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe: routed_down must be Q5, Q6, or Q8");
  }
  if (w.shared_gate_up.qtype != QType::Q8_G32_FP16 || w.shared_down.qtype != QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe: shared weights must be Q8");
  }
  check_bank(w.routed_gate_up, g.experts * 2 * g.intermediate, g.hidden,
             {"routed_gate_up", "routed_gate_up code", "routed_gate_up high", "routed_gate_up scales"},
             ranges);
  check_bank(w.routed_down, g.experts * g.hidden, g.intermediate,
             {"routed_down", "routed_down code", "routed_down high", "routed_down scales"}, ranges);
  check_bank(w.shared_gate_up, 2 * g.intermediate, g.hidden,
             {"shared_gate_up", "shared_gate_up code", "shared_gate_up high", "shared_gate_up scales"},
             ranges);
  check_bank(w.shared_down, g.hidden, g.intermediate,
             {"shared_down", "shared_down code", "shared_down high", "shared_down scales"}, ranges);
}

void check_moe_overlaps(const MoeByteRanges& ranges) {
  for (int i = 0; i < ranges.count; ++i) {
    for (int j = i + 1; j < ranges.count; ++j) {
      const MoeByteRange& a = ranges.items[i];
      const MoeByteRange& b = ranges.items[j];
      // Ends are exclusive, so ranges that merely touch, such as [4096, 8192) and [8192, 12288),
      // do not overlap.
      if (a.begin < b.end && b.begin < a.end) {
        fail(std::string("sparse_moe: ") + a.name + " overlaps " + b.name);
      }
    }
  }
}

}  // namespace ops::detail
