// The "ExtremeLearningMachine" record: a file past the load limit is refused at save, naming the
// setting that makes it large.
#include <gtest/gtest.h>

#include <string>

#include "learner/elm/elm.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

TEST(ElmRecord, SaveRefusesAFileTooLargeToLoad) {
  ExtremeLearningMachine elm;
  elm.n_hidden = 8;
  auto task = RegressionTask::create("t", Matrix(4, 2, {0, 1, 1, 0, 2, 2, 3, 1}), {0.0, 1.0, 2.0, 3.0}).value();
  const auto model = elm.train_regress(task).value()->to_serializable();
  const std::string text = model_file_text(*model).value();
  ASSERT_TRUE(model_file_text(*model, text.size()).ok());
  const auto refused = model_file_text(*model, text.size() - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
  EXPECT_EQ(refused.error().text(), "the model's file would be larger than " + std::to_string(text.size() - 1) +
                                        " bytes, the largest model file that can be loaded; train with smaller n_hidden");
}

}  // namespace
}  // namespace torvo
