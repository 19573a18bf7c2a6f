/*
 * Checks an embedding request and turns the table, whatever its storage, into one EmbedTable that
 * the planner and the backend share. The entry tests ids and out first, then the check for the
 * table's qtype, and only then returns early for zero tokens, so a bad table is refused even when
 * there is nothing to gather. Sizes are computed with overflow-checked helpers before they are
 * compared with the payload. The last step plans the launch and hands it to the backend run.
 */
#include "ops/launcher/embed_gather/embedding.h"

#include <limits>
#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/launcher/embed_gather/embed_gather_plan.h"
#include "ops/launcher/entry_checks.h"
#include "ops/linear/low_precision_weights.h"

namespace ops {

namespace {

using drelix::QType;
using drelix::Weight;
using drelix::WeightLayout;
using kernel::EmbedTable;
using kernel::EmbedTableKind;

constexpr const char* kPayloadOverflow = "embedding: weight payload size overflows uint64";

// Tests by division before multiplying, since an unsigned product would wrap silently; a == 0 is
// let through first to avoid dividing by zero.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    throw std::overflow_error(kPayloadOverflow);
  }
  return a * b;
}

// Compares b with the room left above a, so the test itself cannot wrap.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) throw std::overflow_error(kPayloadOverflow);
  return a + b;
}

// Rounds up to a multiple of 256 with both steps checked: 300 gives 555 / 256 = 2, so 512.
std::uint64_t align256(std::uint64_t x) { return mul(add(x, 255) / 256, 256); }

// Rank 2 with positive N (rows) and K (d).
void check_two_dimensional(const Weight& t) {
  detail::require(t.rank == 2, "embedding: table must be 2-D [vocab,d]");
  detail::require(t.shape[0] > 0 && t.shape[1] > 0, "embedding: table shape must be positive");
}

// align(K, 128) as a 64-bit value, refused beyond int32.
std::int64_t padded_width(std::int64_t k) {
  // For example k 5000 gives 5127 / 128 = 40, so 5120; a k that is already a multiple of 128 stays
  // as it is.
  const std::int64_t p = (k + 127) / 128 * 128;
  if (p > std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("embedding: padded shape overflows int32");
  }
  return p;
}

// Padding applies to the row width alone: the row count stays n and the two unused dimensions must
// be 1.
bool padded_shape_is(const Weight& t, std::int64_t n, std::int64_t p) {
  return t.padded_shape[0] == n && t.padded_shape[1] == p && t.padded_shape[2] == 1 && t.padded_shape[3] == 1;
}

// The checks of a row-split table (Q6 with 64-value groups, Q8 with 32).
EmbedTable check_row_split(const Weight& t, const drelix::Tensor& out, bool q6) {
  detail::require(t.layout == WeightLayout::RowSplit, q6 ? "embedding: Q6_G64_FP16 table must be RowSplit"
                                                         : "embedding: Q8_G32_FP16 table must be RowSplit");
  check_two_dimensional(t);
  const std::int32_t group = q6 ? 64 : 32;
  detail::require(
      t.group == group && t.group_size == group,
      q6 ? "embedding: Q6_G64_FP16 table group must be 64" : "embedding: Q8_G32_FP16 table group must be 32");
  detail::require(t.scale_dtype == drelix::DType::FP16,
                  q6 ? "embedding: Q6_G64_FP16 table scale dtype must be FP16"
                     : "embedding: Q8_G32_FP16 table scale dtype must be FP16");
  const std::int64_t n = t.shape[0];
  const std::int64_t k = t.shape[1];
  const std::int64_t p = padded_width(k);
  detail::require(padded_shape_is(t, n, p), q6 ? "embedding: Q6_G64_FP16 padded shape is invalid"
                                               : "embedding: Q8_G32_FP16 padded shape is invalid");
  // The output holds the logical width k, not the padded p: a table of k 5000 stored at 5120 needs
  // 5000 output rows.
  detail::require(k == out.ne[0], q6 ? "embedding: Q6_G64_FP16 table d must match out.ne[0]"
                                     : "embedding: Q8_G32_FP16 table d must match out.ne[0]");
  // Storage is sized by the padded width, because the padding values occupy space in every row.
  const std::uint64_t values = mul(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(p));
  // One 2-byte scale for each group of each row: 1000 rows of 5120 values in groups of 64 have 80
  // scales a row, 160000 bytes in all.
  const std::uint64_t scale_bytes =
      mul(mul(2, static_cast<std::uint64_t>(n)), static_cast<std::uint64_t>(p / group));
  if (q6) {
    // Half a byte a value in one plane and a quarter in the other, each rounded up to 256 bytes,
    // then the scales. One row of 128 values needs 256 + 256 + 4 = 516 bytes.
    const std::uint64_t need = add(add(align256(values / 2), align256(values / 4)), scale_bytes);
    detail::require(t.payload_bytes == 0 || t.payload_bytes >= need,
                    "embedding: Q6_G64_FP16 payload is too small");
    detail::require(t.qdata != 0 && t.high != 0 && t.scales != 0,
                    "embedding: Q6_G64_FP16 planes must be non-null");
    // Tested on its own against the unrounded plane size, whatever payload_bytes says.
    detail::require(t.high_bytes >= values / 4, "embedding: Q6_G64_FP16 high plane is too small");
  } else {
    // One byte a value, rounded up to 256, then the scales: one row of 128 values needs 256 + 8 =
    // 264 bytes.
    const std::uint64_t need = add(align256(values), scale_bytes);
    detail::require(t.payload_bytes == 0 || t.payload_bytes >= need,
                    "embedding: Q8_G32_FP16 payload is too small");
    detail::require(t.qdata != 0 && t.scales != 0, "embedding: Q8_G32_FP16 planes must be non-null");
    detail::require(t.high == 0 && t.high_bytes == 0, "embedding: Q8_G32_FP16 high plane must be empty");
  }
  // Both widths are passed on, as the planner compares them to choose between the grouped and the
  // general kernels.
  return EmbedTable{q6 ? EmbedTableKind::Q6 : EmbedTableKind::Q8, n, k, p, t.qdata, t.high, t.scales};
}

