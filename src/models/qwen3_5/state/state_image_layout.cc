/*
 * Derives the byte layout of one recurrent-state image from its geometry, plans the matching
 * device storage and computes the cost of moving an image. make_state_image_host_layout is the
 * base: it validates, multiplies with overflow checks and reserves the regions in a fixed order.
 * The device planner calls it first, so a bad geometry fails before the caller's layout changes.
 * The two transfer functions read a finished host layout and do not validate its geometry again.
 */
#include "models/qwen3_5/state/state_image_layout.h"

#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kAlign = 256;
// Ring capacities are rounded up to a multiple of this many tokens, not bytes.
constexpr std::uint64_t kRingAlignment = 128;
constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

// a * b * ... in 64 bits; false on overflow.
bool multiply(std::uint64_t& result, std::initializer_list<std::uint64_t> factors) {
  // Starting from 1 makes an empty list yield 1. Dividing the maximum by the factor detects
  // overflow before it happens, and skipping that test for 0 avoids a division by zero. On failure
  // `result` keeps its old value.
  std::uint64_t product = 1;
  for (std::uint64_t factor : factors) {
    if (factor != 0 && product > kUint64Max / factor) return false;
    product *= factor;
  }
  result = product;
  return true;
}

// a + b in 64 bits; false on overflow.
bool add(std::uint64_t& result, std::uint64_t a, std::uint64_t b) {
  // The subtraction cannot wrap, unlike testing a + b afterwards. The operands are taken by value,
  // so callers may pass the same variable as result and operand.
  if (a > kUint64Max - b) return false;
  result = a + b;
  return true;
}

std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const char* message) {
  std::uint64_t result = 0;
  if (!multiply(result, factors)) throw std::overflow_error(message);
  return result;
}

// Rejects zero and negative extents, which makes the later casts to uint64 value-preserving. The
// ring capacity is not tested here but in make_state_image_host_layout.
void validate(const StateImageGeometry& g) {
  if (g.layers == 0 || g.conv_channels <= 0 || g.conv_width <= 0 || g.value_heads <= 0 ||
      g.value_head_dim <= 0 || g.key_head_dim <= 0 || g.slot_count <= 0 ||
      (g.conv_dtype != DType::BF16 && g.conv_dtype != DType::FP32) || g.hidden_width <= 0) {
    throw std::invalid_argument("StateImage host geometry is invalid");
  }
  if (g.has_dflash && (g.dflash_layers == 0 || g.dflash_kv_heads <= 0 || g.dflash_head_dim <= 0)) {
    throw std::invalid_argument("StateImage host DFlash geometry is invalid");
  }
}

// slot_count takes part although it does not affect the size of a host image, so layouts planned
// for different device slot counts compare unequal. A new geometry field must be added here too,
// or HostStatePool could accept a mismatched layout.
bool same_geometry(const StateImageGeometry& a, const StateImageGeometry& b) {
  if (a.layers != b.layers || a.conv_channels != b.conv_channels || a.conv_width != b.conv_width ||
      a.value_heads != b.value_heads || a.value_head_dim != b.value_head_dim ||
      a.key_head_dim != b.key_head_dim || a.slot_count != b.slot_count || a.conv_dtype != b.conv_dtype ||
      a.hidden_width != b.hidden_width || a.has_dflash != b.has_dflash) {
    return false;
  }
  if (!a.has_dflash) return true;
  return a.dflash_layers == b.dflash_layers && a.dflash_capacity == b.dflash_capacity &&
         a.dflash_kv_heads == b.dflash_kv_heads && a.dflash_head_dim == b.dflash_head_dim;
}

bool same_region(const LayoutRegion& a, const LayoutRegion& b) {
  return a.offset == b.offset && a.bytes == b.bytes && a.alignment == b.alignment;
}

bool same_optional_region(const std::optional<LayoutRegion>& a, const std::optional<LayoutRegion>& b) {
  // Two empty regions are equal; after this line either both hold a value or neither does, so the
  // dereference below is valid.
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || same_region(*a, *b);
}

}  // namespace

