// The context-cost model: coefficients of transfer and prefill durations and
// the cost functions every context-cache planner calls. Costs are nanoseconds
// in saturating unsigned 64-bit arithmetic (2^64 - 1 = unbounded). The
// functions are pure, allocate nothing and never throw; the model is built
// once at engine start-up and read on the scheduler thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/planning/context_work.h"

namespace drelix::runtime {

struct TransferCostCoefficients {
  std::uint64_t batch_ns = 0;         // fixed cost of a non-empty batch
  std::uint64_t operation_ns = 0;     // per copy operation
  std::uint64_t ns_per_byte_q32 = 0;  // ns per byte x 2^32
};

struct PrefillCostCoefficients {
  std::uint64_t chunk_ns = 0;
  std::uint64_t token_ns_q32 = 0;
  std::uint64_t attention_pair_ns_q32 = 0;
  std::uint64_t vision_item_ns = 0;
  std::uint64_t vision_patch_ns_q32 = 0;
};

// The three transfer triples and the prefill of one materialization: what
// each triple holds is defined by the assessment that fills it.
struct MaterializationCostInput {
  std::array<models::qwen3_5::TransferWork, 3> t1;  // d2h, h2d, d2d
  std::array<models::qwen3_5::TransferWork, 3> t2;
  std::array<models::qwen3_5::TransferWork, 3> t3;
  models::qwen3_5::PrefillWork prefill;
};

struct CostBreakdown {
  std::uint64_t critical_cost = 0;
  std::uint64_t total_cost = 0;
  std::uint64_t transfer_bytes = 0;
  std::uint32_t transfer_operations = 0;
};

struct ContextCostModel {
  // Indexed by direction code: d2h, h2d, d2d.
  std::array<TransferCostCoefficients, 3> transfer{};
  PrefillCostCoefficients prefill{};

  // 0 for empty work in any direction; 2^64 - 1 for a direction >= 3;
  // otherwise max(batch + operations x operation, q32(bytes, per byte)).
  std::uint64_t transfer_cost(std::uint8_t direction,
                              const models::qwen3_5::TransferWork& work) const noexcept;
  std::uint64_t transfer_set_cost(const models::qwen3_5::TransferWork& d2h,
                                  const models::qwen3_5::TransferWork& h2d,
                                  const models::qwen3_5::TransferWork& d2d) const noexcept;
  // Items of one direction are summed and priced as one batch.
  std::uint64_t transfer_list_cost(
      std::span<const models::qwen3_5::ContextTransfer> transfers) const noexcept;
  std::uint64_t prefill_cost(const models::qwen3_5::PrefillWork& work) const noexcept;
  // The cheapest alternative; 2^64 - 1 for an empty list.
  std::uint64_t cheapest_recovery_cost(
      std::span<const models::qwen3_5::RecoveryAlternative> alternatives) const noexcept;
  CostBreakdown cost_breakdown(const MaterializationCostInput& input) const noexcept;
};

// The coefficients used where nothing more specific is known.
ContextCostModel generic_context_cost_model() noexcept;

}  // namespace drelix::runtime
