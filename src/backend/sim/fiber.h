#pragma once
// Fiber: one cooperative execution context with its own stack, switched to and
// from a scheduler on the same OS thread. The emulated launch runs every
// thread of a block as a fiber. The switch is a few instructions saving the
// callee-saved registers (x86-64 System V), not swapcontext, whose
// AddressSanitizer interceptor clears the whole target stack's shadow at
// every switch; the switches carry AddressSanitizer's fiber annotations, so
// instrumented builds see the right stack.
//
// Thread-safety: a fiber is created, resumed and destroyed on one OS thread;
// `resume` is called by the scheduler, `suspend` from inside the fiber.

#include <cstddef>
#include <exception>
#include <functional>

namespace drelix::sim {

class FiberStack {
 public:
  explicit FiberStack(std::size_t bytes);  // throws std::bad_alloc
  ~FiberStack();
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  void* base() const { return base_; }
  std::size_t size() const { return size_; }
  // A fiber abandoned mid-run leaves its frames' sanitizer poisoning on the
  // stack; the next fiber on it clears that first.
  void mark_abandoned() { abandoned_ = true; }
  void clear_if_abandoned();

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  void* base_ = nullptr;  // above the guard page
  std::size_t size_ = 0;
  bool abandoned_ = false;
};

class Fiber {
 public:
  // Prepares `body` to run on `stack` at the first resume. The stack must
  // outlive the fiber.
  Fiber(FiberStack& stack, std::function<void()> body);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it suspends or its body returns. Requires !done().
  void resume();
  // Returns to the scheduler that resumed the running fiber.
  void suspend();
  bool done() const { return done_; }
  // The exception the body ended with, if any.
  std::exception_ptr failure() const { return failure_; }

 private:
  static void entry(Fiber* fiber);
  void switch_out(bool finishing);

  FiberStack& stack_;
  std::function<void()> body_;
  void* stack_pointer_ = nullptr;   // the fiber's, while it is suspended
  void* caller_pointer_ = nullptr;  // the scheduler's, while the fiber runs
  bool done_ = false;
  std::exception_ptr failure_;
  void* fake_stack_ = nullptr;
  const void* caller_stack_bottom_ = nullptr;
  std::size_t caller_stack_size_ = 0;
};

}  // namespace drelix::sim
