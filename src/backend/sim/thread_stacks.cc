// The stacks of a process that runs emulated kernels.
//
// Every kernel's static shared memory is thread-local storage
// (backend/sim/device_builtins.h), and the C library carves a thread's
// static thread-local storage out of the thread's stack. A program holding
// many kernels (all of a device backend's) has megabytes of it, which left
// threads of the default stack size with a few KiB of stack (AddressSanitizer
// sizes such a thread to hold the storage and little more; without it the
// thread does not start): they overflowed it at their first calls. Before main, the default stack size of new threads
// grows by the static thread-local storage, so every thread keeps the stack
// the process's limit gives it.
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>

namespace drelix::sim {
namespace {

int add_tls(dl_phdr_info* info, std::size_t, void* total) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_TLS) continue;
    const std::size_t align = header.p_align > 0 ? header.p_align : 1;
    *static_cast<std::size_t*>(total) += (header.p_memsz + align - 1) / align * align;
  }
  return 0;
}

bool raise_default_thread_stack() {
  std::size_t tls = 0;
  dl_iterate_phdr(&add_tls, &tls);
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return false;
  std::size_t stack = 0;
  bool raised = false;
  if (pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > 0) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t wanted = (stack + tls + page - 1) / page * page;
    raised = pthread_attr_setstacksize(&attributes, wanted) == 0 && pthread_setattr_default_np(&attributes) == 0;
  }
  pthread_attr_destroy(&attributes);
  return raised;
}

[[maybe_unused]] const bool g_raised = raise_default_thread_stack();

}  // namespace
}  // namespace drelix::sim
