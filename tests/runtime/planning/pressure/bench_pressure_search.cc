// Planning time of one admission under memory pressure, by owner count:
// a root and three cached continuations the prompt extends compete, and
// either a quarter of the owners or 24 pages' worth must give way. Runs the
// search on the steady clock with a 10 ms admission pass, as the engine
// does (a pass weighs at most the owners of owner_selection.h, more only
// when fewer cannot make room).
// usage: bench_pressure_search [admissions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/planning/pressure/pressure_search.h"

namespace {

using namespace drelix::runtime;
using drelix::models::qwen3_5::ContextResources;
using drelix::models::qwen3_5::PrefillWork;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PressureProblem make_problem(std::uint32_t owners, std::uint32_t pages_short, const ContextCostModel& model,
                             std::uint32_t seed) {
  PressureProblem p;
  p.capacity.main_kv_pages = owners * 8;
  for (std::uint32_t u = 0; u < owners; ++u) {
    PressureOwner o;
    o.released.main_kv_pages = 4 + (u * 7 + seed) % 5;
    o.released.state_images = 1;
    o.retention_kind = static_cast<std::uint8_t>(1 + (u + seed) % 3);
    o.supplies_destination = true;
    const std::uint64_t tokens = 64 + (u * 37 + seed * 11) % 960;
    const PrefillWork rebuild{1 + tokens / 512, tokens, 0, 0, 0};
    o.checkpoints.push_back({1u << (u % 32), model.prefill_cost(rebuild), 0, 1 + u % 4, u});
    // Rebuilt from the root, or resumed in place at no cost: the plan's
    // value of a released owner comes from these alternatives.
    o.checkpoints.back().alternatives = {{{}, {}, {}, rebuild}, {}};
    // The owner side's record of its release, as the engine's owners carry
    // it: the checkpoint is dropped and only its rebuild is left. Guidance
    // and the assessed plans value the release from it.
    o.recovery = {{o.checkpoints.back().key, {{{}, {}, {}, rebuild}}, 0}};
    o.recovery_work = 2;
    p.owners.push_back(o);
  }
  for (std::uint32_t c = 0; c < 4; ++c) {
    PressureCandidate k;
    k.id = c;
    const std::uint64_t tokens = c == 0 ? 2048 : 2048 - 256 * c;
    k.cost_input.prefill = PrefillWork{1 + tokens / 512, tokens, 0, 0, 0};
    k.cached_tokens = static_cast<std::uint32_t>(2048 - tokens);
    k.shortfall.main_kv_pages = pages_short;
    k.has_destination = c != 0;
    if (c != 0) k.source_owner = c - 1;
    p.candidates.push_back(k);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int admissions = argc > 1 ? std::atoi(argv[1]) : 20;
  const ContextCostModel model = generic_context_cost_model();
  PressureSearchLedger ledger;
  struct Shape {
    std::uint32_t owners;
    std::uint32_t pages_short;
  };
  for (const auto [owners, pages_short] : {Shape{16, 24}, Shape{256, 384}, Shape{256, 24}}) {
    std::vector<double> times;
    PressureSearchStatistics last;
    std::size_t victims = 0;
    for (int a = 0; a < admissions; ++a) {
      PressureProblem p = make_problem(owners, pages_short, model, static_cast<std::uint32_t>(a));
      const std::int64_t start = now_ns();
      p.clock = AdmissionClock{start, 10'000'000, 1, nullptr, start + 1'000'000'000};
      p.call_start = start;
      p.cost_model = &model;
      p.now = now_ns;
      const auto plan = plan_materialization_pressure(ledger, p);
      times.push_back(static_cast<double>(now_ns() - start) / 1e6);
      if (plan) {
        last = plan->measures;
        victims = plan->victims.size();
      }
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "owners %3u, %3u pages short: median %.2f ms, max %.2f ms per admission; last: stop %s, "
        "targets %u, work %llu, %zu owners released%s\n",
        owners, pages_short, times[times.size() / 2], times.back(), search_stop_reason_name(last.stop_reason),
        last.targets_evaluated, static_cast<unsigned long long>(last.search_work), victims,
        last.selected_maximal_fallback != 0 ? " (all-evicting fallback)" : "");
  }
  return 0;
}
