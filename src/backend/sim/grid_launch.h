#pragma once
// The emulated kernel launch: a grid runs block by block, blocks in parallel
// on a pool of worker threads, each block's threads as fibers of one worker
// (backend/sim/block_run.h). The launch is checked against the device's
// launch limits when it is made and enqueued on the host runtime's stream, so
// eager, deferred and captured execution behave as for any other device work.
//
// A device fault (deadlock, failed bounds or alignment check) stops the grid
// and is reported naming the kernel and the block: by default on standard
// error followed by abort (a GPU's launch failure is fatal too); tests switch
// to recording the faults and read them back.
//
// Thread-safety: every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/sim/block_run.h"
#include "backend/sim/vector_types.h"
#include "device/runtime.h"

namespace drelix::sim {

struct GridLaunch {
  const void* kernel = nullptr;  // the kernel's address (shared-memory attribute)
  std::string kernel_name;
  const char* log_name = "kernel";  // the call log's name; a string literal
  dim3 grid;
  dim3 block;
  std::size_t dynamic_shared_bytes = 0;
  bool dependent = false;  // a programmatic dependent launch (memory accounting's record)
};

// The launch error a GPU gives for `launch` (grid, block and shared-memory
// limits; dynamic shared memory above 48 KiB needs the kernel's raised
// attribute), or cudaSuccess.
cudaError_t check_grid_launch(const GridLaunch& launch);

// Checks `launch` and enqueues the run of `thread_body` for every thread of
// the grid on `stream`.
cudaError_t launch_grid(GridLaunch launch, cudaStream_t stream, std::function<void()> thread_body);

// Runs the grid on the calling thread and the worker pool; throws
// DeviceFault("kernel <name>: block (x,y,z): <what>") for the first fault.
void run_grid(const GridLaunch& launch, const std::function<void()>& thread_body);

// cudaFuncSetAttribute(kernel, MaxDynamicSharedMemorySize, bytes).
cudaError_t set_dynamic_shared_limit(const void* kernel, int bytes);

// The symbol name of a kernel address, or `fallback`.
std::string kernel_symbol_name(const void* kernel, const char* fallback);

// Seed of the thread order inside blocks: 0 runs threads in index order,
// another value shuffles the order at every scheduling round.
void set_thread_order_seed(std::uint64_t seed);
std::uint64_t thread_order_seed();

// The number of blocks, over every grid run so far, in which some thread
// let its dependents launch (griddepcontrol.launch_dependents).
std::uint64_t dependent_launch_triggers();

// Where asynchronous copies land (backend/sim/block_run.h): at their wait
// (the default), at their issue, or, chosen from `seed`, each cp.async copy
// at its issue or after up to one round of its block's threads and each bulk
// copy at its issue or its wait. The environment variable
// DRELIX_SIM_COPY_LANDING ("wait", "issue" or "seeded:<seed>") sets the
// initial mode, so a whole test run can use it.
struct CopyLandingMode {
  CopyLanding landing = CopyLanding::AtWait;
  std::uint64_t seed = 0;
};
void set_copy_landing(CopyLanding landing, std::uint64_t seed = 1);
CopyLandingMode copy_landing();

enum class FaultMode { Abort, Record };
void set_fault_mode(FaultMode mode);
// The recorded fault messages, oldest first; clears the record.
std::vector<std::string> take_device_faults();

}  // namespace drelix::sim
