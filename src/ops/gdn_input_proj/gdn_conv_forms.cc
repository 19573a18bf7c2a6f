// The convolution forms of ops::gdn_input_proj: operand checks in their fixed
// order, the overlap rules, and the dispatch to a fused unit or to the
// projection followed by the convolution of its BF16 plane.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shape_admission.h"
#include "ops/gdn_input_proj/fp8/fp8_gdn_conv_fused.h"
#include "ops/gdn_input_proj/gdn_conv_plans.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"
#include "ops/gdn_input_proj/gdn_input_proj.h"
#include "ops/gdn_input_proj/gdn_input_routes.h"
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_post.h"
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/linear/low_precision_weights.h"

namespace ops {
namespace {

using detail::GdnConvOperands;
using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

// Operation names that prefix the refusals of each form; the checks below receive them as op.
constexpr const char* kSnapshot = "gdn_input_proj_conv_snapshot";
constexpr const char* kRecord = "gdn_input_proj_conv_record";

[[noreturn]] void fail(const char* op, const char* what) {
  throw std::invalid_argument(std::string(op) + ": " + what);
}

// Widths of one model: x rows K, query, key and value (= z) widths, channels
// C and parent rows N (single parent).
struct ConvProfile {
  // z has the width of value, so the parent stores value rows twice over: once among the channels
  // and once for z.
  std::int32_t k = 0, query = 0, key = 0, value = 0;
  std::int64_t channels() const { return static_cast<std::int64_t>(query) + key + value; }
  std::int64_t parent_rows() const { return channels() + value; }
};

// Fields are x rows, query, key, value. This one gives 2048 + 2048 + 6144 = 10240 channels and
// 10240 + 6144 = 16384 parent rows.
constexpr ConvProfile kWide{5120, 2048, 2048, 6144};
// Gives 8192 channels and 12288 parent rows.
constexpr ConvProfile kQ8{2048, 2048, 2048, 4096};

// The listed profile, or (structural admission, a parent outside the tables)
// the widths of the operands.
ConvProfile profile_for(const ConvProfile& listed, std::int32_t k, std::int64_t parent_rows,
                        const Tensor& query, const Tensor& key, const Tensor& z) {
  // Without structural admission a mismatched parent still gets the listed widths, and the plane
  // and weight checks that follow refuse it against them. With admission the widths come from
  // query, key and z, and value is later held to the width of z.
  if ((k == listed.k && parent_rows == listed.parent_rows()) || !drelix::admits_kernel_shape(false))
    return listed;
  return ConvProfile{k, query.ne[0], key.ne[0], z.ne[0]};
}

// The rows > 0 test matters when the widths were taken from the operands, where a zero width would
// otherwise match itself. Null data and addresses off a 16-byte boundary are refused too.
bool bf16_plane(const Tensor& t, std::int64_t rows, std::int32_t w, std::int32_t b) {
  return rows > 0 && t.dtype == DType::BF16 && t.ne[0] == rows && t.ne[1] == w && t.ne[2] == b &&
         t.ne[3] == 1 && t.is_contiguous() && t.data != 0 && t.data % 16 == 0;
}

void check_plane(const char* op, const Tensor& t, std::int64_t rows, std::int32_t w, std::int32_t b,
                 const char* name) {
  if (!bf16_plane(t, rows, w, b)) fail(op, (std::string("invalid ") + name).c_str());
}

// One I32 entry per sequence row, contiguous and not null. Unlike the planes, no 16-byte alignment
// is asked for.
bool i32_vector(const Tensor& t, std::int32_t b) {
  return t.dtype == DType::I32 && t.ne[0] == b && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0;
}

// w counts the columns of each sequence row and b the sequence rows, read from dimensions 1 and 2
// of x.
struct Domain {
  std::int32_t w = 0, b = 0;
};

Domain snapshot_domain(const Tensor& x) {
  const Domain d{x.ne[1], x.ne[2]};
  // A single row may have any positive W, while two to eight rows are limited to 16 columns. So W
  // = 40 with B = 1 passes and W = 17 with B = 2 is refused.
  if (d.w < 1 || d.b < 1 || d.b > 8 || (d.b >= 2 && d.w > 16) || x.ne[3] != 1) {
    fail(kSnapshot, "unsupported B/W domain");
  }
  return d;
}

Domain record_domain(const Tensor& x) {
  const Domain d{x.ne[1], x.ne[2]};
  // Narrower than the snapshot domain: W = 1 is refused, and the limit of 16 columns holds for a
  // single row as well.
  if (d.w < 2 || d.w > 16 || d.b < 1 || d.b > 8 || x.ne[3] != 1) fail(kRecord, "unsupported B/T domain");
  return d;
}

// conv_weight, state, selectors, valid columns, then the output planes.
GdnConvOperands check_conv(const char* op, const ConvProfile& p, Domain d, const Tensor& conv_weight,
                           const Tensor& conv_state, const Tensor& valid_columns, const Tensor& selector,
                           const Tensor* history, const Tensor* record, const Tensor& query,
                           const Tensor& key, const Tensor& value, const Tensor& z) {
  const std::int64_t c = p.channels();
  // Four BF16 coefficients per channel. This refusal carries the common gdn_input_proj prefix
  // instead of op, so both forms report it in the same words.
  const Tensor cw_shape = conv_weight;
  if (!(cw_shape.dtype == DType::BF16 && cw_shape.ne[0] == c && cw_shape.ne[1] == 4 && cw_shape.ne[2] == 1 &&
        cw_shape.ne[3] == 1 && cw_shape.is_contiguous() && cw_shape.data != 0 && cw_shape.data % 16 == 0)) {
    throw std::invalid_argument("gdn_input_proj: invalid conv weight");
  }
  // A history selector marks the snapshot form, which needs a state slot for each column of each
  // row: W = 4 and B = 2 ask for at least 8. The record form needs only one. More slots than the
  // minimum are accepted.
  const std::int64_t min_slots = history != nullptr ? static_cast<std::int64_t>(d.w) * d.b : 1;
  if (!(conv_state.dtype == DType::BF16 && conv_state.ne[0] == c && conv_state.ne[1] == 3 &&
        conv_state.ne[2] >= min_slots && conv_state.ne[3] == 1 && conv_state.is_contiguous() &&
        conv_state.data != 0 && conv_state.data % 16 == 0)) {
    fail(op, history != nullptr ? "invalid convolution snapshot state" : "invalid convolution state");
  }
  // The snapshot form reads two selectors and reports either one with the same message; the record
  // form has only the initial one.
  if (history != nullptr) {
    if (!i32_vector(selector, d.b) || !i32_vector(*history, d.b)) fail(op, "invalid state selector");
  } else if (!i32_vector(selector, d.b)) {
    fail(op, "invalid initial state selector");
  }
  // Valid columns are optional: a null address skips the check, and the tensor is passed on as it
  // came.
  if (valid_columns.data != 0 && !i32_vector(valid_columns, d.b)) fail(op, "invalid valid columns");
  if (record != nullptr) check_plane(op, *record, c, d.w, d.b, "conv record");
  check_plane(op, query, p.query, d.w, d.b, "query");
  check_plane(op, key, p.key, d.w, d.b, "key");
  check_plane(op, value, p.value, d.w, d.b, "value");
  // z is checked against the value width, the equality that parent_rows() relies on.
  check_plane(op, z, p.value, d.w, d.b, "z");
  GdnConvOperands o;
  o.conv_weight = conv_weight;
  o.conv_state = conv_state;
  o.valid_columns = valid_columns;
  o.selector = selector;
  // history is filled only for the snapshot form. record is not set here: the record entry points
  // add it just before a fused launch, and the fused units tell the two forms apart by these
  // fields.
  if (history != nullptr) o.history = *history;
  o.query = query;
  o.key = key;
  o.value = value;
  o.channels = static_cast<std::int32_t>(c);
  o.query_width = p.query;
  o.key_width = p.key;
  o.value_width = p.value;
  o.columns = d.w;
  o.rows = d.b;
  return o;
}

// Half-open ranges, so neighbours that only touch do not meet: 16 bytes at 0 and 16 bytes at 16
// fail the second comparison, 16 < 16.
bool ranges_meet(std::uint64_t a, std::uint64_t a_bytes, std::uint64_t b, std::uint64_t b_bytes) {
  return a < b + b_bytes && b < a + a_bytes;
}

// Pairwise (null addresses skipped; `shared` pairs exempt) and against the
// arena's whole backing range.
void check_overlaps(const char* op, const std::vector<Tensor>& operands, std::pair<int, int> shared,
                    const drelix::DeviceArena* workspace, const Weight* parent, const char* parent_op) {
  // An arena without a backing has no range to compare with, so its tests are skipped here;
  // arena_of refuses it afterwards.
  const bool live = workspace != nullptr && workspace->base() != 0 && workspace->capacity() != 0;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (operands[i].data == 0) continue;
    for (std::size_t j = i + 1; j < operands.size(); ++j) {
      if (operands[j].data == 0) continue;
      // shared holds positions in the operand list, with the smaller one first because j always
      // runs above i. {-1, -1} matches no pair and so exempts nothing.
      if (static_cast<int>(i) == shared.first && static_cast<int>(j) == shared.second) continue;
      if (workspace_overlap_bound(operands[i], operands[j])) fail(op, "tensor operands must not overlap");
    }
    if (live &&
        ranges_meet(operands[i].data, operands[i].bytes(), workspace->base(), workspace->capacity())) {
      fail(op, "tensor operand overlaps live workspace");
    }
  }
  // A null or empty parent ends the check here. The parent tests come after the whole operand
  // loop, so a clash between tensors is reported before a clash with the weight.
  if (parent == nullptr || parent->payload == 0 || parent->payload_bytes == 0) return;
  for (const Tensor& t : operands) {
    if (t.data != 0 && ranges_meet(parent->payload, parent->payload_bytes, t.data, t.bytes())) {
      fail(parent_op, "tensor operand overlaps parent weight");
    }
  }
  if (live && ranges_meet(parent->payload, parent->payload_bytes, workspace->base(), workspace->capacity())) {
    fail(parent_op, "parent weight overlaps live workspace");
  }
}

// Single-parent weight checks of the convolution forms.
void check_single_weight(const Weight& w, const ConvProfile& p, const std::string& fp8_op,
                         const std::string& nvfp4_op) {
  // The shape result is held back until the codec's own check has passed, so a malformed weight is
  // reported as such before its shape is. Q8 differs: its check receives the expected rows and K
  // directly.
  const bool shape = w.rows == p.parent_rows() && w.k == p.k;
  if (w.qtype == QType::NVFP4) {
    detail::check_nvfp4_weight(w, nvfp4_op.c_str());
    if (!shape) throw std::invalid_argument(nvfp4_op + ": unsupported weight shape");
  } else if (w.qtype == QType::FP8) {
    detail::check_fp8_weight(w, fp8_op.c_str());
    if (!shape) throw std::invalid_argument(fp8_op + ": unsupported weight shape");
  } else {
    // Every qtype other than NVFP4 and FP8 lands here, matching the entry points, which give those
    // parents the kQ8 profile.
    detail::check_gdn_q8_weight(w, p.parent_rows(), p.k);
  }
}

// Every convolution form needs an arena with a backing, fused or not (its
// sizer may have answered 0): one refusal, before anything is enqueued.
drelix::DeviceArena& arena_of(drelix::DeviceArena* workspace, const char* op) {
  if (workspace == nullptr || workspace->base() == 0 || workspace->capacity() == 0)
    fail(op, "requires caller workspace");
  return *workspace;
}

// Folds the sequence rows into the column dimension, as the projections take a flat list of
// columns: [5120, 4, 2] becomes [5120, 8]. It is applied to x and z after check_plane has found
// them contiguous.
Tensor columns_view(const Tensor& t, std::int32_t rows, Domain d) { return t.view({rows, d.w * d.b}); }

// Projection of every column into `plane` [C, W*B] (and z), then the
// convolution reading it. The convolution is planned first, so a geometry it
// refuses enqueues nothing.
// One row of an NVFP4 parent convolves with the post-projection unit.
template <class Project>
void materialised(const Tensor& plane, const GdnConvOperands& conv, Project project, cudaStream_t stream,
                  bool nvfp4_row = false) {
  // The post-projection unit is tried only when the caller allows it and the unit accepts this
  // geometry; otherwise the general plan below is used. Either path calls project exactly once,
  // before the convolution that reads the plane.
  if (nvfp4_row && detail::nvfp4_gdn_conv_post_serves(conv)) {
    project(plane);
    return detail::run_nvfp4_gdn_conv_post(plane, conv, stream);
  }
  // Must stay above project(plane): an exception thrown while planning then leaves the stream
  // untouched.
  const detail::GdnProjectedConvPlan plan = detail::plan_gdn_projected_conv(
      conv.channels, conv.query_width, conv.key_width, conv.value_width, conv.columns, conv.rows);
  project(plane);
  detail::run_gdn_projected_conv(plan, plane, conv, stream);
}

void single_parent_projection(const Tensor& x, const Weight& w, const Tensor& plane, const Tensor& z,
                              Domain d, const ConvProfile& p, ActivationPolicy policy,
                              drelix::DeviceArena* workspace, cudaStream_t stream) {
  const Tensor xv = columns_view(x, p.k, d), zv = columns_view(z, p.value, d);
  // The plane is flattened in the same column order as x and z, so column w of row b has the same
  // index in all three.
  const Tensor pv = plane.view({static_cast<std::int32_t>(p.channels()), d.w * d.b});
  if (w.qtype == QType::NVFP4) return detail::nvfp4_gdn_input_proj(xv, w, pv, zv, policy, workspace, stream);
  if (w.qtype == QType::FP8) return detail::fp8_gdn_input_proj(xv, w, pv, zv, policy, workspace, stream);
  // The Q8 projection takes neither policy nor workspace, so both arguments are ignored for such a
  // parent.
  detail::q8_gdn_input_proj(xv, w, pv, zv, stream);
}

void paired_projection(const Tensor& x, const Weight& qk, const Weight& vz, const Tensor& plane,
                       const Tensor& z, Domain d, const ConvProfile& p, cudaStream_t stream) {
  // The first parent holds the query and key rows, the second the value and z rows; together they
  // fill the same C-row plane and z as a single parent does.
  detail::q4_q5_gdn_input_proj(columns_view(x, p.k, d), qk, vz,
                               plane.view({static_cast<std::int32_t>(p.channels()), d.w * d.b}),
                               columns_view(z, p.value, d), stream);
}

// Does the single parent's route fuse the convolution for (W, B)?
bool single_fused(const Weight& w, ActivationPolicy policy, Domain d, bool record) {
  // The codecs number their plans differently: FP8 fuses on plan 0, while NVFP4 and Q8 fuse on
  // everything except 2.
  if (w.qtype == QType::FP8) {
    return (record ? detail::fp8_gdn_record_plan(policy, d.w, d.b)
                   : detail::fp8_gdn_snapshot_plan(policy, d.w, d.b)) == 0;
  }
  if (w.qtype == QType::NVFP4) return detail::nvfp4_gdn_conv_schedule(policy, d.w, d.b) != 2;
  // Several Q8 rows are always materialised, so the route is asked only for B = 1 and the record
  // test below never sees a batch.
  if (d.b >= 2) return false;
  const int route = detail::q8_gdn_input_conv_route(d.w, 1);
  // In the record form route 1 is the only one accepted, so a Q8 record call with one row either
  // fuses or throws here. No work has been enqueued at this point.
  if (record && route != 1)
    throw std::logic_error("Q8 ReplaySSM record domain selected a non-record schedule");
  return route != 2;
}

// The fused unit of a single parent: the listed Q8, FP8 and NVFP4 problems have
// their own units, every other parent the pending one.
void fused(const Tensor& x, const Weight& weight, const Tensor& z, const GdnConvOperands& conv, Domain d,
           cudaStream_t stream) {
  // A Q8 parent also has to pass the listed test, which looks at x as well as the weight. FP8 and
  // NVFP4 are matched on the 16384 by 5120 shape alone.
  if (weight.qtype == QType::Q8_G32_FP16 && detail::q8_gdn_input_listed(x, weight)) {
    return detail::run_q8_gdn_input_conv(detail::q8_gdn_input_conv_route(d.w, d.b), x, weight, z, conv,
                                         stream);
  }
  if (weight.qtype == QType::FP8 && weight.rows == 16384 && weight.k == 5120) {
    return detail::run_fp8_gdn_conv_fused(x, weight, z, conv, stream);
  }
  if (weight.qtype == QType::NVFP4 && weight.rows == 16384 && weight.k == 5120) {
    return detail::run_nvfp4_gdn_conv_fused(x, weight, z, conv, stream);
  }
  // Reached by parents admitted structurally but without a unit of their own. The null pointer
  // says there is no second parent. The CUDA backend answers this call with a logic_error.
  detail::launch_gdn_fused_conv_pending(x, weight, nullptr, z, conv, stream);
}

// The fused unit of the pair: the listed problem has its own unit, every
// other pair the pending one.
void paired_fused(const Tensor& x, const Weight& qk, const Weight& vz, const Tensor& z,
                  const GdnConvOperands& conv, cudaStream_t stream) {
  // 4096 rows are query plus key, 12288 are value plus z at 6144 each. The padded K must also be
  // 5120, so a parent of the listed size with wider padding goes to the pending launch.
  if (qk.rows == 4096 && vz.rows == 12288 && qk.k == 5120 && qk.padded_shape[1] == 5120) {
    return detail::run_q4_q5_gdn_fused_conv(x, qk, vz, z, conv, stream);
  }
  detail::launch_gdn_fused_conv_pending(x, qk, &vz, z, conv, stream);
}

// The projection policy of a materialised FP8 plan: A16 for plan 1.
ActivationPolicy projection_policy(const Weight& w, ActivationPolicy policy, Domain d, bool record) {
  if (w.qtype == QType::FP8) {
    const int plan = record ? detail::fp8_gdn_record_plan(policy, d.w, d.b)
                            : detail::fp8_gdn_snapshot_plan(policy, d.w, d.b);
    // Plan 0 was already taken by the fused path, so this separates 2, which keeps the caller's
    // policy, from the plans that run A16 only.
    return plan == 2 ? policy : ActivationPolicy::A16Only;
  }
  // NVFP4 keeps the caller's policy. The A16 value for Q8 has no effect, as its projection takes
  // no policy.
  return w.qtype == QType::NVFP4 ? policy : ActivationPolicy::A16Only;
}

}  // namespace

