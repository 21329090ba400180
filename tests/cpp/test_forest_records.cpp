/*
 * Checks the model-file record of random forests and extra trees. It covers the exact saved
 * layout, round trips of both kinds in both modes, the positional array form and the optional
 * class count. It also covers the reader's refusals of malformed records, the refusal of records
 * that parse but could not predict soundly, and the refusal to save a forest with no trees.
 * small_forest builds the fields directly from two one-split trees, and envelope wraps a bare
 * model record in the outer object that parse_model_file reads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "learner/tree/extra_trees.hpp"
#include "learner/tree/random_forest.hpp"
#include "serialize/model_file.hpp"

using namespace torvo;

namespace {

// Two stumps on one column: x <= 0.5 gives class 0 (or -1.5), otherwise class 1 (or 2.0).
ForestFields small_forest(bool classifier) {
  ForestFields f;
  // The two stumps are identical, so the layout below repeats the same tree twice.
  for (int i = 0; i < 2; ++i) {
    Tree t;
    const auto root = t.add_split(0, 0.5);
    if (classifier) {
      const double left[] = {1.0, 0.0};
      const double right[] = {0.25, 0.75};
      // A class leaf holds its class index and a probability list of length 2, matching n_classes.
      t.set_left(root, t.add_class_leaf(0, left));
      t.set_right(root, t.add_class_leaf(1, right));
    } else {
      t.set_left(root, t.add_value_leaf(-1.5));
      t.set_right(root, t.add_value_leaf(2.0));
    }
    f.trees.push_back(std::move(t));
  }
  f.feature_names = {"x0"};
  f.feature_importances = {3.0};
  // n_classes stays unset for a regressor, which the layout writes as null.
  if (classifier) f.n_classes = 2;
  f.is_classifier = classifier;
  return f;
}

std::string envelope(const std::string& model) {
  return "{\"format_version\": 1, \"torvo_version\": \"3.2.0\", \"model\": " + model + "}";
}

// The expected text is exact: two-space indentation, key order, and 2.0 written with its decimal
// point.
const char* const kRegressionForestText = R"({
  "format_version": 1,
  "torvo_version": "3.2.0",
  "model": {
    "model_type": "ExtraTrees",
    "trees": [
      {
        "Split": {
          "feature": 0,
          "threshold": 0.5,
          "left": {
            "Leaf": {
              "Value": -1.5
            }
          },
          "right": {
            "Leaf": {
              "Value": 2.0
            }
          }
        }
      },
      {
        "Split": {
          "feature": 0,
          "threshold": 0.5,
          "left": {
            "Leaf": {
              "Value": -1.5
            }
          },
          "right": {
            "Leaf": {
              "Value": 2.0
            }
          }
        }
      }
    ],
    "feature_names": [
      "x0"
    ],
    "feature_importances": [
      3.0
    ],
    "n_classes": null,
    "is_classifier": false
  }
})";

}  // namespace

TEST(ForestRecords, ExactLayoutOfARegressionForest) {
  const TrainedExtraTrees model(small_forest(false));
  // Plain string equality, so any change in spacing or key order fails this test.
  EXPECT_EQ(model_file_text(model).value(), kRegressionForestText);
}

TEST(ForestRecords, RoundTripKeepsKindAndFields) {
  for (bool classifier : {true, false}) {
    const TrainedRandomForest rf(small_forest(classifier));
    const TrainedExtraTrees et(small_forest(classifier));
    for (const SerializableModel* model : {static_cast<const SerializableModel*>(&rf),
                                           static_cast<const SerializableModel*>(&et)}) {
      const std::string text = model_file_text(*model).value();
      auto loaded = parse_model_file(text).value();
      EXPECT_EQ(loaded->model_type(), model->model_type());
      EXPECT_EQ(dynamic_cast<const ForestFields&>(*loaded), small_forest(classifier));
      // Saving the loaded model must give the same text again, not only equal fields.
      EXPECT_EQ(model_file_text(*loaded).value(), text);
    }
  }
}

TEST(ForestRecords, PositionalFormAndOptionalClassCount) {
  const std::string trees = R"([{"Leaf": {"Value": 4.0}}])";
  // In the positional form the model type comes first, then the fields in order; this six-element
  // array carries n_classes as null.
  auto loaded = parse_model_file(envelope(R"(["RandomForest", )" + trees + R"(, ["a"], [0.0], null, false])"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const auto& fields = dynamic_cast<const ForestFields&>(*loaded.value());
  EXPECT_EQ(fields.n_classes, std::nullopt);
  EXPECT_EQ(fields.trees.size(), 1u);

  // The object form may leave out n_classes and may carry an unknown key, here "extra".
  auto missing = parse_model_file(envelope(R"({"model_type": "ExtraTrees", "trees": )" + trees +
                                           R"(, "feature_names": ["a"], "feature_importances": [0.0],
                                              "is_classifier": false, "extra": [1, 2]})"));
  ASSERT_TRUE(missing.ok()) << missing.error().display();
  EXPECT_EQ(dynamic_cast<const ForestFields&>(*missing.value()).n_classes, std::nullopt);
}

TEST(ForestRecords, ReaderRefusals) {
  const std::string trees = R"([{"Leaf": {"Value": 4.0}}])";
  // Leaving is_classifier out of the positional array gives 5 elements, and the message quotes
  // that count.
  auto short_array = parse_model_file(envelope(R"(["RandomForest", )" + trees + R"(, ["a"], [0.0], null])"));
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().text().find("struct TrainedRandomForest with 5 elements"), std::string::npos)
      << short_array.error().text();

  // trees given as a number instead of a list is refused.
  auto wrong_type = parse_model_file(envelope(R"({"model_type": "ExtraTrees", "trees": 5, "feature_names": ["a"],
                                                 "feature_importances": [0.0], "is_classifier": false})"));
  ASSERT_FALSE(wrong_type.ok());

  // is_classifier is required, unlike n_classes.
  auto no_flag = parse_model_file(envelope(R"({"model_type": "ExtraTrees", "trees": )" + trees +
                                           R"(, "feature_names": ["a"], "feature_importances": [0.0]})"));
  ASSERT_FALSE(no_flag.ok());
  EXPECT_NE(no_flag.error().text().find("missing field `is_classifier`"), std::string::npos);

  // A key given twice is refused even when the second value is itself well formed.
  auto twice = parse_model_file(envelope(R"({"model_type": "RandomForest", "trees": )" + trees +
                                         R"(, "trees": [], "feature_names": ["a"], "feature_importances": [0.0],
                                            "is_classifier": false})"));
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().text().find("duplicate field `trees`"), std::string::npos);
}

TEST(ForestRecords, UnsoundRecordsAreRefusedBeforeTheyPredict) {
  // Each record is well formed, but its contents could not predict soundly, and each one must be
  // refused with the Json kind.
  const std::string cases[] = {
      // no tree at all
      R"({"model_type": "RandomForest", "trees": [], "feature_names": ["a"], "feature_importances": [0.0],
          "n_classes": null, "is_classifier": false})",
      // a value leaf in a classification forest
      R"({"model_type": "RandomForest", "trees": [{"Leaf": {"Value": 1.0}}], "feature_names": ["a"],
          "feature_importances": [0.0], "n_classes": 2, "is_classifier": true})",
      // a split on a column the forest does not have
      R"({"model_type": "ExtraTrees", "trees": [{"Split": {"feature": 3, "threshold": 0.0,
          "left": {"Leaf": {"Value": 1.0}}, "right": {"Leaf": {"Value": 2.0}}}}], "feature_names": ["a"],
          "feature_importances": [0.0], "n_classes": null, "is_classifier": false})",
      // probability lists shorter than the class count
      R"({"model_type": "ExtraTrees", "trees": [{"Leaf": {"Class": [0, [1.0]]}}], "feature_names": ["a"],
          "feature_importances": [0.0], "n_classes": 3, "is_classifier": true})",
      // zero classes
      R"({"model_type": "RandomForest", "trees": [{"Leaf": {"Class": [0, []]}}], "feature_names": ["a"],
          "feature_importances": [0.0], "n_classes": 0, "is_classifier": true})",
  };
  for (const std::string& record : cases) {
    auto loaded = parse_model_file(envelope(record));
    ASSERT_FALSE(loaded.ok()) << record;
    EXPECT_EQ(loaded.error().kind(), TorvoError::Kind::Json);
  }
}

TEST(ForestRecords, SavingRefusesAForestWithoutTrees) {
  ForestFields empty = small_forest(false);
  empty.trees.clear();
  // The save side refuses an empty forest too, matching the first unsound record on load.
  EXPECT_FALSE(model_file_text(TrainedRandomForest(empty)).ok());
}
