// Errors, number text, matrices, tasks, capabilities and softmax: the core pieces Python cannot reach
// on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <limits>
#include <memory>

#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/matrix.hpp"
#include "platform/nan_last.hpp"
#include "platform/number_text.hpp"
#include "platform/saturating.hpp"
#include "task/task.hpp"

using namespace torvo;

// Each kind's display is a fixed prefix followed by its argument. io_os adds the system message
// for the code and the code itself, and other passes its text through unchanged, braces and quotes
// included.
TEST(TorvoError, DisplayTexts) {
  EXPECT_EQ(TorvoError::dimension_mismatch(3, 2).display(), "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(TorvoError::empty_dataset().display(), "empty dataset");
  EXPECT_EQ(TorvoError::unknown_target("y").display(), "unknown target column: y");
  EXPECT_EQ(TorvoError::not_trained().display(), "model not trained");
  EXPECT_EQ(TorvoError::invalid_parameter("features must have at least 1 column").display(),
            "invalid parameter: features must have at least 1 column");
  EXPECT_EQ(TorvoError::feature_not_found("age").display(), "feature 'age' not found");
  EXPECT_EQ(TorvoError::io_os(2).display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(TorvoError::io_message("short read").display(), "I/O error: short read");
  EXPECT_EQ(TorvoError::csv("bad").display(), "CSV error: bad");
  EXPECT_EQ(TorvoError::json("bad").display(), "JSON error: bad");
  EXPECT_EQ(TorvoError::incompatible_prediction("x").display(), "incompatible prediction: x");
  EXPECT_EQ(TorvoError::numerical("x").display(), "numerical error: x");
  EXPECT_EQ(TorvoError::other("{braces} and \"quotes\"").display(), "{braces} and \"quotes\"");
}

TEST(TorvoError, DebugForm) {
  // debug gives a struct-like form; a string payload is quoted, with its inner quotes escaped by
  // backslashes.
  EXPECT_EQ(TorvoError::dimension_mismatch(3, 2).debug(), "DimensionMismatch { expected: 3, got: 2 }");
  EXPECT_EQ(TorvoError::empty_dataset().debug(), "EmptyDataset");
  EXPECT_EQ(TorvoError::invalid_parameter("a \"b\"").debug(), "InvalidParameter(\"a \\\"b\\\"\")");
}

// Shortest round-trip digits are written without an exponent: 1e-7 becomes seven places, 1e21
// spells out every zero, and 5e-324 has 323 zeros after the point before its 5.
TEST(NumberText, ShortestPositional) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"}, {0.5, "0.5"}, {-1.0, "-1"}, {1e-7, "0.0000001"}, {2.5, "2.5"}, {0.001, "0.001"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
      {0.0, "0"}, {-0.0, "-0"}, {123.456, "123.456"}, {-0.00125, "-0.00125"}, {5e-324, "0." + std::string(323, '0') + "5"},
      // Whole numbers beyond 2^53: the shortest digits, not the exact binary value.
      {1e23, "100000000000000000000000"}, {-1e23, "-100000000000000000000000"},
      {std::ldexp(1.0, 70), "1180591620717411300000"}, {std::ldexp(1.0, 64), "18446744073709552000"},
      {9007199254740993.0, "9007199254740992"}, {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  // Beyond 2^53, only the shortest digits are kept and the rest are written as zeros: 2^64 =
  // 18446744073709551616 prints as 18446744073709552000.
  for (const auto& [v, text] : cases) EXPECT_EQ(number_text(v), text) << v;
}

TEST(Matrix, SelectRowsAndProduct) {
  Matrix a(2, 3, {1, 2, 3, 4, 5, 6});
  const std::size_t rows[] = {1, 1, 0};
  // Row indices may repeat and come in any order: {1, 1, 0} gives row 1 twice, then row 0.
  auto picked = a.select_rows(rows);
  EXPECT_EQ(picked, Matrix(3, 3, {4, 5, 6, 4, 5, 6, 1, 2, 3}));
  Matrix b(3, 1, {1, 0, -1});
  // Row (1,2,3)·(1,0,−1) = 1 − 3 = −2, and row (4,5,6) gives 4 − 6 = −2.
  auto p = a.product(b);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), Matrix(2, 1, {-2, -2}));
  // a·a needs a to have 3 rows but it has 2, hence "expected 3, got 2". Giving a 2×2 matrix a
  // single value throws InternalFailure instead of returning an error.
  EXPECT_EQ(a.product(a).error().display(), "dimension mismatch: expected 3, got 2");
  EXPECT_THROW(Matrix(2, 2, MatrixValues{1.0}), InternalFailure);
}

