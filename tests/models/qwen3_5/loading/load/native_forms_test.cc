// Native forms over synthetic resident objects: the parents have fake device
// addresses, since every check runs before memory would be touched.
#include "models/qwen3_5/loading/native_forms.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "artifact_writer/tensor_encoders.h"
#include "core/shape_admission.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace native_forms_test {

using Policy = ActivationPolicy;

// Owns the parents and views that the returned inputs point to, so it must outlive them. Deques
// are used because push_back leaves references to existing elements valid; a vector could move
// them and leave earlier inputs dangling.
class Objects {
 public:
  // The divisor is kept for NVFP4 alone; for other formats it is stored as 0, whatever the caller
  // passes.
  const ResidentWeightObject* parent(QType q, std::uint64_t rows, std::uint64_t columns,
                                     float divisor = 1.0f) {
    const std::vector<std::uint64_t> shape{rows, columns};
    parents_.push_back({WeightEncoding(q, tools::stored_layout(q), shape), next_address_,
                        q == QType::NVFP4 ? divisor : 0.0f});
    // Parents start 64 GiB apart, far more than the largest one here needs, so two of them can
    // never look like one contiguous region.
    next_address_ += 1ull << 36;
    return &parents_.back();
  }
  // Rows [row0, row0 + rows) of a parent as one parameter.
  ProjectionInput rows(const ResidentWeightObject* parent, std::uint64_t row0, std::uint64_t rows,
                       Policy policy = Policy::A16Only, std::optional<float> divisor = {}) {
    const std::uint64_t k = parent->encoding.shape[1];
    // Bounds are element offsets into the parent: rows 4 to 8 of a 64-column parent become 256 to
    // 512.
    views_.push_back({{rows, k}, {{parent, row0 * k, (row0 + rows) * k}}});
    return {&views_.back(), policy, divisor};
  }
  // Each call makes a new parent, so two inputs from whole() never share one. Use parent() with
  // rows() when a test needs a stacked bank.
  ProjectionInput whole(QType q, std::uint64_t rows, std::uint64_t columns, Policy policy = Policy::A16Only) {
    // The qualification is needed because the parameter named rows hides the method.
    return this->rows(parent(q, rows, columns), 0, rows, policy);
  }

 private:
  std::deque<ResidentWeightObject> parents_;
  std::deque<WeightView> views_;
  std::uint64_t next_address_ = 1ull << 40;
};

// Sets the admission for one scope. The destructor goes back to Structural and not to the previous
// value, so after a nested scope ends an outer Exact no longer applies; exact checks must come
// before it.
struct Admission {
  explicit Admission(ShapeAdmission a) { set_kernel_shape_admission(a); }
  ~Admission() { set_kernel_shape_admission(ShapeAdmission::Structural); }
};

// Turns a refusal into its message so that it can be compared as text. Other exception types pass
// through and fail the test, and "<accepted>" shows that nothing was thrown.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(NativeForms, PoliciesCombineToTheMostRestrictive) {
  Objects o;
  const auto* p = o.parent(QType::BF16, 8, 64);
  // AllowA4 is the loosest policy and A16Only the strictest. The first and last cases swap the
  // order around AllowA8, showing that the result does not depend on which input comes first.
  struct Case {
    Policy a, b, combined;
  } cases[] = {{Policy::AllowA4, Policy::AllowA8, Policy::AllowA8},
               {Policy::AllowA4, Policy::A16Only, Policy::A16Only},
               {Policy::AllowA4, Policy::AllowA4, Policy::AllowA4},
               {Policy::AllowA8, Policy::AllowA4, Policy::AllowA8}};
  for (const Case& c : cases) {
    // The two halves join into the full 8 rows. Just one of them has a divisor, which would matter
    // for NVFP4 but must cause no error here.
    const ProjectionInput in[] = {o.rows(p, 0, 4, c.a, 3.0f), o.rows(p, 4, 4, c.b)};
    const NativeProjectionWeight w = make_native_projection(in);
    EXPECT_EQ(w.policy, c.combined);
    EXPECT_EQ(w.weight.rows, 8);
    EXPECT_EQ(w.weight.activation_divisor, 0.0f);  // a BF16 weight ignores divisors
  }
  // The cast makes a value outside the named policies, which has to be refused rather than
  // combined.
  const ProjectionInput bad[] = {o.rows(p, 0, 4, static_cast<Policy>(3))};
  EXPECT_EQ(failure([&] { make_native_projection(bad); }), "invalid projection activation policy");
  // These inputs differ in columns, 64 against 128, and also in parent. The message shows that the
  // column check comes before the contiguity check.
  const ProjectionInput mixed[] = {o.rows(p, 0, 4), o.whole(QType::BF16, 4, 128)};
  EXPECT_EQ(failure([&] { make_native_projection(mixed); }),
            "projection bank has inconsistent columns or overflowing rows");
  // Rows 0 to 2 and 4 to 6 leave rows 2 and 3 uncovered, so elements 128 to 256 are missing
  // between the two ranges.
  const ProjectionInput gap[] = {o.rows(p, 0, 2), o.rows(p, 4, 2)};
  EXPECT_EQ(failure([&] { make_native_projection(gap); }),
            "native input requires one contiguous parent region");
  EXPECT_EQ(failure([&] { make_projection_bank({}); }), "projection bank is empty");
}

