/*
 * Looks up KV execution rows for a sequence and range-checks the tokens a round returned; the
 * lookups report a missing or stale binding as -1, while a bad token throws.
 */
#include "models/qwen3_5/program/decode/round_environment.h"

#include <stdexcept>

#include "models/qwen3_5/program/program_config.h"

namespace drelix::models::qwen3_5 {

std::int32_t main_kv_row(const SequenceStorage& storage, const PrivateContinuation& c) {
  const KvAddressSpaceTable& table = *storage.stores().main_kv;
  if (!c.bundle.present || !table.is_live(c.bundle.main) || !table.activity(c.bundle.main)) return -1;
  return table.execution_row(c.bundle.main).row();
}

std::int32_t backend_kv_row(const SequenceStorage& storage, const PrivateContinuation& c) {
  const KvAddressSpaceTable* table = storage.stores().backend_kv;
  // Storage may have no backend table, so the null test comes first.
  if (table == nullptr || !c.bundle.present || !c.bundle.has_backend || !table->is_live(c.bundle.backend) ||
      !table->activity(c.bundle.backend)) {
    return -1;
  }
  return table->execution_row(c.bundle.backend).row();
}

// The domain is converted first, so an oversized one throws even when count is 0. A domain of 100
// accepts 0 to 99.
void check_public_tokens(const RoundEnvironment& env, const std::int32_t* tokens, std::uint64_t count) {
  const std::int32_t domain = checked_tensor_dim(env.public_token_domain);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (tokens[i] < 0 || tokens[i] >= domain) {
      throw std::runtime_error("target returned a token outside the public token domain");
    }
  }
}

}  // namespace drelix::models::qwen3_5
