// Address space for full-size weights in the emulated parity tests:
// reserved, not committed (untouched pages cost nothing), bump-allocated
// 256-aligned; the tests fill only what their sampled blocks read.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace drelix::emulation {

class Reservation {
 public:
  explicit Reservation(std::uint64_t bytes) : bytes_(bytes) {
    void* p =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Reservation() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  std::uint64_t take(std::uint64_t bytes) {
    const std::uint64_t at = used_;
    used_ += (bytes + 255) / 256 * 256;
    if (base_ == nullptr || used_ > bytes_) throw std::bad_alloc();
    return reinterpret_cast<std::uint64_t>(base_ + at);
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace drelix::emulation
