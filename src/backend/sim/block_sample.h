#pragma once
// Block sampling of emulated launches, for kernels whose registered shapes
// exist only at full model size: while a sample is set, a grid runs only the
// blocks for which `sample(kernel_name, block_idx)` is true and skips the
// others whole. The caller chooses every block that writes the outputs it
// checks and compares only those. The sample is read when a grid runs on its
// stream, so keep it set until the stream has drained.
//
// Thread-safety: may be called from any thread.

#include <functional>
#include <string>

#include "backend/sim/vector_types.h"

namespace drelix::sim {

using BlockSample = std::function<bool(const std::string& kernel_name, const dim3& block_idx)>;

// An empty sample runs every block (the default).
void set_block_sample(BlockSample sample);

}  // namespace drelix::sim