// The storage skips the fill only when sizing without a value: every other way of making cells keeps
// the value it is given.
TEST(Matrix, FillsSurviveTheUnfilledStorage) {
  const struct {
    std::size_t rows, cols;
    double fill;
  } cases[] = {{3, 2, 0.0}, {1, 5, -2.5}, {4, 4, std::numeric_limits<double>::quiet_NaN()}, {0, 3, 1.0}};
  for (const auto& c : cases) {
    // A fill of 0.0 uses the constructor with no value, so that case checks that sizing alone
    // still yields zeros. NaN is matched with isnan because NaN != NaN, and the 0×3 case must give
    // empty storage.
    const Matrix filled = c.fill == 0.0 ? Matrix(c.rows, c.cols) : Matrix(c.rows, c.cols, c.fill);
    ASSERT_EQ(filled.values().size(), c.rows * c.cols);
    for (double v : filled.values()) EXPECT_TRUE(v == c.fill || (std::isnan(v) && std::isnan(c.fill)));
  }
  MatrixValues v(3, 1.5);
  // Trace: three 1.5s, resized to five with two −1.0s, then 7.0 appended, then two 4.0s inserted
  // at the front.
  v.resize(5, -1.0);
  v.push_back(7.0);
  v.insert(v.begin(), 2, 4.0);
  EXPECT_EQ(v, (MatrixValues{4.0, 4.0, 1.5, 1.5, 1.5, -1.0, -1.0, 7.0}));

  // uninitialized has the right size but unspecified cells, so every cell is written before any
  // comparison. The transpose of the 2×3 matrix lists its columns as rows.
  Matrix a = Matrix::uninitialized(2, 3);
  ASSERT_EQ(a.values().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) a.values_mut()[i] = static_cast<double>(i + 1);
  EXPECT_EQ(a, Matrix(2, 3, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.transpose(), Matrix(3, 2, {1, 4, 2, 5, 3, 6}));
}

// Borrowed cells are read where they lie and never written: a copy owns its cells, a move hands the
// borrow on, and the first write gives the matrix cells of its own.
TEST(Matrix, BorrowedCellsAreReadInPlaceAndNeverWritten) {
  const std::vector<double> caller = {1, 2, 3, 4, 5, 6};
  auto keeper = std::make_shared<int>(0);
  // keeper's use count tracks how many matrices hold the borrow: after the move it is still 2,
  // because the borrow is handed on rather than duplicated.
  Matrix view = Matrix::borrowed(2, 3, caller.data(), keeper);
  EXPECT_TRUE(view.is_borrowed());
  EXPECT_EQ(std::as_const(view).data(), caller.data());
  EXPECT_EQ(view, Matrix(2, 3, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(view.row(1)[2], 6.0);
  // values() throws on a borrowed matrix, and borrowing with a null keeper is refused.
  EXPECT_THROW((void)view.values(), InternalFailure);
  EXPECT_THROW((void)Matrix::borrowed(1, 1, caller.data(), nullptr), InternalFailure);

  const Matrix copy = view;
  EXPECT_FALSE(copy.is_borrowed());
  EXPECT_NE(copy.data(), caller.data());
  EXPECT_EQ(copy, view);

  Matrix moved = std::move(view);
  EXPECT_TRUE(moved.is_borrowed());
  EXPECT_EQ(std::as_const(moved).data(), caller.data());
  EXPECT_EQ(keeper.use_count(), 2);

  // The first mutable access copies the cells and drops the keeper, so its count falls to 1 and
  // the caller's vector is left as it was.
  moved(0, 0) = -1.0;
  moved.row_mut(1)[0] = -4.0;
  EXPECT_FALSE(moved.is_borrowed());
  EXPECT_EQ(keeper.use_count(), 1);
  EXPECT_EQ(caller, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(moved, Matrix(2, 3, {-1, 2, 3, -4, 5, 6}));

  Matrix assigned;
  // Assigning an owned copy over a borrowed matrix releases the keeper too.
  assigned = Matrix::borrowed(2, 3, caller.data(), keeper);
  assigned = copy;
  EXPECT_FALSE(assigned.is_borrowed());
  EXPECT_EQ(keeper.use_count(), 1);
}

TEST(Task, CreateChecksInOrder) {
  // Checks run in order: zero rows is reported as an empty dataset before the label count is
  // compared, and zero feature columns is refused even when the label count matches.
  EXPECT_EQ(ClassificationTask::create("t", Matrix(0, 2), {1, 2}).error().kind(), TorvoError::Kind::EmptyDataset);
  EXPECT_EQ(ClassificationTask::create("t", Matrix(3, 2), {0, 1}).error().display(),
            "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(RegressionTask::create("t", Matrix(3, 0), {0, 1, 2}).error().display(),
            "invalid parameter: features must have at least 1 column");
}

TEST(Task, DefaultNames) {
  // Features default to x0, x1 and so on. The class count is the largest label plus one, so labels
  // {0, 5} give six names, class_0 to class_5.
  auto t = ClassificationTask::create("py", Matrix(2, 3), {0, 5});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->feature_names(), (std::vector<std::string>{"x0", "x1", "x2"}));
  ASSERT_EQ(t->class_names().size(), 6u);
  EXPECT_EQ(t->class_names().front(), "class_0");
  EXPECT_EQ(t->class_names().back(), "class_5");
  EXPECT_EQ(t->n_classes(), 6u);
  EXPECT_TRUE(t->categorical_features().empty());
  EXPECT_FALSE(t->weights().has_value());
}

TEST(Task, HugeLabelIsRefusedBeforeAllocating) {
  // A label of 10^18 is refused, with its value and index in the message, while kMaxClassLabel
  // itself is accepted, so the bound is inclusive.
  auto t = ClassificationTask::create("py", Matrix(2, 1), {0, 1'000'000'000'000'000'000ULL});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), TorvoError::Kind::InvalidParameter);
  EXPECT_NE(t.error().display().find("class label 1000000000000000000 at index 1"), std::string::npos);
  EXPECT_TRUE(ClassificationTask::create("py", Matrix(2, 1), {0, kMaxClassLabel}).ok());
}

TEST(Task, CategoricalKinds) {
  const double nan = std::nan("");
  // NaN cells are skipped, and each column's count is its largest code plus one. Column 0 has
  // codes 0 and 2, giving 3. Column 2 has 1 and −0.0, giving 2. Column 1 is all NaN and still gets
  // 1.
  Matrix x(3, 3, {0, nan, 1, 2, nan, 1, nan, nan, -0.0});
  const std::size_t cols[] = {0, 1, 2};
  auto kinds = build_feature_types(x, cols);
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds.value()[0], FeatureKind::categorical(3));
  EXPECT_EQ(kinds.value()[1], FeatureKind::categorical(1));
  EXPECT_EQ(kinds.value()[2], FeatureKind::categorical(2));

  Matrix bad(8, 3, 0.0);
  bad(7, 2) = 1.5;
  const std::size_t col2[] = {2};
  // A fractional or negative code is refused with its column, value and row; a column index past
  // the matrix is refused, and so is an infinite code.
  EXPECT_EQ(build_feature_types(bad, col2).error().display(),
            "invalid parameter: categorical feature 2 has non-integer or negative code 1.5 at row 7");
  const std::size_t col3[] = {3};
  EXPECT_EQ(build_feature_types(bad, col3).error().display(),
            "invalid parameter: categorical feature index 3 out of range (3 features)");
  Matrix inf(1, 1, std::numeric_limits<double>::infinity());
  const std::size_t col0[] = {0};
  EXPECT_FALSE(build_feature_types(inf, col0).ok());
}

