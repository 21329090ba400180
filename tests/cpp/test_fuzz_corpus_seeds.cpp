// The model-file fuzzer starts from the records in fuzz/corpus/model_file/: each learner record there
// must load, or the fuzzer never reaches that kind's reader and checks past the first refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "serialize/model_file.hpp"

namespace torvo {
namespace {

TEST(FuzzCorpusSeeds, EveryLearnerRecordLoads) {
  const std::filesystem::path folder = std::filesystem::path(TORVO_TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus" /
                                       "model_file";
  std::size_t learner_records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The test record's seeds exercise the envelope and the reader's forms; only the fuzzer registers it.
    if (text.str().find("\"TestRecord\"") != std::string::npos) continue;
    ++learner_records;
    auto loaded = parse_model_file(text.str());
    EXPECT_TRUE(loaded.ok()) << entry.path().filename() << ": " << loaded.error().display();
  }
  EXPECT_GT(learner_records, 0u);
}

}  // namespace
}  // namespace torvo
