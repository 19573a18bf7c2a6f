#include "models/qwen3_5/program/facade/program_capacities.h"

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/program/logical_kv_pages.h"
#include "models/qwen3_5/program/prompt_identity.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kReservations = "Qwen3.5 sequence reservations exceed size_t";

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) throw std::overflow_error(kReservations);
  return a * b;
}

}  // namespace

std::uint32_t kv_address_space_capacity(const ContextCacheOptions& cache) {
  if (!cache.max_private_continuations || !cache.max_shared_prefixes)
    throw std::logic_error("Qwen3.5 context cache options are not normalized");
  const std::uint64_t owners = std::uint64_t{*cache.max_private_continuations} + *cache.max_shared_prefixes;
  if (owners == 0 || owners > kU32Max)
    throw std::overflow_error("Qwen3.5 KV address-space capacity exceeds uint32");
  if (owners == kU32Max) throw std::overflow_error("Qwen3.5 KV transaction address capacity exceeds uint32");
  return static_cast<std::uint32_t>(owners + 1);
}

std::uint64_t sequence_reservation_bytes(const PlanningInputs& in, std::uint32_t spaces,
                                         std::uint32_t pages_per_space) {
  // Per position: a token id, its kind, three rope positions and a shortlist
  // entry; one more shortlist entry than positions.
  const std::uint64_t positions = std::uint64_t{in.max_context} + 2;
  const std::uint64_t per_position =
      sizeof(TokenId) + sizeof(std::uint8_t) + 3 * sizeof(std::int32_t) + sizeof(IdentityHash);
  const std::uint64_t owners = std::uint64_t{in.context_cache.max_private_continuations.value_or(0)} + 1;
  const std::uint64_t sequences = checked_mul(owners, checked_mul(positions, per_position));
  const std::uint64_t membership =
      checked_mul(checked_mul(spaces, pages_per_space), sizeof(LogicalKvPageHandle));
  if (sequences > std::numeric_limits<std::uint64_t>::max() - membership)
    throw std::overflow_error(kReservations);
  const std::uint64_t total = sequences + membership;
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw std::overflow_error(kReservations);
  return total;
}

}  // namespace drelix::models::qwen3_5