TEST(Task, RemarkingColumnsReplacesKinds) {
  auto t = RegressionTask::create("t", Matrix(2, 2, {0, 1, 1, 0}), {1.0, 2.0});
  const std::size_t first[] = {1};
  const std::size_t second[] = {0};
  // A second marking replaces the first set of categorical columns instead of adding to it.
  auto marked = with_categorical_features(std::move(t).value(), first);
  auto remarked = with_categorical_features(std::move(marked).value(), second);
  ASSERT_TRUE(remarked.ok());
  EXPECT_EQ(remarked->categorical_features(), std::vector<std::size_t>{0});
}

TEST(Task, WeightPreconditions) {
  // validate_weights returns the message text, or nothing when the weights pass. Checks run in
  // order: count, then NaN (index 1 is reported before the negative at index 2), then sign, then
  // all-zero, where −0.0 counts as zero. with_weights throws InternalFailure for all-zero weights
  // instead of returning an error.
  EXPECT_EQ(validate_weights(std::vector<double>{1.0}, 2),
            "sample_weight: 1 weight(s) provided for 2 sample(s) \u2014 one weight per sample is required");
  EXPECT_EQ(validate_weights(std::vector<double>{1.0, std::nan(""), -1.0}, 3),
            "sample_weight: weight at index 1 is NaN \u2014 all sample weights must be finite");
  EXPECT_EQ(validate_weights(std::vector<double>{1.0, -2.0}, 2),
            "sample_weight: weight at index 1 is -2 \u2014 sample weights must be >= 0");
  EXPECT_EQ(validate_weights(std::vector<double>{0.0, -0.0}, 2),
            "sample_weight: all 2 weights are zero \u2014 at least one sample must have positive weight");
  EXPECT_FALSE(validate_weights(std::vector<double>{-0.0, 1.0}, 2).has_value());
  auto t = RegressionTask::create("t", Matrix(2, 1), {1.0, 2.0});
  EXPECT_THROW(with_weights(std::move(t).value(), {0.0, 0.0}), InternalFailure);
}

