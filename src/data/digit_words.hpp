// Decimal digits eight at a time: a text's bytes loaded as one little-endian word (its first byte
// the lowest), tested and converted with a few word operations instead of a loop per byte.
#pragma once

#include <cstdint>
#include <cstring>

namespace torvo::data::digit_words {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101;

inline constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The eight bytes at `p`.
inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The number of ASCII digits that begin `word`, 0 to 8. A byte after the first non-digit may be
// disturbed by a carry; only the first non-digit counts.
inline unsigned leading_digits(std::uint64_t word) {
  const std::uint64_t high = word & (0xF0 * kEachByte);
  const std::uint64_t above_nine = (word + 0x06 * kEachByte) & (0xF0 * kEachByte);
  const std::uint64_t bad = (high ^ (0x30 * kEachByte)) | (above_nine ^ (0x30 * kEachByte));
  return bad ? static_cast<unsigned>(__builtin_ctzll(bad)) / 8 : 8;
}

// The value of the first `count` (1 to 8) digits of `word`: they are moved to the top bytes, so
// that the emptied bytes act as leading zeros, and combined pairwise.
inline std::uint64_t digits_value(std::uint64_t word, unsigned count) {
  word = (word - 0x30 * kEachByte) << (8 * (8 - count));
  word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FF;
  word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFF;
  return (word * 10000 + (word >> 32)) & 0xFFFFFFFF;
}

}  // namespace torvo::data::digit_words
