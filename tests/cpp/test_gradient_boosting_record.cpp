// The "GradientBoosting" record: exact text, bit-identical round trips, and refused records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "learner/tree/gradient_boosting.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

// Depth 2, lr 0.5, and no subsampling keep records small and fully determined.
GradientBoosting settings(std::uint64_t rounds) {
  GradientBoosting gb;
  gb.max_depth = 2;
  gb.n_estimators = rounds;
  gb.learning_rate = 0.5;
  gb.min_samples_split = 2;
  gb.min_samples_leaf = 1;
  gb.subsample = 1.0;
  gb.seed = 1;
  return gb;
}

// Row-major 6x2: the first column rises 1 to 6, the second is mixed in sign.
Matrix data() {
  return Matrix(6, 2, {1, 0.5, 2, -1, 3, 4, 4, 0.25, 5, 2, 6, -3});
}

// Serializes then renders to text, unwrapping each result; used both to write and to compare
// records.
std::string text_of(const TrainedModel& model) { return model_file_text(*model.to_serializable()).value(); }

// On a parse failure the error is shown and nullptr returned, so callers stop at their
// ASSERT_TRUE.
std::unique_ptr<SerializableModel> read_back(const std::string& text) {
  auto loaded = parse_model_file(text);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().display());
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

TEST(GradientBoostingRecord, ExactTextOfASmallModel) {
  // Targets 1 and 3: mean 2, residuals -1 and 1 split at 1.5, and importance 2 is variance 1 times
  // two rows.
  auto task = RegressionTask::create("t", Matrix(2, 1, {1, 2}), {1.0, 3.0}).value();
  auto model = settings(1).train_regress(task);
  ASSERT_TRUE(model.ok());
  // Doubles are written with a fractional part (2.0, -1.0), keys in fixed order, two-space indent.
  EXPECT_EQ(text_of(**model),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"torvo_version\": \"3.2.0\",\n"
            "  \"model\": {\n"
            "    \"model_type\": \"GradientBoosting\",\n"
            "    \"initial\": [\n"
            "      2.0\n"
            "    ],\n"
            "    \"trees\": [\n"
            "      {\n"
            "        \"Split\": {\n"
            "          \"feature\": 0,\n"
            "          \"threshold\": 1.5,\n"
            "          \"left\": {\n"
            "            \"Leaf\": {\n"
            "              \"Value\": -1.0\n"
            "            }\n"
            "          },\n"
            "          \"right\": {\n"
            "            \"Leaf\": {\n"
            "              \"Value\": 1.0\n"
            "            }\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    ],\n"
            "    \"learning_rate\": 0.5,\n"
            "    \"feature_names\": [\n"
            "      \"x0\"\n"
            "    ],\n"
            "    \"feature_importances\": [\n"
            "      2.0\n"
            "    ],\n"
            "    \"mode\": \"Regression\"\n"
            "  }\n"
            "}");
}

TEST(GradientBoostingRecord, RoundTripsBitForBitInEveryMode) {
  // One binary and one three-class label set, so together with the regression model every mode is
  // covered.
  const std::vector<std::vector<std::uint64_t>> label_sets = {{0, 1, 1, 0, 1, 0}, {0, 1, 2, 2, 1, 0}};
  std::vector<TrainedModelPtr> models;
  models.push_back(std::move(settings(3).train_regress(
                                   RegressionTask::create("t", data(), {0.1, 2.0, -1.0, 0.7, 3.3, 0.2}).value()))
                       .value());
  for (const auto& labels : label_sets)
    models.push_back(std::move(settings(3).train_classif(ClassificationTask::create("t", data(), labels).value()))
                         .value());
  for (const auto& model : models) {
    const std::string text = text_of(*model);
    auto loaded = read_back(text);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->model_type(), "GradientBoosting");
    const Matrix probe(4, 2, {0, 0, 3.5, 1, 10, -10, 2, 0.5});
    auto a = model->predict(probe);
    auto b = loaded->predict(probe);
    ASSERT_TRUE(a.ok() && b.ok());
    if (auto* ca = std::get_if<ClassificationPrediction>(&*a)) {
      const auto& cb = std::get<ClassificationPrediction>(*b);
      EXPECT_EQ(ca->predicted, cb.predicted);
      // The optional probability matrices are compared whole, including their presence.
      EXPECT_EQ(ca->probabilities, cb.probabilities);
    } else {
      EXPECT_EQ(std::get<RegressionPrediction>(*a).predicted, std::get<RegressionPrediction>(*b).predicted);
    }
    EXPECT_EQ(model->feature_importance(), loaded->feature_importance());
    // Writing the loaded model again must reproduce the text exactly.
    EXPECT_EQ(text_of(*loaded), text);
  }
}

TEST(GradientBoostingRecord, MinusInfinityInitialScoreIsNotWritten) {
  // Weight falls only on label-0 rows, so the start is minus infinity, as in the core tests.
  auto task = with_weights(ClassificationTask::create("t", data(), {0, 1, 0, 1, 0, 1}).value(), {1, 0, 1, 0, 1, 0});
  auto model = settings(2).train_classif(task);
  ASSERT_TRUE(model.ok());
  auto text = model_file_text(*(*model)->to_serializable());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), TorvoError::Kind::Json);
  // JSON has no infinity, so writing fails with a Json error naming the initial field.
  EXPECT_NE(text.error().text().find("initial"), std::string::npos) << text.error().text();
}

// Wraps the given model fields in a record header for the read tests.
std::string with_model(const std::string& fields) {
  return "{\"format_version\": 1, \"torvo_version\": \"3.2.0\", \"model\": {\"model_type\": \"GradientBoosting\", " +
         fields + "}}";
}

