#include "ops/launcher/scalar.h"

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/position_plan.h"

namespace ops {

namespace {

// I32 with every extent 1, contiguous, non-null.
bool i32_scalar(const drelix::Tensor& t) {
  return t.dtype == drelix::DType::I32 && t.ne[0] == 1 && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0;
}

}  // namespace

void increment_i32_scalar(const drelix::Tensor& scalar, cudaStream_t stream) {
  detail::require(i32_scalar(scalar), "increment_i32_scalar scalar must be a non-null contiguous scalar");
  detail::run_increment_i32_scalar(detail::plan_i32_scalar("increment_i32_scalar_kernel", 0), scalar, stream);
}

void set_i32_scalar(const drelix::Tensor& destination, std::int32_t value, cudaStream_t stream) {
  detail::require(i32_scalar(destination), "set_i32_scalar destination must be a non-null contiguous scalar");
  detail::run_set_i32_scalar(detail::plan_i32_scalar("set_i32_scalar_kernel", value), destination, stream);
}

}  // namespace ops
