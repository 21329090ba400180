/*
 * Checks the cell text number parsers against the standard library. Random decimal texts with 0 to
 * 21 integer digits and 0 to 25 fraction digits must parse to the correctly rounded value, and a
 * table of accepted and rejected texts fixes the grammar. Every text goes through both
 * parse_number and parse_number_padded. The padded parser gets a view whose following bytes are
 * digits, so any read past the view's length would show up as a wrong value. Results are compared
 * bit for bit, so the sign of zero counts.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "data/cell_text.hpp"

namespace torvo::data {
namespace {

// The correctly rounded value of a plain decimal text, from the library parser.
double reference(const std::string& text) {
  // std::from_chars does not accept a leading '+', so it is skipped before the reference parse; a
  // leading '-' is left for from_chars to read.
  const std::size_t skip = text[0] == '+' ? 1 : 0;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data() + skip, text.data() + text.size(), value);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return value;
}

// Both parsers, the one that may read past the text with digits placed right after it.
void expect_value(const std::string& text, std::optional<double> expected) {
  const std::optional<double> plain = parse_number(text);
  // The eight digits sit right after the view's end, so a parser that ignored the view's length
  // would read "1" as 112345678, for example.
  std::string padded = text + "12345678";
  const std::optional<double> wide = parse_number_padded(std::string_view(padded.data(), text.size()));
  ASSERT_EQ(plain.has_value(), expected.has_value()) << text;
  ASSERT_EQ(wide.has_value(), expected.has_value()) << text;
  if (!expected) return;
  // Bit equality: the sign of zero counts too.
  EXPECT_EQ(std::memcmp(&*plain, &*expected, sizeof(double)), 0) << text << " " << *plain;
  EXPECT_EQ(std::memcmp(&*wide, &*expected, sizeof(double)), 0) << text << " " << *wide;
}

TEST(CellText, DecimalsOfEveryDigitCountAreCorrectlyRounded) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // A point is written whenever there are fraction digits, and half the time otherwise, so forms
    // such as "12." and ".5" both occur.
    const int int_digits = static_cast<int>(rng() % 22), frac_digits = static_cast<int>(rng() % 26);
    const bool point = frac_digits > 0 || rng() % 2;
    // A text with no digits, such as "-" or ".", would fail the reference parse, so it is skipped.
    if (int_digits == 0 && frac_digits == 0) continue;
    // The sign is '-' with probability 1/3, '+' with 2/3 × 1/4 = 1/6, and none otherwise.
    std::string text = std::string(rng() % 3 == 0 ? "-" : rng() % 4 == 0 ? "+" : "");
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (point) text += '.';
    for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    expect_value(text, reference(text));
  }
}

TEST(CellText, NumberGrammar) {
  const std::optional<double> none;
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"0", 0.0},           {"-0", -0.0},          {"-0.000", -0.0},        {"1.", 1.0},
      {".5", 0.5},          {"+.25", 0.25},        {"00012", 12.0},         {"12345678", 12345678.0},
      {"123456789", 123456789.0}, {"9007199254740993", 9007199254740992.0}, {"1e3", 1000.0},
      {"-2.5E-1", -0.25},   {"1e400", HUGE_VAL},   {"-1e400", -HUGE_VAL},   {"1e-400", 0.0},
      {"inf", HUGE_VAL},    {"-Infinity", -HUGE_VAL},
      {"", none},           {".", none},           {"-", none},             {"+-1", none},
      {"--1", none},        {"1.2.3", none},       {"1,5", none},           {"12a", none},
      {"1 2", none},        {"0x10", none},        {"nan(1)", none},        {"1e", none},
      {"12345678:", none},  {"1234567/", none},    {"\xFF" "1", none},
  };
  // Exponents out of range give ±HUGE_VAL or 0.0 rather than failing, while a text that only
  // starts like a number, such as "12a" or "1e", is refused by both parsers.
  for (const auto& c : cases) expect_value(c.text, c.value);
  // "NaN" is accepted, but it is checked only with isnan, outside the bit comparison.
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
}

}  // namespace
}  // namespace torvo::data