// Two divisors are involved: the weight divisor belongs to the parent, and the activation divisor
// comes from the inputs and must be settled to one value per bank.
TEST(NativeForms, Nvfp4BanksTakeOneActivationDivisor) {
  Objects o;
  const auto* p = o.parent(QType::NVFP4, 256, 64, 6.0f);
  // A null message marks an accepted case, and policy and divisor are then the expected result.
  // The combined policy decides how strict the check is: AllowA4 needs equal divisors on both
  // inputs, while under AllowA8 2.0 and 2.5 give 2.0, the first input's value, and two absent ones
  // give 1.0. A negative divisor is refused even under AllowA8.
  struct Case {
    Policy a, b;
    std::optional<float> da, db;
    Policy policy;
    float divisor;
    const char* message;
  } cases[] = {
      {Policy::AllowA4, Policy::AllowA4, 2.0f, 2.0f, Policy::AllowA4, 2.0f, nullptr},
      {Policy::AllowA4,
       Policy::AllowA4,
       2.0f,
       2.5f,
       {},
       0,
       "shared NVFP4 native input requires identical activation divisors"},
      {Policy::AllowA4, Policy::AllowA8, 2.0f, 2.5f, Policy::AllowA8, 2.0f, nullptr},
      {Policy::AllowA8, Policy::AllowA8, {}, {}, Policy::AllowA8, 1.0f, nullptr},
      {Policy::AllowA4,
       Policy::AllowA4,
       {},
       2.0f,
       {},
       0,
       "NVFP4 A4 native input requires an activation divisor"},
      {Policy::AllowA8,
       Policy::AllowA8,
       -1.0f,
       {},
       {},
       0,
       "NVFP4 native input requires a positive activation divisor"},
  };
  for (const Case& c : cases) {
    // The halves cover all 256 rows of the parent, so contiguity holds and the divisors alone
    // decide the outcome.
    const ProjectionInput in[] = {o.rows(p, 0, 128, c.a, c.da), o.rows(p, 128, 128, c.b, c.db)};
    if (c.message) {
      EXPECT_EQ(failure([&] { make_native_projection(in); }), c.message);
      continue;
    }
    const NativeProjectionWeight w = make_native_projection(in);
    EXPECT_EQ(w.policy, c.policy);
    EXPECT_EQ(w.weight.activation_divisor, c.divisor);
    EXPECT_EQ(w.weight.weight_divisor, 6.0f);
  }
  // A zero weight divisor on the parent is refused even for a single input with the default
  // A16Only policy and no activation divisor.
  const auto* zero = o.parent(QType::NVFP4, 128, 64, 0.0f);
  EXPECT_EQ(failure([&] { make_native_projection_single(o.rows(zero, 0, 128)); }),
            "NVFP4 parent requires a positive weight divisor");
}

