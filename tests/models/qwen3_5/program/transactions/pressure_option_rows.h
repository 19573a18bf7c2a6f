// Owner options as the Program offers them, for tests that compose a
// pressure choice by hand: a whole release as the Program makes it, and a
// lesser option completed with the action lists and drop shares its row's
// treatment of the owner takes as the stores are now.
#pragma once

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"

namespace drelix::models::qwen3_5::testing {

inline runtime::PressureOwnerTarget whole_private_option(const Program& p, const ContinuationHandle& h) {
  const SequenceStorage& storage = p.impl()->storage();
  return make_private_pressure_owner(storage, storage.continuation(h.slot));
}

inline runtime::PressureOwnerTarget whole_shared_option(const Program& p, const SharedPrefixHandle& h) {
  const SequenceStorage& storage = p.impl()->storage();
  return make_shared_pressure_owner(storage, storage.shared_prefix(h.slot));
}

inline runtime::PressureOwnerTarget private_option(const Program& p, const ContinuationHandle& h,
                                                   runtime::PressureOwnerTarget o) {
  const SequenceStorage& storage = p.impl()->storage();
  const PressureVictim row = private_pressure_row(h, o);
  if (row.disposition == 0 || row.disposition == 2) {
    if (const std::optional<ProgramImpl::PressureVictimKv> kv = p.impl()->pressure_victim_kv(row)) {
      o.main_kv_actions = kv->actions;
      o.backend_kv_actions = kv->backend_actions;
    }
  }
  if (!o.checkpoint_drops.empty()) {
    const std::optional<runtime::PressureOwnerTarget> dropped =
        project_private_pressure_action(storage, storage.continuation(h.slot), o.checkpoint_drops);
    if (dropped) o.drop_freed = dropped->drop_freed;
  }
  o.checkpoint_inventory = static_cast<std::uint32_t>(o.checkpoint_drops.size());
  if (o.owner_key == 0) o.owner_key = 1;
  return o;
}

inline runtime::PressureOwnerTarget shared_option(const Program& p, const SharedPrefixHandle& h,
                                                  runtime::PressureOwnerTarget o) {
  const SequenceStorage& storage = p.impl()->storage();
  if (o.row.disposition == 0 || o.row.disposition == 2) {
    if (const std::optional<PressureVictimKvActions> kv =
            shared_victim_kv(storage, storage.shared_prefix(h.slot), o.row.disposition,
                             {o.row.kv_pages, o.row.backend_kv_pages}, {}, o.row.kv_host_bytes)) {
      o.main_kv_actions = kv->actions;
      o.backend_kv_actions = kv->backend_actions;
    }
  }
  o.shared_owner = 1;
  if (o.owner_key == 0) o.owner_key = 1;
  return o;
}

}  // namespace drelix::models::qwen3_5::testing
