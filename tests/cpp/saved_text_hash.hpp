// A hash of a saved model file's text, for tests that pin the bytes a learner writes.
#pragma once

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "serialize/model_file.hpp"

namespace torvo {

// FNV-1a over the file's text with the version string left out (a new release changes no tree).
inline std::uint64_t saved_text_hash(std::string text) {
  const auto at = text.find(kTorvoVersion);
  if (at != std::string::npos) text.erase(at, kTorvoVersion.size());
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

using SavedHashes = std::vector<std::pair<std::string, std::uint64_t>>;

// Saves with all workers and with one (`save` gives the file's text): the two must match, and the
// hash must equal the table's entry for `name`. With `print`, writes the table line instead of
// relying on the old one. Returns the number of entries compared (0 or 1).
inline std::size_t expect_saved_hash(const std::string& name, const std::function<std::string()>& save,
                                     const SavedHashes& table, bool print) {
  const std::string all = save();
  std::string one;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = save();
  }
  EXPECT_EQ(all, one) << name << ": one worker and all workers differ";
  const std::uint64_t h = saved_text_hash(all);
  if (print) std::printf("    {\"%s\", 0x%016llxull},\n", name.c_str(), static_cast<unsigned long long>(h));
  std::size_t checked = 0;
  for (const auto& [expected_name, expected_hash] : table) {
    if (expected_name != name) continue;
    EXPECT_EQ(h, expected_hash) << name << ": saved bytes changed";
    ++checked;
  }
  return checked;
}

}  // namespace torvo
