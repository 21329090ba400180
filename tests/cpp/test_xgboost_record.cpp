// The "XGBoost" record: exact text, bit-identical round trips, the accepted forms and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "learner/hist/xgboost.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Serializes through to_serializable and model_file_text; .value() makes any save refusal abort
// the test.
std::string text_of(const TrainedModel& model) { return model_file_text(*model.to_serializable()).value(); }

// Records a parse failure with its message and returns nullptr, so callers must ASSERT on the
// result before using it.
std::unique_ptr<SerializableModel> read_back(const std::string& text) {
  auto loaded = parse_model_file(text);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().display());
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// Rows x = 1..4 with y = 0, 0, 2, 2: base 1.0 (the mean), one split at the midpoint 2.5, left
// gradients sum to 2 over hessian 2, so the leaf is -2 / (2 + 1) = -2/3. The stored weight
// excludes the 0.5 learning rate, which the record keeps separately.
TrainedModelPtr one_split() {
  XGBoost xgb;
  xgb.n_estimators = 1;
  xgb.max_depth = 1;
  xgb.learning_rate = 0.5;
  auto task = RegressionTask::create("t", Matrix(4, 1, {1, 2, 3, 4}), {0.0, 0.0, 2.0, 2.0}).value();
  return std::move(xgb.train_regress(task)).value();
}

// Fixes key order, two-space indentation and shortest round-trip float text; the importance 4/3 is
// the split gain 0.5 * (4/3 + 4/3 - 0).
TEST(XGBoostRecord, ExactTextOfAOneSplitModel) {
  EXPECT_EQ(text_of(*one_split()),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"torvo_version\": \"3.2.0\",\n"
            "  \"model\": {\n"
            "    \"model_type\": \"XGBoost\",\n"
            "    \"trees\": [\n"
            "      {\n"
            "        \"Split\": {\n"
            "          \"feature\": 0,\n"
            "          \"threshold\": 2.5,\n"
            "          \"nan_goes_left\": false,\n"
            "          \"left\": {\n"
            "            \"Leaf\": {\n"
            "              \"weight\": -0.6666666666666666\n"
            "            }\n"
            "          },\n"
            "          \"right\": {\n"
            "            \"Leaf\": {\n"
            "              \"weight\": 0.6666666666666666\n"
            "            }\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    ],\n"
            "    \"initial\": [\n"
            "      1.0\n"
            "    ],\n"
            "    \"learning_rate\": 0.5,\n"
            "    \"mode\": \"Regression\",\n"
            "    \"feature_names\": [\n"
            "      \"x0\"\n"
            "    ],\n"
            "    \"feature_importances\": [\n"
            "      1.3333333333333333\n"
            "    ],\n"
            "    \"transform\": \"Identity\"\n"
            "  }\n"
            "}");
}

