/*
 * Validates tensors before device work is queued and provides a column view, a host-to-device
 * index copy and checked narrowing of model sizes. The two require functions test dtype and shape
 * themselves and leave contiguity and address to a shared last step, so the first failing property
 * decides the message. None of the checks reads tensor contents.
 */
#include "models/qwen3_5/execution/tensor_checks.h"

#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/program_config.h"

namespace drelix::models::qwen3_5::execution {
namespace {

[[noreturn]] void fail(std::string_view label, const char* suffix) {
  throw std::invalid_argument(std::string(label) + suffix);
}

void require_storage(const Tensor& tensor, std::string_view label) {
  if (!tensor.is_contiguous()) fail(label, " must be contiguous");
  if (tensor.data == 0) fail(label, " data is null");
}

}  // namespace

// Extents not listed must be 1: a list of {h, 4} accepts only [h, 4, 1, 1].
void require_tensor(const Tensor& tensor, DType dtype, std::initializer_list<std::int32_t> extents,
                    std::string_view label) {
  if (tensor.dtype != dtype) fail(label, " dtype mismatch");
  std::size_t d = 0;
  for (const std::int32_t extent : extents) {
    // The bound is tested before ne[d] is read, so a list of more than four extents ends as a
    // shape mismatch instead of an out-of-range read.
    if (d >= 4 || tensor.ne[d] != extent) fail(label, " shape mismatch");
    ++d;
  }
  for (; d < 4; ++d) {
    if (tensor.ne[d] != 1) fail(label, " shape mismatch");
  }
  require_storage(tensor, label);
}

void require_matrix_window(const Tensor& tensor, DType dtype, std::int32_t rows, std::int32_t cols,
                           std::string_view label) {
  if (cols < 1) fail(label, " cols must be positive");
  if (tensor.dtype != dtype) fail(label, " dtype mismatch");
  // Rows must match exactly while columns are a capacity: asking for 3 columns accepts a matrix of
  // 8.
  if (tensor.ne[0] != rows || tensor.ne[1] < cols || tensor.ne[2] != 1 || tensor.ne[3] != 1) {
    fail(label, " shape mismatch");
  }
  require_storage(tensor, label);
}

// The view starts at column 0 and shares the matrix's storage, so writes through it land in the
// original. Address and contiguity are not examined here.
Tensor matrix_window(const Tensor& matrix, std::int32_t cols) {
  if (cols < 1) throw std::invalid_argument("matrix_window cols must be positive");
  if (matrix.ne[1] < cols || matrix.ne[2] != 1 || matrix.ne[3] != 1) {
    throw std::invalid_argument("matrix_window shape mismatch");
  }
  return matrix.slice(1, 0, cols);
}

void copy_i32(const std::int32_t* source, const Tensor& destination, cudaStream_t stream) {
  if (source == nullptr || destination.dtype != DType::I32 || !destination.is_contiguous() ||
      destination.data == 0) {
    throw std::invalid_argument("copy_i32: invalid host source or I32 destination");
  }
  // The length comes from the destination alone. The caller must supply at least that many bytes
  // at source, as nothing here can check it.
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(destination.data), source, destination.bytes(),
                             cudaMemcpyHostToDevice, stream));
}

std::int32_t model_extent(std::uint64_t value) { return checked_tensor_dim(value); }
// Takes the factors separately so that the product itself is checked, not just its narrowed
// result.
std::int32_t model_extent(std::uint64_t a, std::uint64_t b) { return checked_tensor_product(a, b); }

}  // namespace drelix::models::qwen3_5::execution
