// A small regression task for the tuning tests: a linear signal with a little structured noise.
#pragma once

#include <vector>

#include "platform/matrix.hpp"
#include "task/task.hpp"

inline torvo::RegressionTask small_regression(std::size_t n = 40) {
  torvo::Matrix x(n, 2);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    x(r, 0) = static_cast<double>(r);
    x(r, 1) = static_cast<double>((r * 7) % 5);
    y[r] = 2.0 * x(r, 0) - x(r, 1) + static_cast<double>((r * 13) % 3);
  }
  return torvo::RegressionTask::create("t", std::move(x), std::move(y)).value();
}
