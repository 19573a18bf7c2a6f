/*
 * Binds the parameters the engine asks for to the artifact through the load session, and later
 * turns those bindings into weight views. declare records each parameter with its uses and returns
 * its list position, which find_use and the materialized list both accept. Materializing consumes
 * the declarations, so lookups through them have to be finished by then.
 */
#include "models/qwen3_5/loading/parameter_declarations.h"

#include <cmath>
#include <stdexcept>

#include "artifact/artifact_error.h"

namespace drelix::models::qwen3_5 {

using artifact::ArtifactError;

namespace {

constexpr std::string_view kDivisorRole = "activation_input_divisor";

}  // namespace

std::string draft_component_name(std::uint8_t speculative_backend) {
  switch (speculative_backend) {
    case 1:
      return "mtp";
    case 2:
      return "dflash";
    case 3:
      return "dflash2";
    default:
      return {};
  }
}

ParameterIndex ParameterDeclarationSet::declare(std::string name, std::vector<std::uint64_t> shape,
                                                std::vector<std::string> inputs,
                                                std::optional<QType> value_type) {
  // Checked before the session is touched, so a repeated name leaves no second binding behind.
  if (index_.contains(name)) throw ArtifactError(name + ": duplicate model parameter declaration");
  ParameterDeclaration declaration;
  declaration.binding =
      session_->declare_parameter(name, std::move(shape), artifact::BackingKind::Device, value_type);
  for (std::string& input : inputs) {
    const artifact::Use& use = session_->use(name, input);
    if (!use.activation_policy) throw ArtifactError(name + "@" + input + ": missing activation policy");
    UseSpec spec{input, *use.activation_policy, std::nullopt};
    // The activation divisor is the sole auxiliary accepted. Its value is read and validated now,
    // so a bad one fails while declaring rather than when the native weights are built. A use
    // without auxiliaries leaves the divisor empty.
    for (const auto& [role, binding] : use.auxiliaries) {
      if (role != kDivisorRole) throw ArtifactError(name + "@" + input + ": unknown auxiliary " + role);
      const float divisor = session_->owning_host_values(binding, QType::FP32).as_fp32_scalar();
      if (!std::isfinite(divisor) || !(divisor > 0.0f)) {
        throw ArtifactError(name + "@" + input + ": activation divisor must be positive finite FP32");
      }
      spec.activation_divisor = divisor;
    }
    spec.input = std::move(input);
    declaration.uses.push_back(std::move(spec));
  }
  const artifact::Directory& directory = session_->directory();
  for (const artifact::Part& part : declaration.binding.parts) {
    declaration.object_ids.push_back(directory.object(part.object_index).id);
  }
  // The size before the push is the position the new entry will take: the first parameter gets 0.
  const ParameterIndex index = declarations_.size();
  index_.emplace(std::move(name), index);
  declarations_.push_back(std::move(declaration));
  return index;
}

// The returned use is the input's position in the list given to declare, found by a linear search.
UseRef ParameterDeclarationSet::find_use(ParameterIndex parameter, const std::string& input) const {
  const ParameterDeclaration& declaration = declarations_.at(parameter);
  for (std::uint64_t i = 0; i < declaration.uses.size(); ++i) {
    if (declaration.uses[i].input == input) return {parameter, i};
  }
  throw ArtifactError(declaration.binding.name + ": unresolved Use " + input);
}

std::vector<MaterializedParameter> materialize_parameters(std::vector<ParameterDeclaration>& declarations,
                                                          std::span<const artifact::ObjectBacking> objects) {
  std::vector<MaterializedParameter> parameters;
  parameters.reserve(declarations.size());
  for (ParameterDeclaration& declaration : declarations) {
    // The view must be made while the binding is intact, because the next statement moves its name
    // away.
    WeightView view = artifact::materialize_regions(declaration.binding, objects);
    parameters.push_back({std::move(declaration.binding.name), std::move(declaration.object_ids),
                          std::move(view), std::move(declaration.uses)});
  }
  return parameters;
}

}  // namespace drelix::models::qwen3_5
