#pragma once
// The emulated device thread that is running on this OS thread: its indices
// and the block it belongs to. Set by the block scheduler before it resumes a
// thread's fiber; read by the device built-ins.

#include "backend/sim/vector_types.h"

namespace drelix::sim {

class BlockRun;

struct ThreadContext {
  uint3 thread_idx{0, 0, 0};
  uint3 block_idx{0, 0, 0};
  dim3 block_dim;
  dim3 grid_dim;
  unsigned linear = 0;  // x + y * bx + z * bx * by
  unsigned warp = 0;
  unsigned lane = 0;
  BlockRun* block = nullptr;
};

// Null outside an emulated kernel. Constant-initialised, so reading it needs
// no thread-local initialisation call.
extern thread_local constinit ThreadContext* t_current_thread;

// The running device thread; a call outside a kernel is a logic error
// reported by `outside_kernel` (never returns). Inlined even into the
// unoptimised kernels, which read it at every index and built-in.
[[noreturn]] void outside_kernel();
[[gnu::always_inline]] inline ThreadContext& current() {
  if (t_current_thread == nullptr) outside_kernel();
  return *t_current_thread;
}

}  // namespace drelix::sim