// Requires a saved, loaded and resaved text to be identical, and predictions to match bit for bit;
// memcmp treats identical NaN bits as equal and tells -0.0 from 0.0, which EXPECT_EQ on doubles
// would not.
void expect_round_trip(const TrainedModel& model, const Matrix& x) {
  const std::string text = text_of(model);
  auto loaded = read_back(text);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(text_of(*loaded), text);
  auto a = model.predict(x).value();
  auto b = loaded->predict(x).value();
  if (auto* r = std::get_if<RegressionPrediction>(&a)) {
    const auto& s = std::get<RegressionPrediction>(b).predicted;
    ASSERT_EQ(r->predicted.size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(std::memcmp(&r->predicted[i], &s[i], sizeof(double)), 0);
  } else {
    EXPECT_TRUE(*std::get<ClassificationPrediction>(a).probabilities ==
                *std::get<ClassificationPrediction>(b).probabilities);
  }
}

// Covers regression with the Poisson objective, binary and four-class classification; column 0
// holds a NaN on every ninth row and column 1 has five levels marked categorical for the first two
// fits.
TEST(XGBoostRecord, RoundTripsBitForBitInEveryMode) {
  MatrixValues xs;
  std::vector<double> yr;
  std::vector<std::uint64_t> yb, ym;
  for (int i = 0; i < 120; ++i) {
    xs.push_back(i % 9 == 0 ? kNaN : std::sin(i * 0.7) * 3.0);
    xs.push_back(static_cast<double>(i % 5));
    yr.push_back(std::abs(std::cos(i * 0.3)) * 4.0);
    yb.push_back(i % 3 == 0 ? 1 : 0);
    ym.push_back(static_cast<std::uint64_t>(i % 4));
  }
  const Matrix x(120, 2, xs);
  const std::size_t cat[] = {1};
  auto reg = with_categorical_features(RegressionTask::create("t", x, yr).value(), cat).value();
  XGBoost xgb;
  xgb.n_estimators = 5;
  xgb.objective = XGBObjective::poisson();
  auto poisson = xgb.train_regress(reg);
  // Poisson predictions go through the Exp transform, and the record must say so.
  EXPECT_NE(text_of(**poisson).find("\"transform\": \"Exp\""), std::string::npos);
  expect_round_trip(**poisson, x);
  auto binary = xgb.train_classif(with_categorical_features(ClassificationTask::create("t", x, yb).value(), cat).value());
  expect_round_trip(**binary, x);
  auto multi = xgb.train_classif(ClassificationTask::create("t", x, ym).value());
  expect_round_trip(**multi, x);
  EXPECT_NE(text_of(**multi).find("\"MultiClassif\""), std::string::npos);
}

// A split on feature 1 at 0.5 that sends NaN left to weight -1; its right child splits feature 0
// by the categories {2, 7} into weights 2 and 3.
const std::string kTree =
    R"({"Split": {"feature": 1, "threshold": 0.5, "nan_goes_left": true, "left": {"Leaf": {"weight": -1}},)"
    R"( "right": {"CatSplit": {"feature": 0, "left_cats": [2, 7], "nan_goes_left": false,)"
    R"( "left": {"Leaf": {"weight": 2}}, "right": {"Leaf": {"weight": 3}}}}}})";
const std::string kRest = R"("initial": [0.5], "learning_rate": 0.1, "feature_names": ["a", "b"], )"
                          R"("feature_importances": [0, 1])";

// Wraps the fields in a format_version 1 envelope with no version string, so loading must not
// require one.
std::string with_model(const std::string& fields) {
  return R"({"format_version": 1, "model": {"model_type": "XGBoost", )" + fields + "}}";
}

double predict_row(const SerializableModel& m, double a, double b) {
  return std::get<RegressionPrediction>(m.predict(Matrix(1, 2, {a, b})).value()).predicted[0];
}

TEST(XGBoostRecord, ReadsEveryAcceptedForm) {
  // Keys in another order, an unknown key, no "transform", the mode as a one-key object.
  auto m = read_back(with_model(R"("extra": [1, {"x": 2}], "mode": {"Regression": null}, "trees": [)" + kTree +
                                "], " + kRest));
  ASSERT_TRUE(m);
  const auto& x = dynamic_cast<const TrainedXGBoost&>(*m);
  EXPECT_EQ(x.transform, PredTransform::Identity);
  // Feature b is NaN, so the row goes to the -1 leaf: 0.5 + 0.1 * -1.
  EXPECT_EQ(predict_row(*m, 0.0, kNaN), 0.5 - 0.1);
  // b = 1 goes right, and a = 7.2 is treated as category 7, in left_cats, so the row gets 0.5 +
  // 0.1 * 2.
  EXPECT_EQ(predict_row(*m, 7.2, 1.0), 0.5 + 0.2);
  // a = 3 is not in left_cats, and 0.1 * 3 evaluates to 0.30000000000000004 in doubles, which the
  // comparison must match exactly.
  EXPECT_EQ(predict_row(*m, 3.0, 1.0), 0.5 + 0.30000000000000004);
  // With no trees the prediction is the initial value 0.5 through the Exp transform.
  auto empty = read_back(with_model(R"("trees": [], "mode": "Regression", "transform": {"Exp": {}}, )" + kRest));
  ASSERT_TRUE(empty);
  EXPECT_EQ(predict_row(*empty, 0, 0), std::exp(0.5));
  // The positional forms: six values, or seven with the transform.
  auto six = read_back(R"({"format_version": 1, "model": ["XGBoost", [], [1.5], 0.3, "Regression", ["a"], [0]]})");
  ASSERT_TRUE(six);
  auto seven =
      read_back(R"({"format_version": 1, "model": ["XGBoost", [], [0.0], 0.3, "Regression", ["a"], [0], "Exp"]})");
  ASSERT_TRUE(seven);
  EXPECT_EQ(dynamic_cast<const TrainedXGBoost&>(*seven).transform, PredTransform::Exp);
}

TEST(XGBoostRecord, RefusedRecords) {
  const std::string trees = "\"trees\": [" + kTree + "], ";
  const std::string mode = R"("mode": "Regression", )";
  // Each pair is a record's model fields and a fragment its refusal message must contain; they
  // cover wrong variants, missing or duplicate fields, wrong value types, malformed node maps, and
  // broken invariants such as an initial whose length differs from the class count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {trees + R"("mode": "regression", )" + kRest,
       "unknown variant `regression`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"},
      {trees + R"("mode": "MultiClassif", )" + kRest,
       "invalid type: unit variant, expected struct variant XGBMode::MultiClassif"},
      {trees + mode + R"("learning_rate": 0.1, "feature_names": ["a"], "initial": [0])", "missing field `feature_importances`"},
      {trees + R"("learning_rate": 0.1, "feature_names": ["a"], "feature_importances": [0])", "missing field `initial`"},
      {trees + trees + mode + kRest, "duplicate field `trees`"},
      {trees + mode + R"("initial": [0.5], "learning_rate": null, "feature_names": ["a", "b"], "feature_importances": [0, 1])",
       "invalid type: null, expected f64"},
      {R"("trees": [{"Split": {"feature": 2.0, "threshold": 0.5, "nan_goes_left": true, "left": {"Leaf": {"weight": 1}}, "right": {"Leaf": {"weight": 1}}}}], )" +
           mode + kRest,
       "invalid type: floating point `2.0`, expected u64"},
      {R"("trees": [{"CatSplit": {"feature": 0, "left_cats": [70000], "nan_goes_left": true, "left": {"Leaf": {"weight": 1}}, "right": {"Leaf": {"weight": 1}}}}], )" +
           mode + kRest,
       "invalid value: integer `70000`, expected u16"},
      {R"("trees": [{"Split": {"feature": 0, "threshold": 0.5, "nan_goes_left": true, "left": {"Leaf": {"weight": 1}}, "right": {"Leaf": {"weight": 1}}}, "Leaf": {"weight": 1}}], )" + mode + kRest,
       "invalid value: map, expected map with a single key"},
      {R"("trees": [{}], )" + mode + kRest, "invalid value: map, expected map with a single key"},
      {R"("trees": ["Leaf"], )" + mode + kRest, "invalid type: unit variant, expected struct variant XGBNode::Leaf"},
      {R"("trees": [{"Leaf": []}], )" + mode + kRest,
       "invalid length 0, expected struct variant XGBNode::Leaf with 1 element"},
      {R"("trees": [{"Split": [0, 1.0, true]}], )" + mode + kRest,
       "invalid length 3, expected struct variant XGBNode::Split with 5 elements"},
      {R"("trees": [{"Leaf": {"weight": 1}, "Leaf": {"weight": 1}}], )" + mode + kRest,
       "invalid value: map, expected map with a single key"},
      {R"("trees": [{"Twig": {}}], )" + mode + kRest, "unknown variant `Twig`, expected one of `Leaf`, `Split`, `CatSplit`"},
      {R"("trees": [{"Split": {"feature": 0, "threshold": 0.5, "nan_goes_left": 1, "left": {"Leaf": {"weight": 1}}, "right": {"Leaf": {"weight": 1}}}}], )" +
           mode + kRest,
       "invalid type: integer `1`, expected a boolean"},
      {trees + mode + kRest + R"(, "transform": "exp")", "unknown variant `exp`, expected `Identity` or `Exp`"},
      {trees + mode + kRest + R"(, "transform": {"Exp": 1})", "invalid type: integer `1`, expected unit"},
      // Broken invariants: refused by the record's check, never read out of bounds.
      {trees + mode + R"("initial": [], "learning_rate": 0.1, "feature_names": ["a", "b"], "feature_importances": [0, 1])",
       "invalid XGBoost record: initial is empty"},
      {trees + R"("mode": {"MultiClassif": {"n_classes": 3}}, )" + kRest, "invalid XGBoost record: initial has 1"},
      {trees + R"("mode": {"MultiClassif": {"n_classes": 0}}, "initial": [], "learning_rate": 0.1, "feature_names": ["a", "b"], "feature_importances": [0, 1])",
       "invalid XGBoost record: n_classes must be between 1 and 65536, got 0"},
      {trees + mode + R"("initial": [0.5], "learning_rate": 0.1, "feature_names": ["a"], "feature_importances": [0])",
       "invalid XGBoost record: tree 0 splits on feature 1 but there are 1 feature names"},
  };
  // Every refusal must be of the Json kind, whatever stage of reading rejects it.
  for (const auto& [fields, message] : cases) {
    auto loaded = parse_model_file(with_model(fields));
    ASSERT_FALSE(loaded.ok()) << fields;
    EXPECT_EQ(loaded.error().kind(), TorvoError::Kind::Json);
    EXPECT_NE(loaded.error().text().find(message), std::string::npos) << loaded.error().text();
  }
  // Only three of the fields follow the type tag, so the positional form is refused by length.
  auto short_array = parse_model_file(R"({"format_version": 1, "model": ["XGBoost", [], [0.5], 0.1]})");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().text().find("invalid length 3, expected struct TrainedXGBoost with 7 elements"),
            std::string::npos)
      << short_array.error().text();
}

