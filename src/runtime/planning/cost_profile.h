// The context-cost profile: the cost model of one engine, resolved once at
// start-up from the device's hardware class, the model identity digest, the
// compiled defaults and an optional preset file, with the source of its
// transfer and prefill parts for the start-up report. Resolved on the thread
// that constructs the engine; immutable afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/planning/cost_model.h"
#include "runtime/planning/cost_presets.h"

namespace drelix::runtime {

// Where a part of the profile came from.
enum class ContextCostSource : std::uint8_t {
  GenericDefault = 0,
  CompiledDefault = 1,
  External = 2,
};

struct ContextCostProfile {
  ContextCostModel model;
  // ContextCostSource codes, as ModelInfo and the start-up report carry them.
  std::uint8_t transfer_source = 0;
  std::uint8_t prefill_source = 0;
  std::string hardware_class;
  std::string prefill_identity;            // the model identity digest
  std::filesystem::path preset_path;       // empty when no preset file was given
};

// Lower-case letters and digits of the device name joined by single "-",
// prefixed "nvidia-" unless already so, then "-sm" + major + minor:
// "NVIDIA GeForce RTX 5090", 12.0 -> "nvidia-geforce-rtx-5090-sm120".
std::string hardware_class_for_device(std::string_view device_name, int major, int minor);

// The compiled presets, validated on each resolution; built once per process.
const std::vector<MachineCostPreset>& compiled_context_cost_presets();

// std::invalid_argument "context-cost identity contains an empty component"
// for an empty class or identity; the preset file's read and parse errors.
ContextCostProfile resolve_context_cost_profile(std::string_view hardware_class,
                                                std::string_view prefill_identity,
                                                const std::filesystem::path& preset_path);

}  // namespace drelix::runtime
