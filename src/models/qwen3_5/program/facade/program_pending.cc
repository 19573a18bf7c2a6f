// Program operations whose bodies are not built yet: each refuses plainly,
// so nothing pretends to work. A body that gets built moves out of here.
#include <stdexcept>

#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {
namespace {

[[noreturn]] void not_available(const char* operation) {
  throw std::logic_error(std::string(operation) + ": not available yet");
}

}  // namespace

std::optional<PressurePlanningCandidate> ProgramImpl::prepare_pressure_candidate(
    const IdentityMaterializationAssessment&, const frontend::FrontendPrompt&,
    std::span<const std::uint32_t>) {
  not_available("Program::prepare_pressure_candidate");
}

}  // namespace drelix::models::qwen3_5
