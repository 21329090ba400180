/*
 * Builds a text-to-code mapping from a column of texts and applies it. fit deduplicates the texts,
 * sorts them byte-wise and stores each one with its position, both in classes_ and in a hash
 * index. After that, code_of is a single hash lookup and encode calls code_of once per text. The
 * std::string overloads only wrap their texts in views and forward them.
 */
#include "data/label_encoder.hpp"

#include <algorithm>
#include <unordered_set>

namespace torvo::data {

namespace {

// The views point into the elements of `texts`, so they stay valid only while the caller's span is
// alive; both callers use them before returning.
template <class Text>
std::vector<std::string_view> views_of(std::span<const Text> texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

LabelEncoder LabelEncoder::fit(std::span<const std::string_view> texts) {
  // Deduplicate first so that the sort sees each text once, however long the column.
  std::unordered_set<std::string_view> distinct(texts.begin(), texts.end());
  std::vector<std::string_view> sorted(distinct.begin(), distinct.end());
  std::sort(sorted.begin(), sorted.end());  // char_traits<char> compares as unsigned bytes
  LabelEncoder encoder;
  // classes_ owns copies of the strings, so the views in sorted, which point into the caller's
  // texts, need not outlive fit. For example, {"b","a","b"} gives classes a,b with codes 0,1.
  encoder.classes_.assign(sorted.begin(), sorted.end());
  encoder.index_.reserve(sorted.size());
  // The index keys are copies of the classes_ strings, so code_of never depends on the texts
  // passed to fit.
  for (std::size_t i = 0; i < encoder.classes_.size(); ++i) encoder.index_.emplace(encoder.classes_[i], i);
  return encoder;
}

LabelEncoder LabelEncoder::fit(std::span<const std::string> texts) {
  const auto views = views_of(texts);
  return fit(std::span<const std::string_view>(views));
}

std::optional<std::uint64_t> LabelEncoder::code_of(std::string_view text) const {
  const auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<std::uint64_t>> LabelEncoder::encode(std::span<const std::string_view> texts) const {
  std::vector<std::uint64_t> codes;
  codes.reserve(texts.size());
  for (const std::string_view text : texts) {
    const auto code = code_of(text);
    // Stops at the first unknown text and returns only the error; any codes already gathered are
    // dropped.
    if (!code) return TorvoError::other("unknown label: " + std::string(text));
    codes.push_back(*code);
  }
  return codes;
}

Result<std::vector<std::uint64_t>> LabelEncoder::encode(std::span<const std::string> texts) const {
  const auto views = views_of(texts);
  return encode(std::span<const std::string_view>(views));
}

}  // namespace torvo::data
