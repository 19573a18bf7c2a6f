#pragma once
// The launch plan of one kernel: which kernel instantiation, its grid, block
// and dynamic shared memory, whether it needs the once-per-kernel raise of the
// shared-memory limit, and the token slice it covers. Operation entries
// compute plans with pure host code (no device, no allocation), so plans are
// testable without a GPU; the backend run consumes them: the cuda backend
// launches the named kernel, the host backend checks the plan against the
// device's launch limits and enqueues the reference implementation.

#include <cstdint>

namespace ops {

struct LaunchDim {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
  bool operator==(const LaunchDim&) const = default;
};

struct KernelLaunch {
  const char* kernel = "";  // the kernel instantiation's name; a string literal
  LaunchDim grid;
  LaunchDim block;
  std::uint32_t dynamic_shared_bytes = 0;
  // The kernel needs its dynamic shared-memory limit raised above the default
  // (done once per kernel instantiation).
  bool raises_shared_limit = false;
};

// Device launch limits of compute capability 12.0.
inline constexpr std::uint32_t kMaxGridX = 2147483647u;
inline constexpr std::uint32_t kMaxGridYZ = 65535u;
inline constexpr std::uint32_t kMaxBlockThreads = 1024u;
inline constexpr std::uint32_t kMaxBlockXY = 1024u;
inline constexpr std::uint32_t kMaxBlockZ = 64u;
inline constexpr std::uint32_t kDefaultDynamicSharedBytes = 48u * 1024u;
inline constexpr std::uint32_t kMaxDynamicSharedBytes = 99u * 1024u;

// Columns (tokens) of a kernel that puts them on grid.y are cut into
// consecutive slices of at most 65535, launched in ascending order.
struct TokenSlice {
  std::int32_t begin = 0;
  std::int32_t count = 0;
  bool operator==(const TokenSlice&) const = default;
};

// Number of slices for `tokens` columns; throws std::invalid_argument
// "token slicing requires positive dimensions" when tokens < 1.
std::int32_t token_slice_count(std::int64_t tokens);
// Slice `index` (0-based) of `tokens` columns.
TokenSlice token_slice(std::int64_t tokens, std::int32_t index);

// Blocks needed for `work` items at `per_block` items each, at least 1 and at
// most `cap`.
std::uint32_t capped_blocks(std::int64_t work, std::int64_t per_block, std::uint32_t cap);

}  // namespace ops
