/*
 * Proves that FP8 and NVFP4 weight descriptors match the plane layout implied by their rows and K,
 * and sizes and carves the activation planes that go with them. Each weight check first derives
 * the geometry in overflow-checked 64-bit arithmetic, then compares every pointer, stride and size
 * with it. The workspace functions come in pairs: one returns a byte count, the other carves the
 * same planes from the caller's arena. A pair must keep the same plane sizes, order and 256-byte
 * alignment, or a reservation made with the first no longer fits the second.
 */
#include "ops/linear/low_precision_weights.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/workspace_layout.h"

namespace ops::detail {
namespace {

using drelix::Weight;

[[noreturn]] void fail(const char* op, const char* suffix) {
  throw std::invalid_argument(std::string(op) + suffix);
}

// Unsigned 64-bit arithmetic that throws instead of wrapping. It carries the operation name and
// suffix so that an overflow is reported under the caller's own prefix.
struct Checked {
  const char* op;
  const char* overflow_suffix;
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) const {
    // Dividing the maximum by a tests the product without forming it; a == 0 is ruled out first
    // because it would divide by zero.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) overflow();
    return a * b;
  }
  std::uint64_t add(std::uint64_t a, std::uint64_t b) const {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) overflow();
    return a + b;
  }
  // Rounds up to a multiple of 256: 0 stays 0, 1 becomes 256 and 257 becomes 512. The addition is
  // checked too, so a value near the 64-bit limit throws.
  std::uint64_t round256(std::uint64_t x) const { return mul(add(x, 255) / 256, 256); }
  [[noreturn]] void overflow() const { throw std::overflow_error(std::string(op) + overflow_suffix); }
};

bool view_is(const Weight& w, std::int32_t n, std::int32_t k) {
  return w.rank == 2 && w.shape[0] == n && w.shape[1] == k && w.shape[2] == 1 && w.shape[3] == 1;
}

bool storage_is(const Weight& w, std::int32_t n, std::int32_t k) {
  return w.padded_shape[0] == n && w.padded_shape[1] == k && w.padded_shape[2] == 1 && w.padded_shape[3] == 1;
}

// Zero must fail as well as NaN and infinity, because the divisors tested here end up in a
// reciprocal.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// The sign test comes before the cast, which would turn a negative count into a huge unsigned one.
// per_token is a divisor here and must not be zero.
std::uint64_t plane_bytes(int t, std::uint64_t per_token, const char* t_message, const char* overflow) {
  if (t < 1) throw std::invalid_argument(t_message);
  if (static_cast<std::uint64_t>(t) > std::numeric_limits<std::uint64_t>::max() / per_token) {
    throw std::overflow_error(overflow);
  }
  return static_cast<std::uint64_t>(t) * per_token;
}

// Tokens of the NVFP4 A4 scale plane: whole 256-token tiles, so every scale
// layout of the quantiser fits. T + 255 is formed in 64 bits; a count beyond
// int is refused here.
int nvfp4_a4_scale_tokens(int t) {
  // T = 1 gives 256 and T = 257 gives 512. The largest T accepted is 2147483392, the last multiple
  // of 256 that an int holds. Zero stays zero and is left for plane_bytes to refuse.
  const std::int64_t tiles = (static_cast<std::int64_t>(t) + 255) / 256 * 256;
  if (tiles > std::numeric_limits<int>::max()) throw std::overflow_error("nvfp4 A4 workspace size overflow");
  return static_cast<int>(tiles);
}

}  // namespace

// For n = 100 and k = 32 the codes take 3200 bytes, the scales start at 3328 and take 200 bytes,
// and the total is 3528.
Fp8WeightGeometry check_fp8_weight(const Weight& w, const char* op) {
  const std::int32_t n = w.rows, k = w.k;
  if (n <= 0 || k <= 0) fail(op, ": FP8 shape must be positive");
  const Checked c{op, ": FP8 geometry overflows"};
  Fp8WeightGeometry g;
  g.code_bytes = c.mul(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(k));
  g.scale_offset = c.round256(g.code_bytes);
  g.scale_bytes = c.mul(2, static_cast<std::uint64_t>(n));
  g.total_bytes = c.add(g.scale_offset, g.scale_bytes);
  // One 2-byte scale per row makes the plane 2n bytes long; the outer dimensions are all 1, so
  // their strides all equal that length.
  const std::int64_t row_stride = 2 * static_cast<std::int64_t>(n);
  // A group as long as K means one scale for a whole row. The payload may be larger than the
  // computed total but not smaller.
  const bool valid = w.qtype == drelix::QType::FP8 && w.layout == drelix::WeightLayout::RowScale &&
                     w.scale_dtype == drelix::DType::BF16 && w.group == k && w.group_size == k &&
                     view_is(w, n, k) && storage_is(w, n, k) && w.scale_ne[0] == n && w.scale_ne[1] == 1 &&
                     w.scale_ne[2] == 1 && w.scale_ne[3] == 1 && w.scale_nb[0] == 2 &&
                     w.scale_nb[1] == row_stride && w.scale_nb[2] == row_stride &&
                     w.scale_nb[3] == row_stride && w.payload != 0 && w.qdata != 0 && w.scales != 0 &&
                     w.high == 0 && w.high_bytes == 0 && w.payload_bytes >= g.total_bytes &&
                     w.qdata % 16 == 0 && w.scales % 16 == 0;
  if (!valid) fail(op, ": invalid FP8 weight");
  // Codes must start the payload and scales must follow at the rounded offset, so the returned
  // offsets hold relative to payload.
  if (w.qdata != w.payload || w.scales != w.payload + g.scale_offset)
    fail(op, ": invalid FP8 plane geometry");
  return g;
}