bool StateImageHostLayout::operator==(const StateImageHostLayout& other) const {
  return same_geometry(geometry, other.geometry) && same_region(linear_conv, other.linear_conv) &&
         linear_conv_layer_bytes == other.linear_conv_layer_bytes &&
         same_region(linear_recurrent, other.linear_recurrent) &&
         linear_recurrent_layer_bytes == other.linear_recurrent_layer_bytes &&
         same_region(continuation_hidden, other.continuation_hidden) &&
         same_optional_region(dflash_local_k, other.dflash_local_k) &&
         same_optional_region(dflash_local_v, other.dflash_local_v) &&
         dflash_local_layer_bytes == other.dflash_local_layer_bytes && image_bytes == other.image_bytes;
}

StateImageHostLayout make_state_image_host_layout(const StateImageGeometry& g) {
  validate(g);
  WorkspaceLayout layout;
  StateImageHostLayout result;
  result.geometry = g;

  const char* conv_overflow = "StateImage host convolution bytes overflow";
  // Bytes of one layer, kept so that a copy can address layers separately. With 4 channels, width
  // 3 and BF16 this is 4 x 3 x 2 = 24; two layers take 48, and the next region still starts at
  // 256.
  result.linear_conv_layer_bytes = checked_product(
      {std::uint64_t(g.conv_channels), std::uint64_t(g.conv_width), dtype_size(g.conv_dtype)}, conv_overflow);
  result.linear_conv = layout.reserve_bytes(
      "StateImage host convolution", checked_product({g.layers, result.linear_conv_layer_bytes}, conv_overflow),
      kAlign);

  const char* recurrent_overflow = "StateImage host recurrent bytes overflow";
  result.linear_recurrent_layer_bytes =
      checked_product({std::uint64_t(g.key_head_dim), std::uint64_t(g.value_head_dim),
                       std::uint64_t(g.value_heads), dtype_size(DType::FP32)},
                      recurrent_overflow);
  result.linear_recurrent = layout.reserve_bytes(
      "StateImage host recurrent", checked_product({g.layers, result.linear_recurrent_layer_bytes}, recurrent_overflow),
      kAlign);

  // One row only, since an image describes a single sequence. An int32 width times 2 bytes cannot
  // overflow 64 bits, so no checked product is needed.
  result.continuation_hidden = layout.reserve_bytes("StateImage host continuation hidden",
                                                    std::uint64_t(g.hidden_width) * dtype_size(DType::BF16), kAlign);

  if (g.has_dflash) {
    if (g.dflash_capacity == 0) throw std::invalid_argument("StateImage DFlash capacity must be positive");
    // Rounds up after widening to 64 bits, so the addition cannot wrap: a capacity of 300 gives
    // (300 + 127) / 128 = 3 blocks, or 384 tokens.
    const std::uint64_t padded = (std::uint64_t{g.dflash_capacity} + kRingAlignment - 1) / kRingAlignment * kRingAlignment;
    if (padded > kInt32Max) throw std::overflow_error("StateImage DFlash padded capacity exceeds int32");
    const char* local_overflow = "StateImage host DFlash local bytes overflow";
    result.dflash_local_layer_bytes = checked_product(
        {std::uint64_t(g.dflash_head_dim), padded, std::uint64_t(g.dflash_kv_heads), dtype_size(DType::BF16)},
        local_overflow);
    // K and V have the same shape, so one size serves both regions.
    const std::uint64_t local_bytes = checked_product({g.dflash_layers, result.dflash_local_layer_bytes}, local_overflow);
    result.dflash_local_k = layout.reserve_bytes("StateImage host DFlash local K", local_bytes, kAlign);
    result.dflash_local_v = layout.reserve_bytes("StateImage host DFlash local V", local_bytes, kAlign);
  }
  // The rounded size lets HostStatePool place images back to back at multiples of image_bytes
  // while each starts at a 256-byte multiple within the buffer.
  result.image_bytes = layout.aligned_peak(kAlign, "StateImage host image");
  return result;
}

