// Benchmark of the reference linear algebra (a program, not a test): GEMV
// (T = 1) and GEMM (T = 64) over 2048 x 2048 Q8 and BF16 weights in their
// GEMV/SIMT arithmetic, in GFLOP/s and as a fraction of the machine's FP32
// peak (hardware threads x clock x 32 FLOP/cycle for two 8-wide FMA units).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace {

double clock_ghz() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1000.0;
  }
  return 3.0;
}

}  // namespace

int main() {
  const std::int64_t n = 2048, k = 2048;
  const double peak = std::thread::hardware_concurrency() * clock_ghz() * 32.0;
  std::printf("peak estimate: %.0f GFLOP/s (%u threads, %.2f GHz, 32 FLOP/cycle)\n", peak,
              std::thread::hardware_concurrency(), clock_ghz());
  std::mt19937 rng(5);
  for (drelix::QType q : {drelix::QType::Q8_G32_FP16, drelix::QType::BF16}) {
    auto hw = linear_test::random_weight(q, n, k, rng);
    for (std::int64_t t : {1, 64}) {
      std::vector<std::uint16_t> x(static_cast<std::size_t>(t * k), drelix::float_to_bf16(0.5f));
      std::vector<std::uint16_t> out(static_cast<std::size_t>(t * n));
      ops::reference::LinearProblem p;
      p.weight = &hw->weight;
      p.x = x.data();
      p.tokens = t;
      p.out = out.data();
      p.out_token_stride = n;
      double best = 1e30;
      for (int rep = 0; rep < 7; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        ops::reference::linear(p);
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      const double gflops = 2.0 * n * k * t / best / 1e9;
      std::printf("%-5s T=%-3lld %8.3f ms %8.1f GFLOP/s  %5.1f%% of peak\n",
                  q == drelix::QType::BF16 ? "BF16" : "Q8", static_cast<long long>(t), best * 1e3, gflops,
                  100.0 * gflops / peak);
    }
  }
  return 0;
}
