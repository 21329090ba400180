/*
 * Writes vectors and matrices as versioned array objects and reads them back, checking that the
 * version, the number of extents and the element count agree. The two writers share
 * write_array_field and the two readers share read_array_field, which fills the caller's storage
 * type directly and leaves building the final value to the caller.
 */
#include "serialize/array_field.hpp"

#include <string>
#include <utility>

namespace torvo {

namespace {

void write_array_field(JsonWriter& w, std::span<const std::uint64_t> dim, std::span<const double> data) {
  w.begin_object();
  w.key("v");
  w.write_u64(kArrayFormatVersion);
  w.key("dim");
  w.write_u64_list(dim);
  w.key("data");
  w.write_f64_list(data);
  w.end_object();
}

// An array field of `n_dims` extents, its data read straight into the storage its caller keeps.
template <class Values>
struct ArrayFieldValue {
  std::vector<std::uint64_t> dim;
  Values data;
};

template <class Values>
Result<ArrayFieldValue<Values>> read_array_field(JsonReader& r, std::size_t n_dims) {
  // Field indices follow kFields: 0 is "v", 1 is "dim", and the default case handles "data".
  static constexpr JsonField kFields[] = {{"v"}, {"dim"}, {"data"}};
  ArrayFieldValue<Values> out;
  TORVO_TRY(r.read_struct("struct ArrayField", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        const std::size_t at = r.offset();
        TORVO_TRY_ASSIGN(std::uint64_t version, r.read_u64());
        if (version != kArrayFormatVersion) {
          return r.error_at(at, "unknown array version: " + std::to_string(version));
        }
        return ok_status();
      }
      case 1: {
        TORVO_TRY(r.peek());
        const std::size_t at = r.offset();
        TORVO_TRY_ASSIGN(out.dim, r.read_u64_list());
        if (out.dim.size() != n_dims) {
          return r.error_at(at, "invalid length " + std::to_string(out.dim.size()) +
                                    ", expected an array of length " + std::to_string(n_dims));
        }
        return ok_status();
      }
      default: {
        // Clearing first means that if this case runs again, only the latest list is kept.
        out.data.clear();
        return r.read_list([&]() -> Status {
          TORVO_TRY_ASSIGN(double v, r.read_f64());
          out.data.push_back(v);
          return ok_status();
        });
      }
    }
  }));
  std::uint64_t size = 1;
  for (std::uint64_t extent : out.dim) {
    // The product is checked before each multiply so it cannot wrap. For example, extents {2, 3}
    // need 6 elements, and any zero extent needs empty data.
    if (extent != 0 && size > UINT64_MAX / extent) return r.error("data and dimension must match in size");
    size *= extent;
  }
  if (size != out.data.size()) return r.error("data and dimension must match in size");
  return out;
}

}  // namespace

void write_vector_field(JsonWriter& w, std::span<const double> values) {
  const std::uint64_t dim[] = {values.size()};
  write_array_field(w, dim, values);
}

void write_matrix_field(JsonWriter& w, const Matrix& m) {
  const std::uint64_t dim[] = {m.rows(), m.cols()};
  write_array_field(w, dim, m.values());
}

Result<std::vector<double>> read_vector_field(JsonReader& r) {
  TORVO_TRY_ASSIGN(auto a, read_array_field<std::vector<double>>(r, 1));
  return std::move(a.data);
}

Result<Matrix> read_matrix_field(JsonReader& r) {
  TORVO_TRY_ASSIGN(auto a, read_array_field<MatrixValues>(r, 2));
  // dim has exactly two entries here, because read_array_field refuses any other length.
  return Matrix(a.dim[0], a.dim[1], std::move(a.data));
}

}  // namespace torvo