TEST(XGBoostRecord, SaveRefusesWhatLoadWouldRefuse) {
  // A two-class fit whose positive rows carry no weight has base score -inf.
  XGBoost xgb;
  xgb.n_estimators = 1;
  // Class 1's only row has weight 0, so the binary base score is log(0 / 1) = -inf and cannot be
  // written as JSON.
  auto task = with_weights(ClassificationTask::create("t", Matrix(2, 1, {1, 2}), {0, 1}).value(), {1.0, 0.0});
  auto model = xgb.train_classif(task);
  ASSERT_TRUE(model.ok());
  auto text = model_file_text(*(*model)->to_serializable());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), TorvoError::Kind::Json);
  EXPECT_NE(text.error().text().find("initial"), std::string::npos) << text.error().text();
  // A chain deeper than the file holds.
  TrainedXGBoost deep;
  deep.initial = {0.0};
  deep.feature_names = {"a"};
  deep.feature_importances = {0.0};
  XGBTree chain;
  // Split d sits at index 2d with its leaf at 2d + 1 and the next split at 2d + 2.
  for (std::uint32_t d = 0; d < 70; ++d) {
    XGBNode split;
    split.kind = XGBNode::Kind::Split;
    split.left = 2 * d + 1;
    split.right = 2 * d + 2;
    chain.nodes.push_back(split);
    chain.nodes.push_back(XGBNode{});
  }
  // A final leaf at index 140 closes the chain as the right child of the last split.
  chain.nodes.push_back(XGBNode{});
  // nodes: split d at 2d, its leaf at 2d + 1, the next split at 2d + 2
  deep.trees.push_back(chain);
  auto refused = model_file_text(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "tree 0 is 70 levels deep; the model file holds trees at most 61 levels deep (127 nesting levels); "
            "train with max_depth at most 61");
}

TEST(XGBoostRecord, SaveRefusesAFileTooLargeToLoad) {
  TrainedXGBoost big;
  big.initial = {0.0};
  // One feature name of 100,000,000 bytes already pushes the file past the 100,000,000-byte load
  // limit.
  big.feature_names = {std::string(100'000'000, 'a')};
  big.feature_importances = {0.0};
  auto refused = model_file_text(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
  // Only the first 200 characters of the error are streamed on failure, to keep the output
  // readable.
  EXPECT_NE(refused.error().text().find("larger than 100000000 bytes, the largest model file that can be loaded; "
                                        "train with smaller n_estimators, max_depth"),
            std::string::npos)
      << refused.error().text().substr(0, 200);
}

}  // namespace
}  // namespace torvo