void gdn_input_proj_conv_snapshot(const Tensor& x, const Weight& weight, const Tensor& conv_weight,
                                  const Tensor& conv_state, const Tensor& valid_columns,
                                  const Tensor& source_state_selector, const Tensor& history_state_selector,
                                  const Tensor& query, const Tensor& key, const Tensor& value,
                                  const Tensor& z, ActivationPolicy policy, drelix::DeviceArena* workspace,
                                  const drelix::ExecutionDevice& device) {
  // The cast to unsigned turns negative values into large ones, so a single comparison admits just
  // 0, 1 and 2.
  if (static_cast<unsigned>(policy) > 2)
    throw std::invalid_argument("gdn_input_proj: invalid compute policy");
  const Domain d = snapshot_domain(x);
  const bool wide = weight.qtype == QType::NVFP4 || weight.qtype == QType::FP8;
  // The profile comes first because the checks of x, the weight and the operands all measure
  // against it.
  const ConvProfile p = profile_for(wide ? kWide : kQ8, weight.k, weight.rows, query, key, z);
  check_plane(kSnapshot, x, p.k, d.w, d.b, "x");
  check_single_weight(weight, p, "fp8 gdn_input_proj_conv_snapshot", "nvfp4 gdn_input_proj_conv_snapshot");
  const GdnConvOperands conv =
      check_conv(kSnapshot, p, d, conv_weight, conv_state, valid_columns, source_state_selector,
                 &history_state_selector, nullptr, query, key, value, z);
  // In this form the overlap rules apply to FP8 parents only. Positions 4 and 5 are the source and
  // history selectors, which may therefore be the same tensor.
  if (weight.qtype == QType::FP8) {
    check_overlaps(kSnapshot,
                   {x, conv_weight, conv_state, valid_columns, source_state_selector, history_state_selector,
                    query, key, value, z},
                   {4, 5}, workspace, &weight, "fp8 gdn_input_proj_conv_snapshot");
  }
  drelix::DeviceArena& arena = arena_of(workspace, kSnapshot);
  // Fused launches return before anything is carved from the arena; the plane below exists only
  // for the two-step path.
  if (single_fused(weight, policy, d, false)) return fused(x, weight, z, conv, d, device.stream);
  const drelix::ArenaMark mark(&arena);
  // One BF16 value per channel, column and row: 10240 channels with W = 4 and B = 1 take 81920
  // bytes.
  const Tensor plane =
      arena.allocate_tensor(DType::BF16, {static_cast<std::int32_t>(p.channels()), d.w, d.b}, 256);
  if (weight.qtype == QType::NVFP4 && d.b == 1) {
    // One row: the A4 activation block is carved after the plane and lent to
    // the projection as an arena of its own.
    const std::uint64_t block =
        detail::nvfp4_gdn_input_proj_workspace(ActivationPolicy::AllowA4, d.w, d.w, p.k);
    // Carved after the plane, so the projection's scratch cannot land on the plane it is writing.
    // The projection sees only this block, not the rest of the caller's arena.
    drelix::DeviceArena borrowed(arena.allocate(block, 256));
    return materialised(
        plane, conv,
        [&](const Tensor& pl) {
          // This path always projects with AllowA4, whatever policy the caller gave, and the block
          // above is sized for the same policy; change both together. Capturing borrowed by
          // reference works because materialised calls the projection before it returns.
          single_parent_projection(x, weight, pl, z, d, p, ActivationPolicy::AllowA4, &borrowed,
                                   device.stream);
        },
        device.stream, true);
  }
  materialised(
      plane, conv,
      [&](const Tensor& pl) {
        // Serves FP8, Q8 and NVFP4 batches of two or more rows. The projection works in the
        // caller's arena, in which the plane has already been allocated.
        single_parent_projection(x, weight, pl, z, d, p, projection_policy(weight, policy, d, false),
                                 workspace, device.stream);
      },
      device.stream);
}

