#include "backend/sim/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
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

FiberStack::~FiberStack() { munmap(mapping_, mapping_bytes_); }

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

Fiber::Fiber(FiberStack& stack, std::function<void()> body) : stack_(stack), body_(std::move(body)) {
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
#if defined(DRELIX_SIM_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &fiber->caller_stack_bottom_, &fiber->caller_stack_size_);
#endif
  try {
    fiber->body_();
  } catch (...) {
    fiber->failure_ = std::current_exception();
  }
  fiber->done_ = true;
  fiber->switch_out(true);
}

void Fiber::resume() {
#if defined(DRELIX_SIM_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_.base(), stack_.size());
#endif
  drelix_sim_switch(&caller_pointer_, stack_pointer_);
#if defined(DRELIX_SIM_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::suspend() { switch_out(false); }

void Fiber::switch_out(bool finishing) {
#if defined(DRELIX_SIM_ASAN)
  __sanitizer_start_switch_fiber(finishing ? nullptr : &fake_stack_, caller_stack_bottom_,
                                 caller_stack_size_);
#else
  (void)finishing;
#endif
  drelix_sim_switch(&stack_pointer_, caller_pointer_);
#if defined(DRELIX_SIM_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack_, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

}  // namespace drelix::sim
