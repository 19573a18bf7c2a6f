#include "core/cuda_check.h"

#include <cstdio>
#include <cstdlib>

namespace drelix {

void cuda_check_failed(cudaError_t status, const char* expression, const char* file, int line) {
  if (status == cudaSuccess) return;
  std::fprintf(stderr, "%s:%d: CUDA_CHECK(%s) failed: %s: %s\n", file, line, expression,
               cudaGetErrorName(status), cudaGetErrorString(status));
  std::fflush(stderr);
  std::abort();
}

std::string format_cuda_error(const char* what, cudaError_t status) {
  std::string message(what);
  message += ": ";
  message += cudaGetErrorName(status);
  message += ": ";
  message += cudaGetErrorString(status);
  return message;
}

void report_cuda_cleanup_failure(const char* call, cudaError_t status) noexcept {
  if (status == cudaSuccess) return;
  std::fprintf(stderr, "CUDA cleanup failed during %s: %s: %s\n", call, cudaGetErrorName(status),
               cudaGetErrorString(status));
}

}  // namespace drelix
