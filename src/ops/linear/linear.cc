#include "ops/linear/linear.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "ops/linear/fp8/fp8_linear.h"
#include "ops/linear/linear_routes.h"
#include "ops/linear/nvfp4/nvfp4_linear.h"

namespace ops {
namespace detail {
namespace {

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

bool aligned16(std::uint64_t address) { return address != 0 && address % 16 == 0; }

}  // namespace

std::int64_t linear_element_count(const drelix::Tensor& t, const char* name) {
  std::int64_t product = 1;
  for (const std::int32_t extent : t.ne) {
    if (extent <= 0)
      throw std::invalid_argument(std::string("linear: ") + name + " dimensions must be positive");
    if (std::numeric_limits<std::int64_t>::max() / extent < product) {
      throw std::overflow_error("linear: tensor size overflows int64");
    }
    product *= extent;
  }
  return product;
}

void check_linear_policy(ActivationPolicy policy) {
  require(static_cast<unsigned>(policy) <= 2, "linear: invalid compute policy");
}

void check_linear_operands(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                           ActivationPolicy policy) {
  using drelix::DType;
  require(x.dtype == DType::BF16 && out.dtype == DType::BF16, "linear: x/out must be BF16");
  linear_element_count(x, "x");
  linear_element_count(out, "out");
  require(x.ne[2] == 1 && x.ne[3] == 1, "linear: x must have shape [K,T]");
  require(out.ne[2] == 1 && out.ne[3] == 1, "linear: out must have shape [N,T]");
  require(weight.rows > 0 && weight.k > 0, "linear: weight n/k must be positive");
  require(x.ne[0] == weight.k && out.ne[0] == weight.rows && x.ne[1] == out.ne[1],
          "linear: expected [K,T] x [N,K] -> [N,T]");
  require(x.is_contiguous() && out.is_contiguous(), "linear: x/out must be contiguous");
  require(aligned16(x.data) && aligned16(out.data), "linear: x/out must be non-null and 16-byte aligned");
  check_linear_policy(policy);
}

void linear_dispatch(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                     ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream) {
  using drelix::QType;
  switch (weight.qtype) {
    case QType::Q4_G64_FP16:
      return q4_linear(x, weight, out, policy, stream);
    case QType::Q5_G64_FP16:
      return q5_linear(x, weight, out, policy, stream);
    case QType::Q6_G64_FP16:
      return q6_linear(x, weight, out, policy, stream);
    case QType::Q8_G32_FP16:
      return q8_linear(x, weight, out, policy, stream);
    case QType::BF16:
      return bf16_linear(x, weight, out, policy, stream);
    case QType::NVFP4:
      return nvfp4_linear(x, weight, out, policy, workspace, stream);
    case QType::FP8:
      return fp8_linear(x, weight, out, policy, workspace, stream);
    default:
      throw std::invalid_argument("linear: unsupported weight qtype");
  }
}

}  // namespace detail

void linear(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
            ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream) {
  detail::check_linear_operands(x, weight, out, policy);
  detail::linear_dispatch(x, weight, out, policy, workspace, stream);
}

void linear_a16(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                cudaStream_t stream) {
  detail::check_linear_operands(x, weight, out, ActivationPolicy::A16Only);
  detail::linear_dispatch(x, weight, out, ActivationPolicy::A16Only, nullptr, stream);
}

std::uint64_t linear_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy, int t_lo,
                               int t_hi) {
  using drelix::QType;
  detail::check_linear_policy(policy);
  if (t_lo < 1 || t_hi < t_lo) throw std::invalid_argument("linear workspace: invalid token interval");
  detail::LinearLauncher (*find)(int, int, int, ActivationPolicy) = nullptr;
  switch (qtype) {
    case QType::Q4_G64_FP16:
      find = detail::find_q4_linear_launcher;
      break;
    case QType::Q5_G64_FP16:
      find = detail::find_q5_linear_launcher;
      break;
    case QType::Q6_G64_FP16:
      find = detail::find_q6_linear_launcher;
      break;
    case QType::Q8_G32_FP16:
      find = detail::find_q8_linear_launcher;
      break;
    case QType::BF16:
      find = detail::find_bf16_linear_launcher;
      break;
    case QType::FP8:
      return detail::fp8_linear_workspace(n, k, policy, t_lo, t_hi);
    case QType::NVFP4:
      return detail::nvfp4_linear_workspace(n, k, policy, t_lo, t_hi);
    default:
      throw std::invalid_argument("linear workspace: unsupported weight qtype");
  }
  // Only the two ends of the interval are validated.
  find(n, k, t_lo, policy);
  find(n, k, t_hi, policy);
  return 0;
}

}  // namespace ops
