// The distinct texts met by one chunk of a parallel read, numbered in order of first appearance,
// and the merge of several chunks' tables into codes by ascending byte-wise text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace torvo::data {

class LocalTexts {
 public:
  std::size_t code(std::string_view text) {
    const auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    const auto [added, _] = index_.emplace(std::string(text), texts_.size());
    texts_.push_back(added->first);  // node keys stay where they are
    return added->second;
  }
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
  std::vector<std::string_view> texts_;
};

// For each table, the final code of each of its local codes: the position of its text among the
// distinct texts of all tables sorted byte-wise (a proper prefix first).
std::vector<std::vector<std::size_t>> sorted_codes(const std::vector<const LocalTexts*>& tables);

}  // namespace torvo::data
