// Cuda backend of the position and scalar operations.
#include "core/cuda_check.h"
#include "ops/kernel/position.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/position_plan.h"

namespace ops::detail {

namespace {

std::int32_t* i32(const drelix::Tensor& t) { return reinterpret_cast<std::int32_t*>(t.data); }

}  // namespace

void run_fill_i32_positions(const I32VectorPlan& plan, const drelix::Tensor& positions, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::fill_i32_positions_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, i32(positions), plan.value,
                             plan.elements);
  CUDA_CHECK(cudaGetLastError());
}

void run_offset_i32_positions(const I32VectorPlan& plan, const drelix::Tensor& source,
                              const drelix::Tensor& delta, const drelix::Tensor& destination,
                              cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::offset_i32_positions_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, i32(source), i32(delta),
                             i32(destination), plan.elements);
  CUDA_CHECK(cudaGetLastError());
}

void run_increment_i32_scalar(const I32VectorPlan& plan, const drelix::Tensor& scalar, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::increment_i32_scalar_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, i32(scalar));
  CUDA_CHECK(cudaGetLastError());
}

void run_set_i32_scalar(const I32VectorPlan& plan, const drelix::Tensor& destination, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::set_i32_scalar_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, i32(destination), plan.value);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