// Keys appear out of order and leaf values are integers, so the reader must accept any key order
// and integer numbers; feature 1 at 0.5, left -1, right 2.
const std::string kTree = R"({"Split": {"threshold": 0.5, "right": {"Leaf": {"Value": 2}}, "feature": 1,
                                      "left": {"Leaf": {"Value": -1}}}})";

TEST(GradientBoostingRecord, ReadsEveryAcceptedForm) {
  // The unknown extra field is ignored on read.
  const std::string common = "\"trees\": [" + kTree + "], \"learning_rate\": 1, \"feature_names\": [\"a\", \"b\"], "
                             "\"feature_importances\": [0, 3], \"extra\": {\"x\": [1]}, ";
  // MultiClassif is accepted as a map with extra keys or as a one-element array.
  for (const std::string& mode : {std::string(R"({"MultiClassif": {"n_classes": 1, "other": 5}})"),
                                  std::string(R"({"MultiClassif": [1]})")}) {
    auto model = read_back(with_model(common + "\"initial\": [0.0], \"mode\": " + mode));
    ASSERT_TRUE(model);
    const auto p = std::get<ClassificationPrediction>(model->predict(Matrix(1, 2, {0, 1})).value());
    ASSERT_TRUE(p.probabilities.has_value());
    EXPECT_EQ(p.probabilities->cols(), 1u);
  }
  // Regression is accepted as a bare string, with null, or with an empty map.
  for (const std::string& mode : {std::string("\"Regression\""), std::string(R"({"Regression": null})"),
                                  std::string(R"({"Regression": {}})")}) {
    auto model = read_back(with_model(common + "\"initial\": [10], \"mode\": " + mode));
    ASSERT_TRUE(model);
    const auto p = std::get<RegressionPrediction>(model->predict(Matrix(2, 2, {0, 0.5, 0, 0.6})).value());
    // Feature values 0.5 and 0.6 fall on either side of the threshold: 10 - 1 = 9 and 10 + 2 = 12,
    // with lr 1.
    EXPECT_EQ(p.predicted, (std::vector<double>{9.0, 12.0}));
  }
  // Positional form: the kind name, then the six values in order.
  auto positional = read_back(R"({"format_version": 1, "model": ["GradientBoosting", [0.5], [], 0.1, ["a"], [0],
                                 "BinaryClassif"]})");
  ASSERT_TRUE(positional);
  EXPECT_EQ(std::get<ClassificationPrediction>(positional->predict(Matrix(1, 1)).value()).predicted[0], 1u);
}

TEST(GradientBoostingRecord, RefusedRecords) {
  const std::string good_rest = "\"learning_rate\": 0.1, \"feature_names\": [\"a\", \"b\"], "
                                "\"feature_importances\": [0, 1], ";
  const std::string tree = "\"trees\": [" + kTree + "], ";
  // Each pair holds record fields and a fragment the error text must contain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tree + good_rest + "\"initial\": [0], \"mode\": \"MultiClassif\"", "struct variant"},
      {tree + good_rest + "\"initial\": [0], \"mode\": \"Ranking\"", "unknown variant `Ranking`"},
      {tree + good_rest + "\"initial\": [0], \"mode\": {\"MultiClassif\": []}",
       "struct variant GBMode::MultiClassif with 1 element"},
      {tree + good_rest + "\"initial\": [0], \"mode\": {}", "map with a single key"},
      {tree + good_rest + "\"initial\": [0], \"mode\": 1", "string or map"},
      {tree + good_rest + "\"initial\": [null], \"mode\": \"Regression\"", "invalid type"},
      {tree + good_rest + "\"mode\": \"Regression\"", "missing field `initial`"},
      {tree + good_rest + "\"initial\": [0], \"initial\": [0], \"mode\": \"Regression\"", "duplicate field `initial`"},
      {tree + good_rest + "\"initial\": [0, 1], \"mode\": \"Regression\"", "initial has 2"},
      {tree + good_rest + "\"initial\": [0, 1], \"mode\": {\"MultiClassif\": {\"n_classes\": 3}}", "initial has 2"},
      {tree + good_rest + "\"initial\": [], \"mode\": {\"MultiClassif\": {\"n_classes\": 0}}", "n_classes"},
      {tree + "\"learning_rate\": 0.1, \"feature_names\": [\"a\"], \"feature_importances\": [0], "
              "\"initial\": [0], \"mode\": \"Regression\"",
       "tree 0"},
      {"\"trees\": [{\"Leaf\": {\"Class\": [0, [1.0]]}}], " + good_rest + "\"initial\": [0], \"mode\": \"Regression\"",
       "tree 0"},
      {tree + "\"learning_rate\": 0.1, \"feature_names\": [\"a\", \"b\"], \"feature_importances\": [0], "
              "\"initial\": [0], \"mode\": \"Regression\"",
       "feature_importances has 1"},
  };
  // Every refusal must carry the Json kind, whatever the cause.
  for (const auto& [fields, message] : cases) {
    auto loaded = parse_model_file(with_model(fields));
    ASSERT_FALSE(loaded.ok()) << fields;
    EXPECT_EQ(loaded.error().kind(), TorvoError::Kind::Json);
    EXPECT_NE(loaded.error().text().find(message), std::string::npos) << loaded.error().text();
  }
  // Only three of the seven positional entries are present, so the reader refuses the short array.
  auto short_array = parse_model_file(R"({"format_version": 1, "model": ["GradientBoosting", [0.5], []]})");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().text().find("struct TrainedGradientBoosting with 6 elements"), std::string::npos)
      << short_array.error().text();
}

}  // namespace
}  // namespace torvo
