#pragma once
// Fiber: one cooperative execution context with its own stack, on the OS
// thread of its FiberHome (the scheduler that resumes it). The emulated launch
// runs every thread of a block as a fiber. A running fiber either returns to
// its home or switches straight to another fiber of the same home, one switch
// instead of two through the home. The switch is a few instructions saving
// the callee-saved registers (x86-64 System V), not swapcontext, whose
// AddressSanitizer interceptor clears the whole target stack's shadow at
// every switch; the switches carry AddressSanitizer's fiber annotations, so
// instrumented builds see the right stack.
//
// Thread-safety: a home and its fibers are created, switched and destroyed on
// one OS thread; `resume` is called by the home, `suspend` and `switch_to`
// from inside the running fiber.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace drelix::sim {

class FiberStack {
 public:
  explicit FiberStack(std::size_t bytes);  // throws std::bad_alloc
  // Appends `count` stacks of `bytes` each, carved from one mapping: a grid
  // whose blocks all run at once holds a stack per thread of every block,
  // more than the process may map one by one (each guarded stack is two
  // mappings). A guard page lies below the lowest; every stack has a canary
  // below its end instead, which overran() reads. Throws std::bad_alloc.
  static void append_slab(std::vector<std::unique_ptr<FiberStack>>& out, std::size_t count, std::size_t bytes);
  ~FiberStack();
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  void* base() const { return base_; }
  std::size_t size() const { return size_; }
  // A fiber abandoned mid-run leaves its frames' sanitizer poisoning on the
  // stack; the next fiber on it clears that first.
  void mark_abandoned() { abandoned_ = true; }
  void clear_if_abandoned();
  // Whether a fiber ran past the end of a slab's stack into its canary since
  // the last call (then the canary is written again). A stack of its own has
  // a guard page instead: false.
  bool overran();

 private:
  FiberStack(std::shared_ptr<void> slab, char* slice, std::size_t bytes);

  std::shared_ptr<void> slab_;  // the mapping a slab's stacks share
  std::uint64_t* canary_ = nullptr;
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  void* base_ = nullptr;  // above the guard page
  std::size_t size_ = 0;
  bool abandoned_ = false;
};

class Fiber;

// The context a set of fibers returns to: the stack of the code that resumes
// them. Must outlive its fibers.
class FiberHome {
 public:
  FiberHome() = default;
  FiberHome(const FiberHome&) = delete;
  FiberHome& operator=(const FiberHome&) = delete;

 private:
  friend class Fiber;
  void* stack_pointer_ = nullptr;  // saved while a fiber runs
  const void* stack_bottom_ = nullptr;
  std::size_t stack_size_ = 0;
  bool bounds_known_ = false;
};

class Fiber {
 public:
  // What a fiber runs once its body has ended (done() holds, failure() is
  // set), still on its own stack: returns the fiber to switch to (not done,
  // of the same home), or null to return home. Must not throw.
  using Successor = std::function<Fiber*()>;

  // Prepares `body` to run on `stack` at the first switch to the fiber. The
  // stack must outlive the fiber.
  Fiber(FiberHome& home, FiberStack& stack, std::function<void()> body, Successor then = {});
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Called by the home: runs this fiber (and whatever it switches to) until
  // one of the home's fibers returns home. Requires !done().
  void resume();
  // Called by this running fiber: returns home.
  void suspend();
  // Called by this running fiber: runs `next` (not this, not done) and
  // returns when some fiber of the home switches back to this one.
  void switch_to(Fiber& next);
  bool done() const { return done_; }
  // The exception the body ended with, if any.
  std::exception_ptr failure() const { return failure_; }

 private:
  static void entry(Fiber* fiber);
  // Saves this fiber and starts the target stack; `finishing`: this fiber
  // never runs again.
  void leave(void* target_pointer, const void* target_bottom, std::size_t target_size, bool finishing);
  // Completes a switch into this fiber (after drelix_sim_switch returns, or
  // at entry with `fake` null).
  void arrived(void* fake);

  FiberHome& home_;
  FiberStack& stack_;
  std::function<void()> body_;
  Successor then_;
  void* stack_pointer_ = nullptr;  // the fiber's, while it is not running
  bool done_ = false;
  std::exception_ptr failure_;
  void* fake_stack_ = nullptr;
};

}  // namespace drelix::sim
