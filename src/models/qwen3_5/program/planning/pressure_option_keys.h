// The 64-bit keys that name a pressure owner's lesser options to the
// planning session. A key folds the option's StateImage action kinds and
// KV runs (those it extends first, then those it adds); an option that
// only drops checkpoints is named by its drop list, and one that drops
// checkpoints beside its actions joins the two keys. Keys order exact ties
// and tell options apart; they never change what an option does. Pure
// functions, never 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"

namespace drelix::models::qwen3_5 {

// The actions of one option: its StateImage action kinds in order and its
// KV runs per plane.
struct PressureOptionActions {
  std::vector<std::uint8_t> states;
  std::vector<PressureKvAction> main;
  std::vector<PressureKvAction> backend;
};

bool same_pressure_actions(const PressureOptionActions& a, const PressureOptionActions& b) noexcept;

// The running fold of a private (shared = false) or shared option's key.
class PressureOptionKey {
 public:
  explicit PressureOptionKey(bool shared) noexcept;
  void add_state(std::uint8_t kind) noexcept;
  // `backend`: the Backend plane (else Main).
  void add_kv(const PressureKvAction& action, bool backend) noexcept;
  // Every action of `actions`: states, then Main, then Backend runs.
  void add(const PressureOptionActions& actions) noexcept;
  std::uint64_t value() const noexcept { return h_ == 0 ? 1 : h_; }

 private:
  std::uint64_t h_;
  std::uint64_t multiplier_;
  bool shared_;
};

// The key of an option with `actions` built on a base option's
// `base` actions: the base's fold first, then the actions the base lacks.
std::uint64_t pressure_option_key(bool shared, const PressureOptionActions* base,
                                  const PressureOptionActions& actions) noexcept;
// The key of an option's actions apart from its checkpoint drops.
std::uint64_t isolated_pressure_option_key(bool shared, const PressureOptionActions& actions) noexcept;
// The key of a checkpoint-drop option (key `drops`) joined with an option
// of actions alone (key `isolated`).
std::uint64_t composed_pressure_option_key(std::uint64_t drops, std::uint64_t isolated) noexcept;

}  // namespace drelix::models::qwen3_5
