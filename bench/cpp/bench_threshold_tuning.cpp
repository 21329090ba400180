// Speed of threshold tuning on 48,000 held-out rows (the held-out side of the threshold benchmark):
// the counting sweep for three of the tuning measures, best of several passes, and the threshold
// each applies, which must not change unless the tuning rule does.
//
// Build (after scripts/build, which leaves the core library in build/main) and run from the
// repository root:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/cpp/bench_threshold_tuning.cpp build/main/libtorvo_core.a \
//       -L"$VIRTUAL_ENV/lib" -ltbb -Wl,-rpath,"$VIRTUAL_ENV/lib" -o build/bench_threshold_tuning && build/bench_threshold_tuning
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "meta/threshold.hpp"

using namespace torvo;

int main() {
  const std::size_t n = 48000;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> p(n);
  std::vector<std::uint64_t> truth(n);
  for (std::size_t i = 0; i < n; ++i) {
    truth[i] = rng() % 5 == 0;  // one positive in five
    const double z = noise(rng) + (truth[i] ? 1.5 : 0.0);
    p[i] = 1.0 / (1.0 + std::exp(-z));
  }
  std::vector<std::unique_ptr<Measure>> measures;
  measures.push_back(std::make_unique<F1Score>());
  measures.push_back(std::make_unique<BalancedAccuracy>());
  measures.push_back(std::make_unique<Mcc>());
  for (const auto& m : measures) {
    double best_ms = 1e300, threshold = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
      const auto start = std::chrono::steady_clock::now();
      threshold = tune_threshold(p, truth, *m).value();
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      best_ms = std::min(best_ms, took.count());
    }
    std::printf("%-28s %8.2f ms  threshold %.17g\n", std::string(m->id()).c_str(), best_ms, threshold);
  }
}
