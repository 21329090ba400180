// Category keys and the tables keyed by them: a category is a cell value truncated toward zero to a
// signed 64-bit key (saturating), and a table maps keys to values in a flat open-addressing map.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace torvo {

// The key of a present (non-NaN) cell: truncation toward zero; at or above 2^63 (and +inf) the
// largest key, at or below -2^63 (and -inf) the smallest. A plain cast out of range is undefined.
inline std::int64_t category_key(double v) {
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A map from category key to V with expected constant-time lookups. Nothing may depend on its slot
// order: `sorted` gives the entries by ascending key.
template <class V>
class FlatKeyMap {
 public:
  const V* find(std::int64_t key) const {
    if (count_ == 0) return nullptr;
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (!used_[i]) return nullptr;
      if (keys_[i] == key) return &values_[i];
    }
  }
  // The value under `key`, inserted as V{} when absent.
  V& get_or_insert(std::int64_t key) {
    if ((count_ + 1) * 4 > keys_.size() * 3) grow();
    std::size_t i = slot(key);
    for (; used_[i]; i = (i + 1) & mask_)
      if (keys_[i] == key) return values_[i];
    used_[i] = 1;
    keys_[i] = key;
    values_[i] = V{};
    ++count_;
    return values_[i];
  }
  void insert_or_assign(std::int64_t key, V value) { get_or_insert(key) = std::move(value); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void reserve(std::size_t n) {
    while (n * 4 > keys_.size() * 3) grow();
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (used_[i]) f(keys_[i], values_[i]);
  }
  std::vector<std::pair<std::int64_t, V>> sorted() const {
    std::vector<std::pair<std::int64_t, V>> out;
    out.reserve(count_);
    for_each([&](std::int64_t k, const V& v) { out.emplace_back(k, v); });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  bool operator==(const FlatKeyMap& other) const {
    if (count_ != other.count_) return false;
    bool same = true;
    for_each([&](std::int64_t k, const V& v) {
      const V* o = other.find(k);
      if (o == nullptr || !(*o == v)) same = false;
    });
    return same;
  }

 private:
  std::size_t slot(std::int64_t key) const {
    // splitmix64's finaliser spreads neighbouring keys over the table.
    std::uint64_t z = static_cast<std::uint64_t>(key) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31)) & mask_;
  }
  void grow() {
    const std::size_t capacity = keys_.empty() ? 16 : keys_.size() * 2;
    std::vector<std::int64_t> keys(capacity);
    std::vector<V> values(capacity);
    std::vector<std::uint8_t> used(capacity, 0);
    keys_.swap(keys);
    values_.swap(values);
    used_.swap(used);
    mask_ = capacity - 1;
    count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (used[i]) get_or_insert(keys[i]) = std::move(values[i]);
  }

  std::vector<std::int64_t> keys_;
  std::vector<V> values_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// One column's encoded value per category key.
using CategoryTable = FlatKeyMap<double>;
// One output's tables by column index.
using OutputTable = std::map<std::uint64_t, CategoryTable>;

}  // namespace torvo