EmbedTable check_dense(const Weight& t, const drelix::Tensor& out) {
  detail::require(t.layout == WeightLayout::Direct, "embedding: BF16 table must be Contiguous");
  check_two_dimensional(t);
  const std::int64_t n = t.shape[0];
  const std::int64_t k = t.shape[1];
  detail::require(k == out.ne[0], "embedding: dense table d must match out.ne[0]");
  detail::require(t.high == 0 && t.high_bytes == 0, "embedding: dense table high plane must be null");
  const std::uint64_t need = mul(mul(2, static_cast<std::uint64_t>(n)), static_cast<std::uint64_t>(k));
  detail::require(t.payload_bytes == 0 || t.payload_bytes >= need, "embedding: dense payload is too small");
  // Dense rows have no padding, so k fills both widths. A null data address is not refused here
  // but in embedding(), after the return for zero tokens.
  return EmbedTable{EmbedTableKind::Bf16, n, k, k, t.qdata, 0, 0};
}

EmbedTable check_fp8(const Weight& t, const drelix::Tensor& out) {
  // FP8 kernels exist for the model's 248320 x 5120 table; structural
  // admission (host references) takes any table as wide as out.
  const bool listed = t.rows == 248320 && t.k == 5120 && out.ne[0] == 5120;
  detail::require(drelix::admits_kernel_shape(listed) && (listed || t.k == out.ne[0]),
                  "embedding: unsupported FP8 table shape");
  // This runs before the return for zero tokens, so an empty output must meet it too; a null
  // address does, as 0 % 4 is 0.
  detail::require(out.data % 4 == 0, "embedding: FP8 output must be 4-byte aligned");
  detail::check_fp8_weight(t, "embedding");
  return EmbedTable{EmbedTableKind::Fp8, t.rows, t.k, t.k, t.qdata, 0, t.scales};
}

}  // namespace

void embedding(const drelix::Tensor& ids, const drelix::Weight& table, const drelix::Tensor& out,
               cudaStream_t stream) {
  detail::require(ids.dtype == drelix::DType::I32, "embedding: ids must be I32");
  detail::require(out.dtype == drelix::DType::BF16, "embedding: out must be BF16");
  const char* overflow = "embedding: tensor size overflows int64";
  // Called for its exceptions alone; the product is dropped.
  detail::element_count(ids, "embedding: ids dimensions must be nonnegative", overflow);
  detail::element_count(out, "embedding: out dimensions must be nonnegative", overflow);
  detail::require(ids.ne[1] == 1 && ids.ne[2] == 1 && ids.ne[3] == 1, "embedding: ids must have shape [T]");
  detail::require(out.ne[2] == 1 && out.ne[3] == 1, "embedding: out must have shape [d,T]");
  const std::int64_t tokens = ids.ne[0];
  detail::require(out.ne[1] == tokens, "embedding: out T dimension must match ids");
  EmbedTable form;
  // Each case both validates the table and fills form, so past the switch the qtype is no longer
  // needed.
  switch (table.qtype) {
    case QType::Q6_G64_FP16:
      form = check_row_split(table, out, true);
      break;
    case QType::Q8_G32_FP16:
      form = check_row_split(table, out, false);
      break;
    case QType::BF16:
      form = check_dense(table, out);
      break;
    case QType::FP8:
      form = check_fp8(table, out);
      break;
    default:
      throw std::invalid_argument("embedding: unsupported table qtype");
  }
  // Placed before the contiguity and null tests, so empty ids and out may carry null data.
  if (tokens == 0) return;
  detail::require(ids.is_contiguous() && out.is_contiguous(), "embedding: ids/out must be contiguous");
  detail::require(ids.data != 0 && out.data != 0, "embedding: ids/out data must be non-null");
  if (form.kind == EmbedTableKind::Bf16) {
    detail::require(form.qdata != 0, "embedding: dense table data must be non-null");
  }
  // The output address goes into the plan because its alignment decides whether the packed Q8
  // route uses pair stores.
  detail::run_embedding(detail::plan_embedding(form, tokens, out.data), ids, out, stream);
}

}  // namespace ops
