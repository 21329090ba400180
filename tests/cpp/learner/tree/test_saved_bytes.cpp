// Saved files of the CART learners on a table of small data sets, compared with hashes of files
// written by an earlier build. Changes inside the tree layer (growth, partition, split search,
// criteria, the boosting loop) must leave every tree, threshold, importance and random draw as it
// was, so every byte of every file must stay the same; and one worker must give the same bytes as
// all of them.
//
// When a change is meant to alter results, print the new hashes with
// TORVO_PRINT_SAVED_HASHES=1 and replace the table (and say why in the commit).
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "learner/tree/decision_tree.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/random_forest.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"
#include "../../saved_text_hash.hpp"

namespace torvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Values { Continuous, Ties, Infinities };

struct Data {
  Matrix x;
  std::vector<std::uint64_t> labels;  // 3 classes
  std::vector<std::uint64_t> binary;  // 2 classes
  std::vector<double> targets;
  std::vector<double> weights;        // some zeros
};

// Ties: few distinct values with -0.0 and 0.0 mixed; infinities: both signs in two columns.
Data make_data(Values kind, std::size_t n, std::size_t p, std::uint64_t seed) {
  // Every value below comes from this one stream in a fixed order. Some draws happen only on some
  // branches (the sign coin, the weight value). So reordering a draw, adding one or changing a
  // branch condition shifts every later value, and with it every stored hash.
  RandomStream rng = RandomStream::seeded(seed);
  Data d{Matrix(n, p), std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n), std::vector<double>(n),
         std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      // Ties draws a small integer and shifts it down by one, so zero is one of the possible
      // values and can receive the sign flip on the next line. The other two kinds draw a
      // continuous value from double_in(-3.0, 3.0).
      double v = kind == Values::Ties ? static_cast<double>(rng.index_in(0, 4)) - 1.0 : rng.double_in(-3.0, 3.0);
      // The coin is drawn only when v compares equal to zero, and -0.0 == 0.0 holds. So both zero
      // signs appear among equal values, and the number of draws per row depends on the data.
      if (kind == Values::Ties && v == 0.0 && rng.coin()) v = -0.0;
      // Only the first two columns of the infinities data get infinities. The index_in draw
      // happens for every entry of those columns; the sign coin is drawn only when that draw is
      // zero.
      if (kind == Values::Infinities && j < 2 && rng.index_in(0, 9) == 0) v = rng.coin() ? kInf : -kInf;
      d.x(i, j) = v;
    }
    // For the infinities data the main driver is column 2, which make_data never sets to an
    // infinity. This keeps the targets finite, while the labels can still be pushed to an extreme
    // through column 1.
    const double a = kind == Values::Infinities ? d.x(i, 2) : d.x(i, 0);
    // 1 % p keeps the column index valid even when p is 1. With p = 5 it is column 1, and p - 1 is
    // the last column. For the infinities data, column 1 can be infinite, making s equal to plus
    // or minus infinity but never NaN, because the other terms are finite.
    const double s = a + 0.5 * d.x(i, 1 % p) - 0.25 * d.x(i, p - 1);
    const double noise = rng.double_in(-0.7, 0.7);
    // The three-class cut points are -0.5 and 0.6 on s + noise. For example, s = 0.0 with noise
    // 0.3 gives 0.3, which is not below -0.5 but is below 0.6, so the label is 1. An infinite s
    // falls through both tests to class 2 or lands in class 0.
    d.labels[i] = s + noise < -0.5 ? 0 : (s + noise < 0.6 ? 1 : 2);
    // The two-class label subtracts the noise instead of adding it. So a row near a cut point can
    // land on different sides for the binary and the three-class tasks.
    d.binary[i] = s - noise > 0.1 ? 1 : 0;
    // Ties targets are small integers drawn independently of x, which gives many equal targets.
    // The other kinds use 2a minus the last column plus noise.
    double y = kind == Values::Ties ? static_cast<double>(rng.index_in(0, 3)) - 1.0 : 2.0 * a - d.x(i, p - 1) + noise;
    // y == y is false only for NaN. A NaN or infinite target is replaced by the noise draw, so
    // regression targets stay finite for any choice of columns.
    if (!(y == y) || y == kInf || y == -kInf) y = noise;
    // Zero targets get the same sign mix as the ties features. The coin is again drawn only when
    // the target is zero.
    if (y == 0.0 && rng.coin()) y = -0.0;
    d.targets[i] = y;
    // Roughly one row in the index_in range gets weight zero. The weight value is drawn only for
    // the other rows, within [0.25, 3.0) as double_in gives it.
    d.weights[i] = rng.index_in(0, 6) == 0 ? 0.0 : rng.double_in(0.25, 3.0);
  }
  return d;
}

