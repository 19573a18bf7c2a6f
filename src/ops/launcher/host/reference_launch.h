#pragma once
// Host backend of the operation launch seam: instead of launching a kernel,
// a run checks the launch plan against the device's launch limits (as the GPU
// would reject it) and enqueues the operation's reference implementation on
// the stream, so eager, deferred and captured execution behave as on the GPU.
// Reference implementations bounds-check every index they read from device
// memory and abort naming the operation, so tests catch callers that break a
// device-side contract. Used only by host-backend run files.

#include <cstdint>
#include <functional>

#include "device/runtime.h"
#include "ops/launcher/launch_plan.h"

namespace ops::host {

// cudaSuccess, or the error a GPU launch with this configuration would report:
// cudaErrorInvalidConfiguration for an empty or oversized grid or block, or
// dynamic shared memory above the default limit without the raise (or above
// the device maximum).
cudaError_t check_launch_limits(const KernelLaunch& launch) noexcept;

// Checks `launch` and, when admissible, enqueues `work` on `stream` under the
// kernel's name. Returns the launch status; the caller passes it through
// CUDA_CHECK like a kernel launch's cudaGetLastError.
cudaError_t launch_reference(const KernelLaunch& launch, cudaStream_t stream,
                             std::function<void()> work);

// Aborts the process with "<operation>: <what> <value> is outside [0, <limit>)"
// unless 0 <= value < limit. Reference implementations call it for every
// index taken from device memory (token ids, slots, positions, block tables).
void check_device_index(const char* operation, const char* what, std::int64_t value,
                        std::int64_t limit);

}  // namespace ops::host
