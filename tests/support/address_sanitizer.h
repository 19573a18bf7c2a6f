// Whether this process runs under AddressSanitizer. The host tree builds only
// the control code with the sanitizer: a test source compiled without it
// still runs with the sanitizer's allocator, its larger stack frames in the
// libraries it calls and its runtime linked in, so a test that measures
// memory or stack asks the process, not the compiler.
#pragma once

extern "C" void __asan_init() __attribute__((weak));

namespace drelix::testing {

inline bool address_sanitizer_runs() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return &__asan_init != nullptr;
#endif
}

}  // namespace drelix::testing