StateImageDeviceLayout plan_state_image_device_layout(WorkspaceLayout& layout, const StateImageGeometry& g) {
  if (g.hidden_width <= 0) throw std::invalid_argument("StateImage hidden width must be positive");
  // The host layout validates the whole geometry (and bounds the ring
  // capacity to int32) before the caller's layout is extended.
  StateImageHostLayout host = make_state_image_host_layout(g);
  StateImageDeviceLayout result;
  const LinearAttentionStateSpec spec{g.layers,         g.conv_channels, g.conv_width, g.value_heads,
                                      g.value_head_dim, g.key_head_dim,  g.slot_count, g.conv_dtype};
  result.linear_state = LinearAttentionStatePool::plan(layout, spec);
  // One column per device slot, where the host image holds a single row.
  result.continuation_hidden = layout.reserve_tensor("StateImage continuation hidden", DType::BF16,
                                                     {g.hidden_width, g.slot_count}, kAlign);
  if (g.has_dflash) {
    // The cast cannot change the value, because the host layout above already rejected capacities
    // whose padded size exceeds int32. The capacity is passed on without padding.
    result.dflash_local =
        CyclicKVCache::plan(layout, g.dflash_layers, static_cast<std::int32_t>(g.dflash_capacity),
                            g.dflash_kv_heads, g.dflash_head_dim, g.slot_count);
  }
  result.has_dflash = g.has_dflash;
  result.host_layout = std::move(host);
  return result;
}

StateImageTransferWork state_image_transfer_work(const StateImageHostLayout& layout) {
  const StateImageGeometry& g = layout.geometry;
  // The payload below counts the ring bytes twice on the strength of K alone, so K without V or
  // without a DFlash geometry has to be refused first.
  if (layout.dflash_local_k.has_value() && (!g.has_dflash || !layout.dflash_local_v.has_value())) {
    throw std::invalid_argument("StateImage DFlash transfer layout is incomplete");
  }
  const char* payload_overflow = "StateImage transfer payload overflow";
  std::uint64_t payload = 0;
  if (!add(payload, layout.linear_conv.bytes, layout.linear_recurrent.bytes) ||
      !add(payload, payload, layout.continuation_hidden.bytes)) {
    throw std::overflow_error(payload_overflow);
  }
  if (layout.dflash_local_k.has_value()) {
    std::uint64_t product = 0;
    // Capping product at the int64 maximum keeps 2 * product within uint64, so the doubling cannot
    // wrap before add checks the sum.
    if (!multiply(product, {g.dflash_layers, layout.dflash_local_layer_bytes}) || product > kInt64Max ||
        !add(payload, payload, 2 * product)) {
      throw std::overflow_error(payload_overflow);
    }
  }
  // Each layer needs one copy for convolution and one for recurrent state, plus one for the hidden
  // row: 24 layers give 49, and 5 draft layers raise that to 59. The sum is formed in 64 bits so
  // that the uint32 test sees the true count.
  std::uint64_t operations = 2 * std::uint64_t{g.layers} + 1;
  if (g.has_dflash) operations += 2 * std::uint64_t{g.dflash_layers};
  if (operations > kUint32Max) throw std::overflow_error("StateImage transfer operation count exceeds uint32");
  return {payload, static_cast<std::uint32_t>(operations)};
}

// Counts K and V per draft layer: 5 layers of 1000 bytes each give 10000 payload bytes in 10
// copies. Unlike the full transfer, a layout without DFlash is an error here rather than a smaller
// result.
StateImageTransferWork dflash_state_transfer_work(const StateImageHostLayout& layout) {
  const StateImageGeometry& g = layout.geometry;
  if (!g.has_dflash || !layout.dflash_local_k.has_value() || !layout.dflash_local_v.has_value()) {
    throw std::invalid_argument("StateImage has no DFlash local component");
  }
  std::uint64_t product = 0;
  if (!multiply(product, {g.dflash_layers, layout.dflash_local_layer_bytes})) {
    throw std::overflow_error("StateImage DFlash transfer payload overflow");
  }
  const std::uint64_t operations = 2 * std::uint64_t{g.dflash_layers};
  if (product > kInt64Max || operations > kUint32Max) {
    throw std::overflow_error("StateImage DFlash transfer work exceeds its representation");
  }
  return {2 * product, static_cast<std::uint32_t>(operations)};
}

}  // namespace drelix::models::qwen3_5
