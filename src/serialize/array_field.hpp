// Array fields of records (vectors and matrices): {"v": 1, "dim": [extents], "data": [row-major]}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// The array-format version written as "v".
inline constexpr std::uint64_t kArrayFormatVersion = 1;

void write_vector_field(JsonWriter& w, std::span<const double> values);
void write_matrix_field(JsonWriter& w, const Matrix& m);

// Reading an array field: members in any order, unknown keys skipped; "v" must be 1 ("unknown array
// version: {}"), "dim" and "data" are required, and the element count must equal the product of the
// extents ("data and dimension must match in size").
Result<std::vector<double>> read_vector_field(JsonReader& r);
Result<Matrix> read_matrix_field(JsonReader& r);

}  // namespace torvo
