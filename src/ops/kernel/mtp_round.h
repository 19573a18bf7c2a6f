#pragma once
// The per-lane arithmetic of ops::mtp_prepare_next_round, shared by the host
// reference and the kernel. For lane b with n = clamp(accepted[b], 0, T - 1):
// alignment_ids[i, b] = verify_ids[i + 1, b] for i < n, else next_anchors[b];
// ext = min(max(budget - licensed, 1) - 1, max_context - frontier - 1)
// clamped to [0, T - 1]; then for each autoregressive step k: position
// frontier + k, rope position frontier + rope_delta + k, valid when
// k + 1 < ext. Sums wrap in 32 bits.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::kernel {

DRELIX_HOST_DEVICE inline std::int32_t wrap_i32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

DRELIX_HOST_DEVICE inline std::int64_t mtp_accepted_count(std::int32_t accepted, std::int32_t t) {
  return accepted < 0 ? 0 : (accepted > t - 1 ? t - 1 : accepted);
}

DRELIX_HOST_DEVICE inline std::int32_t mtp_next_extent(std::int32_t budget, std::int32_t licensed,
                                                       std::int32_t max_context, std::int32_t frontier,
                                                       std::int32_t t) {
  const std::int64_t room = static_cast<std::int64_t>(budget) - licensed;
  const std::int64_t by_budget = (room > 1 ? room : 1) - 1;
  const std::int64_t by_context = static_cast<std::int64_t>(max_context) - frontier - 1;
  std::int64_t ext = by_budget < by_context ? by_budget : by_context;
  if (ext < 0) ext = 0;
  if (ext > t - 1) ext = t - 1;
  return static_cast<std::int32_t>(ext);
}

}  // namespace ops::kernel