// Attention geometry A is query/gate [6144, 5120], key/value [1024, 5120].
TEST(NativeForms, InputProjectionsAdmitExactlyTheImplementedCombinations) {
  // Exact admission accepts only tabled geometries, so the real model sizes are needed here; no
  // memory is allocated for them.
  Admission exact(ShapeAdmission::Exact);
  Objects o;
  // Puts all the given row counts into one new parent, in order and without gaps. Calling it twice
  // therefore yields two parents, which is how the paired cases below are built.
  const auto stacked = [&](QType q, std::vector<std::uint64_t> rows, std::uint64_t k) {
    std::uint64_t total = 0;
    for (auto r : rows) total += r;
    const auto* p = o.parent(q, total, k);
    std::vector<ProjectionInput> in;
    std::uint64_t at = 0;
    for (auto r : rows) {
      in.push_back(o.rows(p, at, r));
      at += r;
    }
    return in;
  };
  // The order is query, key, gate, value, 14336 rows in total. Index 0 of the result is the
  // single-parent form and index 1 the pair.
  auto a = stacked(QType::BF16, {6144, 1024, 6144, 1024}, 5120);
  EXPECT_EQ(make_attention_input_projection(a[0], a[1], a[2], a[3]).index(), 0u);
  // The GDN rows add up to 16384 in one parent. BF16 is refused for this geometry although
  // attention accepts it above, and the same rows in FP8 pass.
  auto g = stacked(QType::BF16, {2048, 2048, 6144, 6144}, 5120);
  EXPECT_EQ(failure([&] { make_gdn_input_projection(g[0], g[1], g[2], g[3]); }),
            "input projection: unsupported single-parent format");
  auto g8 = stacked(QType::FP8, {2048, 2048, 6144, 6144}, 5120);
  EXPECT_EQ(make_gdn_input_projection(g8[0], g8[1], g8[2], g8[3]).index(), 0u);

  // Query and key share a Q4 parent, gate and value a Q5 parent, each with 6144 + 1024 = 7168
  // rows. The pair keeps that order, so first is the Q4 half.
  auto qk = stacked(QType::Q4_G64_FP16, {6144, 1024}, 5120);
  auto gv = stacked(QType::Q5_G64_FP16, {6144, 1024}, 5120);
  const auto paired = make_attention_input_projection(qk[0], qk[1], gv[0], gv[1]);
  ASSERT_EQ(paired.index(), 1u);
  EXPECT_EQ(std::get<1>(paired).first.qtype, QType::Q4_G64_FP16);
  EXPECT_EQ(std::get<1>(paired).second.rows, 7168);
  // Same shapes with the formats exchanged: the Q4 parent must be the query/key one.
  auto qk5 = stacked(QType::Q5_G64_FP16, {6144, 1024}, 5120);
  auto gv4 = stacked(QType::Q4_G64_FP16, {6144, 1024}, 5120);
  EXPECT_EQ(failure([&] { make_attention_input_projection(qk5[0], qk5[1], gv4[0], gv4[1]); }),
            "input projection: paired native form requires Q4 and Q5");

  // Two Q8 parents of 4608 rows each are refused, while the same four projections in one parent of
  // 9216 rows are accepted just below. The parent layout makes the difference, not the format.
  auto b1 = stacked(QType::Q8_G32_FP16, {4096, 512}, 2048);
  auto b2 = stacked(QType::Q8_G32_FP16, {4096, 512}, 2048);
  EXPECT_EQ(failure([&] { make_attention_input_projection(b1[0], b1[1], b2[0], b2[1]); }),
            "input projection: unsupported multi-parent geometry");
  auto b = stacked(QType::Q8_G32_FP16, {4096, 512, 4096, 512}, 2048);
  EXPECT_EQ(std::get<0>(make_attention_input_projection(b[0], b[1], b[2], b[3])).weight.rows, 9216);

  // Contiguous and BF16, but of a size that is not tabled, so only the geometry can be the reason
  // for refusal.
  auto tiny = stacked(QType::BF16, {512, 256, 512, 256}, 256);
  EXPECT_EQ(failure([&] { make_attention_input_projection(tiny[0], tiny[1], tiny[2], tiny[3]); }),
            "input projection: unsupported logical projection geometry");
  {
    // The inputs refused above, tiny for its geometry and g for its format, both pass once
    // admission is structural. This block comes last because leaving it does not bring Exact back.
    Admission structural(ShapeAdmission::Structural);
    EXPECT_EQ(make_attention_input_projection(tiny[0], tiny[1], tiny[2], tiny[3]).index(), 0u);
    EXPECT_EQ(make_gdn_input_projection(g[0], g[1], g[2], g[3]).index(), 0u);
  }
}

