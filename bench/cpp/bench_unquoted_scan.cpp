// Speed of the quote-free record count on one core: a generated 1,000,000 x 10 numeric table
// (about 100 MB in memory) counted in 1 MB chunks as the loader splits a file; prints GB/s (best of
// several passes) and the totals, which must not change between versions.
//
// Build and run from the repository root, pinned to one core:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/cpp/bench_unquoted_scan.cpp src/data/unquoted_scan.cpp -o build/bench_unquoted_scan && taskset -c 0 build/bench_unquoted_scan
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "data/unquoted_scan.hpp"

int main() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  std::string text = "a,b,c,d,e,f,g,h,i,j\n";
  char cell[32];
  for (int r = 0; r < 1000000; ++r) {
    for (int c = 0; c < 10; ++c) {
      const int n = std::snprintf(cell, sizeof cell, c ? ",%.6f" : "%.6f", value(rng));
      text.append(cell, static_cast<std::size_t>(n));
    }
    text += '\n';
  }
  const std::size_t size = text.size();
  text.append(64, '\0');

  constexpr std::size_t kChunk = std::size_t{1} << 20;
  double best = 1e9;
  std::uint64_t records = 0, lines = 0;
  for (int pass = 0; pass < 15; ++pass) {
    records = lines = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t begin = 0; begin < size;) {
      const auto scan = torvo::data::scan_unquoted(text.data(), size, begin, begin + kChunk);
      if (!scan) return 1;
      records += scan->records;
      lines += scan->lines;
      begin = scan->end;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%zu bytes: %.2f ms, %.2f GB/s (records %llu, lines %llu)\n", size, best * 1e3, size / best / 1e9,
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(lines));
  return 0;
}
