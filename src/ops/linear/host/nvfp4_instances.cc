#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {
namespace {

using reference::LinearArithmetic;

const Nvfp4LaunchShape& instance_shape(std::size_t index) {
  if (index >= std::size(kNvfp4Instances))
    throw std::logic_error("nvfp4 linear: route reaches a wrong instance");
  return kNvfp4Instances[index].shape;
}

void enqueue(const KernelLaunch& launch, const drelix::Weight& weight, reference::LinearProblem p,
             cudaStream_t stream) {
  KernelLaunch reference_launch = launch;
  reference_launch.kernel = "linear_reference";
  CUDA_CHECK(host::launch_reference(reference_launch, stream, [weight, p]() mutable {
    p.weight = &weight;
    reference::linear(p);
  }));
}

// The residual epilogue reads each output element before it writes it.
void add_residual(reference::LinearProblem& p, Nvfp4Epilogue epilogue) {
  if (epilogue == Nvfp4Epilogue::SwiGlu)
    throw std::logic_error("nvfp4 linear: route reaches a wrong instance");
  if (epilogue != Nvfp4Epilogue::ResidualAdd) return;
  p.residual = p.out;
  p.residual_token_stride = p.out_token_stride;
}

}  // namespace

void for_each_nvfp4_a16_problem(const Nvfp4LaunchShape& shape, const Nvfp4A16Operands& o,
                                const drelix::Tensor& x, const drelix::Tensor& out,
                                const Nvfp4ProblemVisitor& each) {
  reference::LinearProblem p;
  p.out_token_stride = out.ne[0];
  if (shape.kind == Nvfp4Kind::Gemv || shape.kind == Nvfp4Kind::Simt) {
    p.x = reinterpret_cast<const std::uint16_t*>(x.data);
    p.tokens = o.tokens;
    p.out = reinterpret_cast<std::uint16_t*>(out.data);
    p.arithmetic = LinearArithmetic::Fp32WeightChain;
    each(plan_nvfp4_rows(shape, o.rows), p);
    return;
  }
  p.arithmetic = LinearArithmetic::Bf16Weight;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    p.x = reinterpret_cast<const std::uint16_t*>(x.data) + offset * o.k;
    p.tokens = count;
    p.out = reinterpret_cast<std::uint16_t*>(out.data) + offset * out.ne[0];
    each(plan_nvfp4_slice(shape, o.rows, count).launch, p);
  });
}

void for_each_nvfp4_a4_problem(const Nvfp4LaunchShape& shape, const Nvfp4A4Operands& o,
                               const drelix::Tensor& out, const Nvfp4ProblemVisitor& each) {
  reference::LinearProblem p;
  p.out_token_stride = out.ne[0];
  p.arithmetic = LinearArithmetic::A4Activations;
  p.a4_scale_layout = Nvfp4ScaleLayout::RowMajor;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    p.activation_codes = reinterpret_cast<const std::uint8_t*>(o.activation_codes) + offset * (o.k / 2);
    p.activation_scales = reinterpret_cast<const std::uint8_t*>(o.activation_scales) + offset * (o.k / 16);
    p.tokens = count;
    p.out = reinterpret_cast<std::uint16_t*>(out.data) + offset * out.ne[0];
    each(plan_nvfp4_slice(shape, o.rows, count).launch, p);
  });
}

void launch_nvfp4_a16_instance(std::size_t index, const Nvfp4A16Operands& o, const drelix::Weight& weight,
                               const drelix::Tensor& x, const drelix::Tensor& out, cudaStream_t stream,
                               Nvfp4Epilogue epilogue) {
  const Nvfp4LaunchShape& shape = instance_shape(index);
  check_nvfp4_launch(shape, o);
  for_each_nvfp4_a16_problem(shape, o, x, out, [&](const KernelLaunch& launch, reference::LinearProblem& p) {
    add_residual(p, epilogue);
    enqueue(launch, weight, p, stream);
  });
}

void launch_nvfp4_a4_instance(std::size_t index, const Nvfp4A4Operands& o, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream, Nvfp4Epilogue epilogue) {
  const Nvfp4LaunchShape& shape = instance_shape(index);
  check_nvfp4_launch(shape, o);
  for_each_nvfp4_a4_problem(shape, o, out, [&](const KernelLaunch& launch, reference::LinearProblem& p) {
    add_residual(p, epilogue);
    enqueue(launch, weight, p, stream);
  });
}

}  // namespace ops::detail
