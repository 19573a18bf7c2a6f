// Context-cost presets: measured transfer and prefill coefficients per
// hardware class and per model identity, read from the JSON preset file
// (schema version 3) or compiled in. Read once at engine start-up on the
// constructing thread; every failure is an exception and yields no list.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/planning/cost_model.h"

namespace drelix::runtime {

// Largest preset file or text accepted, and the deepest JSON nesting.
inline constexpr std::uint64_t kMaxContextCostPresetBytes = 16ull << 20;
inline constexpr int kMaxContextCostPresetDepth = 64;

struct PrefillCostPreset {
  std::string prefill_signature;  // model identity digest
  PrefillCostCoefficients coefficients;
};

struct MachineCostPreset {
  std::string hardware_class;
  std::array<TransferCostCoefficients, 3> transfer{};  // d2h, h2d, d2d
  bool has_transfer = false;
  std::vector<PrefillCostPreset> prefill;
};

// The whole file as bytes. std::runtime_error "failed to open context-cost
// preset file: <path>" when it cannot be opened or read; a file above
// kMaxContextCostPresetBytes: "context-cost preset file is too large: <path>".
std::string read_context_cost_preset_file(const std::filesystem::path& path);

// Parses and checks one preset document; `source` starts every member path in
// the messages (std::invalid_argument).
std::vector<MachineCostPreset> parse_context_cost_presets(std::string_view text,
                                                          std::string_view source);

// The semantic checks of a list (std::invalid_argument).
void validate_machine_cost_presets(const std::vector<MachineCostPreset>& presets,
                                   std::string_view source);

}  // namespace drelix::runtime
