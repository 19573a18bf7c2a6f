#include "runtime/planning/cost_model.h"

#include <algorithm>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {

using models::qwen3_5::ContextTransfer;
using models::qwen3_5::PrefillWork;
using models::qwen3_5::RecoveryAlternative;
using models::qwen3_5::TransferWork;

namespace {

TransferWork add_work(const TransferWork& a, const TransferWork& b) noexcept {
  return TransferWork{saturating_add(a.bytes, b.bytes),
                      saturating_add_u32(a.operations, b.operations)};
}

}  // namespace

std::uint64_t ContextCostModel::transfer_cost(std::uint8_t direction,
                                              const TransferWork& work) const noexcept {
  if (work.bytes == 0 && work.operations == 0) return 0;
  if (direction >= transfer.size()) return kUnboundedCost;
  const TransferCostCoefficients& c = transfer[direction];
  const std::uint64_t fixed = saturating_add(c.batch_ns, saturating_mul(work.operations, c.operation_ns));
  const std::uint64_t streamed = q32_product(work.bytes, c.ns_per_byte_q32);
  // Latency-bound and bandwidth-bound estimates overlap; the larger one wins.
  return std::max(fixed, streamed);
}

std::uint64_t ContextCostModel::transfer_set_cost(const TransferWork& d2h, const TransferWork& h2d,
                                                  const TransferWork& d2d) const noexcept {
  std::uint64_t cost = transfer_cost(0, d2h);
  cost = saturating_add(cost, transfer_cost(1, h2d));
  return saturating_add(cost, transfer_cost(2, d2d));
}

std::uint64_t ContextCostModel::transfer_list_cost(
    std::span<const ContextTransfer> transfers) const noexcept {
  std::array<TransferWork, 3> sums{};
  for (const ContextTransfer& item : transfers) {
    const auto direction = static_cast<std::uint8_t>(item.direction);
    if (direction >= sums.size()) return kUnboundedCost;
    sums[direction] = add_work(sums[direction], item.work);
  }
  return transfer_set_cost(sums[0], sums[1], sums[2]);
}

std::uint64_t ContextCostModel::prefill_cost(const PrefillWork& work) const noexcept {
  std::uint64_t cost = saturating_mul(work.chunks, prefill.chunk_ns);
  cost = saturating_add(cost, q32_product(work.tokens, prefill.token_ns_q32));
  cost = saturating_add(cost, q32_product(work.attention_pairs, prefill.attention_pair_ns_q32));
  cost = saturating_add(cost, saturating_mul(work.vision_items, prefill.vision_item_ns));
  return saturating_add(cost, q32_product(work.vision_patches, prefill.vision_patch_ns_q32));
}

std::uint64_t ContextCostModel::cheapest_recovery_cost(
    std::span<const RecoveryAlternative> alternatives) const noexcept {
  std::uint64_t best = kUnboundedCost;
  for (const RecoveryAlternative& alternative : alternatives) {
    std::uint64_t cost = prefill_cost(alternative.prefill);
    cost = saturating_add(cost, transfer_cost(0, alternative.d2h));
    cost = saturating_add(cost, transfer_cost(1, alternative.h2d));
    cost = saturating_add(cost, transfer_cost(2, alternative.d2d));
    best = std::min(best, cost);
  }
  return best;
}

CostBreakdown ContextCostModel::cost_breakdown(const MaterializationCostInput& input) const noexcept {
  const std::uint64_t p = prefill_cost(input.prefill);
  CostBreakdown result;
  result.critical_cost =
      saturating_add(p, transfer_set_cost(input.t3[0], input.t3[1], input.t3[2]));
  result.total_cost =
      saturating_add(saturating_add(p, transfer_set_cost(input.t1[0], input.t1[1], input.t1[2])),
                     transfer_set_cost(input.t2[0], input.t2[1], input.t2[2]));
  for (const auto* triple : {&input.t1, &input.t2}) {
    for (const TransferWork& work : *triple) {
      result.transfer_bytes = saturating_add(result.transfer_bytes, work.bytes);
      result.transfer_operations = saturating_add_u32(result.transfer_operations, work.operations);
    }
  }
  return result;
}

ContextCostModel generic_context_cost_model() noexcept {
  ContextCostModel model;
  model.transfer[0] = {100000, 12000, 107374182};
  model.transfer[1] = {50000, 12000, 107374182};
  model.transfer[2] = {25000, 12000, 42949673};
  model.prefill = {40813570, 1012273154411951, 30497396515, 5986585, 23710212854694};
  return model;
}

}  // namespace drelix::runtime
