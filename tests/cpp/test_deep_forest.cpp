/*
 * Checks the deep forest cascade four ways: its layer stop rule, exact equality with a serial
 * transcription of the cascade, the order in which bad settings and data are refused, and the
 * column check at prediction. noisy_task and small_cascade give a small three-class problem and a
 * tiny configuration. literal_forest and literal_cascade_proba write out each layer fit by fit.
 * Each forest gets out-of-fold probabilities over cross-validation folds and is then refit on the
 * whole layer input. The stop rule judges the layer's averaged accuracy, and the next layer's
 * input is the original x joined to those probabilities.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <memory>
#include <vector>

#include "learner/deep_forest/deep_forest.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/random_forest.hpp"
#include "platform/random_stream.hpp"
#include "resample/resample.hpp"

using namespace torvo;

namespace {

ClassificationTask noisy_task(std::size_t n = 120, std::size_t p = 4) {
  RandomStream rng = RandomStream::seeded(5);
  Matrix x(n, p);
  for (double& v : x.values_mut()) v = rng.double_in(-2.0, 2.0);
  std::vector<std::uint64_t> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Classes come from thresholds on a noisy linear score; for example x0 = 1, x1 = 0 and zero
    // noise give s = 1, which is at least 0.6, so class 2.
    const double s = x(r, 0) - 0.7 * x(r, 1) + 0.6 * rng.double_in(-1.0, 1.0);
    y[r] = s < -0.6 ? 0 : (s < 0.6 ? 1 : 2);
  }
  // Four class names, the last without rows.
  return with_class_names(ClassificationTask::create("t", std::move(x), std::move(y)).value(), {"a", "b", "c", "d"});
}

// Every value is fixed, seed included, so the learner and the serial reference draw the same
// randomness and must agree exactly.
DeepForest small_cascade(std::uint64_t max_layers = 3, std::uint64_t patience = 2) {
  DeepForest d;
  d.n_forests_per_type = 1;
  d.n_estimators_per_forest = 4;
  d.max_depth = 5;
  d.cv_folds = 3;
  d.max_layers = max_layers;
  d.early_stopping_rounds = patience;
  d.seed = 9;
  return d;
}

std::unique_ptr<Learner> literal_forest(const DeepForest& d, std::uint64_t layer, std::uint64_t j) {
  auto settings = [&](auto& f) {
    f.max_depth = d.max_depth;
    f.max_features = MaxFeatures::default_rule();
    f.n_estimators = d.n_estimators_per_forest;
    f.min_samples_split = 2;
    f.min_samples_leaf = 1;
    // Each forest gets its own seed from the layer and its index; seed 9, layer 0, j = 1 gives 9 +
    // 1000 + 1 = 1010.
    f.seed = d.seed + 1000 * (layer + 1) + j;
  };
  // Even indices build a RandomForest and odd ones an ExtraTrees, so with n_forests_per_type = 1 a
  // layer holds one of each (j = 0, 1).
  if (j % 2 == 0) {
    auto rf = std::make_unique<RandomForest>();
    settings(*rf);
    return rf;
  }
  auto et = std::make_unique<ExtraTrees>();
  settings(*et);
  return et;
}

// The cascade written out serially, one fit after another, as the reference of the parallel layer.
Matrix literal_cascade_proba(const DeepForest& d, const ClassificationTask& task, const Matrix& query) {
  const std::size_t n = task.n_rows(), k = task.n_classes();
  Matrix input = task.x();
  std::vector<std::vector<TrainedModelPtr>> layers;
  LayerStopRule stop(d.early_stopping_rounds);
  for (std::uint64_t layer = 0; layer < d.max_layers; ++layer) {
    // The folds are reseeded per layer, so seed 9 gives fold seeds 9, 10 and 11 for the three
    // layers.
    auto folds = CrossValidation(d.cv_folds, d.seed + layer).splits(n).value();
    std::vector<Matrix> oof;
    std::vector<TrainedModelPtr> forests;
    for (std::uint64_t j = 0; j < 2 * d.n_forests_per_type; ++j) {
      const auto forest = literal_forest(d, layer, j);
      Matrix o(n, k);
      for (const Split& s : folds) {
        std::vector<std::uint64_t> y;
        for (std::size_t r : s.train) y.push_back(task.y()[r]);
        // Passing the class names keeps k columns, the empty fourth class included, and
        // probabilities_array is asked for all k.
        auto fold_task = with_class_names(
            ClassificationTask::create("deep_forest_fold", input.select_rows(s.train), y).value(), task.class_names());
        auto model = forest->train_classif(fold_task).value();
        Matrix p = cascade::probabilities_array(*model, input.select_rows(s.test), k).value();
        for (std::size_t t = 0; t < s.test.size(); ++t)
          for (std::size_t c = 0; c < k; ++c) o(s.test[t], c) = p(t, c);
      }
      oof.push_back(std::move(o));
      // The forest kept for prediction is refit on the whole layer input; the fold models only
      // supply out-of-fold columns.
      auto whole = with_class_names(ClassificationTask::create("deep_forest_layer", input, task.y()).value(),
                                    task.class_names());
      forests.push_back(forest->train_classif(whole).value());
    }
    layers.push_back(std::move(forests));
    // The stop rule sees the accuracy of the forests' averaged out-of-fold probabilities, and the
    // loop breaks before building the next input.
    const bool go_on = stop.add(cascade::accuracy_from_probs(cascade::average_arrays(oof), task.y()));
    if (!go_on) break;
    // The next input is always the original x plus this layer's arrays, not the previous input, so
    // the width stays 4 + 2 × 4 = 12 here.
    input = cascade::concat_features(task.x(), oof);
  }
  // Layers trained after the last gain are dropped before prediction.
  layers.resize(stop.kept());
  Matrix current = query;
  std::vector<Matrix> arrays;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    arrays.clear();
    for (const auto& m : layers[l]) arrays.push_back(cascade::probabilities_array(*m, current, k).value());
    // At prediction each layer sees the query joined to the previous layer's probabilities, and
    // the answer is the average of the last kept layer's arrays.
    current = cascade::concat_features(query, arrays);
  }
  return cascade::average_arrays(arrays);
}

Matrix fitted_proba(const DeepForest& d, const ClassificationTask& task, const Matrix& query) {
  auto model = d.train_classif(task).value();
  auto prediction = model->predict(query).value();
  return *std::get<ClassificationPrediction>(prediction).probabilities;
}

}  // namespace

TEST(DeepForest, StopRuleKeepsLayersUpToTheLastGain) {
  struct Case {
    std::vector<double> accuracies;
    std::uint64_t patience;
    std::size_t trained, kept;
  };
  // In the first case, 0.80 starts the best, a second 0.80 is one round without gain, and 0.90 is
  // a gain that keeps three layers. Then 0.85 and 0.85 are two rounds without gain, which reaches
  // patience 2 and stops at the fifth layer.
  const std::vector<Case> cases = {
      {{0.80, 0.80, 0.90, 0.85, 0.85, 0.99}, 2, 5, 3},  // the fifth layer ends training
      {{0.80, 0.80, 0.90}, 1, 2, 1},                     // patience 1: the first layer without gain stops
      {{0.80, 0.80, 0.90}, 0, 2, 1},                     // 0 behaves as 1
      {{0.5, 0.5 + 1e-6, 0.9}, 1, 2, 1},                 // a gain of 1e-6 is no gain
      {{0.5, 0.5 + 2e-6, 0.4}, 1, 3, 2},
      {{0.0}, 2, 1, 1},                                  // the first layer always counts
  };
  for (const Case& c : cases) {
    LayerStopRule rule(c.patience);
    std::size_t trained = 0;
    for (double a : c.accuracies) {
      // A layer is counted before it is judged, because it has to be trained before its accuracy
      // exists.
      ++trained;
      if (!rule.add(a)) break;
    }
    EXPECT_EQ(trained, c.trained);
    EXPECT_EQ(rule.kept(), c.kept);
  }
}

TEST(DeepForest, ParallelLayersEqualTheSerialCascadeOnAnyThreadCount) {
  const auto task = noisy_task();
  const Matrix query = noisy_task(30).x();
  // Patience 1 can stop before the third layer, while patience 3 cannot stop within max_layers 3,
  // so both endings are compared.
  for (std::uint64_t patience : {1, 3}) {
    const DeepForest d = small_cascade(3, patience);
    const Matrix expected = literal_cascade_proba(d, task, query);
    EXPECT_EQ(fitted_proba(d, task, query), expected);
    // A one-thread arena forces serial scheduling, and the result must still equal the reference
    // with no tolerance.
    tbb::task_arena one(1);
    Matrix serial;
    one.execute([&] { serial = fitted_proba(d, task, query); });
    EXPECT_EQ(serial, expected);
    // The class without rows keeps its column.
    ASSERT_EQ(expected.cols(), 4u);
  }
}

TEST(DeepForest, RefusalsComeInOrder) {
  const auto task = noisy_task();
  struct Case {
    std::uint64_t forests, layers;
    bool weighted, nan;
    std::string text;
  };
  // Each case holds more than one fault, so the expected text fixes the order of checks. Sample
  // weights are refused before the forest and layer counts, and those before the NaN scan.
  const std::vector<Case> cases = {
      {0, 1, false, true, "invalid parameter: n_forests_per_type must be at least 1, got 0"},
      {1, 0, false, true, "invalid parameter: max_layers must be at least 1, got 0"},
      {0, 0, true, true, "invalid parameter: DeepForest does not support sample weights yet; remove sample_weight or use a "
                         "weight-aware learner"},
      {1, 1, false, true, "invalid parameter: NaN found at row 3, column 1"},
  };
  for (const Case& c : cases) {
    Matrix x = task.x();
    if (c.nan) x(3, 1) = std::nan("");
    auto t = with_class_names(ClassificationTask::create("t", x, task.y()).value(), task.class_names());
    // Weights of all 1.0 are still refused, so the mere presence of weights is the fault.
    if (c.weighted) t = with_weights(std::move(t), std::vector<double>(t.n_rows(), 1.0));
    DeepForest d = small_cascade();
    d.n_forests_per_type = c.forests;
    d.max_layers = c.layers;
    auto r = d.train_classif(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.text);
  }
  auto regression = RegressionTask::create("t", task.x(), std::vector<double>(task.n_rows(), 1.0)).value();
  EXPECT_EQ(small_cascade().train_regress(regression).error().display(),
            "invalid parameter: deep_forest does not support regression");
}

TEST(DeepForest, PredictionChecksTheColumnCount) {
  auto model = small_cascade(1).train_classif(noisy_task()).value();
  // The model was trained on 4 columns, so a 5-column query must be refused with the same
  // dimension mismatch.
  auto r = model->predict(Matrix(2, 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), TorvoError::dimension_mismatch(4, 5).display());
}
