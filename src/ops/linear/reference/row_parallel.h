#pragma once
// Splits independent work items between the calling thread and a process-wide
// set of helper threads (created on first use, one fewer than the hardware
// threads, at most 15). For the reference linear algebra, whose items are
// blocks of output rows. Thread-safe; must not be called from inside an item.

#include <cstdint>
#include <functional>

namespace ops::reference {

// Runs item(worker, i) for every i in [0, items), each exactly once, and
// returns when all have finished. `worker` (0 <= worker < parallel_workers())
// identifies the thread for per-thread scratch. Small jobs (`work` below a few
// hundred thousand operations) stay on the calling thread. An exception from
// an item is rethrown here after the others finished.
void parallel_items(std::int64_t items, double work,
                    const std::function<void(int worker, std::int64_t item)>& item);

int parallel_workers();

}  // namespace ops::reference
