// The tests' access to a StateImageStore's private state: one definition of
// the store's friend for every test that reaches into it.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/state_image_store.h"

namespace drelix::models::qwen3_5 {

class StateImageStoreTestAccess {
 public:
  static const StateImageSlot& at(const StateImageStore& store, std::uint32_t i) { return store.slots_[i]; }
  static void set_counters(StateImageStore& store, std::uint64_t value) {
    store.identity_counter_ = value;
    store.binding_counter_ = value;
  }
};

}  // namespace drelix::models::qwen3_5
