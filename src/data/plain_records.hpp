// The records of a loaded file read straight from its bytes: a field that is a plain decimal is
// parsed where it stands (the parse itself finds the field's end), any other unquoted ASCII field is
// cut at the next delimiter and taken cell by cell as the field-by-field reader would take it. A
// record with a quoted or non-ASCII field, or with the wrong number of fields, is left to that reader.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data/csv_features.hpp"
#include "data/csv_reader.hpp"
#include "data/csv_target.hpp"

namespace torvo::data {

class PlainRecords final : public DirectRecordReader {
 public:
  PlainRecords(const CsvTable& table, TargetColumn& target, FeatureColumns& features);

  // Whether records split by `delimiter` can be read this way: not when the delimiter could be part
  // of a number or of the record structure.
  static bool usable(unsigned char delimiter);

  std::unique_ptr<Chunk> chunk(std::size_t index) override;

 private:
  class ChunkRecords;
  static constexpr std::size_t kTarget = SIZE_MAX;

  TargetColumn& target_;
  FeatureColumns& features_;
  unsigned char delimiter_;
  bool number_target_;
  std::vector<std::size_t> feature_at_;  // per header position: its feature, or kTarget
};

}  // namespace torvo::data
