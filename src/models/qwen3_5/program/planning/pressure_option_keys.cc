/*
 * Folds an option's StateImage kinds and KV runs into a 64-bit key by repeated xor and wrapping
 * multiply. The result depends on order: states go first, then Main runs, then Backend runs. The
 * running fold serves options built from nothing or on a base, while the isolated and composed
 * keys use their own starts or mixing. A final 0 becomes 1.
 */
#include "models/qwen3_5/program/planning/pressure_option_keys.h"

#include <algorithm>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kPrivateStart = 0x14650fb0739d0383ull;
constexpr std::uint64_t kSharedStart = 0x100000001b3ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;
constexpr std::uint64_t kMainTag = 0x4d41494eull;          // MAIN
constexpr std::uint64_t kBackendTag = 0x4241434bull;       // BACK
constexpr std::uint64_t kSharedMainTag = 0x534d41494eull;  // SMAIN
constexpr std::uint64_t kSharedBackendTag = 0x534241434bull;
constexpr std::uint64_t kIsolatedPrivate = 0x5052495641544550ull;  // PRIVATEP
constexpr std::uint64_t kIsolatedShared = 0x5348415245445052ull;   // SHAREDPR
constexpr std::uint64_t kCombined = 0x434f4d42494e4544ull;         // COMBINED

bool same_run(const PressureKvAction& a, const PressureKvAction& b) {
  return a.first_page == b.first_page && a.page_count == b.page_count && a.kind == b.kind;
}

// The tag goes in first, so the same run on Main and on Backend folds differently.
std::uint64_t fold_kv(std::uint64_t h, std::uint64_t tag, const PressureKvAction& a, std::uint64_t m) {
  h = (h ^ tag) * m;
  h = (h ^ a.first_page) * m;
  h = (h ^ a.page_count) * m;
  return (h ^ static_cast<std::uint64_t>(a.kind)) * m;
}

}  // namespace

bool same_pressure_actions(const PressureOptionActions& a, const PressureOptionActions& b) noexcept {
  const auto same = [](const std::vector<PressureKvAction>& x, const std::vector<PressureKvAction>& y) {
    // The four-iterator form also compares lengths, so a plane that is only a prefix of the other
    // is not equal. Order counts too.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_run);
  };
  return a.states == b.states && same(a.main, b.main) && same(a.backend, b.backend);
}

PressureOptionKey::PressureOptionKey(bool shared) noexcept
    : h_(shared ? kSharedStart : kPrivateStart),
      multiplier_(shared ? kPrivateStart : kPrime),
      shared_(shared) {}

// Kind 0 still changes the fold, since the multiply runs even when the xor does nothing.
void PressureOptionKey::add_state(std::uint8_t kind) noexcept { h_ = (h_ ^ kind) * multiplier_; }

void PressureOptionKey::add_kv(const PressureKvAction& action, bool backend) noexcept {
  const std::uint64_t tag =
      shared_ ? (backend ? kSharedBackendTag : kSharedMainTag) : (backend ? kBackendTag : kMainTag);
  h_ = fold_kv(h_, tag, action, multiplier_);
}

void PressureOptionKey::add(const PressureOptionActions& actions) noexcept {
  for (const std::uint8_t k : actions.states) add_state(k);
  for (const PressureKvAction& a : actions.main) add_kv(a, false);
  for (const PressureKvAction& a : actions.backend) add_kv(a, true);
}

std::uint64_t pressure_option_key(bool shared, const PressureOptionActions* base,
                                  const PressureOptionActions& actions) noexcept {
  PressureOptionKey key(shared);
  if (base == nullptr) {
    key.add(actions);
    return key.value();
  }
  // The whole base is folded even where the new actions no longer hold one of its runs.
  key.add(*base);
  for (const std::uint8_t k : actions.states)
    if (std::find(base->states.begin(), base->states.end(), k) == base->states.end()) key.add_state(k);
  const auto added = [&](const std::vector<PressureKvAction>& had, const std::vector<PressureKvAction>& now,
                         bool backend) {
    for (const PressureKvAction& a : now) {
      const bool kept =
          std::any_of(had.begin(), had.end(), [&](const PressureKvAction& b) { return same_run(a, b); });
      // A run is kept only if start, count and kind all match. Over a base run of pages 0 to 3, a
      // run of pages 0 to 5 counts as new, so both are folded, the base's first.
      if (!kept) key.add_kv(a, backend);
    }
  };
  added(base->main, actions.main, false);
  added(base->backend, actions.backend, true);
  return key.value();
}

std::uint64_t isolated_pressure_option_key(bool shared, const PressureOptionActions& actions) noexcept {
  // Only the start tells shared from private here; tags and multiplier are the same for both.
  std::uint64_t h = shared ? kIsolatedShared : kIsolatedPrivate;
  for (const std::uint8_t k : actions.states) h = (h ^ k) * kPrime;
  for (const PressureKvAction& a : actions.main) h = fold_kv(h, kMainTag, a, kPrime);
  for (const PressureKvAction& a : actions.backend) h = fold_kv(h, kBackendTag, a, kPrime);
  return h == 0 ? 1 : h;
}

std::uint64_t composed_pressure_option_key(std::uint64_t drops, std::uint64_t isolated) noexcept {
  std::uint64_t a = drops ^ kCombined;
  // The two keys enter differently, so swapping the arguments generally gives another key.
  a = a ^ ((a << 6) + (a >> 2) + isolated + 0x9e3779b97f4a7c15ull);
  return a == 0 ? 1 : a;
}

}  // namespace drelix::models::qwen3_5