void gdn_input_proj_conv_snapshot(const Tensor& x, const Weight& qk_weight, const Weight& value_z_weight,
                                  const Tensor& conv_weight, const Tensor& conv_state,
                                  const Tensor& valid_columns, const Tensor& source_state_selector,
                                  const Tensor& history_state_selector, const Tensor& query,
                                  const Tensor& key, const Tensor& value, const Tensor& z,
                                  drelix::DeviceArena* workspace, const drelix::ExecutionDevice& device) {
  const Domain d = snapshot_domain(x);
  // The rows of both parents are added in 64 bits and compared as if they were one parent: 4096 +
  // 12288 = 16384 selects the listed wide profile.
  const ConvProfile p = profile_for(
      kWide, qk_weight.k, static_cast<std::int64_t>(qk_weight.rows) + value_z_weight.rows, query, key, z);
  check_plane(kSnapshot, x, p.k, d.w, d.b, "x");
  // The sum alone would accept a wrong split, so each parent is checked by itself: query + key
  // rows for the first, twice the value width for the second.
  detail::check_gdn_pair_weights(qk_weight, value_z_weight, static_cast<std::int64_t>(p.query) + p.key,
                                 static_cast<std::int64_t>(p.value) * 2, p.k);
  const GdnConvOperands conv =
      check_conv(kSnapshot, p, d, conv_weight, conv_state, valid_columns, source_state_selector,
                 &history_state_selector, nullptr, query, key, value, z);
  drelix::DeviceArena& arena = arena_of(workspace, kSnapshot);
  // Plan 0 is the fused one, and the pair takes no policy, so W and B alone decide.
  if (detail::q4_q5_gdn_conv_plan(d.w, d.b) == 0) {
    return paired_fused(x, qk_weight, value_z_weight, z, conv, device.stream);
  }
  const drelix::ArenaMark mark(&arena);
  const Tensor plane =
      arena.allocate_tensor(DType::BF16, {static_cast<std::int32_t>(p.channels()), d.w, d.b}, 256);
  materialised(
      plane, conv,
      [&](const Tensor& pl) { paired_projection(x, qk_weight, value_z_weight, pl, z, d, p, device.stream); },
      device.stream);
}

