/*
 * Plans the Q4, Q5 and Q6 launches on the host, from the operand record to the grid and kernel
 * variant of each token slice. A band is first resolved for the call's T, then checked, then
 * planned slice by slice. Checks and planning read the shape that belongs to the band's kind. The
 * arithmetic and lane-order queries describe the same band to the reference linear, so that it can
 * round as the kernel does.
 */
#include "ops/linear/common/nibble_band_plan.h"

#include <stdexcept>

namespace ops::detail {
namespace {

void require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

void validate(NibbleFamily family, const Q5LinearOperands& o) {
  switch (family) {
    case NibbleFamily::Q4:
      // Q4 has no high plane, so its record is rebuilt field by field without o.high.
      return validate_q4_template_operands({o.x, o.codes, o.scales, o.rows, o.k, o.tokens, o.padded_k});
    case NibbleFamily::Q5:
      return validate_q5_template_operands(o);
    case NibbleFamily::Q6:
      return validate_q6_template_operands(o);
  }
}

// The row form is tested before the kind, because the Q5 GEMV and staged SIMT have rules of their
// own. The order of the checks also decides which message a call with several faults reports.
void check_simt(const NibbleBand& band, const Q5LinearOperands& o) {
  const NibbleSimtShape& s = band.simt;
  if (s.form == NibbleRowForm::Q5Gemv) {
    validate(band.family, o);
    require(o.tokens == 1 && o.k % 128 == 0, "Q5 GEMV requires T=1 and K aligned to 128");
    require(o.k == s.static_k && o.padded_k == s.static_k, "Q5 GEMV static geometry requires K == padded K");
    return;
  }
  // K needs nothing beyond the family's validator here: a K that is not a multiple of 1024 is
  // still planned, with `aligned` false.
  if (s.form == NibbleRowForm::Q5StagedSimt) return validate(band.family, o);
  if (band.kind == NibbleBandKind::Gemv) {
    // Tested ahead of the validator, so a Q6 call with T = 2 and bad operands reports its token
    // count.
    if (band.family == NibbleFamily::Q6) require(o.tokens == 1, "Q6 GEMV requires T=1");
    validate(band.family, o);
    require(o.tokens == 1, "Q4 GEMV requires T=1");
    require(s.static_k == 0 || o.k == s.static_k, "Q4 GEMV static K differs from operands");
    return;
  }
  validate(band.family, o);
  // Q4 and Q6 SIMT are done; what follows concerns the Q5 direct kernel.
  if (band.family != NibbleFamily::Q5) return;
  require(o.k % 8 == 0, "Q5 direct SIMT requires K aligned to 8");
  require(s.static_k == 0 || o.k == s.static_k, "Q5 direct SIMT static K differs from operands");
  require(!s.exact || o.tokens == s.tokens, "Q5 exact direct SIMT token count differs from schedule");
}

const char* kernel_name(NibbleFamily family, NibbleBandKind kind, NibbleRowForm form) {
  // Testing the form first is harmless for tensor-core bands: their factories leave `simt`
  // default-built, so its form is General.
  if (form == NibbleRowForm::Q5Gemv) return "q5_a16_gemv_kernel";
  if (form == NibbleRowForm::Q5StagedSimt) return "q5_a16_simt_kernel";
  static const char* const kNames[3][3] = {
      {"q4_a16_simt_kernel", "q4_a16_sliced_k_mma_kernel", "q4_a16_mma_kernel"},
      {"q5_a16_direct_simt_kernel", "q5_a16_sliced_k_mma_kernel", "q5_a16_mma_kernel"},
      {"q6_a16_simt_kernel", "q6_a16_sliced_k_mma_kernel", "q6_a16_mma_kernel"}};
  if (family == NibbleFamily::Q4 && kind == NibbleBandKind::Gemv) return "q4_a16_gemv_kernel";
  // Gemv shares column 0 with Simt, which is how a Q6 GEMV gets q6_a16_simt_kernel. MmaPair has no
  // column of its own, so a pair band must go through nibble_band_for before it is planned.
  const int column = kind == NibbleBandKind::SlicedK ? 1 : kind == NibbleBandKind::Mma ? 2 : 0;
  return kNames[static_cast<int>(family)][column];
}

// Rounds up, so a partial last tile gets its own block: 100 rows in tiles of 32 give 4. The tile
// must be positive.
std::uint32_t blocks(std::int64_t extent, std::int64_t tile) {
  return static_cast<std::uint32_t>((extent + tile - 1) / tile);
}

}  // namespace

Q5LinearOperands nibble_band_operands(const drelix::Tensor& x, const drelix::Weight& weight) {
  return {x.data,      weight.qdata, weight.high, weight.scales,
          weight.rows, weight.k,     x.ne[1],     weight.padded_shape[1]};
}

NibbleBand nibble_band_for(const NibbleBand& band, std::int64_t tokens) noexcept {
  if (band.kind != NibbleBandKind::MmaPair) return band;
  NibbleBand resolved = band;
  resolved.kind = NibbleBandKind::Mma;
  // Decided on the T of the whole call: with a token tile of 32, T = 64 keeps `mma` and T = 65
  // takes `mma_b`. mma_pair_of requires equal token and K tiles, so the choice changes neither the
  // slice unit nor the K check.
  if (tokens % band.mma.token_tile != 0) resolved.mma = band.mma_b;
  return resolved;
}

reference::LinearArithmetic nibble_band_arithmetic(NibbleBandKind kind) noexcept {
  switch (kind) {
    case NibbleBandKind::SlicedK:
      return reference::LinearArithmetic::IntegerGroupFold;
    case NibbleBandKind::Mma:
    case NibbleBandKind::MmaPair:
      return reference::LinearArithmetic::Bf16Weight;
    case NibbleBandKind::Gemv:
    case NibbleBandKind::Simt:
      break;
  }
  return reference::LinearArithmetic::Fp32WeightChain;
}

reference::LinearArithmetic nibble_band_arithmetic(const NibbleBand& band) noexcept {
  // The form counts only for row-warp kinds; General falls back to the rounding of the kind.
  const bool rows = band.kind == NibbleBandKind::Gemv || band.kind == NibbleBandKind::Simt;
  if (rows && band.simt.form != NibbleRowForm::General) return reference::LinearArithmetic::WarpLanes;
  return nibble_band_arithmetic(band.kind);
}

reference::WarpLaneOrder nibble_band_lanes(const NibbleBand& band) noexcept {
  switch (band.simt.form) {
    case NibbleRowForm::Q4StaticGemv:
      return {reference::WarpLaneForm::Pairs, band.simt.warps};
    case NibbleRowForm::Q5StagedSimt:
      return {reference::WarpLaneForm::StagedWords, 1};
    case NibbleRowForm::Q5DirectSimt:
      return {reference::WarpLaneForm::DirectWords, band.simt.warps};
    case NibbleRowForm::Q5Gemv:
    case NibbleRowForm::General:
      break;
  }
  // The Q5 GEMV runs one warp per row, hence a single warp of pairs. A General band gets the same
  // value, though its arithmetic is not WarpLanes.
  return {reference::WarpLaneForm::Pairs, 1};
}

void check_nibble_band(const NibbleBand& band, const Q5LinearOperands& o) {
  switch (band.kind) {
    case NibbleBandKind::Gemv:
    case NibbleBandKind::Simt:
      return check_simt(band, o);
    case NibbleBandKind::SlicedK: {
      validate(band.family, o);
      const std::int32_t static_k = band.sliced_k.static_k;
      if (band.family == NibbleFamily::Q5) require(o.k % 8 == 0, "Q5 MMA requires K aligned to 8");
      // A static K of 0 means K comes from the operands; otherwise K and padded K must both equal
      // it.
      require(static_k == 0 || (o.k == static_k && o.padded_k == static_k),
              "Q4 sliced-K static geometry requires K == padded K");
      return;
    }
    case NibbleBandKind::Mma:
    case NibbleBandKind::MmaPair: {
      validate(band.family, o);
      if (band.family == NibbleFamily::Q5) require(o.k % 8 == 0, "Q5 MMA requires K aligned to 8");
      static const char* const kTiles[3] = {"Q4 MMA padded K must contain complete K tiles",
                                            "Q5 MMA padded K must contain complete K tiles",
                                            "Q6 MMA padded K must contain complete K tiles"};
      // The rule is on padded K, not K: K = 1000 padded to 1024 passes with a K tile of 128, and
      // the planner then clears `aligned` because the two differ.
      require(o.padded_k % band.mma.k_tile == 0, kTiles[static_cast<int>(band.family)]);
      return;
    }
  }
}

std::int64_t nibble_band_slice_unit(const NibbleBand& band) noexcept {
  switch (band.kind) {
    case NibbleBandKind::SlicedK:
      return band.sliced_k.token_tile;
    case NibbleBandKind::Mma:
    case NibbleBandKind::MmaPair:
      return band.mma.token_tile;
    case NibbleBandKind::Gemv:
    case NibbleBandKind::Simt:
      break;
  }
  return band.simt.tokens;
}

NibbleSliceLaunch plan_nibble_band_slice(const NibbleBand& band, const Q5LinearOperands& o,
                                         std::int64_t count) {
  NibbleSliceLaunch out;
  out.launch.kernel = kernel_name(band.family, band.kind, band.simt.form);
  const std::int64_t rows = o.rows;
  switch (band.kind) {
    case NibbleBandKind::Gemv:
    case NibbleBandKind::Simt: {
      const NibbleSimtShape& s = band.simt;
      out.launch.grid = {blocks(rows, s.rows), blocks(count, s.tokens), 1};
      out.launch.block = {static_cast<std::uint32_t>(s.threads()), 1, 1};
      const bool steps_of_1024 =
          s.form == NibbleRowForm::Q5StagedSimt || s.form == NibbleRowForm::Q5DirectSimt;
      // The step is 1024 elements for the Q5 staged and direct forms, otherwise 256 per warp. With
      // four warps K = 2048 is aligned and K = 1536 is not.
      out.aligned = o.k % (steps_of_1024 ? 1024 : 256 * s.warps) == 0;
      out.complete = rows % s.rows == 0 && count % s.tokens == 0;
      // The Q5 GEMV keeps the activation vector in dynamic shared memory.
      if (s.form == NibbleRowForm::Q5Gemv) {
        // Two bytes per element, so a static K of 4096 asks for 8192 bytes; check_simt has already
        // pinned K to static_k.
        out.launch.dynamic_shared_bytes = static_cast<std::uint32_t>(2 * s.static_k);
      }
      break;
    }
    case NibbleBandKind::SlicedK: {
      const NibbleSlicedKShape& s = band.sliced_k;
      out.launch.grid = {blocks(rows, s.row_tile), blocks(count, s.token_tile), 1};
      out.launch.block = {static_cast<std::uint32_t>(s.threads()), 1, 1};
      // A step of 64 elements per warp uses one 2-byte scale per warp, so the scale address must
      // be a multiple of the step's scale bytes: with four warps, K in multiples of 256 and scales
      // on 8 bytes.
      out.aligned = rows % s.row_tile == 0 && o.k == o.padded_k && o.k % (64 * s.warps) == 0 &&
                    o.scales % static_cast<std::uint64_t>(2 * s.warps) == 0;
      out.complete = count % s.token_tile == 0;
      break;
    }
    case NibbleBandKind::Mma:
    case NibbleBandKind::MmaPair: {
      const NibbleMmaShape& s = band.mma;
      out.launch.grid = {blocks(rows, s.row_tile), blocks(count, s.token_tile), 1};
      out.launch.block = {static_cast<std::uint32_t>(s.threads()), 1, 1};
      // For Q5 with 64-row, 64-token and 64-element tiles, two stages and one raw stage: 8192
      // decoded + 16384 activation + 2816 raw = 27392 bytes. The plan carries the size only when
      // the shared limit must be raised, and 0 otherwise.
      const std::uint32_t shared = s.shared_bytes(nibble_high_bits(band.family));
      out.launch.raises_shared_limit = raises_shared_limit(shared);
      out.launch.dynamic_shared_bytes = out.launch.raises_shared_limit ? shared : 0;
      out.aligned =
          rows % s.row_tile == 0 && count % s.token_tile == 0 && o.k == o.padded_k && o.k % s.k_tile == 0;
      // Whole token tiles are already part of `aligned` here, so the two flags move together.
      out.complete = out.aligned;
      break;
    }
  }
  return out;
}

}  // namespace ops::detail