// Builds the task kind named by task_kind, adds the weights when asked, trains, and returns the
// saved file's text. Any failure along the way is recorded as a gtest failure and yields an empty
// string, so the loop moves on to the next case.
std::string saved_text(const Learner& learner, const Data& d, const std::string& task_kind, bool weighted) {
  Result<TrainedModelPtr> model = [&]() -> Result<TrainedModelPtr> {
    // "regress" uses the targets. Every other string is treated as classification: "binary" picks
    // the two-class labels and anything else the three-class labels.
    if (task_kind == "regress") {
      auto task = RegressionTask::create("t", d.x, d.targets).value();
      if (weighted) task = with_weights(std::move(task), d.weights);
      return learner.train_regress(task);
    }
    // The same x backs every task kind, so only the answer vector and the weighting differ between
    // the six runs of one learner.
    auto task = ClassificationTask::create("t", d.x, task_kind == "binary" ? d.binary : d.labels).value();
    if (weighted) task = with_weights(std::move(task), d.weights);
    return learner.train_classif(task);
  }();
  EXPECT_TRUE(model.ok());
  if (!model.ok()) return {};
  // Only a model that is a SerializableModel can be written. A null cast means this learner's
  // model has no file form, and the case fails here.
  const auto* record = dynamic_cast<const SerializableModel*>(model.value().get());
  EXPECT_NE(record, nullptr);
  if (record == nullptr) return {};
  Result<std::string> text = model_file_text(*record);
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : std::string();
}

// Returns a maker rather than a learner. The settings are captured by value, so each call builds a
// fresh forest with 5 estimators and seed 7. RandomForest and ExtraTrees both go through this
// template, so both must expose these fields.
template <class Forest>
std::function<std::unique_ptr<Learner>()> forest(std::optional<std::uint64_t> depth, MaxFeatures mf,
                                                 std::uint64_t min_split, std::uint64_t min_leaf) {
  return [=] {
    auto f = std::make_unique<Forest>();
    f->max_depth = depth;
    f->max_features = mf;
    f->n_estimators = 5;
    f->min_samples_split = min_split;
    f->min_samples_leaf = min_leaf;
    f->seed = 7;
    return std::unique_ptr<Learner>(std::move(f));
  };
}

// No seed is set here, so the single tree relies on its own defaults for every field except depth
// and the two sample minimums.
std::function<std::unique_ptr<Learner>()> tree(std::optional<std::uint64_t> depth, std::uint64_t min_split,
                                               std::uint64_t min_leaf) {
  return [=] {
    auto t = std::make_unique<DecisionTree>();
    t->max_depth = depth;
    t->min_samples_split = min_split;
    t->min_samples_leaf = min_leaf;
    return std::unique_ptr<Learner>(std::move(t));
  };
}

// Boosting runs with 6 rounds, rate 0.3 and seed 11. A subsample below 1.0 brings random row draws
// into the boosting loop, so the subsample entry also covers the random stream.
std::function<std::unique_ptr<Learner>()> boosting(std::optional<std::uint64_t> depth, std::uint64_t min_leaf,
                                                   double subsample) {
  return [=] {
    auto g = std::make_unique<GradientBoosting>();
    g->max_depth = depth;
    g->n_estimators = 6;
    g->learning_rate = 0.3;
    g->min_samples_split = 2;
    g->min_samples_leaf = min_leaf;
    g->subsample = subsample;
    g->seed = 11;
    return std::unique_ptr<Learner>(std::move(g));
  };
}

// The name becomes the middle part of each case name, so it must match the keys in kExpected.
struct Learners {
  const char* name;
  std::function<std::unique_ptr<Learner>()> make;
};

