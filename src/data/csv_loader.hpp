// Loads a delimited text file with a header row into a task: one named column is the target, every
// other column a feature; text columns become category codes. Keeps no state between loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/csv_reader.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"
#include "task/task.hpp"

namespace torvo::data {

struct CsvFeatures {
  Matrix x;
  std::vector<std::string> names;
  std::vector<std::size_t> encoded;  // label-encoded feature positions, ascending
};

struct CsvLoader {
  std::string path;
  std::optional<std::string> target;
  char delimiter = ',';
  std::optional<std::uint64_t> max_rows;
  std::vector<std::string> categorical;  // feature columns that are always label-encoded

  static Result<RawTable> read_raw(const CsvLoader& loader);
  static Result<std::size_t> find_target_col(const CsvLoader& loader, const std::vector<std::string>& header);
  static Result<CsvFeatures> parse_features(const std::vector<std::string>& categorical, const RawTable& table,
                                            std::size_t target_col);
  static Result<ClassificationTask> load_classif(const CsvLoader& loader);
  static Result<RegressionTask> load_regress(const CsvLoader& loader);
};

}  // namespace torvo::data
