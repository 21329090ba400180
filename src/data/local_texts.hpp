// The distinct texts met by one chunk of a parallel read, numbered in order of first appearance,
// and the merge of several chunks' tables into codes by ascending byte-wise text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace torvo::data {

class LocalTexts {
 public:
  // The code of `text`, a new one (the count of texts so far) when it is not in the table yet.
  std::size_t code(std::string_view text) {
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    if (2 * (texts_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::size_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = texts_.size() + 1;
        hashes_.push_back(hash);
        texts_.push_back(storage_.emplace_back(text));
        return texts_.size() - 1;
      }
      if (hashes_[slot - 1] == hash && texts_[slot - 1] == text) return slot - 1;
    }
  }
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  // Open addressing over a power-of-two table of codes plus one (0: empty), kept at most half full.
  void grow();

  std::vector<std::size_t> slots_;
  std::vector<std::uint64_t> hashes_;   // per code
  std::vector<std::string_view> texts_;  // per code, into storage_
  std::deque<std::string> storage_;      // the texts' bytes; a deque never moves its elements
};

// For each table, the final code of each of its local codes: the position of its text among the
// distinct texts of all tables sorted byte-wise (a proper prefix first).
std::vector<std::vector<std::size_t>> sorted_codes(const std::vector<const LocalTexts*>& tables);

}  // namespace torvo::data