Nvfp4WeightGeometry check_nvfp4_weight(const Weight& w, const char* op) {
  const std::int32_t n = w.rows, k = w.k;
  // These multiples make the element count a multiple of 8192, so the divisions by 2 and 16 below
  // are exact. For 128 x 64 the codes take 4096 bytes, the scales 512, and the total is 4612.
  if (n <= 0 || k <= 0 || n % 128 != 0 || k % 64 != 0) fail(op, ": NVFP4 requires N%128=0 and K%64=0");
  const Checked c{op, ": NVFP4 geometry overflows"};
  const std::uint64_t elements = c.mul(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(k));
  Nvfp4WeightGeometry g;
  g.code_bytes = elements / 2;
  g.scale_offset = c.round256(g.code_bytes);
  g.scale_bytes = elements / 16;
  // The total reaches 4 bytes past the scale plane, so a payload that ends with its last scale is
  // refused.
  g.total_bytes = c.add(c.add(g.scale_offset, g.scale_bytes), 4);
  const bool valid = w.qtype == drelix::QType::NVFP4 && w.layout == drelix::WeightLayout::BlockScale &&
                     w.scale_dtype == drelix::DType::FP8 && w.group == 16 && w.group_size == 16 &&
                     w.rank == 2 && w.shape[0] == n && w.shape[1] == k && w.padded_shape[0] == n &&
                     w.padded_shape[1] == k && w.payload != 0 && w.qdata != 0 && w.scales != 0 &&
                     w.high == 0 && w.high_bytes == 0 && w.payload_bytes >= g.total_bytes &&
                     positive_finite(w.weight_divisor) && positive_finite(w.activation_divisor) &&
                     w.qdata % 16 == 0 && w.scales % 16 == 0;
  if (!valid) fail(op, ": invalid NVFP4 weight");
  if (w.qdata != w.payload || w.scales != w.payload + g.scale_offset)
    fail(op, ": invalid NVFP4 plane geometry");
  return g;
}

std::uint64_t fp8_a8_plane_bytes(int t, std::uint64_t bytes_per_token) {
  return plane_bytes(t, bytes_per_token, "fp8 A8 workspace: T must be positive",
                     "fp8 A8 workspace size overflow");
}

std::uint64_t nvfp4_a4_plane_bytes(int t, std::uint64_t bytes_per_token) {
  return plane_bytes(t, bytes_per_token, "nvfp4 A4 workspace: T must be positive",
                     "nvfp4 A4 workspace size overflow");
}

std::uint64_t fp8_a8_workspace_bytes(int t, int k) {
  drelix::WorkspaceLayout layout;
  layout.add_bytes(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(k)), 256);
  layout.add_bytes(fp8_a8_plane_bytes(t, 4), 256);
  return layout.total_bytes(1);
}

// For t = 300 and k = 5120 the code plane is 300 x 2560 = 768000 bytes, while the scale plane
// covers 512 tokens: 512 x 320 = 163840 bytes.
std::uint64_t nvfp4_a4_workspace_bytes(int t, int k) {
  const auto kk = static_cast<std::uint64_t>(k);
  drelix::WorkspaceLayout layout;
  layout.add_bytes(nvfp4_a4_plane_bytes(t, kk / 2), 256);
  layout.add_bytes(nvfp4_a4_plane_bytes(nvfp4_a4_scale_tokens(t), kk / 16), 256);
  return layout.total_bytes(1);
}

Fp8A8Workspace allocate_fp8_a8_workspace(drelix::DeviceArena& arena, int t, int k) {
  if (k < 1 || k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  Fp8A8Workspace ws;
  ws.codes = reinterpret_cast<std::uint8_t*>(
      arena.allocate(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(k)), 256).address);
  ws.scales = reinterpret_cast<float*>(arena.allocate(fp8_a8_plane_bytes(t, 4), 256).address);
  return ws;
}

Nvfp4A4Workspace allocate_nvfp4_a4_workspace(drelix::DeviceArena& arena, int t, int k) {
  if (k < 1 || k % 64 != 0) throw std::invalid_argument("nvfp4 A4 workspace: invalid K");
  // Both sizes are computed before the first carve, so a bad T or an overflow throws with the
  // arena untouched.
  const std::uint64_t code_bytes = nvfp4_a4_plane_bytes(t, static_cast<std::uint64_t>(k) / 2);
  const std::uint64_t scale_bytes =
      nvfp4_a4_plane_bytes(nvfp4_a4_scale_tokens(t), static_cast<std::uint64_t>(k) / 16);
  Nvfp4A4Workspace ws;
  ws.codes = reinterpret_cast<std::uint8_t*>(arena.allocate(code_bytes, 256).address);
  ws.scales = reinterpret_cast<std::uint8_t*>(arena.allocate(scale_bytes, 256).address);
  // Kept so that nvfp4_a4_quantize can test whether a tiled scale layout fits this plane.
  ws.scale_bytes = scale_bytes;
  return ws;
}

}  // namespace ops::detail
