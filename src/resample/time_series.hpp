// Forward-chaining splits over samples in time order: train on a block, skip `gap`, test on the
// next `horizon` samples, move forward by `step`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "resample/resample.hpp"

namespace torvo {

// One split as index ranges [train_start, train_end) and [test_start, test_end).
struct TimeWindow {
  std::size_t train_start, train_end, test_start, test_end;
  bool operator==(const TimeWindow&) const = default;
};

// The splits of one call, computed on demand: count() windows, window s ending training at
// min_train_size + s * step.
class TimeWindows {
 public:
  TimeWindows(std::uint64_t first_end, std::uint64_t step, std::uint64_t gap, std::uint64_t horizon,
              std::optional<std::uint64_t> max_window, std::uint64_t count)
      : first_end_(first_end), step_(step), gap_(gap), horizon_(horizon), max_window_(max_window), count_(count) {}
  std::uint64_t count() const { return count_; }
  TimeWindow at(std::uint64_t s) const;

 private:
  std::uint64_t first_end_, step_, gap_, horizon_;
  std::optional<std::uint64_t> max_window_;
  std::uint64_t count_;
};

class TimeSeriesCV final : public Resample {
 public:
  std::uint64_t horizon = 1;
  std::uint64_t min_train_size = 1;
  std::uint64_t step = 1;
  std::optional<std::uint64_t> max_window;  // absent: expanding window
  std::uint64_t gap = 0;

  // The windows in order of increasing train end, after the checks on the settings. Sums are formed
  // without wrapping: a need beyond 2^64 - 1 is refused with its true value, and the list ends where
  // the next window would pass the range.
  Result<TimeWindows> windows(std::size_t n_samples) const;
  Result<std::vector<Split>> splits(std::size_t n_samples) const override;
};

}  // namespace torvo