void gdn_input_proj_conv_record(const Tensor& x, const Weight& weight, const Tensor& conv_weight,
                                const Tensor& conv_state, const Tensor& valid_columns,
                                const Tensor& initial_state_selector, const Tensor& conv_record,
                                const Tensor& query, const Tensor& key, const Tensor& value, const Tensor& z,
                                ActivationPolicy policy, drelix::DeviceArena* workspace,
                                const drelix::ExecutionDevice& device) {
  if (static_cast<unsigned>(policy) > 2)
    throw std::invalid_argument("gdn_input_proj: invalid compute policy");
  const Domain d = record_domain(x);
  const bool wide = weight.qtype == QType::NVFP4 || weight.qtype == QType::FP8;
  const ConvProfile p = profile_for(wide ? kWide : kQ8, weight.k, weight.rows, query, key, z);
  check_plane(kRecord, x, p.k, d.w, d.b, "x");
  check_single_weight(weight, p, "fp8 gdn_input_proj_conv_record", "nvfp4 gdn_input_proj_conv_record");
  // The null history puts check_conv in its record mode: one selector, a single state slot as the
  // minimum, and conv_record checked as a C-row plane. conv is not const because the fused path
  // still adds the record.
  GdnConvOperands conv = check_conv(kRecord, p, d, conv_weight, conv_state, valid_columns,
                                    initial_state_selector, nullptr, &conv_record, query, key, value, z);
  // Runs for every codec in this form and exempts no pair. The parent's own range is compared only
  // for FP8; other codecs pass null.
  check_overlaps(
      kRecord,
      {x, conv_weight, conv_state, valid_columns, initial_state_selector, conv_record, query, key, value, z},
      {-1, -1}, workspace, weight.qtype == QType::FP8 ? &weight : nullptr, "fp8 gdn_input_proj_conv_record");
  drelix::DeviceArena& arena = arena_of(workspace, kRecord);
  if (single_fused(weight, policy, d, true)) {
    // Set only for fused launches, whose unit writes the record itself.
    conv.record = conv_record;
    return fused(x, weight, z, conv, d, device.stream);
  }
  const drelix::ArenaMark mark(&arena);
  // conv_record serves as the projection plane, so the projection writes the record directly and
  // no plane is allocated. An NVFP4 parent is offered the post-projection unit for any B here, and
  // that unit's own test decides.
  materialised(
      conv_record, conv,
      [&](const Tensor& pl) {
        single_parent_projection(x, weight, pl, z, d, p, projection_policy(weight, policy, d, true), &arena,
                                 device.stream);
      },
      device.stream, weight.qtype == QType::NVFP4);
}