// The static table is built once. Each entry's maker is called again for every data case.
const std::vector<Learners>& learners() {
  static const std::vector<Learners> all = {
      {"tree-unlimited", tree(std::nullopt, 2, 1)},
      {"tree-limited", tree(4, 6, 3)},
      {"forest-default", forest<RandomForest>(std::nullopt, MaxFeatures::default_rule(), 2, 1)},
      {"forest-sqrt-limited", forest<RandomForest>(5, MaxFeatures::sqrt(), 4, 2)},
      {"forest-all-features", forest<RandomForest>(6, MaxFeatures::of_fraction(1.0), 2, 1)},
      {"extra-default", forest<ExtraTrees>(std::nullopt, MaxFeatures::default_rule(), 2, 1)},
      {"extra-half-limited", forest<ExtraTrees>(4, MaxFeatures::of_fraction(0.5), 5, 2)},
      {"boosting-depth3", boosting(3, 1, 1.0)},
      {"boosting-subsample", boosting(std::nullopt, 3, 0.6)},
  };
  return all;
}

// values_name is the first part of each case name; n and p are the row and column counts passed to
// make_data.
struct Case {
  Values values;
  const char* values_name;
  std::size_t n, p;
};

// The infinities case needs at least 3 columns, because make_data reads column 2 for that kind.
// With p = 4 the last column is 3, which also stays finite.
const Case kCases[] = {
    {Values::Continuous, "continuous", 150, 5},
    {Values::Ties, "ties", 180, 4},
    {Values::Infinities, "infinities", 140, 4},
};

