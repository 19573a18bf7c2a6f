#include "runtime/planning/context_planner.h"

#include <stdexcept>

namespace drelix::runtime {

SessionHashes admission_session_hashes(const SessionKeyRecord& key, std::uint64_t publication_order) {
  if (!key.present) return {publication_order, publication_order ^ 0xd6e8feb86659fd93ULL};
  // Hash A is the session index's hash of the key.
  std::uint64_t b = 0x9e3778b97f4a7da6ULL;
  const std::size_t length = std::min<std::size_t>(key.length, key.bytes.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t byte = key.bytes[i];
    b = (b ^ ((b >> 2) + 0x9e3779b97f4a7c15ULL + byte + (b << 6))) * 0xd6e8feb86659fd93ULL;
  }
  return {session_key_hash(key), b};
}

RootAdmissionPlan plan_root_admission(
    const ResourceManager& resources, bool program_has_transaction, const RootAdmissionRequest& request,
    const std::function<bool()>& fits_capacity,
    const std::function<std::optional<RootAssessment>(std::uint32_t)>& assess) {
  if (resources.transaction_kind() != TransactionKind::None || program_has_transaction) return {};
  if (request.publication_order == 0) throw std::invalid_argument("request publication order is zero");
  if (!fits_capacity()) return {AdmissionPlanStatus::Never, std::nullopt};
  const std::optional<std::uint32_t> lane = resources.free_lane();
  const std::optional<std::uint32_t> cell = resources.free_publication_cell();
  if (!lane || !cell) return {};
  const std::optional<RootAssessment> root = assess(*lane);
  if (!root) throw std::logic_error("Program rejected isolated root planning");
  if (!root->fits_now) return {};
  ResourceChoice choice;
  choice.lane = *lane;
  choice.candidate_present = true;
  choice.program_epoch = root->program_epoch;
  choice.publication_cell = *cell;
  choice.session_key = request.session_key;
  choice.retention_kind = request.retention_kind;
  choice.session_continuation = request.session_continuation;
  choice.publication_order = request.publication_order;
  return {root->restore ? AdmissionPlanStatus::ReadyWithRestore : AdmissionPlanStatus::Ready,
          std::move(choice)};
}

}  // namespace drelix::runtime
