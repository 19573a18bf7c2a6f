// The BF16 linear_add unit table: which instance serves which T.
#include "ops/linear_add/bf16/bf16_linear_add_units.h"

#include <stdexcept>
#include <string_view>

#include "ops/linear/bf16/bf16_instance_table.h"

namespace ops::detail {
namespace {

constexpr const char* kInstances[kBf16LinearAddUnits] = {
    "add_gemv",     "add_simt2",  "add_simt3",       "add_simt4",  "add_mma_k256",
    "add_mma_k192", "add_tma_32", "add_tma_64_k128", "add_tma_64", "add_tma_128"};

}  // namespace

int bf16_linear_add_unit(std::int64_t t) {
  if (t < 1) throw std::logic_error("bf16 linear_add: no unit serves T below 1");
  if (t <= 4) return static_cast<int>(t - 1);  // decode, then SIMT by T - 2
  if (t <= 32) return 4;
  if (t <= 64) return 5;
  if (t <= 96) return 6;
  if (t <= 128) return 7;
  return t <= 256 ? 8 : 9;
}

const char* bf16_linear_add_instance_name(int index) {
  if (index < 0 || index >= kBf16LinearAddUnits) throw std::logic_error("bf16 linear_add: unknown unit");
  return kInstances[index];
}

Bf16Band bf16_linear_add_band(int index) {
  const std::string_view name = bf16_linear_add_instance_name(index);
  for (const Bf16InstanceEntry& entry : kBf16Instances) {
    if (name == entry.name) return {entry.shape};
  }
  throw std::logic_error("bf16 linear_add: unit names no instance");
}

}  // namespace ops::detail