TEST(Task, ClassNamesPrecondition) {
  auto t = ClassificationTask::create("t", Matrix(2, 1), {0, 2});
  // Labels {0, 2} give 3 classes, so two names are too few and throw; four names raise n_classes
  // to 4.
  EXPECT_THROW(with_class_names(t.value(), {"a", "b"}), InternalFailure);
  auto named = with_class_names(t.value(), {"a", "b", "c", "d"});
  EXPECT_EQ(named.n_classes(), 4u);
}

TEST(Learner, CapabilityTableAndDefaults) {
  const auto ids = registry_learner_ids();
  // adjacent_find with >= finds no pair, so the ids are strictly ascending, which also means there
  // are no duplicates.
  EXPECT_TRUE(std::ranges::adjacent_find(ids, std::greater_equal<>()) == ids.end()) << "not alphabetical";
  EXPECT_EQ(ids.front(), "adaboost");
  EXPECT_EQ(ids.back(), "xgboost");
  auto dt = capabilities_for("decision_tree");
  ASSERT_TRUE(dt.has_value());
  EXPECT_TRUE(dt->supports_weights);
  EXPECT_FALSE(dt->supports_nan);
  EXPECT_FALSE(capabilities_for("nope").has_value());

  // RidgeLike supplies only an id and the ridge capability entry, so the refusal of classification
  // and supports_weights both come from the base Learner reading that entry.
  struct RidgeLike : Learner {
    std::string_view id() const override { return "ridge"; }
    LearnerCapabilities properties() const override { return *capabilities_for("ridge"); }
  } ridge;
  auto task = ClassificationTask::create("t", Matrix(1, 1), {0});
  EXPECT_EQ(ridge.train_classif(task.value()).error().display(),
            "invalid parameter: ridge does not support classification");
  EXPECT_TRUE(ridge.supports_weights());
  auto weighted = with_weights(std::move(task).value(), {1.0});
  // reject_sample_weights returns an error only for a task that carries weights, naming the
  // learner given.
  EXPECT_EQ(reject_sample_weights("KNearestNeighbors", weighted)->display(),
            "invalid parameter: KNearestNeighbors does not support sample weights yet; remove sample_weight or "
            "use a weight-aware learner");
}

TEST(Softmax, Values) {
  const std::vector<double> three{1, 2, 3};
  // Probabilities sum to 1 and p1/p2 = e^(1−2). Two inputs of 1000 give exactly 0.5 each without
  // overflowing, a NaN input makes every output NaN, and an empty input gives an empty result.
  auto p = softmax(three);
  EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(p[1] / p[2], std::exp(-1.0));
  EXPECT_EQ(softmax(std::vector<double>{1000, 1000}), (std::vector<double>{0.5, 0.5}));
  auto with_nan = softmax(std::vector<double>{std::nan(""), 0});
  EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
  EXPECT_TRUE(softmax(std::vector<double>{}).empty());
}

TEST(Saturating, ConversionsNeverOverflow) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct { double in; std::uint64_t truncated, ceiled; } cases[] = {
      {0.0, 0, 0}, {-0.0, 0, 0}, {0.4, 0, 1}, {1.0, 1, 1}, {2.5, 2, 3}, {-3.0, 0, 0}, {nan, 0, 0},
      {-inf, 0, 0}, {inf, top, top}, {1e300, top, top}, {18446744073709551616.0, top, top},
      {9007199254740993.0, 9007199254740992ULL, 9007199254740992ULL}};
  // Values are truncated toward zero, or rounded up by the ceil form. Negatives, NaN and −inf give
  // 0, and anything at or above 2^64 gives the maximum. 9007199254740993.0 is already the double
  // 2^53, so both forms give 9007199254740992.
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_u64(c.in), c.truncated) << c.in;
    EXPECT_EQ(saturating_ceil_u64(c.in), c.ceiled) << c.in;
  }
}

TEST(NanLast, SortsNanAfterEveryNumberStably) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<double, int>> items = {{3.0, 0}, {nan, 1}, {1.0, 2}, {nan, 3}, {-1.0, 4}, {1.0, 5}};
  // The stable sort keeps tied items in input order (2 before 5, and NaN 1 before NaN 3), and both
  // NaNs go after −1.0, 1.0 and 3.0.
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return nan_last_less(a.first, b.first); });
  std::vector<int> order;
  for (auto& [v, i] : items) order.push_back(i);
  EXPECT_EQ(order, (std::vector<int>{4, 2, 5, 0, 1, 3}));
  // Starting from the previous order, numbers now run from largest to smallest (3.0, 1.0, 1.0,
  // −1.0), while both NaNs still go last in their earlier order.
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return nan_last_greater(a.first, b.first); });
  order.clear();
  for (auto& [v, i] : items) order.push_back(i);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 5, 4, 1, 3}));
}
