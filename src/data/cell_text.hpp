// The cell grammar of loaded tables: trimming, missing-value spellings and the number form.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvo::data {

// Removes leading and trailing Unicode White_Space (not only ASCII blanks). `text` must be UTF-8.
std::string_view trim(std::string_view text);

// Empty after trimming, "?", or na / nan / n/a / null in any ASCII case.
bool is_missing(std::string_view text);

// The value of a trimmed number text: optional sign, then inf / infinity / nan in any case, or
// decimal digits with at most one point (at least one digit) and an optional exponent. A magnitude
// beyond the double range gives an infinity (or a signed zero below it). Nothing when not a number.
std::optional<double> parse_number(std::string_view trimmed);
// The same, for a text followed by at least 8 readable bytes (it reads whole words).
std::optional<double> parse_number_padded(std::string_view trimmed);

// An optional plus sign followed by decimal digits whose value fits in 64 unsigned bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view trimmed);

}  // namespace torvo::data
