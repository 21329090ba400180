#include "data/plain_records.hpp"

#include <cstdint>
#include <string_view>

#include "data/cell_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvo::data {

namespace {

// Finds field ends 64 bytes at a time, as bit masks of the bytes that end a field (the delimiter,
// LF, CR) and of the bytes that send a record to the field-by-field reader (a double quote, a byte
// of a multi-byte character). Walking from field to field is then a bit scan, so that the parsing of
// one field does not wait for the end of the one before. Reading a window past the end of the
// content is safe: at least 64 readable bytes follow it.
class FieldEnds {
 public:
  explicit FieldEnds(unsigned char delimiter) : delimiter_(delimiter) {}

  // The first field end at or after `p` (or `end`), or nullptr when a double quote or a non-ASCII
  // byte comes first.
  const char* next(const char* p, const char* end) {
    if (p < base_ || p >= base_ + 64) load(p, end);
    std::uint64_t from = ~std::uint64_t{0} << (p - base_);
    for (;;) {
      const std::uint64_t stops = stops_ & from;
      const std::uint64_t odd = odd_ & from;
      if (stops) {
        const int k = __builtin_ctzll(stops);
        if (odd & ((std::uint64_t{2} << k) - 1)) return nullptr;
        return base_ + k;
      }
      if (odd) return nullptr;
      if (base_ + 64 >= end) return end;
      load(base_ + 64, end);
      from = ~std::uint64_t{0};
    }
  }

 private:
  void load(const char* base, const char* end) {
    base_ = base;
    std::uint64_t stops = 0, odd = 0;
#if defined(__SSE2__)
    const __m128i vd = _mm_set1_epi8(static_cast<char>(delimiter_));
    const __m128i vn = _mm_set1_epi8('\n');
    const __m128i vr = _mm_set1_epi8('\r');
    const __m128i vq = _mm_set1_epi8('"');
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 16 * i));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, vd), _mm_cmpeq_epi8(v, vn)), _mm_cmpeq_epi8(v, vr));
      stops |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << (16 * i);
      odd |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, vq)))))
             << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
      const auto b = static_cast<unsigned char>(base[i]);
      if (b == delimiter_ || b == '\n' || b == '\r') stops |= std::uint64_t{1} << i;
      if (b == '"' || (b & 0x80)) odd |= std::uint64_t{1} << i;
    }
#endif
    const auto left = static_cast<std::size_t>(end - base);
    if (left < 64) {
      const std::uint64_t keep = (std::uint64_t{1} << left) - 1;
      stops &= keep;
      odd &= keep;
    }
    stops_ = stops;
    odd_ = odd;
  }

  unsigned char delimiter_;
  const char* base_ = nullptr;
  std::uint64_t stops_ = 0;
  std::uint64_t odd_ = 0;
};

// Writes the values of plain decimals, dividing two at a time: the divider's throughput bounds the
// parse of a file of numbers, and a two-lane division costs about what one does. Each lane gives the
// correctly rounded quotient, as a single division would.
class PairedDivision {
 public:
  void add(const PlainDecimal& decimal, double* out) {
    const double digits = static_cast<double>(decimal.digits);
    const double scale = kPlainDecimalScale[decimal.fraction];
    if (!out_) {
      out_ = out;
      digits_ = digits;
      scale_ = scale;
      negative_ = decimal.negative;
      return;
    }
#if defined(__SSE2__)
    const auto sign = [](bool negative) { return static_cast<long long>(std::uint64_t{negative} << 63); };
    const __m128d quotients = _mm_div_pd(_mm_set_pd(digits, digits_), _mm_set_pd(scale, scale_));
    const __m128d values = _mm_or_pd(quotients, _mm_castsi128_pd(_mm_set_epi64x(sign(decimal.negative), sign(negative_))));
    _mm_storel_pd(out_, values);
    _mm_storeh_pd(out, values);
#else
    *out_ = with_sign(digits_ / scale_, negative_);
    *out = with_sign(digits / scale, decimal.negative);
#endif
    out_ = nullptr;
  }

  // Writes a value still waiting for a partner.
  void finish() {
    if (out_) *out_ = with_sign(digits_ / scale_, negative_);
    out_ = nullptr;
  }

 private:
  double* out_ = nullptr;
  double digits_ = 0.0;
  double scale_ = 1.0;
  bool negative_ = false;
};

}  // namespace

// One chunk's records. A record's fields are all found before any is taken, so that nothing is
// taken from a record that is then left to the field-by-field reader.
class PlainRecords::ChunkRecords final : public DirectRecordReader::Chunk {
 public:
  ChunkRecords(const PlainRecords& owner, std::size_t chunk)
      : owner_(owner), chunk_(chunk), text_(owner.features_.text_flags(chunk)), ends_(owner.delimiter_) {
    start_.assign(owner.feature_at_.size() + 1, nullptr);
  }

  const char* read(std::uint64_t row, const char* record, const char* end) override {
    const std::size_t n = owner_.feature_at_.size();
    const std::size_t* const feature_at = owner_.feature_at_.data();
    const unsigned char delimiter = owner_.delimiter_;
    // Field c is [start_[c], start_[c + 1] - 1).
    const char* p = record;
    for (std::size_t c = 0; c < n; ++c) {
      start_[c] = p;
      p = ends_.next(p, end);
      if (!p) return nullptr;
      const bool last = c + 1 == n;
      const bool at_delimiter = p < end && static_cast<unsigned char>(*p) == delimiter;
      if (at_delimiter == last) return nullptr;  // fewer or more fields than the header
      ++p;
    }
    start_[n] = p;
    const char* const record_end = p - 1;

    const bool number_target = owner_.number_target_;
    double* const values = owner_.features_.row_values(row);
    PairedDivision division;
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t j = feature_at[c];
      const bool number = j == kTarget ? number_target : text_[j] == 0;
      const char* const field = start_[c];
      const char* const field_end = start_[c + 1] - 1;
      PlainDecimal decimal;
      if (number && field_end > field && read_plain_decimal(field, field_end, decimal) == field_end) {
        division.add(decimal, j == kTarget ? owner_.target_.number_at(row) : values + j);
        continue;
      }
      const std::string_view cell(field, static_cast<std::size_t>(field_end - field));
      if (j == kTarget) {
        owner_.target_.take_cell(chunk_, row, cell);
      } else {
        owner_.features_.take_cell(chunk_, row, j, cell, values);
      }
    }
    division.finish();
    return record_end;
  }

 private:
  const PlainRecords& owner_;
  std::size_t chunk_;
  const char* text_;
  FieldEnds ends_;
  std::vector<const char*> start_;
};

PlainRecords::PlainRecords(const CsvTable& table, TargetColumn& target, FeatureColumns& features)
    : target_(target), features_(features), delimiter_(table.delimiter()),
      number_target_(target.kind() == TargetColumn::Kind::Number), feature_at_(table.n_cols(), kTarget) {
  for (std::size_t j = 0; j < features.n_features(); ++j) feature_at_[features.column(j)] = j;
}

bool PlainRecords::usable(unsigned char delimiter) {
  const bool in_number = (delimiter >= '0' && delimiter <= '9') || delimiter == '.' || delimiter == '+' ||
                         delimiter == '-';
  return !in_number && delimiter != '"' && delimiter != '\n' && delimiter != '\r' && delimiter < 0x80;
}

std::unique_ptr<DirectRecordReader::Chunk> PlainRecords::chunk(std::size_t index) {
  return std::make_unique<ChunkRecords>(*this, index);
}

}  // namespace torvo::data
