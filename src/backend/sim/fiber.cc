#include "backend/sim/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(DRELIX_SIM_FIBER_ANNOTATIONS)
#define DRELIX_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRELIX_SIM_ASAN 1
#endif
#endif

#if defined(DRELIX_SIM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace drelix::sim {

FiberStack::FiberStack(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size_ = (bytes + page - 1) / page * page;
  mapping_bytes_ = size_ + page;
  mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  // The lowest page catches a stack overflow instead of corrupting memory.
  mprotect(mapping_, page, PROT_NONE);
  base_ = static_cast<char*>(mapping_) + page;
}

namespace {

constexpr std::size_t kCanaryWords = 8;
constexpr std::uint64_t kCanary = 0x5afe57ac4c0de0f5ull;

void write_canary(std::uint64_t* canary) {
  for (std::size_t i = 0; i < kCanaryWords; ++i) canary[i] = kCanary;
}

}  // namespace

FiberStack::FiberStack(std::shared_ptr<void> slab, char* slice, std::size_t bytes)
    : slab_(std::move(slab)), canary_(reinterpret_cast<std::uint64_t*>(slice)) {
  size_ = bytes;
  base_ = slice + kCanaryWords * sizeof(std::uint64_t);
  write_canary(canary_);
}

void FiberStack::append_slab(std::vector<std::unique_ptr<FiberStack>>& out, std::size_t count, std::size_t bytes) {
  if (count == 0) return;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = (bytes + page - 1) / page * page;
  // Each slice: the canary, then the stack (its top 64-byte aligned).
  const std::size_t slice = size + kCanaryWords * sizeof(std::uint64_t);
  const std::size_t total = page + count * slice;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  mprotect(mapping, page, PROT_NONE);
  const std::shared_ptr<void> slab(mapping, [total](void* m) { munmap(m, total); });
  out.reserve(out.size() + count);
  for (std::size_t k = 0; k < count; ++k) {
    char* at = static_cast<char*>(mapping) + page + k * slice;
    out.push_back(std::unique_ptr<FiberStack>(new FiberStack(slab, at, size)));
  }
}

bool FiberStack::overran() {
  if (canary_ == nullptr) return false;
  bool intact = true;
  for (std::size_t i = 0; i < kCanaryWords; ++i) intact = intact && canary_[i] == kCanary;
  if (!intact) write_canary(canary_);
  return !intact;
}

FiberStack::~FiberStack() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_bytes_);
}

void FiberStack::clear_if_abandoned() {
  if (!abandoned_) return;
#if defined(DRELIX_SIM_ASAN)
  __asan_unpoison_memory_region(base_, size_);
#endif
  abandoned_ = false;
}

extern "C" void drelix_sim_switch(void** save, void* next);

// drelix_sim_switch(save, next): pushes the callee-saved registers, stores the
// stack pointer in *save, loads `next` and pops the registers saved there.
// A new fiber's stack holds zeroed registers, the fiber in r12, its entry in
// r13, and returns into drelix_sim_start, which calls entry(fiber).
asm(R"(
  .text
  .p2align 4
  .globl drelix_sim_switch
  .type drelix_sim_switch, @function
drelix_sim_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size drelix_sim_switch, .-drelix_sim_switch
  .p2align 4
  .type drelix_sim_start, @function
drelix_sim_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size drelix_sim_start, .-drelix_sim_start
)");
extern "C" void drelix_sim_start();

Fiber::Fiber(FiberHome& home, FiberStack& stack, std::function<void()> body, Successor then)
    : home_(home), stack_(stack), body_(std::move(body)), then_(std::move(then)) {
  stack_.clear_if_abandoned();
  auto top = reinterpret_cast<std::uintptr_t>(stack_.base()) + stack_.size();
  top &= ~static_cast<std::uintptr_t>(15);
  auto* slots = reinterpret_cast<std::uintptr_t*>(top);
  slots[-1] = reinterpret_cast<std::uintptr_t>(&drelix_sim_start);  // return address
  slots[-2] = 0;                                                    // rbp
  slots[-3] = 0;                                                    // rbx
  slots[-4] = reinterpret_cast<std::uintptr_t>(this);               // r12
  slots[-5] = reinterpret_cast<std::uintptr_t>(&Fiber::entry);      // r13
  slots[-6] = 0;                                                    // r14
  slots[-7] = 0;                                                    // r15
  stack_pointer_ = &slots[-7];
}

Fiber::~Fiber() {
  if (!done_) stack_.mark_abandoned();
}

void Fiber::entry(Fiber* fiber) {
  fiber->arrived(nullptr);
  try {
    fiber->body_();
  } catch (...) {
    fiber->failure_ = std::current_exception();
  }
  fiber->done_ = true;
  Fiber* next = fiber->then_ ? fiber->then_() : nullptr;
  FiberHome& home = fiber->home_;
  if (next != nullptr) {
    fiber->leave(next->stack_pointer_, next->stack_.base(), next->stack_.size(), true);
  } else {
    fiber->leave(home.stack_pointer_, home.stack_bottom_, home.stack_size_, true);
  }
}

void Fiber::resume() {
#if defined(DRELIX_SIM_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_.base(), stack_.size());
#endif
  drelix_sim_switch(&home_.stack_pointer_, stack_pointer_);
#if defined(DRELIX_SIM_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::suspend() { leave(home_.stack_pointer_, home_.stack_bottom_, home_.stack_size_, false); }

void Fiber::switch_to(Fiber& next) {
  leave(next.stack_pointer_, next.stack_.base(), next.stack_.size(), false);
}

void Fiber::leave(void* target_pointer, const void* target_bottom, std::size_t target_size, bool finishing) {
#if defined(DRELIX_SIM_ASAN)
  __sanitizer_start_switch_fiber(finishing ? nullptr : &fake_stack_, target_bottom, target_size);
#else
  (void)target_bottom;
  (void)target_size;
  (void)finishing;
#endif
  drelix_sim_switch(&stack_pointer_, target_pointer);
  arrived(fake_stack_);
}

void Fiber::arrived([[maybe_unused]] void* fake) {
#if defined(DRELIX_SIM_ASAN)
  // The first switch into a home's fibers comes from the home, so the stack
  // the first arrival leaves is the home's: the one fibers return to.
  if (home_.bounds_known_) {
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
  } else {
    __sanitizer_finish_switch_fiber(fake, &home_.stack_bottom_, &home_.stack_size_);
    home_.bounds_known_ = true;
  }
#endif
}

}  // namespace drelix::sim
