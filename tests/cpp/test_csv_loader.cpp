#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "data/csv_loader.hpp"

namespace torvo::data {
namespace {

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The loader states the category counts of its coded columns itself; they must be those the task
// would find by scanning the codes: a declared column of numbers, a text column met only late in
// the file (the rows before it read again), a declared column whose cells are all missing.
TEST(CsvLoader, CategoryCountsMatchTheCodes) {
  std::string text = "num,declared,late,empty,y\n";
  for (int r = 0; r < 150000; ++r) {  // some megabytes: several chunks
    const std::string late = r == 140000 ? "word" : std::to_string(r % 11);
    text += std::to_string(r) + ".5," + std::to_string(r % 9) + "," + late + ",NA," + std::to_string(r % 3) + "\n";
  }
  const CsvLoader loader{write_file("category_counts.csv", text), "y", ',', std::nullopt, {"declared", "empty"}};
  for (const bool classify : {true, false}) {
    const auto check = [](const auto& task) {
      const std::vector<std::size_t> coded = {1, 2, 3};
      auto scanned = build_feature_types(task.x(), coded);
      ASSERT_TRUE(scanned.ok());
      EXPECT_EQ(task.feature_types(), *scanned);
      EXPECT_EQ(task.feature_types()[1], FeatureKind::categorical(9));
      EXPECT_EQ(task.feature_types()[2], FeatureKind::categorical(12));
      EXPECT_EQ(task.feature_types()[3], FeatureKind::categorical(1));
      EXPECT_FALSE(task.feature_types()[0].is_categorical());
    };
    if (classify) {
      auto task = CsvLoader::load_classif(loader);
      ASSERT_TRUE(task.ok()) << task.error().display();
      check(*task);
    } else {
      auto task = CsvLoader::load_regress(loader);
      ASSERT_TRUE(task.ok()) << task.error().display();
      check(*task);
    }
  }
}

}  // namespace
}  // namespace torvo::data