// name -> hash of the file written by the build before the tree layer was split into parts.
const SavedHashes kExpected = {
    {"continuous/tree-unlimited/classif", 0x9f41ccbd3366413bull},
    {"continuous/tree-unlimited/classif/w", 0xdacc05027b3c979bull},
    {"continuous/tree-unlimited/binary", 0x051fa1308fbf05d8ull},
    {"continuous/tree-unlimited/binary/w", 0xfc985cc8edecfdbcull},
    {"continuous/tree-unlimited/regress", 0xed366f05fd852983ull},
    {"continuous/tree-unlimited/regress/w", 0x5ab3c378357c03d3ull},
    {"continuous/tree-limited/classif", 0x3f920942d6bd2fc8ull},
    {"continuous/tree-limited/classif/w", 0x919c5fa513113a23ull},
    {"continuous/tree-limited/binary", 0xd5a6b5457b45c610ull},
    {"continuous/tree-limited/binary/w", 0x84be67862ccc195dull},
    {"continuous/tree-limited/regress", 0x4e5ee6aafa599dd3ull},
    {"continuous/tree-limited/regress/w", 0x051cd03adfd91b05ull},
    {"continuous/forest-default/classif", 0xb2134e505151ac5dull},
    {"continuous/forest-default/classif/w", 0x435850d1fa0d5970ull},
    {"continuous/forest-default/binary", 0x547c70cd1bf6116dull},
    {"continuous/forest-default/binary/w", 0x9ff2a0574077c1d6ull},
    {"continuous/forest-default/regress", 0x2148e716e639fa9dull},
    {"continuous/forest-default/regress/w", 0x0469fa4a53105ce9ull},
    {"continuous/forest-sqrt-limited/classif", 0xf7eb9eb23df65343ull},
    {"continuous/forest-sqrt-limited/classif/w", 0xbc23331660def7f5ull},
    {"continuous/forest-sqrt-limited/binary", 0x0c0d422178fc5f9cull},
    {"continuous/forest-sqrt-limited/binary/w", 0xca96734f92491291ull},
    {"continuous/forest-sqrt-limited/regress", 0x0da677f5de79867dull},
    {"continuous/forest-sqrt-limited/regress/w", 0xd2ed702df06e3db8ull},
    {"continuous/forest-all-features/classif", 0x86626cc93fc690e2ull},
    {"continuous/forest-all-features/classif/w", 0x345e11bc899574f4ull},
    {"continuous/forest-all-features/binary", 0x4af9bb5248ed57d5ull},
    {"continuous/forest-all-features/binary/w", 0x28bee40011b4c28bull},
    {"continuous/forest-all-features/regress", 0xa8c4c4b5cc5004dcull},
    {"continuous/forest-all-features/regress/w", 0xe38b7ddeaeac57f8ull},
    {"continuous/extra-default/classif", 0x1ba236a69fac398aull},
    {"continuous/extra-default/classif/w", 0xcf96270f924036bdull},
    {"continuous/extra-default/binary", 0x33c590198809bf96ull},
    {"continuous/extra-default/binary/w", 0xcc9299d147230e01ull},
    {"continuous/extra-default/regress", 0x80940b2dab04a4b5ull},
    {"continuous/extra-default/regress/w", 0x4806ed43348ada9bull},
    {"continuous/extra-half-limited/classif", 0xaba3fb5b40ece06cull},
    {"continuous/extra-half-limited/classif/w", 0xf89ccdf59d1e85b3ull},
    {"continuous/extra-half-limited/binary", 0x9db43d6daea7c2a3ull},
    {"continuous/extra-half-limited/binary/w", 0x973ea13649a62fe1ull},
    {"continuous/extra-half-limited/regress", 0x567ee7bbe6a1a732ull},
    {"continuous/extra-half-limited/regress/w", 0x0a6e7d3fcd791d58ull},
    {"continuous/boosting-depth3/classif", 0x3458bb338bf99ed0ull},
    {"continuous/boosting-depth3/classif/w", 0x641449bd776301b9ull},
    {"continuous/boosting-depth3/binary", 0x63636ce892fd2ebcull},
    {"continuous/boosting-depth3/binary/w", 0xc2a6c41f8d4020ddull},
    {"continuous/boosting-depth3/regress", 0x64a59c75b6cab4c0ull},
    {"continuous/boosting-depth3/regress/w", 0x4a7f0c469d8663b7ull},
    {"continuous/boosting-subsample/classif", 0xcca129e893230fe0ull},
    {"continuous/boosting-subsample/classif/w", 0xf04708e4b8e2f0fbull},
    {"continuous/boosting-subsample/binary", 0xf968d10bf067ed24ull},
    {"continuous/boosting-subsample/binary/w", 0x022856b7316af6b9ull},
    {"continuous/boosting-subsample/regress", 0xeac8de0255995841ull},
    {"continuous/boosting-subsample/regress/w", 0x868a77377208fc85ull},
    {"ties/tree-unlimited/classif", 0x1723f6234a1aa154ull},
    {"ties/tree-unlimited/classif/w", 0xbcde852a85a19a6full},
    {"ties/tree-unlimited/binary", 0xbfc0b27f52ea767aull},
    {"ties/tree-unlimited/binary/w", 0x8c339f3174441661ull},
    {"ties/tree-unlimited/regress", 0x69ef56de8ae318cdull},
    {"ties/tree-unlimited/regress/w", 0xab8805165a0da16full},
    {"ties/tree-limited/classif", 0x7d717ce3e1b4190eull},
    {"ties/tree-limited/classif/w", 0xed4fc38963d4ddc8ull},
    {"ties/tree-limited/binary", 0x62b84b02ed73f166ull},
    {"ties/tree-limited/binary/w", 0xf6cfa88ace9b394aull},
    {"ties/tree-limited/regress", 0xacf93e75320c9c8eull},
    {"ties/tree-limited/regress/w", 0xac75c7a609d7f8c3ull},
    {"ties/forest-default/classif", 0xe2000cf9017bee4dull},
    {"ties/forest-default/classif/w", 0xcb557adde132d8fcull},
    {"ties/forest-default/binary", 0x2921d07b6dfc412cull},
    {"ties/forest-default/binary/w", 0x21290f785f1b8118ull},
    {"ties/forest-default/regress", 0xdb1db6b24c941549ull},
    {"ties/forest-default/regress/w", 0x2a5e77f1154d676dull},
    {"ties/forest-sqrt-limited/classif", 0xd129ef134b00d65bull},
    {"ties/forest-sqrt-limited/classif/w", 0x76bb62a92cb5c7ecull},
    {"ties/forest-sqrt-limited/binary", 0x58a927bc85066f8eull},
    {"ties/forest-sqrt-limited/binary/w", 0xfdb85df0564fbbfcull},
    {"ties/forest-sqrt-limited/regress", 0x5bb26df47463f44aull},
    {"ties/forest-sqrt-limited/regress/w", 0xbdbc99b66a1e8db8ull},
    {"ties/forest-all-features/classif", 0x248dfbb78cf6124full},
    {"ties/forest-all-features/classif/w", 0x256f1cc6b8c17fb8ull},
    {"ties/forest-all-features/binary", 0xb0a2489ab8292da1ull},
    {"ties/forest-all-features/binary/w", 0xd0ddce1d914b7ae7ull},
    {"ties/forest-all-features/regress", 0x5b01d930e9cf30e7ull},
    {"ties/forest-all-features/regress/w", 0xece4cf4c35337f4full},
    {"ties/extra-default/classif", 0x26782818c0bfddf5ull},
    {"ties/extra-default/classif/w", 0xd23a192e66c653feull},
    {"ties/extra-default/binary", 0x1916131f71f9870cull},
    {"ties/extra-default/binary/w", 0x6d3c39e6dc7fe8d6ull},
    {"ties/extra-default/regress", 0xfbd668b0ae5520f1ull},
    {"ties/extra-default/regress/w", 0x20fee668d98b92a4ull},
    {"ties/extra-half-limited/classif", 0x0ef125c2024c5a2dull},
    {"ties/extra-half-limited/classif/w", 0x5012c2274bdd9276ull},
    {"ties/extra-half-limited/binary", 0x841cb64093b73fb5ull},
    {"ties/extra-half-limited/binary/w", 0xadad24838248fef7ull},
    {"ties/extra-half-limited/regress", 0x0ba7825f141c1c4bull},
    {"ties/extra-half-limited/regress/w", 0x20535b9e844c0817ull},
    {"ties/boosting-depth3/classif", 0x9d4cb7bbe5b067e1ull},
    {"ties/boosting-depth3/classif/w", 0xf976f5632c460192ull},
    {"ties/boosting-depth3/binary", 0x38ca7afee36e10bdull},
    {"ties/boosting-depth3/binary/w", 0xf6ff1f9044a85184ull},
    {"ties/boosting-depth3/regress", 0x10ca5b995fb7e73eull},
    {"ties/boosting-depth3/regress/w", 0x7405fd4fae0564bbull},
    {"ties/boosting-subsample/classif", 0x5415a51fa3093193ull},
    {"ties/boosting-subsample/classif/w", 0x8a6c40b0dd82165eull},
    {"ties/boosting-subsample/binary", 0x2e5228456695d87cull},
    {"ties/boosting-subsample/binary/w", 0xab9ac6b00dd1ae65ull},
    {"ties/boosting-subsample/regress", 0x664101e9cce9f351ull},
    {"ties/boosting-subsample/regress/w", 0x90ae45abec581385ull},
    {"infinities/tree-unlimited/classif", 0xfe2a0436097d7312ull},
    {"infinities/tree-unlimited/classif/w", 0xc6e4ddf0a4cc09d8ull},
    {"infinities/tree-unlimited/binary", 0xc5eddf8ff28f4efaull},
    {"infinities/tree-unlimited/binary/w", 0x6b72f3b51c5a1c99ull},
    {"infinities/tree-unlimited/regress", 0x33e7b665b627a48aull},
    {"infinities/tree-unlimited/regress/w", 0x947199197d4debedull},
    {"infinities/tree-limited/classif", 0xec10d98a5f9c2cfaull},
    {"infinities/tree-limited/classif/w", 0x029af459a9892e7cull},
    {"infinities/tree-limited/binary", 0xc4400baa1d0b1330ull},
    {"infinities/tree-limited/binary/w", 0xfefbb6068ec13a20ull},
    {"infinities/tree-limited/regress", 0xf88c597ea4a4f74aull},
    {"infinities/tree-limited/regress/w", 0x548cb8756b886623ull},
    {"infinities/forest-default/classif", 0xd3e08a215d8da53aull},
    {"infinities/forest-default/classif/w", 0x68d207db93bad91dull},
    {"infinities/forest-default/binary", 0xc99eeac23f00c2d6ull},
    {"infinities/forest-default/binary/w", 0xc373b763d716453bull},
    {"infinities/forest-default/regress", 0x0e64461a83a755bfull},
    {"infinities/forest-default/regress/w", 0xa0c332e8b0130059ull},
    {"infinities/forest-sqrt-limited/classif", 0x296cc49da247ac02ull},
    {"infinities/forest-sqrt-limited/classif/w", 0x4498a59a06998f1cull},
    {"infinities/forest-sqrt-limited/binary", 0x2980f7bc4dcfa777ull},
    {"infinities/forest-sqrt-limited/binary/w", 0xbbc01f680ae3314bull},
    {"infinities/forest-sqrt-limited/regress", 0xcd24025544322bcaull},
    {"infinities/forest-sqrt-limited/regress/w", 0xec66e33882b9054dull},
    {"infinities/forest-all-features/classif", 0x2be74bc0be32974full},
    {"infinities/forest-all-features/classif/w", 0xdbad80e7e484f7e3ull},
    {"infinities/forest-all-features/binary", 0x718204503d6cd6a1ull},
    {"infinities/forest-all-features/binary/w", 0x0b18d73bfc9d10bfull},
    {"infinities/forest-all-features/regress", 0x3a2e5c03540c2cf1ull},
    {"infinities/forest-all-features/regress/w", 0xc15ec87791c90c85ull},
    {"infinities/extra-default/classif", 0x6a980ca013dd1b80ull},
    {"infinities/extra-default/classif/w", 0xfebfc70076de31abull},
    {"infinities/extra-default/binary", 0x1c9833a46201632cull},
    {"infinities/extra-default/binary/w", 0xa3cfe80e2adf1dbdull},
    {"infinities/extra-default/regress", 0x93ac6690563d5895ull},
    {"infinities/extra-default/regress/w", 0x133aa967852b687dull},
    {"infinities/extra-half-limited/classif", 0x5760c87a8fcefa35ull},
    {"infinities/extra-half-limited/classif/w", 0x539254914926e5faull},
    {"infinities/extra-half-limited/binary", 0xfa9b752fab8088d4ull},
    {"infinities/extra-half-limited/binary/w", 0xf3f6ad7bb3adb0ccull},
    {"infinities/extra-half-limited/regress", 0x6572f8b86aae315dull},
    {"infinities/extra-half-limited/regress/w", 0x543de22095ac757eull},
    {"infinities/boosting-depth3/classif", 0x1242a7af420a64a7ull},
    {"infinities/boosting-depth3/classif/w", 0x248695f88463cd42ull},
    {"infinities/boosting-depth3/binary", 0x127ca97fc2ff5d57ull},
    {"infinities/boosting-depth3/binary/w", 0x268a8cb3f51387d5ull},
    {"infinities/boosting-depth3/regress", 0x3ca569eb42ded9dfull},
    {"infinities/boosting-depth3/regress/w", 0x250da3918989f600ull},
    {"infinities/boosting-subsample/classif", 0x0bed061f49a75800ull},
    {"infinities/boosting-subsample/classif/w", 0x0a47cfd9cae4462cull},
    {"infinities/boosting-subsample/binary", 0xde300614eacaf4cdull},
    {"infinities/boosting-subsample/binary/w", 0xf3d37587a2049bb4ull},
    {"infinities/boosting-subsample/regress", 0xc26fbe9088d94fcbull},
    {"infinities/boosting-subsample/regress/w", 0x6458b1bb67111545ull},
};

