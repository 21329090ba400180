// Saved files of the Mondrian learners on small data sets, compared with hashes of files written by
// an earlier build: changes to how the trees are stored or grown must leave every box, split, draw
// and statistic as it was. The forest must also write the same bytes on one worker as on all.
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

#include "../saved_text_hash.hpp"
#include "learner/mondrian/mondrian.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Data {
  Matrix x;
  std::vector<std::uint64_t> labels;  // 3 classes
  std::vector<double> targets;
};

// Continuous columns, one of them on a coarse grid so that some points fall inside earlier boxes.
Data make_data(std::size_t n, std::size_t p, std::uint64_t seed) {
  RandomStream rng = RandomStream::seeded(seed);
  Data d{Matrix(n, p), std::vector<std::uint64_t>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j)
      d.x(i, j) = j == 0 ? static_cast<double>(rng.index_in(0, 3)) : rng.double_in(-3.0, 3.0);
    const double s = d.x(i, 1) + 0.5 * d.x(i, p - 1) + rng.double_in(-0.7, 0.7);
    d.labels[i] = s < -0.5 ? 0 : (s < 0.6 ? 1 : 2);
    d.targets[i] = 2.0 * d.x(i, 1) - d.x(i, 0) + s;
  }
  return d;
}

std::string saved_text(const Learner& learner, const Data& d, bool regress) {
  auto model = regress ? learner.train_regress(RegressionTask::create("t", d.x, d.targets).value())
                       : learner.train_classif(ClassificationTask::create("t", d.x, d.labels).value());
  EXPECT_TRUE(model.ok());
  if (!model.ok()) return {};
  Result<std::string> text = model_file_text(*model.value()->to_serializable());
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : std::string();
}

struct Case {
  const char* name;
  std::function<std::unique_ptr<Learner>()> make;
};

std::function<std::unique_ptr<Learner>()> forest(double lifetime) {
  return [=] {
    auto f = std::make_unique<MondrianForest>();
    f->n_trees = 4;
    f->lifetime = lifetime;
    f->seed = 5;
    return std::unique_ptr<Learner>(std::move(f));
  };
}

std::function<std::unique_ptr<Learner>()> tree(double lifetime) {
  return [=] { return std::unique_ptr<Learner>(std::make_unique<MondrianTree>(lifetime, 9)); };
}

// name -> hash of the file written by the build that kept each node's box in two vectors of its own.
const SavedHashes kExpected = {
    {"forest-inf/classif", 0x7c05cb9d0ad404ddull},
    {"forest-inf/regress", 0x5c1cca5396096a17ull},
    {"forest-2/classif", 0xc471df83689a02aaull},
    {"forest-2/regress", 0xb7cf7596b8e31792ull},
    {"forest-0/classif", 0x41b088966d00e9d8ull},
    {"forest-0/regress", 0xea35c12bd5ac31a2ull},
    {"tree-inf/classif", 0xc214955705c88e52ull},
    {"tree-inf/regress", 0x9dfb6fa7de71be05ull},
    {"tree-2/classif", 0xe534f72bd1a1ff26ull},
    {"tree-2/regress", 0x4a77eda3fa3f10f7ull},
};

TEST(MondrianSavedBytes, SameAsEarlierBuildAndOnOneWorker) {
  const bool print = std::getenv("TORVO_PRINT_SAVED_HASHES") != nullptr;
  const Data d = make_data(160, 4, 17);
  const Case cases[] = {{"forest-inf", forest(kInf)}, {"forest-2", forest(2.0)}, {"forest-0", forest(0.0)},
                        {"tree-inf", tree(kInf)},     {"tree-2", tree(2.0)}};
  std::size_t checked = 0;
  for (const Case& c : cases) {
    for (bool regress : {false, true}) {
      const std::string name = std::string(c.name) + (regress ? "/regress" : "/classif");
      checked += expect_saved_hash(name, [&] { return saved_text(*c.make(), d, regress); }, kExpected, print);
    }
  }
  EXPECT_EQ(checked, kExpected.size()) << "every stored hash names a case of the table";
  EXPECT_EQ(checked, 10u) << "every case has a stored hash";
}

}  // namespace
}  // namespace torvo
