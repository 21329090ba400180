/*
 * Rehashes the per-chunk text table and merges several chunks' first-appearance codes into shared
 * codes given by byte-wise rank.
 */
#include "data/local_texts.hpp"

#include <algorithm>

namespace torvo::data {

void LocalTexts::grow() {
  // Doubles the table, to at least 16 slots, and re-inserts each code by its stored hash with
  // linear probing, storing code + 1 because 0 marks an empty slot.
  std::vector<std::size_t> slots(std::max<std::size_t>(16, 2 * slots_.size()), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t code = 0; code < texts_.size(); ++code) {
    std::size_t i = hashes_[code] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = code + 1;
  }
  slots_ = std::move(slots);
}

std::vector<std::vector<std::size_t>> sorted_codes(const std::vector<const LocalTexts*>& tables) {
  std::vector<std::string_view> sorted;
  for (const LocalTexts* table : tables) sorted.insert(sorted.end(), table->texts().begin(), table->texts().end());
  std::sort(sorted.begin(), sorted.end());  // char_traits<char> compares as unsigned bytes
  // After unique, a text shared by several tables appears once, so equal texts get one final code.
  // For example, tables {"b","a"} and {"a","c"} give a,b,c and the codes {1,0} and {0,2}.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::vector<std::size_t>> codes(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    for (const std::string_view text : tables[i]->texts()) {
      // Every text is in sorted, so lower_bound lands exactly on it, and its index is the final
      // code.
      codes[i].push_back(static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), text) - sorted.begin()));
    }
  }
  return codes;
}

}  // namespace torvo::data