TEST(NativeForms, GdnControlAndDraftQkv) {
  Admission exact(ShapeAdmission::Exact);
  Objects o;
  // At 32 by 2048 the two weights must be stacked in one parent; the 48 by 5120 geometry below
  // accepts separate parents and returns the pair, index 1.
  EXPECT_EQ(
      failure([&] { make_gdn_control(o.whole(QType::BF16, 32, 2048), o.whole(QType::BF16, 32, 2048)); }),
      "GDN control: this geometry requires a combined parent");
  EXPECT_EQ(make_gdn_control(o.whole(QType::BF16, 48, 5120), o.whole(QType::BF16, 48, 5120)).index(), 1u);
  // The same 32-row weights stacked in one 64-row parent are accepted as the single form, index 0.
  const auto* ab = o.parent(QType::BF16, 64, 2048);
  EXPECT_EQ(make_gdn_control(o.rows(ab, 0, 32), o.rows(ab, 32, 32)).index(), 0u);
  const auto* ab8 = o.parent(QType::Q8_G32_FP16, 64, 2048);
  EXPECT_EQ(failure([&] { make_gdn_control(o.rows(ab8, 0, 32), o.rows(ab8, 32, 32)); }),
            "GDN control requires BF16 weights");
  // Each geometry is valid for a matching pair, but A and B come from different ones.
  EXPECT_EQ(
      failure([&] { make_gdn_control(o.whole(QType::BF16, 48, 5120), o.whole(QType::BF16, 32, 2048)); }),
      "GDN control: unsupported A/B geometry");

  // The rows split as 4096 + 1024 + 1024 = 6144. At 2048 columns NVFP4 is refused; the next parent
  // changes only the columns, to 5120, and is accepted.
  const auto* nv = o.parent(QType::NVFP4, 6144, 2048);
  EXPECT_EQ(failure([&] {
              make_qkv_input_projection(o.rows(nv, 0, 4096), o.rows(nv, 4096, 1024), o.rows(nv, 5120, 1024));
            }),
            "QKV input projection: native form requires Q8 or the DFlash2 NVFP4 parent");
  const auto* nv_wide = o.parent(QType::NVFP4, 6144, 5120);
  EXPECT_EQ(make_qkv_input_projection(o.rows(nv_wide, 0, 4096), o.rows(nv_wide, 4096, 1024),
                                      o.rows(nv_wide, 5120, 1024))
                .weight.rows,
            6144);
  // The format is allowed here, and the query has 2048 rows instead of 4096. The three parents are
  // separate as well, yet the error names the geometry.
  EXPECT_EQ(failure([&] {
              make_qkv_input_projection(o.whole(QType::Q8_G32_FP16, 2048, 2048),
                                        o.whole(QType::Q8_G32_FP16, 1024, 2048),
                                        o.whole(QType::Q8_G32_FP16, 1024, 2048));
            }),
            "QKV input projection: unsupported logical geometry");
  // Gate and up must have equal shapes; 4 rows against 8 are refused.
  EXPECT_EQ(failure([&] { make_swiglu_input(o.whole(QType::BF16, 4, 64), o.whole(QType::BF16, 8, 64)); }),
            "SwiGLU gate and up geometry differs");
}