void gdn_input_proj_conv_record(const Tensor& x, const Weight& qk_weight, const Weight& value_z_weight,
                                const Tensor& conv_weight, const Tensor& conv_state,
                                const Tensor& valid_columns, const Tensor& initial_state_selector,
                                const Tensor& conv_record, const Tensor& query, const Tensor& key,
                                const Tensor& value, const Tensor& z, drelix::DeviceArena* workspace,
                                const drelix::ExecutionDevice& device) {
  const Domain d = record_domain(x);
  const ConvProfile p = profile_for(
      kWide, qk_weight.k, static_cast<std::int64_t>(qk_weight.rows) + value_z_weight.rows, query, key, z);
  check_plane(kRecord, x, p.k, d.w, d.b, "x");
  detail::check_gdn_pair_weights(qk_weight, value_z_weight, static_cast<std::int64_t>(p.query) + p.key,
                                 static_cast<std::int64_t>(p.value) * 2, p.k);
  GdnConvOperands conv = check_conv(kRecord, p, d, conv_weight, conv_state, valid_columns,
                                    initial_state_selector, nullptr, &conv_record, query, key, value, z);
  // No parent is passed, so the comparison covers the tensors and the arena but neither of the two
  // weights.
  check_overlaps(
      kRecord,
      {x, conv_weight, conv_state, valid_columns, initial_state_selector, conv_record, query, key, value, z},
      {-1, -1}, workspace, nullptr, "");
  drelix::DeviceArena& arena = arena_of(workspace, kRecord);
  if (detail::q4_q5_gdn_conv_plan(d.w, d.b) == 0) {
    conv.record = conv_record;
    return paired_fused(x, qk_weight, value_z_weight, z, conv, device.stream);
  }
  const drelix::ArenaMark mark(&arena);
  // As with a single parent, the record doubles as the plane: the paired projection fills it and
  // the convolution then reads it, so the caller keeps the projected channels.
  materialised(
      conv_record, conv,
      [&](const Tensor& pl) { paired_projection(x, qk_weight, value_z_weight, pl, z, d, p, device.stream); },
      device.stream);
}

}  // namespace ops
