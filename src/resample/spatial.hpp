// Spatial splitters over planar coordinates: grid blocks as folds, and k-fold with a buffer that
// drops training samples close to the fold's test samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "resample/resample.hpp"

namespace torvo {

using Coord = std::pair<double, double>;

// A regular grid over the bounding box; each cell's number (row * columns + column) modulo
// n_folds is its fold. Folds with an empty side are left out.
class SpatialBlockCV final : public Resample {
 public:
  SpatialBlockCV(std::uint64_t n_folds, std::vector<Coord> coords, std::optional<double> block_size)
      : n_folds(n_folds), coords(std::move(coords)), block_size(block_size) {}
  // The fold number of every sample, after the checks on the settings.
  Result<std::vector<std::uint64_t>> fold_of(std::size_t n_samples) const;
  Result<std::vector<Split>> splits(std::size_t n_samples) const override;
  // The refusal when no fold has both sides.
  TorvoError no_usable_folds() const;

  std::uint64_t n_folds;
  std::vector<Coord> coords;
  std::optional<double> block_size;  // absent: a sqrt(n_folds)-square grid over the box
};

// The test folds of CrossValidation (also for one fold); each fold's training candidates are kept
// only when no test sample of the fold is strictly closer than buffer_distance (a NaN distance or
// buffer keeps them).
class SpatialBufferCV {
 public:
  SpatialBufferCV(std::uint64_t n_folds, std::vector<Coord> coords, double buffer_distance, std::uint64_t seed)
      : n_folds(n_folds), coords(std::move(coords)), buffer_distance(buffer_distance), seed(seed) {}
  Status check(std::size_t n_samples) const;
  Result<std::vector<Split>> splits(std::size_t n_samples) const;

  std::uint64_t n_folds;
  std::vector<Coord> coords;
  double buffer_distance;
  std::uint64_t seed;
};

// The buffer test of one call over a seeded permutation. A fold with many test samples buckets them
// in a grid of cells a little wider than the buffer, so a candidate checks only the neighbouring
// cells; the final test is always the plain distance, so the outcome equals the plain scan.
class BufferSearch {
 public:
  BufferSearch(std::span<const Coord> coords, double buffer_distance, std::span<const std::size_t> perm,
               std::size_t n_folds);
  // Appends the permutation positions of fold `fold`'s kept training candidates (ascending).
  void kept_positions(std::size_t fold, std::vector<std::size_t>& out) const;

 private:
  bool too_close_plain(const Coord& c, std::span<const std::size_t> test_positions) const;
  std::span<const Coord> coords_;
  double r_;
  std::span<const std::size_t> perm_;
  std::size_t n_folds_;
  bool keep_all_;     // buffer not positive or NaN: nothing is ever strictly closer
  // Squared distances clearly below or above the squared buffer decide without a square root; only
  // those within a relative 1e-12 of it (or any, when the square is not a normal number) take one.
  bool use_square_ = false;
  double square_lo_ = 0.0, square_hi_ = 0.0;
  bool grid_usable_;  // cells a little wider than the buffer, with a moderate number of columns
  double min_x_ = 0.0, min_y_ = 0.0, cell_ = 0.0;
  std::uint64_t columns_ = 0, rows_ = 0;
};

}  // namespace torvo
