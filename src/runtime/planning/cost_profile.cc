/*
 * Builds an engine's cost profile in layers: the generic model first, then the compiled presets,
 * then the optional preset file. Each layer replaces the transfer part and the prefill part
 * separately, so one profile can mix sources, and the source codes record the last layer that
 * supplied each part. The hardware class selects a machine entry by exact string match, and the
 * model identity selects a prefill entry inside it. An exception from validation, reading or
 * parsing leaves the caller without a profile.
 */
#include "runtime/planning/cost_profile.h"

#include <stdexcept>

namespace drelix::runtime {

namespace {

constexpr std::string_view kCompiledLabel = "compiled context-cost defaults";

// Placeholder keys until the identity digests of the measured model
// configurations are recorded: a model not listed here prices its prefill
// with the generic coefficients.
constexpr const char* kMeasuredIdentities[4] = {
    "9546bfbd1f2d0aae3091d01c680f7b30755f1bb7e48ef1029a8ebe731a288792",
    "53bec7517dcaca823c4cae91a8a42d9fa100d6ec4a95f9658f1d07bee50463c5",
    "8bf81876993e450948fea3f6360191cb9dc47729b9bf2ab41bddb002f6bb480f",
    "140ba511d30ae5777b7e9bc84ab671b2424cd86cc872d7237943fb1162b42fbd",
};

std::vector<MachineCostPreset> build_compiled_presets() {
  MachineCostPreset rtx5090;
  rtx5090.hardware_class = "nvidia-geforce-rtx-5090-sm120";
  rtx5090.has_transfer = true;
  rtx5090.transfer[0] = {48655, 7433, 91692315};
  rtx5090.transfer[1] = {0, 8457, 83354284};
  rtx5090.transfer[2] = {3343, 9520, 2658314};
  const PrefillCostCoefficients generic = generic_context_cost_model().prefill;
  const PrefillCostCoefficients measured = {14672989, 375800765711778, 8200474657, 5860255,
                                            23832529381413};
  // Identities 0 and 1 get the generic coefficients, 2 and 3 the measured ones; a match on any of
  // the four still marks the prefill as a compiled default.
  for (int i = 0; i < 4; ++i) {
    rtx5090.prefill.push_back({kMeasuredIdentities[i], i < 2 ? generic : measured});
  }
  return {rtx5090};
}

// The first entry of a class wins. The pointer refers into `presets` and is good only while that
// list lives unchanged.
const MachineCostPreset* find_machine(const std::vector<MachineCostPreset>& presets,
                                      std::string_view hardware_class) {
  for (const MachineCostPreset& machine : presets) {
    if (machine.hardware_class == hardware_class) return &machine;
  }
  return nullptr;
}

// Takes what the machine of `presets` offers for the profile's class and
// identity, marking each part taken with `source`.
void apply_presets(const std::vector<MachineCostPreset>& presets, ContextCostSource source,
                   ContextCostProfile& profile) {
  const MachineCostPreset* machine = find_machine(presets, profile.hardware_class);
  if (machine == nullptr) return;
  // An entry without transfer data leaves the earlier layer's transfer part and its source code in
  // place, so it overrides the prefill alone.
  if (machine->has_transfer) {
    profile.model.transfer = machine->transfer;
    profile.transfer_source = static_cast<std::uint8_t>(source);
  }
  for (const PrefillCostPreset& entry : machine->prefill) {
    if (entry.prefill_signature == profile.prefill_identity) {
      profile.model.prefill = entry.coefficients;
      profile.prefill_source = static_cast<std::uint8_t>(source);
      break;
    }
  }
}

}  // namespace

// A run of other bytes becomes one dash, none at the start, and a trailing one is popped: "Card X
// (2)" with 7 and 5 gives "card-x-2" and then "nvidia-card-x-2-sm75".
std::string hardware_class_for_device(std::string_view device_name, int major, int minor) {
  std::string result;
  for (const char byte : device_name) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      result.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      result.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!result.empty() && result.back() != '-') {
      result.push_back('-');
    }
  }
  while (!result.empty() && result.back() == '-') result.pop_back();
  // A name without ASCII letters or digits becomes "gpu" and then "nvidia-gpu", so the class is
  // never empty.
  if (result.empty()) result = "gpu";
  if (result != "nvidia" && !result.starts_with("nvidia-")) result = "nvidia-" + result;
  return result + "-sm" + std::to_string(major) + std::to_string(minor);
}

const std::vector<MachineCostPreset>& compiled_context_cost_presets() {
  static const std::vector<MachineCostPreset> presets = build_compiled_presets();
  return presets;
}

ContextCostProfile resolve_context_cost_profile(std::string_view hardware_class,
                                                std::string_view prefill_identity,
                                                const std::filesystem::path& preset_path) {
  if (hardware_class.empty() || prefill_identity.empty()) {
    throw std::invalid_argument("context-cost identity contains an empty component");
  }
  ContextCostProfile profile;
  profile.model = generic_context_cost_model();
  profile.hardware_class = std::string(hardware_class);
  profile.prefill_identity = std::string(prefill_identity);
  profile.preset_path = preset_path;

  const std::vector<MachineCostPreset>& compiled = compiled_context_cost_presets();
  validate_machine_cost_presets(compiled, kCompiledLabel);
  apply_presets(compiled, ContextCostSource::CompiledDefault, profile);

  if (!preset_path.empty()) {
    const std::string label = preset_path.string();
    const std::vector<MachineCostPreset> external =
        parse_context_cost_presets(read_context_cost_preset_file(preset_path), label);
    // Applied last, so whatever the file offers for this class and identity wins over the compiled
    // values.
    apply_presets(external, ContextCostSource::External, profile);
  }
  return profile;
}

}  // namespace drelix::runtime
