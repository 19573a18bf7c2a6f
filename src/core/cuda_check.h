// The three ways the engine reports a failed CUDA runtime call:
// - CUDA_CHECK(call): on failure prints "<file>:<line>: CUDA_CHECK(<call>)
//   failed: <error name>: <error text>" to standard error and aborts. Used for
//   work on the generation path (launches, copies, event record and wait,
//   synchronisation, graph launch and upload), where no state survives.
// - format_cuda_error: the message of the runtime_error thrown when setting up
//   or allocating a CUDA object fails.
// - report_cuda_cleanup_failure: releasing a CUDA object never throws; a
//   failure is printed and execution continues.
// Thread-safe; no locks.
#pragma once

#include <string>

#include "device/runtime.h"

namespace drelix {

// Returns when status is cudaSuccess; otherwise prints the check line and
// aborts. `expression` is the checked call exactly as written in the source.
void cuda_check_failed(cudaError_t status, const char* expression, const char* file, int line);

// what + ": " + error name + ": " + error text.
std::string format_cuda_error(const char* what, cudaError_t status);

// Prints "CUDA cleanup failed during <call>: <name>: <text>" when status is
// not cudaSuccess. Never throws.
void report_cuda_cleanup_failure(const char* call, cudaError_t status) noexcept;

}  // namespace drelix

#define CUDA_CHECK(call) ::drelix::cuda_check_failed((call), #call, __FILE__, __LINE__)