// Runs 3 data kinds, 9 learners, 3 task kinds and 2 weightings, which gives 162 names. kExpected
// lists 54 names per data kind, 162 in all.
TEST(CartSavedBytes, SameAsEarlierBuildAndOnOneWorker) {
  // Only presence is tested. Any value, even an empty one, turns printing on.
  const bool print = std::getenv("TORVO_PRINT_SAVED_HASHES") != nullptr;
  std::size_t checked = 0;
  for (const Case& c : kCases) {
    // The seed depends only on the case's shape: 150·31+5 = 4655 for continuous, 180·31+4 = 5584
    // for ties and 140·31+4 = 4344 for infinities. Changing n or p therefore also changes every
    // drawn value.
    const Data d = make_data(c.values, c.n, c.p, c.n * 31 + c.p);
    for (const Learners& l : learners()) {
      // One learner per data case is reused for all six runs. Training is reached only through
      // const member calls in saved_text.
      const std::unique_ptr<Learner> learner = l.make();
      for (const char* task : {"classif", "binary", "regress"}) {
        for (bool weighted : {false, true}) {
          // Produces keys such as "ties/forest-sqrt-limited/binary/w", which must match kExpected
          // character for character.
          const std::string name = std::string(c.values_name) + "/" + l.name + "/" + task + (weighted ? "/w" : "");
          // The text is produced lazily inside the lambda. expect_saved_hash receives it together
          // with the table and the print flag, and its return value is summed into checked.
          checked += expect_saved_hash(
              name, [&] { return saved_text(*learner, d, task, weighted); }, kExpected, print);
        }
      }
    }
  }
  // The sum must equal the 162 table entries. A table name that no loop iteration produces makes
  // the two counts disagree.
  EXPECT_EQ(checked, kExpected.size()) << "every stored hash names a case of the table";
}

}  // namespace
}  // namespace torvo
