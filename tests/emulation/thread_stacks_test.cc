// Threads of a process that runs emulated kernels: every kernel's static
// shared memory is thread-local storage, which the C library carves out of
// each thread's stack. A program with all of a backend's kernels holds about
// 9 MiB of it; its threads must still get the stack the process limit gives.
#include <pthread.h>

#include <array>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

// Static shared memory of about the size the emulated backend's kernels hold
// (external, so the compiler keeps it).
thread_local std::array<unsigned char, std::size_t{12} << 20> emulation_test_static_shared;

namespace {

// Bytes of stack below the calling frame.
std::size_t stack_room() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  volatile unsigned char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here) - reinterpret_cast<std::uintptr_t>(low);
}

TEST(EmulatedThreadStacks, ThreadsKeepTheirStackBesideStaticSharedMemory) {
  std::size_t room = 0;
  std::thread thread([&room] {
    emulation_test_static_shared[0] = 1;
    room = stack_room();
  });
  thread.join();
  EXPECT_GE(room, std::size_t{4} << 20);
}

}  // namespace