// The gating weights must be BF16 under either admission, whatever their
// geometry: stacked in one parent or in two, tabled or not.
TEST(NativeForms, GdnControlRefusesQuantisedWeightsUnderEitherAdmission) {
  for (const ShapeAdmission admission : {ShapeAdmission::Exact, ShapeAdmission::Structural}) {
    // Scoped inside the loop so that each pass sets its own admission.
    Admission scope(admission);
    Objects o;
    for (const QType q : {QType::Q8_G32_FP16, QType::Q4_G64_FP16, QType::FP8}) {
      const auto* stacked = o.parent(q, 64, 2048);
      EXPECT_EQ(failure([&] { make_gdn_control(o.rows(stacked, 0, 32), o.rows(stacked, 32, 32)); }),
                "GDN control requires BF16 weights");
      // Only the second weight is quantised, so a check of the first alone would miss it. The
      // shape is one that BF16 passes with separate parents.
      EXPECT_EQ(failure([&] { make_gdn_control(o.whole(QType::BF16, 48, 5120), o.whole(q, 48, 5120)); }),
                "GDN control requires BF16 weights");
    }
  }
  Admission structural(ShapeAdmission::Structural);
  Objects o;
  // An untabled size under structural admission, where shape is no obstacle; the BF16 twin below
  // is accepted, which pins the refusal on the format.
  const auto* small = o.parent(QType::Q8_G32_FP16, 8, 256);
  EXPECT_EQ(failure([&] { make_gdn_control(o.rows(small, 0, 4), o.rows(small, 4, 4)); }),
            "GDN control requires BF16 weights");
  const auto* small_bf16 = o.parent(QType::BF16, 8, 256);
  EXPECT_EQ(make_gdn_control(o.rows(small_bf16, 0, 4), o.rows(small_bf16, 4, 4)).index(), 0u);
}

TEST(NativeForms, SparseMoeBanksNeedTheImplementedLayout) {
  Admission exact(ShapeAdmission::Exact);
  Objects o;
  // Builds a complete set of banks for a given expert count, varying just the two routed formats
  // so that each failure has one cause.
  const auto build = [&](std::uint64_t experts, QType gate_up_format, QType down_format) {
    // One row per expert plus a last row for the shared expert's gate.
    const auto* router = o.parent(QType::BF16, experts + 1, 2048);
    const auto* gate_up = o.parent(gate_up_format, experts * 1024, 2048);
    const auto* down = o.parent(down_format, experts * 2048, 512);
    const auto* shared = o.parent(QType::Q8_G32_FP16, 1024, 2048);
    std::vector<ProjectionInput> gu, dn;
    // Each expert takes 1024 rows of gate_up, gate first and then up, so expert 3 has its gate at
    // row 3072 and its up at row 3584. In the down bank it takes 2048 rows, starting at 6144.
    for (std::uint64_t e = 0; e < experts; ++e) {
      gu.push_back(o.rows(gate_up, 1024 * e, 512));
      gu.push_back(o.rows(gate_up, 1024 * e + 512, 512));
      dn.push_back(o.rows(down, 2048 * e, 2048));
    }
    return make_sparse_moe_weights(o.rows(router, 0, experts), o.rows(router, experts, 1), gu, dn,
                                   o.rows(shared, 0, 512), o.rows(shared, 512, 512),
                                   o.whole(QType::Q8_G32_FP16, 2048, 512));
  };
  // Expected rows with 256 experts: 256 + 1 = 257 for the router, 256 * 1024 = 262144 for gate and
  // up, 256 * 2048 = 524288 for down, and 512 + 512 = 1024 for the shared expert.
  const ops::SparseMoeWeights w = build(256, QType::Q4_G64_FP16, QType::Q6_G64_FP16);
  EXPECT_EQ(w.router_shared_gate.rows, 257);
  EXPECT_EQ(w.routed_gate_up.rows, 262144);
  EXPECT_EQ(w.routed_down.rows, 524288);
  EXPECT_EQ(w.shared_gate_up.rows, 1024);
  EXPECT_EQ(failure([&] { build(128, QType::Q4_G64_FP16, QType::Q5_G64_FP16); }),
            "SparseMoe native input requires 256 experts");
  // The expert count is right again, and Q8 for the routed gate/up bank is what gets refused.
  EXPECT_EQ(failure([&] { build(256, QType::Q8_G32_FP16, QType::Q5_G64_FP16); }),
            "SparseMoe native bank formats are unsupported");
}

}  // namespace native_forms_test
}  // namespace
}  // namespace drelix::models::qwen3_5
