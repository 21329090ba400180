// Loads a delimited text file with a header row into a task: one named column is the target, every
// other column a feature; text columns become category codes. Keeps no state between loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "task/task.hpp"

namespace torvo::data {

class CsvTable;

// How a load reads its records: plain records straight from the bytes (the usual way), or every
// record field by field (the reference the direct reading must match).
enum class RecordPath { Direct, FieldByField };

struct CsvLoader {
  std::string path;
  std::optional<std::string> target;
  char delimiter = ',';
  std::optional<std::uint64_t> max_rows;
  std::vector<std::string> categorical;  // feature columns that are always label-encoded

  static Result<ClassificationTask> load_classif(const CsvLoader& loader);
  static Result<RegressionTask> load_regress(const CsvLoader& loader);

  // The same from a table already open (the loader's path and reading options are not used).
  static Result<ClassificationTask> load_classif(const CsvLoader& loader, const CsvTable& table, RecordPath path);
  static Result<RegressionTask> load_regress(const CsvLoader& loader, const CsvTable& table, RecordPath path);
};

}  // namespace torvo::data
