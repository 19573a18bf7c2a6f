/*
 * Turns declared projection inputs into the stacked weights that fused operations read. The
 * operation-specific builders check shapes, then pass the inputs to make_native_projection, which
 * joins their regions into one bank, resolves the parent, merges activation policies and settles
 * the divisor. Where the inputs do not follow one another in one parent, the input projection and
 * GDN control builders can fall back to a pair of weights. Formats are tested after building,
 * because the qtype is read from the finished weight. Structural faults throw through fail, while
 * well-formed but unlisted combinations go through require_listed, which the backend may relax.
 */
#include "models/qwen3_5/loading/native_forms.h"

#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/shape_admission.h"

namespace drelix::models::qwen3_5 {
namespace {

using Shape = std::vector<std::uint64_t>;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Refuses a combination the kernels do not implement, unless the backend
// admits any structurally valid one.
void require_listed(bool listed, const char* message) {
  if (!admits_kernel_shape(listed)) fail(message);
}

// Tests whether the regions form one unbroken run in one parent, in the order given. Elements
// [0,10) then [10,30) of the same parent pass; the same two regions swapped do not, since each
// must begin where the previous one ended. A bank with no regions counts as not consecutive.
bool single_parent_consecutive(const WeightView& bank) {
  for (std::size_t i = 1; i < bank.regions.size(); ++i) {
    if (bank.regions[i].parent != bank.regions[0].parent ||
        bank.regions[i].begin_element != bank.regions[i - 1].end_element) {
      return false;
    }
  }
  return !bank.regions.empty();
}

// The view must be non-null here, which is one of the things check_projection_weight establishes.
const Shape& shape_of(const ProjectionInput& input) { return input.view->shape; }

bool is_shape(const ProjectionInput& input, std::uint64_t rows, std::uint64_t columns) {
  return shape_of(input) == Shape{rows, columns};
}

QType qtype_of(const Weight& weight) { return weight.qtype; }

}  // namespace

// Proves that the regions fill the logical matrix exactly, and returns the view so that callers
// can chain on it. The reference points at the input's own view and lives no longer than that.
const WeightView& check_projection_weight(const ProjectionInput& input) {
  if (input.view == nullptr || input.view->shape.size() != 2) fail("projection weight must be a matrix");
  const WeightView& view = *input.view;
  const std::uint64_t elements = weight_element_count(view.shape);
  if (view.regions.empty()) fail("projection weight has no parent regions");
  std::uint64_t covered = 0;
  for (const WeightRegion& r : view.regions) {
    // covered never exceeds elements, so the subtraction cannot wrap, and comparing against the
    // remainder avoids overflowing a sum. For a 2x3 matrix, regions of 4 and 2 elements pass,
    // while 4 and 3 fail because 3 exceeds the remaining 2.
    if (r.parent == nullptr || r.begin_element >= r.end_element ||
        r.end_element > r.parent->encoding.elements || r.end_element - r.begin_element > elements - covered) {
      fail("projection region exceeds its parent or logical matrix");
    }
    covered += r.end_element - r.begin_element;
  }
  // The loop already refuses an excess, so a mismatch here means that the regions fall short.
  if (covered != elements) fail("projection regions do not cover its logical matrix");
  return view;
}

// Stacks the inputs by rows in the order given: two 2048x5120 matrices give a 4096x5120 bank.
// Regions are appended as they are, without joining neighbours or requiring a common parent, so
// this also serves to probe whether the inputs can share one.
WeightView make_projection_bank(std::span<const ProjectionInput> inputs) {
  if (inputs.empty()) fail("projection bank is empty");
  WeightView bank;
  const std::uint64_t columns = check_projection_weight(inputs.front()).shape[1];
  std::uint64_t rows = 0;
  for (const ProjectionInput& input : inputs) {
    const WeightView& view = check_projection_weight(input);
    // The sum is unsigned, so a result below the old row count means that it wrapped.
    if (view.shape[1] != columns || rows + view.shape[0] < rows) {
      fail("projection bank has inconsistent columns or overflowing rows");
    }
    rows += view.shape[0];
    bank.regions.insert(bank.regions.end(), view.regions.begin(), view.regions.end());
  }
  bank.shape = {rows, columns};
  return bank;
}

NativeProjectionWeight make_native_projection(std::span<const ProjectionInput> inputs) {
  const WeightView bank = make_projection_bank(inputs);
  const WeightRegion region = bank.resolve_region();
  // Starts at the least restrictive policy and only tightens. A16Only sticks, because AllowA8
  // replaces nothing but AllowA4: inputs of AllowA4, A16Only and AllowA8 end as A16Only, whatever
  // their order.
  ActivationPolicy policy = ActivationPolicy::AllowA4;
  for (const ProjectionInput& input : inputs) {
    switch (input.policy) {
      case ActivationPolicy::A16Only:
        policy = ActivationPolicy::A16Only;
        break;
      case ActivationPolicy::AllowA8:
        if (policy == ActivationPolicy::AllowA4) policy = ActivationPolicy::AllowA8;
        break;
      case ActivationPolicy::AllowA4:
        break;
      default:
        fail("invalid projection activation policy");
    }
  }
  // Zero stands for no divisor seen yet. It cannot clash with a real one, as accepted divisors are
  // strictly positive. For formats other than NVFP4 the zero is passed on unchanged.
  float divisor = 0.0f;
  if (region.parent->encoding.qtype == QType::NVFP4) {
    const float weight_divisor = region.parent->weight_divisor;
    if (!std::isfinite(weight_divisor) || !(weight_divisor > 0.0f)) {
      fail("NVFP4 parent requires a positive weight divisor");
    }
    // This loop relies on the fully merged policy, so it has to follow the policy loop: one
    // stricter input lifts the demands of A4 from the whole bank.
    for (const ProjectionInput& input : inputs) {
      if (!input.activation_divisor) {
        if (policy == ActivationPolicy::AllowA4) fail("NVFP4 A4 native input requires an activation divisor");
        continue;
      }
      const float x = *input.activation_divisor;
      if (!std::isfinite(x) || !(x > 0.0f)) fail("NVFP4 native input requires a positive activation divisor");
      // The first divisor found represents the bank. Under AllowA4 the later ones must match it
      // bit for bit; under a stricter policy they are still checked for being positive and finite,
      // but a different value is ignored. Divisors 0.5 and 0.25 with AllowA8 therefore give 0.5.
      if (divisor == 0.0f) {
        divisor = x;
      } else if (policy == ActivationPolicy::AllowA4 &&
                 std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(divisor)) {
        fail("shared NVFP4 native input requires identical activation divisors");
      }
    }
    // Reached with zero only when no input carried a divisor, which the loop permits only for
    // policies stricter than AllowA4.
    if (divisor == 0.0f) divisor = 1.0f;
  }
  return {make_native_weight(bank, divisor), policy};
}

// Stacks the gate rows above the up rows. Equal shapes are demanded whatever the backend admits,
// so the boundary between them lies at exactly half of the rows.
NativeProjectionWeight make_swiglu_input(const ProjectionInput& gate, const ProjectionInput& up) {
  if (check_projection_weight(gate).shape != check_projection_weight(up).shape) {
    fail("SwiGLU gate and up geometry differs");
  }
  const std::array<ProjectionInput, 2> inputs{gate, up};
  return make_native_projection(inputs);
}

// The inputs form two halves, w0 with w1 and w2 with w3, and their order fixes the row order of
// the result. A single consecutive parent yields one weight; otherwise each half becomes a weight
// of its own.
ProjectionNativeForm make_input_projection_form(const ProjectionInput& w0, const ProjectionInput& w1,
                                                const ProjectionInput& w2, const ProjectionInput& w3,
                                                bool attention) {
  const std::array<ProjectionInput, 4> all{w0, w1, w2, w3};
  // Has to come first, since the shape tests below dereference each view.
  for (const ProjectionInput& w : all) check_projection_weight(w);
  const auto same = [](const ProjectionInput& a, const ProjectionInput& b) {
    return shape_of(a) == shape_of(b);
  };
  bool geometry_a = false, geometry_b = false;
  if (attention) {
    // Attention repeats its two shapes across the halves, so geometry_a stacks to 6144 + 1024 +
    // 6144 + 1024 = 14336 rows. The other branch has equal shapes within each half instead: 2048 +
    // 2048 + 6144 + 6144 = 16384 rows.
    geometry_a = is_shape(w0, 6144, 5120) && is_shape(w1, 1024, 5120) && same(w2, w0) && same(w3, w1);
    geometry_b = is_shape(w0, 4096, 2048) && is_shape(w1, 512, 2048) && same(w2, w0) && same(w3, w1);
  } else {
    geometry_a = is_shape(w0, 2048, 5120) && same(w1, w0) && is_shape(w2, 6144, 5120) && same(w3, w2);
    geometry_b = is_shape(w0, 2048, 2048) && same(w1, w0) && is_shape(w2, 4096, 2048) && same(w3, w2);
  }
  require_listed(geometry_a || geometry_b, "input projection: unsupported logical projection geometry");

  if (single_parent_consecutive(make_projection_bank(all))) {
    NativeProjectionWeight native = make_native_projection(all);
    const QType q = qtype_of(native.weight);
    // A backend that admits unlisted shapes can arrive here with both geometry flags false, so
    // geometry_a is tested again rather than assumed from geometry_b being false.
    const bool listed =
        geometry_b ? q == QType::Q8_G32_FP16
                   : geometry_a && (q == QType::NVFP4 || q == QType::FP8 || (attention && q == QType::BF16));
    require_listed(listed, "input projection: unsupported single-parent format");
    return native;
  }
  // geometry_b is listed only in the single-parent form, so its split version is turned away
  // before either half is built.
  require_listed(!geometry_b, "input projection: unsupported multi-parent geometry");
  const std::array<ProjectionInput, 2> first_pair{w0, w1}, second_pair{w2, w3};
  const NativeProjectionWeight first = make_native_projection(first_pair);
  const NativeProjectionWeight second = make_native_projection(second_pair);
  require_listed(
      geometry_a && first.weight.qtype == QType::Q4_G64_FP16 && second.weight.qtype == QType::Q5_G64_FP16,
      "input projection: paired native form requires Q4 and Q5");
  // The pair holds only the weights; the policies merged for the two halves are not passed on.
  return PairedProjectionWeights{first.weight, second.weight};
}

// Stacks query, key and value into one weight, 4096 + 1024 + 1024 = 6144 rows in the listed
// geometries. Unlike the four-input form, it has no paired fallback.
NativeProjectionWeight make_qkv_input_projection(const ProjectionInput& query, const ProjectionInput& key,
                                                 const ProjectionInput& value) {
  const std::array<ProjectionInput, 3> all{query, key, value};
  for (const ProjectionInput& w : all) check_projection_weight(w);
  const std::uint64_t k = shape_of(query)[1];
  const bool wide = is_shape(query, 4096, 5120);
  const bool geometry =
      (wide || is_shape(query, 4096, 2048)) && is_shape(key, 1024, k) && shape_of(value) == shape_of(key);
  require_listed(geometry, "QKV input projection: unsupported logical geometry");
  NativeProjectionWeight native = make_native_projection(all);
  const QType q = native.weight.qtype;
  // NVFP4 is listed only for the 5120-column geometry, while Q8 is listed for both widths.
  require_listed(geometry && (q == QType::Q8_G32_FP16 || (q == QType::NVFP4 && wide)),
                 "QKV input projection: native form requires Q8 or the DFlash2 NVFP4 parent");
  return native;
}

ProjectionNativeForm make_gdn_control(const ProjectionInput& a, const ProjectionInput& b) {
  check_projection_weight(a);
  check_projection_weight(b);
  const bool equal = shape_of(a) == shape_of(b);
  const bool wide = is_shape(a, 48, 5120);
  // Differing shapes are refused under any admission; only the choice of sizes is left to the
  // backend.
  if (!equal) fail("GDN control: unsupported A/B geometry");
  require_listed(wide || is_shape(a, 32, 2048), "GDN control: unsupported A/B geometry");
  const std::array<ProjectionInput, 2> both{a, b};
  if (single_parent_consecutive(make_projection_bank(both))) {
    NativeProjectionWeight native = make_native_projection(both);
    // The gating operation reads BF16 weights only, whatever the geometry.
    if (native.weight.qtype != QType::BF16) fail("GDN control requires BF16 weights");
    return native;
  }
  // Separate parents are listed only for the 48x5120 geometry; 32x2048 has to arrive as one
  // consecutive parent.
  require_listed(wide, "GDN control: this geometry requires a combined parent");
  const NativeProjectionWeight first = make_native_projection_single(a);
  const NativeProjectionWeight second = make_native_projection_single(b);
  if (first.weight.qtype != QType::BF16 || second.weight.qtype != QType::BF16) {
    fail("GDN control requires BF16 weights");
  }
  return PairedProjectionWeights{first.weight, second.weight};
}

// Builds five banks from the router, the routed experts and the shared expert. Span order matters,
// because an expert's rows are located by its position in the stack.
ops::SparseMoeWeights make_sparse_moe_weights(const ProjectionInput& router,
                                              const ProjectionInput& shared_score,
                                              std::span<const ProjectionInput> gate_up,
                                              std::span<const ProjectionInput> down,
                                              const ProjectionInput& shared_gate,
                                              const ProjectionInput& shared_up,
                                              const ProjectionInput& shared_down) {
  // Structurally the banks need two gate/up inputs per expert; the kernels
  // need exactly 256 experts.
  if (down.empty() || gate_up.size() != 2 * down.size()) fail("SparseMoe native input requires 256 experts");
  require_listed(down.size() == 256, "SparseMoe native input requires 256 experts");
  require_listed(is_shape(router, 256, 2048) && is_shape(shared_score, 1, 2048),
                 "SparseMoe router geometry differs");
  for (const ProjectionInput& w : gate_up) {
    require_listed(is_shape(w, 512, 2048), "SparseMoe gate/up geometry differs");
    // The size itself may be relaxed by the backend, but uniformity may not: with experts of
    // unequal size, row offsets would no longer be a multiple of the expert index.
    if (shape_of(w) != shape_of(gate_up.front())) fail("SparseMoe gate/up geometry differs");
  }
  for (const ProjectionInput& w : down) {
    require_listed(is_shape(w, 2048, 512), "SparseMoe down geometry differs");
    if (shape_of(w) != shape_of(down.front())) fail("SparseMoe down geometry differs");
  }
  require_listed(is_shape(shared_gate, 512, 2048) && shape_of(shared_up) == shape_of(shared_gate) &&
                     is_shape(shared_down, 2048, 512),
                 "SparseMoe shared expert geometry differs");
  ops::SparseMoeWeights out;
  const std::array<ProjectionInput, 2> router_pair{router, shared_score};
  // The shared score is stacked as the last row below the router, giving 257x2048 in the listed
  // geometry. Both must therefore share a parent and its format.
  out.router_shared_gate = make_native_projection(router_pair).weight;
  out.routed_gate_up = make_native_projection(gate_up).weight;
  out.routed_down = make_native_projection(down).weight;
  out.shared_gate_up = make_swiglu_input(shared_gate, shared_up).weight;
  out.shared_down = make_native_projection_single(shared_down).weight;
  // Routed formats are judged as a pair: Q4 gate/up goes with Q5 or Q6 down, and Q8 goes only with
  // Q8.
  const QType gu = out.routed_gate_up.qtype, dn = out.routed_down.qtype;
  const bool routed = (gu == QType::Q4_G64_FP16 && (dn == QType::Q5_G64_FP16 || dn == QType::Q6_G64_FP16)) ||
                      (gu == QType::Q8_G32_FP16 && dn == QType::Q8_G32_FP16);
  require_listed(out.router_shared_gate.qtype == QType::BF16 &&
                     out.shared_gate_up.qtype == QType::Q8_G32_FP16 &&
                     out.shared_down.qtype == QType::Q8_G32_FP16 && routed,
                 "SparseMoe native bank formats are unsupported");
  return out;
}

}  // namespace drelix::models::qwen3_5
