/*
 * Chooses the tensor-memory-accelerator instance for an NVFP4 A4 product and sizes its launches.
 * The plan depends on the geometry index, the scale layout and the epilogue, and rejects
 * combinations that have no instance. nvfp4_tma_linear plans first and only then calls the
 * backend, so a refused operand set enqueues nothing.
 */
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"

#include <stdexcept>

#include "ops/linear/common/template_operands.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"

namespace ops::detail {

Nvfp4TmaPlan plan_nvfp4_tma(std::uint8_t geometry, const Nvfp4A4Operands& o, Nvfp4Epilogue epilogue) {
  static constexpr std::int32_t kStaticK[] = {5120, 5120, 5120, 6144, 17408};
  // Must precede the lookup of kStaticK, which has five entries.
  if (geometry > 4) throw std::invalid_argument("NVFP4 TMA linear: unsupported geometry");
  Nvfp4TmaPlan plan;
  // Any layout other than 1 is provisionally planned as 256-token tiles; the check further down
  // then accepts only layout 2 for them.
  const bool tiles128 = o.scale_layout == 1;
  plan.token_tile = tiles128 ? 128 : 256;
  plan.stages = tiles128 ? 4 : 3;
  plan.static_k = kStaticK[geometry];
  plan.l2_promotion = geometry == 2 && epilogue != Nvfp4Epilogue::SwiGlu;
  plan.shared_bytes = tiles128 ? 75904 : epilogue == Nvfp4Epilogue::SwiGlu ? 88192 : 85120;
  plan.threads = tiles128 ? 288 : 384;
  plan.epilogue = epilogue;
  validate_nvfp4_a4_operands(o, plan.static_k);
  // The residual and SwiGLU epilogues are compiled for the 256-token tiles
  // only; SwiGLU row tiles pair 64 gate rows with 64 up rows.
  const bool swiglu = epilogue == Nvfp4Epilogue::SwiGlu;
  if (o.scale_layout != (tiles128 ? 1 : 2) || (tiles128 && epilogue != Nvfp4Epilogue::Identity) ||
      (swiglu && o.rows % 256 != 0))
    throw std::invalid_argument("NVFP4 TMA operands do not match row/K tiles or activation-scale layout");
  return plan;
}

// For 14336 rows and 300 tokens in 256-token tiles the grid is 112 x 2. The row division drops a
// remainder, so rows must be a multiple of 128; the token division rounds up.
KernelLaunch plan_nvfp4_tma_slice(const Nvfp4TmaPlan& plan, std::int64_t rows, std::int64_t count) {
  KernelLaunch l;
  l.grid = {static_cast<std::uint32_t>(rows / 128),
            static_cast<std::uint32_t>((count + plan.token_tile - 1) / plan.token_tile), 1};
  l.block = {plan.threads, 1, 1};
  l.dynamic_shared_bytes = plan.shared_bytes;
  l.raises_shared_limit = raises_shared_limit(plan.shared_bytes);
  return l;
}

void nvfp4_tma_linear(std::uint8_t geometry, const Nvfp4A4Operands* operands, std::uint64_t out,
                      const drelix::Weight& weight, cudaStream_t stream, Nvfp4Epilogue epilogue) {
  // The operands pointer is dereferenced without a test and must not be null.
  const Nvfp4TmaPlan plan = plan_nvfp4_tma(geometry, *operands, epilogue);
  run_nvfp4_tma(plan, *operands, out, weight, stream);
}

}  // namespace ops::detail
