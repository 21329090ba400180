/*
 * Checks TimeSeriesCV's settings, works out how many forward windows fit in n samples, and builds
 * the splits window by window through TimeWindows::at. windows refuses a zero horizon, step,
 * min_train_size or sliding window, and any need larger than n; the need is summed in 128 bits, so
 * the message reports its true value. splits then lists each window's ranges as explicit train and
 * test index vectors.
 */
#include "resample/time_series.hpp"

#include <algorithm>
#include <string>

namespace torvo {

namespace {

// Decimal text of a sum of three unsigned 64-bit values (up to 66 bits).
std::string sum_text(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // The 128-bit sum holds three times 2^64 - 1 without wrapping; digits come out least significant
  // first, hence the reverse.
  unsigned __int128 v = static_cast<unsigned __int128>(a) + b + c;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

Result<TimeWindows> TimeSeriesCV::windows(std::size_t n) const {
  if (horizon == 0) return TorvoError::invalid_parameter("TimeSeriesCV horizon must be at least 1");
  if (step == 0) return TorvoError::invalid_parameter("TimeSeriesCV step must be at least 1");
  if (min_train_size == 0) return TorvoError::invalid_parameter("TimeSeriesCV min_train_size must be at least 1");
  if (max_window && *max_window == 0) {
    return TorvoError::invalid_parameter("TimeSeriesCV sliding window must be at least 1 sample");
  }
  const unsigned __int128 need = static_cast<unsigned __int128>(min_train_size) + gap + horizon;
  if (need > n) {
    return TorvoError::invalid_parameter("TimeSeriesCV needs at least min_train_size + gap + horizon = " +
                                         sum_text(min_train_size, gap, horizon) + " samples for one split, got " +
                                         std::to_string(n));
  }
  // From here min_train_size + gap + horizon <= n, so gap + horizon and n - (gap + horizon) cannot
  // wrap, and neither can any train end up to the last one.
  const std::uint64_t last_end = n - (gap + horizon);  // the largest train end that still fits
  // Example: n=10, min_train_size=3, gap=1, horizon=2, step=2 gives last_end=7 and
  // count=(7-3)/2+1=3, with train ends 3, 5 and 7.
  const std::uint64_t count = (last_end - min_train_size) / step + 1;
  return TimeWindows(min_train_size, step, gap, horizon, max_window, count);
}

TimeWindow TimeWindows::at(std::uint64_t s) const {
  const std::uint64_t train_end = first_end_ + s * step_;
  // A max_window longer than train_end starts training at 0, so early windows expand until they
  // reach it; max_window 4 with train_end 7 gives [3, 7).
  const std::uint64_t start = max_window_ && *max_window_ <= train_end ? train_end - *max_window_ : 0;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(train_end),
          static_cast<std::size_t>(train_end + gap_), static_cast<std::size_t>(train_end + gap_ + horizon_)};
}

Result<std::vector<Split>> TimeSeriesCV::splits(std::size_t n) const {
  auto ws = windows(n);
  if (!ws.ok()) return ws.error();
  std::vector<Split> out;
  for (std::uint64_t s = 0; s < ws.value().count(); ++s) {
    const TimeWindow w = ws.value().at(s);
    Split split;
    for (std::size_t i = w.train_start; i < w.train_end; ++i) split.train.push_back(i);
    for (std::size_t i = w.test_start; i < w.test_end; ++i) split.test.push_back(i);
    out.push_back(std::move(split));
  }
  return out;
}

}  // namespace torvo
