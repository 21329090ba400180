// Text-to-code mapping: the distinct texts in ascending byte-wise order, each coded by its position.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"

namespace torvo::data {

class LabelEncoder {
 public:
  // Distinct texts by exact byte equality, sorted byte-wise (a proper prefix first).
  static LabelEncoder fit(std::span<const std::string_view> texts);
  static LabelEncoder fit(std::span<const std::string> texts);

  // One code per text, in order; the first text not seen by fit fails with "unknown label: {}".
  Result<std::vector<std::uint64_t>> encode(std::span<const std::string_view> texts) const;
  Result<std::vector<std::uint64_t>> encode(std::span<const std::string> texts) const;
  std::optional<std::uint64_t> code_of(std::string_view text) const;

  const std::vector<std::string>& classes() const { return classes_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::vector<std::string> classes_;
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> index_;
};

}  // namespace torvo::data
