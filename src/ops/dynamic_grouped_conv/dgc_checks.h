#pragma once
// Operand checks shared by the two dynamic grouped convolution entries.

#include <cstdint>
#include <initializer_list>

#include "core/arena.h"
#include "core/tensor.h"

namespace ops::detail {

// BF16, exactly these extents (the rest 1), contiguous, non-null, 16-byte
// aligned.
bool is_dgc_tensor(const drelix::Tensor& t, std::initializer_list<std::int32_t> extents);

struct DgcRange {
  const char* name;
  std::uint64_t begin;
  std::uint64_t bytes;
};

inline DgcRange dgc_range(const char* name, const drelix::Tensor& t) { return {name, t.data, t.bytes()}; }
inline DgcRange dgc_arena_range(const drelix::DeviceArena& a) {
  return {"workspace", a.base(), a.capacity()};
}

// Every pair (earlier, later) of non-empty ranges: an end beyond 2^64 is
// std::overflow_error "dynamic grouped conv: operand range overflows";
// intersecting ranges std::invalid_argument "<op>: <earlier> overlaps <later>".
void require_disjoint(const char* op, std::initializer_list<DgcRange> ranges);

}  // namespace ops::detail
