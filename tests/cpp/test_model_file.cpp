// The model file: number text, exact layout, the envelope's messages, the reader's limits and
// texts, and file handling. Records come from a test-only kind registered here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model_file_test_record.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"
#include "serialize/record_kinds.hpp"
#include "serialize/variant_names.hpp"

using namespace torvo;
using torvo::testing_support::TestRecord;

namespace {

// The test-only record kind, known to load_json for every test of this file.
const bool kTestRecordRegistered = (testing_support::register_test_record(), true);

// Fixture that gives each test a fresh directory of its own under /tmp, made in SetUp and removed
// with all its contents in TearDown. Tests can therefore compare exact directory listings and see
// any stray temporary file that a save leaves behind, without seeing other tests' files.
class ModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place with a unique suffix and creates the directory with
    // mode 0700. That is why the template is a writable array and not a string literal.
    char dir_template[] = "/tmp/torvo-model-file-XXXXXX";
    // An ASSERT in SetUp stops the test before its body runs, so no test ever works with an empty
    // dir_.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  // Write permission back first, so that a run without root can remove a read-only subdirectory.
  void TearDown() override { std::system(("chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str()); }

  // Joins a name onto the test's directory. The name may include a subdirectory, as in
  // "missing/model.json".
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the fixture directory, leaving out "." and "..". A std::set sorts them, so tests
  // compare against a set literal whatever order readdir returns.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
    return names;
  }

  // Absolute path of the per-test directory. It is set once in SetUp and read by path(), listing()
  // and TearDown.
  std::string dir_;
};

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty string, because no
// characters are copied into the string stream.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes exactly as given and truncates any existing file. Binary mode leaves newlines
// untranslated.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Valid record that tests copy before breaking one field at a time. count matches the two values,
// every number is finite, and the label is plain text. mode and weights fill the nested members.
TestRecord small_record() {
  TestRecord r;
  r.values = {1.5, -0.25};
  r.label = "tree";
  r.count = 2;
  r.flag = true;
  r.mode = GBMode::multi_classif(3);
  r.weights = {0.5, 1e-7, 3.0};
  r.scale = 2.0;
  return r;
}

// Compact model with every field except scale, so reading an absent optional member is covered.
// weights is an array object holding a version, a one-entry shape and the data. Loading it gives
// values {1.5}, weights {1, 2} and the binary mode.
constexpr const char* kValidModel =
    R"({"model_type":"TestRecord","values":[1.5],"label":"x","count":1,"flag":false,)"
    R"("mode":"BinaryClassif","weights":{"v":1,"dim":[2],"data":[1,2]},"depth":null})";

std::string envelope(const std::string& model) {
  // Wraps a model text in the version 1 envelope with no whitespace. Positions in error messages
  // can then be worked out by counting characters.
  return R"({"format_version":1,"torvo_version":"3.2.0","model":)" + model + "}";
}

// The model with one member's value replaced (or a member added when absent).
std::string model_with(const std::string& key, const std::string& value) {
  std::string m = kValidModel;
  // The marker includes the quotes and the colon, so only the member key matches, not the same
  // word inside a value.
  const std::string marker = "\"" + key + "\":";
  auto at = m.find(marker);
  // When the key is absent, the final brace is dropped and ",\"key\":value}" is appended. For
  // example, model_with("scale", "1") adds a scale member at the end.
  if (at == std::string::npos) return m.substr(0, m.size() - 1) + "," + marker + value + "}";
  auto start = at + marker.size();
  // Scans from the start of the old value to its end: a comma or closing bracket at depth zero.
  // Depth counts brackets opened inside the value, so the commas in weights' object do not end it
  // early. Brackets inside strings are not tracked, and none of kValidModel's string values
  // contains one.
  int depth = 0;
  std::size_t end = start;
  for (; end < m.size(); ++end) {
    char c = m[end];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      // A closing bracket at depth zero is the model's own brace, meaning the old value was the
      // last member, as depth is.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  // Keeps everything before the old value, inserts the new one, and resumes at the terminating
  // comma or brace. For example, model_with("count", "-1") gives ..."count":-1,"flag":false... .
  return m.substr(0, start) + value + m.substr(end);
}

// The error text of reading `text`, which must fail with a Json error.
std::string json_failure(const std::string& text) {
  // Parses text in memory, without touching any file.
  auto result = parse_model_file(text);
  // "<loaded>" never equals or begins an expected message, so a text that wrongly loads fails the
  // caller's comparison instead of calling error() on a success.
  if (result.ok()) return "<loaded>";
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // wrong kind is reported with the full display text, and the message is still returned for the
  // caller's check.
  EXPECT_EQ(result.error().kind(), TorvoError::Kind::Json) << result.error().display();
  return result.error().text();
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test that does not
// search the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

const TestRecord& as_test_record(const std::unique_ptr<SerializableModel>& m) {
  // A dynamic_cast to a reference throws std::bad_cast if the loaded model is some other kind.
  // gtest reports that as a failure of the test.
  return dynamic_cast<const TestRecord&>(*m);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// numbers

TEST(JsonNumberText, FormatTable) {
  const double inf = std::numeric_limits<double>::infinity();
  // The table fixes the number text. Whole numbers keep a ".0", and -0.0 keeps its sign. Values
  // down to 0.00001 are written plainly, while 1e-6 and smaller use an exponent. Values up to
  // 1.5e15 are plain, and 1e16 and above take "e+". The shortest digits that read back are used,
  // as with 1/3. NaN and both infinities become null.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0000015, "1.5e-6"},
      {0.000012345, "0.000012345"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {12.5, "12.5"},
      {-1234.5678, "-1234.5678"},
      {0.001, "0.001"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Streaming the value into the failure message shows which row failed.
  for (const auto& [value, text] : cases) EXPECT_EQ(json_number_text(value), text) << value;
}

// Writes 20000 finite doubles as one list and reads them back. Bit patterns are compared, so a
// sign of zero or a last-bit rounding difference counts as a failure.
TEST(JsonNumberText, EveryFiniteDoubleReadsBackExactly) {
  // A fixed seed gives the same random values on every run, so a failure can be repeated.
  RandomStream stream = RandomStream::seeded(7);
  JsonWriter w;
  // Edge values come first: the smallest subnormal, the largest finite value, the smallest normal,
  // 0.1 + 0.2 (which is not the double nearest 0.3), and the literal 2^53 + 1, which rounds to the
  // double 2^53.
  std::vector<double> values = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(), 0.1 + 0.2, 9007199254740993.0};
  // Random 64-bit patterns reinterpreted as doubles reach every exponent, including subnormals.
  // Non-finite patterns are dropped, since they have no number text to read back.
  while (values.size() < 20000) {
    const std::uint64_t bits = stream.next_u64();
    double v = std::bit_cast<double>(bits);
    if (std::isfinite(v)) values.push_back(v);
  }
  w.write_f64_list(values);
  // A fault would mean the list was not fully written, and comparing its text would be
  // meaningless.
  ASSERT_FALSE(w.fault());
  JsonReader r(w.text());
  auto back = r.read_f64_list();
  ASSERT_TRUE(back.ok()) << back.error().display();
  ASSERT_EQ(back->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // ASSERT stops at the first mismatch instead of printing thousands of failures.
    ASSERT_EQ(std::bit_cast<std::uint64_t>((*back)[i]), std::bit_cast<std::uint64_t>(values[i])) << values[i];
  }
}

// ---------------------------------------------------------------------------------------------
// writing

TEST_F(ModelFile, ExactLayoutOfASmallRecord) {
  // Built field by field instead of from small_record. weights stays empty and scale unset, so the
  // expected text shows how an empty array ("dim" [0], "data" []) and an absent optional (null)
  // are written.
  TestRecord r;
  r.values = {0.1, 2.0};
  r.label = "a\"b\\\n\t\x01\x7f\xc3\xa9";
  r.count = 2;
  r.flag = true;
  r.mode = GBMode::multi_classif(3);
  // Exact layout: two spaces of indentation per level, ": " after each key, each array element on
  // its own line, "[]" for an empty array and no newline after the final brace. Members come in a
  // fixed order, with the envelope's three first and model_type leading the record.
  const char* expected =
      "{\n"
      "  \"format_version\": 1,\n"
      "  \"torvo_version\": \"3.2.0\",\n"
      "  \"model\": {\n"
      "    \"model_type\": \"TestRecord\",\n"
      "    \"values\": [\n"
      "      0.1,\n"
      "      2.0\n"
      "    ],\n"
      "    \"label\": \"a\\\"b\\\\\\n\\t\\u0001\x7f\xc3\xa9\",\n"
      "    \"count\": 2,\n"
      "    \"flag\": true,\n"
      "    \"mode\": {\n"
      "      \"MultiClassif\": {\n"
      "        \"n_classes\": 3\n"
      "      }\n"
      "    },\n"
      "    \"weights\": {\n"
      "      \"v\": 1,\n"
      "      \"dim\": [\n"
      "        0\n"
      "      ],\n"
      "      \"data\": []\n"
      "    },\n"
      "    \"scale\": null,\n"
      "    \"depth\": null\n"
      "  }\n"
      "}";
  // The text made in memory and the file written by save_json must hold the same bytes.
  auto text = model_file_text(r);
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(*text, expected);

  ASSERT_TRUE(save_json(r, path("m.json")).ok());
  EXPECT_EQ(read_file(path("m.json")), expected);
}

// A saved record must load back with every field intact. Saving the loaded copy must give an
// identical file, so writing depends only on the record's contents.
TEST_F(ModelFile, SaveLoadSaveGivesTheSameBytes) {
  TestRecord r = small_record();
  // A set depth round-trips the number form of the optional field. The null form is covered
  // elsewhere.
  r.depth = 5;
  ASSERT_TRUE(save_json(r, path("a.json")).ok());
  auto loaded = load_json(path("a.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const TestRecord& back = as_test_record(*loaded);
  EXPECT_EQ(back.values, r.values);
  EXPECT_EQ(back.label, r.label);
  EXPECT_EQ(back.mode, r.mode);
  EXPECT_EQ(back.weights, r.weights);
  EXPECT_EQ(back.scale, r.scale);
  EXPECT_EQ(back.depth, 5u);
  // **loaded unwraps the Result and then the unique_ptr, so this save goes through the loaded
  // model's own writer and not through the test's TestRecord.
  ASSERT_TRUE(save_json(**loaded, path("b.json")).ok());
  EXPECT_EQ(read_file(path("a.json")), read_file(path("b.json")));
}

// Each broken record must fail with a Json error whose text begins with the listed message. After
// all of them, the earlier file must be byte for byte as it was, with no temporary file beside it.
TEST_F(ModelFile, SaveRefusesWhatLoadWouldRefuseAndWritesNothing) {
  const std::string target = path("model.json");
  ASSERT_TRUE(save_json(small_record(), target).ok());
  const std::string before = read_file(target);

  TestRecord with_nan = small_record();
  with_nan.values[1] = std::nan("");
  TestRecord with_inf_in_array = small_record();
  with_inf_in_array.weights[0] = -std::numeric_limits<double>::infinity();
  TestRecord too_deep = small_record();
  // 126 plus these two makes 128 levels, one more than the 127 that a save accepts (depth 125 is
  // the case at the limit).
  too_deep.depth = 126;  // the envelope and the model take two levels
  TestRecord bad_text = small_record();
  bad_text.label = "\xff";
  TestRecord inconsistent = small_record();
  inconsistent.count = 5;

  // Messages give the path of the offending value: values[1] is the second value, and
  // weights.data[0] is the first element of the weights data. Only prefixes are compared, so
  // messages may carry more text after them.
  const std::pair<TestRecord*, const char*> cases[] = {
      {&with_nan, "cannot write NaN at model.values[1]"},
      {&with_inf_in_array, "cannot write -inf at model.weights.data[0]"},
      {&too_deep, "the model nests arrays and objects deeper than 127 levels"},
      {&bad_text, "the text at model.label is not valid UTF-8"},
      {&inconsistent, "invalid TestRecord record: count 5 differs from the 2 values"},
  };
  for (const auto& [record, message] : cases) {
    // Each failed save targets the file that already exists, so every refusal is also a check that
    // the file is left alone.
    Status s = save_json(*record, target);
    ASSERT_FALSE(s.ok()) << message;
    EXPECT_EQ(s.error().kind(), TorvoError::Kind::Json);
    EXPECT_TRUE(starts_with(s.error().text(), message)) << s.error().text();
  }
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(listing(), std::set<std::string>{"model.json"});
}

// Checks the full nesting message, which the previous test compares only by prefix. Its second
// half names the depth field as the setting to lower.
TEST_F(ModelFile, NestingRefusalNamesTheSettingThatBoundsIt) {
  TestRecord too_deep = small_record();
  too_deep.depth = 126;
  Status s = save_json(too_deep, path("model.json"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "the model nests arrays and objects deeper than 127 levels, so its file could not be read back; "
            "a lower `depth` gives a model that can be saved");
  // Nothing was saved before in this directory, so an empty listing shows that the refused save
  // created no file or temporary.
  EXPECT_TRUE(listing().empty());
}

TEST_F(ModelFile, SaveRefusesATextPastTheLoadLimitWhileWriting) {
  const std::string target = path("model.json");
  // The small record is valid, so value() holds its text. Its length is the limit used below.
  const std::string text = model_file_text(small_record()).value();
  // A text of exactly the limit is written; one byte more is refused.
  ASSERT_TRUE(save_json(small_record(), target, text.size()).ok());
  EXPECT_EQ(read_file(target), text);
  // Known contents replace the file, so a refused save that still touched it would show.
  write_file(target, "earlier");
  // A limit one byte short is refused, and the message quotes the limit given, not the text's
  // length.
  Status s = save_json(small_record(), target, text.size() - 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), TorvoError::Kind::Json);
  EXPECT_EQ(s.error().text(), "the model's file would be larger than " + std::to_string(text.size() - 1) +
                                  " bytes, the largest model file that can be loaded");
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(listing(), std::set<std::string>{"model.json"});

  // The writer drops its text and ignores the rest of the record once the limit is passed.
  JsonWriter w(64);
  w.begin_object();
  w.key("values");
  // A thousand values go far past 64 bytes. The end_object call after the fault must still be
  // accepted without undoing the halt.
  w.write_f64_list(std::vector<double>(1000, 0.5));
  w.end_object();
  // Once halted, the writer reports a Size fault and holds no text, so no partial text can reach a
  // file.
  EXPECT_TRUE(w.halted());
  EXPECT_EQ(w.fault_kind(), JsonWriter::Fault::Size);
  EXPECT_TRUE(w.text().empty());
}

// An infinite scale is written as null, while a NaN in values is refused outright. Depth 125
// reaches exactly the 127 levels that loading accepts.
TEST_F(ModelFile, NullableFieldWritesNullAndNestingAtTheLimitRoundTrips) {
  TestRecord r = small_record();
  r.scale = std::numeric_limits<double>::infinity();
  r.depth = 125;  // 127 levels in all
  ASSERT_TRUE(save_json(r, path("m.json")).ok());
  EXPECT_NE(read_file(path("m.json")).find("\"scale\": null"), std::string::npos);
  auto loaded = load_json(path("m.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(as_test_record(*loaded).depth, 125u);
  // The null reads back as an absent optional, so an infinite scale does not survive the round
  // trip as a number.
  EXPECT_FALSE(as_test_record(*loaded).scale.has_value());
}

// An Io error text has the form "<system message> (os error N)". Here the save fails because the
// parent directory does not exist.
TEST_F(ModelFile, SaveIntoAMissingDirectoryFailsAndLeavesEarlierFilesAlone) {
  ASSERT_TRUE(save_json(small_record(), path("model.json")).ok());
  const std::string before = read_file(path("model.json"));
  Status s = save_json(small_record(), path("missing/model.json"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), TorvoError::Kind::Io);
  EXPECT_EQ(s.error().text(), "No such file or directory (os error 2)");
  // The failed save into the missing directory leaves the existing file in the fixture directory
  // unchanged.
  EXPECT_EQ(read_file(path("model.json")), before);
  EXPECT_EQ(listing(), std::set<std::string>{"model.json"});
}

// The file's earlier mode 0640 must survive the save even though the contents are wholly replaced.
TEST_F(ModelFile, SaveReplacesAnExistingFileKeepingItsPermissions) {
  const std::string target = path("model.json");
  write_file(target, "old contents");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(save_json(small_record(), target).ok());
  EXPECT_TRUE(starts_with(read_file(target), "{\n  \"format_version\": 1,"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(listing(), std::set<std::string>{"model.json"});

  // dir_ is the fixture directory itself, so this save names a directory.
  Status into_directory = save_json(small_record(), dir_);
  ASSERT_FALSE(into_directory.ok());
  EXPECT_EQ(into_directory.error().text(), "Is a directory (os error 21)");
}

// Only a plain file of ours with one name is replaced by rename; every other existing path keeps
// its identity and is written through, so its write errors reach the caller.
TEST_F(ModelFile, SaveWritesThroughLinksAndSpecialFilesInPlace) {
  // Every save below must leave exactly this text in the file it reaches.
  const std::string text = model_file_text(small_record()).value();
  struct stat st;

  // A hard link: both names still share one file, which holds the model.
  const std::string original = path("original.json");
  write_file(original, "old contents");
  ASSERT_EQ(::link(original.c_str(), path("linked.json").c_str()), 0);
  ASSERT_TRUE(save_json(small_record(), path("linked.json")).ok());
  EXPECT_EQ(read_file(original), text);
  ASSERT_EQ(::stat(original.c_str(), &st), 0);
  // A link count of 2 shows the shared file was written. Replacing the name would have left
  // linked.json a separate new file and original.json with the old contents.
  EXPECT_EQ(st.st_nlink, 2u);

  // A symbolic link stays a link; the file it names holds the model, and keeps its permission bits.
  const std::string named = path("named.json");
  write_file(named, "old contents");
  ASSERT_EQ(::chmod(named.c_str(), 0640), 0);
  // A relative link target resolves against the link's own directory, so "named.json" means the
  // file beside it.
  ASSERT_EQ(::symlink("named.json", path("link.json").c_str()), 0);
  ASSERT_TRUE(save_json(small_record(), path("link.json")).ok());
  ASSERT_EQ(::lstat(path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(named), text);
  ASSERT_EQ(::stat(named.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link to a file that does not exist yet creates that file.
  ASSERT_EQ(::symlink("later.json", path("dangling.json").c_str()), 0);
  ASSERT_TRUE(save_json(small_record(), path("dangling.json")).ok());
  ASSERT_EQ(::lstat(path("dangling.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(path("later.json")), text);

  // A new file.
  ASSERT_TRUE(save_json(small_record(), path("new.json")).ok());
  EXPECT_EQ(read_file(path("new.json")), text);
  // The final listing shows that no temporary file remains after any of the four saves, and that
  // later.json was made.
  EXPECT_EQ(listing(), (std::set<std::string>{"original.json", "linked.json", "named.json", "link.json",
                                              "dangling.json", "later.json", "new.json"}));
}

TEST_F(ModelFile, SaveIntoAFifoFeedsItsReader) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never blocks: read-write keeps the FIFO open without waiting for a writer.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The save returns before anything is read, so the whole small text is already sitting in the
  // FIFO for the single read below.
  ASSERT_TRUE(save_json(small_record(), fifo).ok());
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A 64 KiB buffer takes in one read whatever the save left in the FIFO.
  std::string received(1 << 16, '\0');
  const ssize_t got = ::read(reader, received.data(), received.size());
  ::close(reader);
  // A non-blocking read with nothing waiting returns -1. Resizing to zero then makes the
  // comparison fail cleanly instead of using a negative size.
  received.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  EXPECT_EQ(received, model_file_text(small_record()).value());
}

TEST_F(ModelFile, SaveToAFullDeviceFails) {
  // The full device (1, 7). Where the test may make device nodes it uses its own, so that a save that
  // wrongly replaced the node could never replace the system's.
  std::string device = path("full");
  // mknod of a character device needs privilege. Without it the test falls back to the system's
  // node, which this user cannot rename or remove.
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0) {
    // A root run that still cannot make its own node skips the test instead of aiming saves at the
    // system's device.
    if (::geteuid() == 0) GTEST_SKIP() << "cannot make a device node here";
    device = "/dev/full";  // out of reach of a rename by this user
  }
  struct stat st;
  // Skips when the chosen path is missing or is not a character device, for instance where
  // /dev/full does not exist.
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no full device here";
  Status s = save_json(small_record(), device);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), TorvoError::Kind::Io);
  // The error comes from writing into the device. The node is still a character device afterwards,
  // which shows the save wrote through it and did not replace it.
  EXPECT_EQ(s.error().text(), "No space left on device (os error 28)");
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(ModelFile, PathWithNulByte) {
  // The length argument keeps the embedded NUL, giving an 11-byte name that no system call could
  // take as given.
  const std::string bad("model\0.json", 11);
  Status saved = save_json(small_record(), bad);
  ASSERT_FALSE(saved.ok());
  // Save and load give the same message, and it carries no os error number.
  EXPECT_EQ(saved.error().display(), "I/O error: file name contained an unexpected NUL byte");
  auto loaded = load_json(bad);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(), "I/O error: file name contained an unexpected NUL byte");
}

// ---------------------------------------------------------------------------------------------
// saving: directories that take no new entry, groups, FIFOs without a reader

struct UserIds {
  // User id to switch to.
  uid_t uid;
  // Group id to switch to.
  gid_t gid;
};

// The unprivileged account a root run acts as, so that a directory's permission bits bind.
std::optional<UserIds> nobody() {
  const passwd* pw = ::getpwnam("nobody");
  // A missing account, or a "nobody" whose uid is 0, is treated as none, because root is not bound
  // by permission bits.
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return UserIds{pw->pw_uid, pw->pw_gid};
}

// Runs `body` in a child process (as `user` when given) and returns what it returned, or nothing
// when the child has not answered within `seconds` (it is then killed): a save that blocks cannot
// hang the suite.
std::optional<std::string> in_child(const std::function<std::string()>& body, std::optional<UserIds> user = {},
                                    int seconds = 30) {
  // The child writes its answer into the pipe, and the parent reads until end of file.
  int channel[2];
  if (::pipe(channel) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<no fork>";
  if (pid == 0) {
    ::close(channel[0]);
    std::string answer;
    // The order matters: supplementary groups and the group id are dropped while still root,
    // because after setuid the process can no longer change them.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
      answer = "<cannot act as another user>";
    } else {
      answer = body();
    }
    std::size_t sent = 0;
    // Loops over short writes. On an error the loop stops and the parent gets what was sent.
    while (sent < answer.size()) {
      const ssize_t n = ::write(channel[1], answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  bool finished = false;
  char buffer[4096];
  // Only poll timeouts of 100 ms count towards the deadline, so time spent reading is not counted
  // and the limit is approximate.
  for (int waited_ms = 0; waited_ms < seconds * 1000;) {
    pollfd p{channel[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0) {
      waited_ms += 100;
      continue;
    }
    // A poll interrupted by a signal is simply retried, without counting towards the deadline.
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means every write end is closed and the answer is complete. A read error also
    // ends the wait as finished.
    if (n <= 0) {
      finished = true;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  // Killing the child when it timed out keeps the waitpid below from blocking on a child that
  // never exits.
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // nullopt only when the deadline passed. Callers read that as the save having blocked.
  if (!finished) return std::nullopt;
  // A child ended by a signal, such as one killed at a write past the file size limit, gives this
  // text instead of whatever partial answer it sent.
  if (!WIFEXITED(status)) return "<the child ended without answering>";
  return answer;
}

// Turns a save into one comparable string: "saved", or the error's display text with its kind
// prefix, such as "I/O error: ".
std::string save_outcome(const std::string& target, const TestRecord& record = small_record()) {
  Status s = save_json(record, target);
  return s.ok() ? "saved" : s.error().display();
}

// Sets the immutable attribute of a directory for the guard's lifetime, where the file system and
// the process's privileges allow it.
class ImmutableDirectory {
 public:
  // O_DIRECTORY makes the open fail when the path is not a directory.
  explicit ImmutableDirectory(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    // If the open or the flag read fails, set_ stays false, and the destructor only closes what
    // was opened.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    // Setting the immutable flag needs a file system that supports it and the privilege to change
    // it. Without either, set() reports false and the test skips.
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Clears the flag only if this guard set it. An immutable directory's entries cannot be removed,
  // so TearDown's removal would otherwise fail.
  ~ImmutableDirectory() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are refused, since two guards would clear the flag and close the descriptor twice.
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// Two ways a directory can refuse new entries: the immutable attribute, or no write permission.
enum class ShutDirectory { Immutable, ReadOnly };

// Parameterised on the kind of shut directory, reusing ModelFile's temporary directory.
class SaveIntoAShutDirectory : public ModelFile, public ::testing::WithParamInterface<ShutDirectory> {};

// An existing file in a directory that takes no new entry is written in place: the same file, its
// mode kept, holding what a fresh save writes. A new name is still refused, and no entry appears.
TEST_P(SaveIntoAShutDirectory, WritesAnExistingFileInPlace) {
  const std::string dir = path("shut");
  const std::string target = dir + "/model.json";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  write_file(target, "old contents");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string locked = dir + "/locked.json";
  write_file(locked, "locked contents");
  // A file only readable by its owner, used in the ReadOnly case to check that a save into it is
  // still refused.
  ASSERT_EQ(::chmod(locked.c_str(), 0440), 0);
  struct stat before;
  // The inode is recorded now, so the check afterwards can tell whether the same file was written
  // or a new one took its name.
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  std::optional<UserIds> user;
  // Held in an optional so the guard exists only in the Immutable case and lasts until the test
  // ends.
  std::optional<ImmutableDirectory> immutable;
  std::string refusal;
  if (GetParam() == ShutDirectory::Immutable) {
    immutable.emplace(dir);
    if (!immutable->set()) GTEST_SKIP() << "cannot make a directory immutable here";
    // An immutable directory refuses a new entry with EPERM. The read-only directory refuses with
    // EACCES.
    refusal = "I/O error: Operation not permitted (os error 1)";
  } else {
    // Root passes over permission bits, so a root run saves as an unprivileged user.
    if (::geteuid() == 0) {
      user = nobody();
      if (!user) GTEST_SKIP() << "no unprivileged account to save as";
      // The fixture directory was made 0700 by root. 0711 lets nobody pass through it without
      // being able to list it.
      ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
      // Hands the directory and both files to nobody. Owner bits then decide: target (0640) is
      // writable and locked (0440) is not.
      for (const std::string& p : {dir, target, locked}) ASSERT_EQ(::chown(p.c_str(), user->uid, user->gid), 0);
    }
    // No write bit on the directory: no entry can be added, removed or renamed in it.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    refusal = "I/O error: Permission denied (os error 13)";
  }

  // Both cases save in a child. In the ReadOnly case under root, the child acts as nobody so the
  // permission bits apply.
  const std::optional<std::string> saved = in_child([&] { return save_outcome(target); }, user);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, "saved");
  EXPECT_EQ(read_file(target), model_file_text(small_record()).value());
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The same inode: the existing file was written in place, not replaced by a new one under its
  // name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The 07777 mask includes the set-ID and sticky bits, so the save must not add or drop any of
  // them.
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  if (GetParam() == ShutDirectory::ReadOnly) {
    // A file the user may not write stays refused.
    EXPECT_EQ(in_child([&] { return save_outcome(locked); }, user), "I/O error: Permission denied (os error 13)");
    EXPECT_EQ(read_file(locked), "locked contents");
  }
  // A name that does not exist yet gets the refusal that matches this case.
  EXPECT_EQ(in_child([&] { return save_outcome(dir + "/new.json"); }, user), refusal);
  std::set<std::string> names;
  // This listing keeps "." and "..", unlike the fixture's listing(), since it reads the
  // subdirectory directly.
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "model.json", "locked.json"}));
  ::chmod(dir.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Shut, SaveIntoAShutDirectory,
                         ::testing::Values(ShutDirectory::Immutable, ShutDirectory::ReadOnly),
                         [](const ::testing::TestParamInfo<ShutDirectory>& info) {
                           // Gives each instance a readable suffix in the test name instead of a
                           // number.
                           return info.param == ShutDirectory::Immutable ? std::string("Immutable")
                                                                         : std::string("ReadOnly");
                         });

// Replacing a file keeps its group and mode (the set-group-ID bit too) where the user may give
// that group; where not, the save still replaces the file, with the mode kept.
TEST_F(ModelFile, SaveReplacingAFileKeepsItsGroup) {
  const std::string target = path("model.json");
  write_file(target, "old contents");
  gid_t other = 0;
  if (::geteuid() == 0) {
    // Root may give a file any group id, so any id other than root's own effective group serves as
    // the second group.
    other = ::getegid() == 4242 ? 4243 : 4242;
  } else {
    // The first getgroups call returns the count, and the second fills the vector. std::max turns
    // an error result of -1 into an empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // The first supplementary group that differs from the effective group, so a kept group cannot
    // be mistaken for the default.
    auto found = std::find_if(groups.begin(), groups.end(), [](gid_t g) { return g != ::getegid(); });
    if (found == groups.end()) GTEST_SKIP() << "the user belongs to no second group";
    other = *found;
  }
  // Skips when the file system or the user's rights do not allow the group change.
  if (::chown(target.c_str(), static_cast<uid_t>(-1), other) != 0) GTEST_SKIP() << "cannot give the file a group";
  // 02640 is rw-r----- plus the set-group-ID bit, which the save must keep too.
  ASSERT_EQ(::chmod(target.c_str(), 02640), 0);
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(save_json(small_record(), target).ok());
  EXPECT_EQ(read_file(target), model_file_text(small_record()).value());
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // After the replacement the file keeps the second group and every mode bit, the set-group-ID bit
  // included.
  EXPECT_EQ(after.st_gid, other);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(listing(), std::set<std::string>{"model.json"});

  // A group the user may not give: root gives the file to an unprivileged user with root's group.
  if (::geteuid() != 0) return;
  const std::optional<UserIds> user = nobody();
  if (!user || user->gid == 0) GTEST_SKIP() << "no unprivileged account to save as";
  // 0777 lets nobody create a temporary file beside the target, in case the save replaces the file
  // by rename.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // The file now belongs to nobody but has group 0. The child drops all supplementary groups, so
  // it cannot set that group on a new file.
  ASSERT_EQ(::chown(target.c_str(), user->uid, 0), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  EXPECT_EQ(in_child([&] { return save_outcome(target); }, user), "saved");
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, user->uid);
  // The save still succeeds, and the file ends with nobody's own group while its mode is kept.
  EXPECT_EQ(after.st_gid, user->gid);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(target), model_file_text(small_record()).value());
  EXPECT_EQ(listing(), std::set<std::string>{"model.json"});
}

// A FIFO that nobody reads, named directly or through a link, is refused at once instead of being
// waited on; it stays a FIFO.
TEST_F(ModelFile, SaveIntoAFifoWithNoReaderIsRefused) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A relative link beside the FIFO, so both naming forms are tried.
  ASSERT_EQ(::symlink("pipe", path("link").c_str()), 0);
  for (const std::string& name : {std::string("pipe"), std::string("link")}) {
    SCOPED_TRACE(name);
    // Running in a child with in_child's timeout turns a save that blocks on opening the FIFO into
    // nullopt instead of a hung suite.
    const std::optional<std::string> outcome = in_child([&] { return save_outcome(path(name)); });
    ASSERT_TRUE(outcome.has_value()) << "the save waited for a reader";
    // The refusal message has no os error number.
    EXPECT_EQ(*outcome, "I/O error: no reader");
  }
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listing(), (std::set<std::string>{"pipe", "link"}));
}

// A reader that takes the text while it is written gets all of it, even when it is far more than
// the FIFO holds at once.
TEST_F(ModelFile, SaveIntoAFifoWaitsForItsReaderToTakeALargeText) {
  TestRecord big = small_record();
  // 200000 values give a text far larger than the FIFO holds at once. The assert below checks
  // that.
  big.values.assign(200000, 0.1234567890123);
  // count must match the number of values, or the writer refuses the record.
  big.count = big.values.size();
  const std::string text = model_file_text(big).value();
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read-write: the FIFO has a reader before the save opens it, and never reports an end.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // F_GETPIPE_SZ gives the FIFO's capacity. If the text fit in it, the save would never need to
  // wait for the reader.
  ASSERT_LT(static_cast<long>(::fcntl(reader, F_GETPIPE_SZ)), static_cast<long>(text.size()));
  // Tells the drain thread that the save has returned and no more bytes will come.
  std::atomic<bool> done{false};
  std::string received;
  // Polls every 50 ms and stops only when a poll finds nothing and done is set. Bytes written
  // before done is set are therefore always taken first.
  std::thread drain([&] {
    char buffer[1 << 16];
    while (true) {
      pollfd p{reader, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      // A read happens only when poll reports data. Otherwise got is 0, and the done flag is
      // checked.
      const ssize_t got = ready > 0 ? ::read(reader, buffer, sizeof buffer) : 0;
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
      } else if (done.load()) {
        break;
      }
    }
  });
  Status s = save_json(big, fifo);
  // Set only after save_json has returned, when every byte it wrote is already in the FIFO.
  done.store(true);
  drain.join();
  ::close(reader);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(received, text);
}

// ---------------------------------------------------------------------------------------------
// saving in place: the room a file needs is found before its first old byte is overwritten

TestRecord big_record() {
  // 5000 values make a text much longer than both "old contents" and the small record's text, for
  // the growing, shrinking and size-limit cases.
  TestRecord big = small_record();
  big.values.assign(5000, 0.1234567890123);
  big.count = big.values.size();
  return big;
}

// From here on this process meets fallocate as on a file system that has none.
bool refuse_fallocate() {
  // A seccomp program that loads the system call number and, for fallocate, returns the EOPNOTSUPP
  // error. Every other call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privileges must be set for an unprivileged process to install a filter. The filter
  // cannot be removed and passes to children, so callers run it inside in_child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Writes to `path` until the file system holding it has no byte left.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string block(4096, '\0');
  // Writes 4096-byte blocks until a write fails or returns nothing, then single bytes to use the
  // last partial block.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// A file written in place takes the new text exactly, growing or shrinking, whether the file system
// reserves room ahead or not.
TEST_F(ModelFile, SaveInPlaceLeavesExactlyTheNewText) {
  // The hard link gives the file two names, so each save must write into it in place instead of
  // replacing it.
  const std::string target = path("m.json");
  write_file(target, "old contents");
  ASSERT_EQ(::link(target.c_str(), path("m2.json").c_str()), 0);
  // Alternates big and small records so the file grows, shrinks, grows and shrinks again. " wrong"
  // would reveal old bytes left past the new end, or a short write.
  auto saves = [&] {
    std::string seen;
    for (const TestRecord& record : {big_record(), small_record(), big_record(), small_record()}) {
      seen += save_outcome(target, record);
      seen += read_file(target) == model_file_text(record).value() ? " exact\n" : " wrong\n";
    }
    return seen;
  };
  const std::string expected = "saved exact\nsaved exact\nsaved exact\nsaved exact\n";
  // The first run has fallocate available. The second runs in a child where every fallocate call
  // fails as unsupported.
  EXPECT_EQ(saves(), expected);
  const std::optional<std::string> unreserved =
      in_child([&] { return refuse_fallocate() ? saves() : std::string("<no seccomp>"); });
  if (unreserved == "<no seccomp>") GTEST_SKIP() << "cannot take fallocate away here";
  EXPECT_EQ(unreserved, expected);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Still two links after all eight saves, so neither run replaced the file.
  EXPECT_EQ(st.st_nlink, 2u);
}

// A save beyond the file size limit fails before writing, in place where the old file is the
// shorter or the longer, and by rename: with the limit's signal ignored (as Python has it) and at
// its default action, which would end the process at a write past the limit.
TEST_F(ModelFile, SaveBeyondTheFileSizeLimitKeepsTheOldBytes) {
  // The limit is set one byte below this length, so every save of the big record must be refused.
  const std::string text = model_file_text(big_record()).value();
  const std::string shorter = "old contents";
  // This old file is already longer than the limit, yet a save into it must still be refused
  // before any of its bytes change.
  const std::string longer(text.size() + 10000, '#');
  write_file(path("shorter.json"), shorter);
  write_file(path("longer.json"), longer);
  // A single-name plain file, so its save goes the replace-by-rename way.
  write_file(path("plain.json"), shorter);
  // The extra names make shorter.json and longer.json files that are written in place.
  ASSERT_EQ(::link(path("shorter.json").c_str(), path("shorter2.json").c_str()), 0);
  ASSERT_EQ(::link(path("longer.json").c_str(), path("longer2.json").c_str()), 0);
  // Ignored, a write past the limit fails with EFBIG. At the default action, it ends the child
  // with SIGXFSZ, which comes back as "<the child ended without answering>" and fails the
  // comparison.
  for (const auto action : {SIG_IGN, SIG_DFL}) {
    SCOPED_TRACE(action == SIG_IGN ? "signal ignored" : "signal at its default action");
    const std::optional<std::string> outcome = in_child([&] {
      ::signal(SIGXFSZ, action);
      // Both the soft and hard limits are lowered, and only inside the child, so the parent can
      // still write files.
      const rlimit limit{text.size() - 1, text.size() - 1};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("<no limit>");
      std::string seen;
      for (const char* name : {"shorter.json", "longer.json", "plain.json"}) {
        seen += save_outcome(path(name), big_record()) + "\n";
      }
      return seen;
    });
    const std::string too_large = "I/O error: File too large (os error 27)\n";
    // Each of the three saves must report the size error itself, in both passes.
    EXPECT_EQ(outcome, too_large + too_large + too_large);
    EXPECT_TRUE(read_file(path("shorter.json")) == shorter) << "the shorter file changed";
    EXPECT_TRUE(read_file(path("longer.json")) == longer) << "the longer file changed";
    EXPECT_TRUE(read_file(path("plain.json")) == shorter) << "the plain file changed";
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"shorter.json", "shorter2.json", "longer.json", "longer2.json",
                                              "plain.json"}));
}

// On a full file system a save in place fails with the old bytes as they were, where room is reserved
// ahead and where the file system reserves none; with room again it goes through. The file system is
// a small one mounted in a child of its own, where this run may.
TEST_F(ModelFile, SaveInPlaceOnAFullFileSystemKeepsTheOldBytes) {
  // The mount point for a small file system, created in the fixture directory.
  const std::string point = path("small");
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  const std::string text = model_file_text(big_record()).value();
  for (const bool reserved : {true, false}) {
    SCOPED_TRACE(reserved ? "reserved" : "not reserved");
    const std::optional<std::string> outcome = in_child([&]() -> std::string {
      // A new mount namespace, with / made recursively private so the tmpfs mount does not spread
      // back to the parent. The 256 KiB size is filled quickly. Without the needed privilege, this
      // returns the skip marker.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=256k") != 0) {
        return "<cannot mount>";
      }
      // The second pass takes fallocate away, so room cannot be reserved ahead and must be found
      // some other way.
      if (!reserved && !refuse_fallocate()) return "<no seccomp>";
      const std::string target = point + "/m.json";
      write_file(target, "old contents");
      // A second name makes the save write in place, the case where old bytes are at risk.
      if (::link(target.c_str(), (point + "/m2.json").c_str()) != 0) return "<no link>";
      // Leaves the small file system with no free bytes before the first save.
      fill(point + "/filler");
      std::string seen = save_outcome(target, big_record());
      // The first save must fail on space and leave "old contents" untouched.
      seen += read_file(target) == "old contents" ? ", old bytes kept; " : ", old bytes lost; ";
      ::unlink((point + "/filler").c_str());
      seen += save_outcome(target, big_record());
      seen += read_file(target) == text ? " exact" : " wrong";
      return seen;
    });
    // A skip in the second pass still keeps the result of the first pass, which has already run
    // its EXPECT.
    if (outcome == "<cannot mount>") GTEST_SKIP() << "cannot mount a small file system here";
    if (outcome == "<no seccomp>") GTEST_SKIP() << "cannot take fallocate away here";
    EXPECT_EQ(outcome, "I/O error: No space left on device (os error 28), old bytes kept; saved exact");
  }
}

// ---------------------------------------------------------------------------------------------
// loading: files

TEST_F(ModelFile, MissingFile) {
  auto loaded = load_json(path("absent.json"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), TorvoError::Kind::Io);
  // os_code exposes the raw error number, here ENOENT.
  EXPECT_EQ(loaded.error().os_code(), 2);
  EXPECT_EQ(loaded.error().display(), "I/O error: No such file or directory (os error 2)");
}

TEST_F(ModelFile, NotUtf8) {
  // A lone byte that begins a multi-byte UTF-8 sequence but is followed by a quote. The error is
  // of kind Io, not Json, so the check happens while the file is read.
  std::string text = envelope(model_with("label", "\"caf\xe9\""));
  write_file(path("m.json"), text);
  auto loaded = load_json(path("m.json"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), TorvoError::Kind::Io);
  EXPECT_EQ(loaded.error().text(), "stream did not contain valid UTF-8");
}

TEST_F(ModelFile, SizeLimitIsOneHundredMillionBytes) {
  std::string text = envelope(kValidModel);
  // Pads the valid text with trailing spaces to exactly 100,000,000 bytes, which the parser skips
  // as whitespace.
  text.resize(100'000'000, ' ');
  write_file(path("m.json"), text);
  text.clear();
  // Frees the large buffer before loading, so the test does not hold two copies of 100 MB at once.
  text.shrink_to_fit();
  auto at_limit = load_json(path("m.json"));
  EXPECT_TRUE(at_limit.ok()) << at_limit.error().display();

  // One more byte makes the file one past the limit.
  std::ofstream(path("m.json"), std::ios::app) << ' ';
  auto over = load_json(path("m.json"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), TorvoError::Kind::Json);
  // The size refusal is of kind Json, although it concerns the file.
  EXPECT_EQ(over.error().text(), "Model file too large (>100MB)");
}

TEST_F(ModelFile, ReadingStopsAtTheLimitWhenTheSizeIsNotKnownAhead) {
  // A device reports size 0 and never ends.
  auto loaded = load_json("/dev/zero");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "Model file too large (>100MB)");
}

// ---------------------------------------------------------------------------------------------
// loading: the envelope

TEST(ModelFileEnvelope, VersionProbeMessages) {
  // The message for any text without a format_version member, including one whose root is not an
  // object.
  const std::string no_version =
      "this file has no `format_version` field, so it predates the versioned model-file envelope "
      "introduced in torvo-ml 2.0 -- its raw pre-2.0 format is not supported by this version; "
      "re-train and re-save the model with the current torvo-ml release";
  auto version_text = [](const std::string& found, const std::string& by) {
    return "model file has serialization format version " + found +
           ", this build of torvo-ml (3.2.0) expects version 1 (file was written by torvo-ml " + by + ")";
  };
  const std::string model = kValidModel;
  // The version must be a non-negative integer that fits u64. 1.0, -1, "1", null and 2^64 are all
  // "non-integer". A missing or non-string torvo_version shows as "unknown". The version is
  // checked before the model, so cases without a model member still get the version message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"format_version":2,"torvo_version":"3.2.0","model":)" + model + "}", version_text("2", "3.2.0")},
      {R"({"format_version":0,"torvo_version":"3.2.0","model":)" + model + "}", version_text("0", "3.2.0")},
      {R"({"format_version":1.0,"torvo_version":"3.2.0","model":)" + model + "}",
       version_text("non-integer", "3.2.0")},
      {R"({"format_version":-1,"torvo_version":"3.2.0","model":)" + model + "}",
       version_text("non-integer", "3.2.0")},
      {R"({"format_version":"1","torvo_version":"3.2.0"})", version_text("non-integer", "3.2.0")},
      {R"({"format_version":null})", version_text("non-integer", "unknown")},
      {R"({"format_version":2,"model":)" + model + "}", version_text("2", "unknown")},
      {R"({"format_version":2,"torvo_version":7})", version_text("2", "unknown")},
      {R"({"format_version":18446744073709551616})", version_text("non-integer", "unknown")},
      {R"({"torvo_version":"3.2.0","model":)" + model + "}", no_version},
      {"{}", no_version},
      {"[" + model + "]", no_version},
      {"\"text\"", no_version},
      {"null", no_version},
  };
  // The text goes into the failure output, so a failing row is identified by its input.
  for (const auto& [text, message] : cases) EXPECT_EQ(json_failure(text), message) << text;
}

TEST(ModelFileEnvelope, AcceptedVariations) {
  const std::string model = kValidModel;
  const std::string cases[] = {
      envelope(model),
      R"({"format_version":1,"torvo_version":"0.1","model":)" + model + "}",
      R"({"model":)" + model + R"(,"extra":[1,{"a":null}],"format_version":1})",
      " \n\t" + envelope(model) + "\r\n ",
      envelope(R"({"values":[1.5],"label":"x","count":1,"flag":false,"mode":"BinaryClassif",)"
               R"("weights":{"data":[1,2],"dim":[2],"v":1},"unknown":{"deep":[[]]},"depth":null,)"
               R"("model_type":"TestRecord"})"),
      envelope(R"({"model_type":"TestRecord","\u0076alues":[1.5],"label":"x","count":1,"flag":false,)"
               R"("mode":"BinaryClassif","weights":{"v":1,"dim":[2],"data":[1.0,2e0]},"depth":null})"),
  };
  for (const std::string& text : cases) {
    auto loaded = parse_model_file(text);
    ASSERT_TRUE(loaded.ok()) << text << "\n" << loaded.error().display();
    const TestRecord& r = as_test_record(*loaded);
    EXPECT_EQ(r.values, std::vector<double>{1.5});
    EXPECT_EQ(r.weights, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(r.mode, GBMode::binary_classif());
  }
}

TEST(ModelFileEnvelope, RecordKindMessages) {
  const std::string all_kinds =
      "one of `DecisionTree`, `RandomForest`, `GradientBoosting`, `KnnClassifier`, `KnnRegressor`, "
      "`LinearRegression`, `LogisticRegression`, `XGBoost`, `LightGBM`, `CatBoost`, `ExtraTrees`, "
      "`AdaBoost`, `LinearSVM`, `GaussianNB`, `RegularizedRegression`, `MondrianTree`, `MondrianForest`, "
      "`ExtremeLearningMachine`, `AdaptiveRandomForest`, `HoeffdingTree`, `ObliqueTree`, `ObliqueForest`, "
      "`EBM`, `QuantileGB`, `QuantileForest`";
  // Kind names are matched by case. The position points to the end of the offending string.
  EXPECT_EQ(json_failure(envelope(R"({"model_type":"decisiontree"})")),
            "unknown variant `decisiontree`, expected " + all_kinds + " at line 1 column 67");
  // The array form of the record reports an unknown kind the same way. Only the prefix is
  // compared, since the column depends on the form.
  EXPECT_TRUE(starts_with(json_failure(envelope(R"(["DecisonTree",1])")),
                          "unknown variant `DecisonTree`, expected " + all_kinds + " at line 1 column"));
  // A kind this build has no reader for yet, while one is left.
  for (const RecordKind& kind : record_kind_table()) {
    if (kind.reader != nullptr) continue;
    const std::string name(kind.name);
    EXPECT_TRUE(starts_with(json_failure(envelope(R"({"model_type":")" + name + R"(","trees":[]})")),
                            "model type `" + name + "` cannot be loaded: this build has no reader for its record"));
    break;
  }
}

TEST(ModelFileEnvelope, MalformedEnvelopeAndRecord) {
  // Each message is compared by prefix, and a position must follow. Among other things, duplicate
  // members are refused at every level, numbers are typed strictly (1e0 is reported as `1.0`, not
  // taken as u64), and weights' version, shape and data length are checked.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"format_version":1})", "missing field `model`"},
      {R"({"format_version":1,"model":)" + std::string(kValidModel) + R"(,"model":null})",
       "duplicate field `model`"},
      {envelope("5"), "invalid type: integer `5`, expected internally tagged enum SerializableModel"},
      {envelope("\"TestRecord\""),
       "invalid type: string \"TestRecord\", expected internally tagged enum SerializableModel"},
      {envelope("[]"), "invalid length 0, expected internally tagged enum SerializableModel"},
      {envelope(R"({"values":[]})"), "missing field `model_type`"},
      {envelope(R"({"model_type":"TestRecord","model_type":"TestRecord"})"), "duplicate field `model_type`"},
      {envelope(R"({"model_type":5})"), "invalid type: integer `5`, expected variant identifier"},
      {envelope(R"([true])"), "invalid type: boolean `true`, expected variant identifier"},
      {envelope(R"({"model_type":"TestRecord","values":[]})"), "missing field `label`"},
      {envelope(model_with("flag", "true,\"flag\":false")), "duplicate field `flag`"},
      {envelope(model_with("values", "[1.5,null]")), "invalid type: null, expected f64"},
      {envelope(model_with("values", "{}")), "invalid type: map, expected a sequence"},
      {envelope(model_with("count", "-1")), "invalid value: integer `-1`, expected u64"},
      {envelope(model_with("count", "1.5")), "invalid type: floating point `1.5`, expected u64"},
      {envelope(model_with("count", "1e0")), "invalid type: floating point `1.0`, expected u64"},
      {envelope(model_with("label", "5")), "invalid type: integer `5`, expected a string"},
      {envelope(model_with("flag", "\"yes\"")), "invalid type: string \"yes\", expected a boolean"},
      {envelope(model_with("weights", R"({"v":2,"dim":[2],"data":[1,2]})")), "unknown array version: 2"},
      {envelope(model_with("weights", R"({"v":1,"dim":[3],"data":[1,2]})")),
       "data and dimension must match in size"},
      {envelope(model_with("weights", R"({"dim":[2],"data":[1,2]})")), "missing field `v`"},
      {envelope(model_with("weights", R"({"v":1,"data":[1,2]})")), "missing field `dim`"},
      {envelope(model_with("weights", R"({"v":1,"dim":[1,2],"data":[1,2]})")),
       "invalid length 2, expected an array of length 1"},
      {envelope(kValidModel) + "x", "trailing characters at line 1 column"},
      {envelope(kValidModel) + "}", "trailing characters at line 1 column"},
      {R"({"format_version":1,})", "trailing comma at line 1 column 21"},
      {R"({"format_version":1 "model":1})", "expected `,` or `}` at line 1 column 21"},
      {"{\"format_version\":1,\n  \"model\": [1,]\n}", "trailing comma at line 2 column 15"},
      {"{\"format_version\":1,\n  x\n}", "key must be a string at line 2 column 3"},
      {"{\"format_version\":1,\"a\":tru}", "expected ident at line 1 column 28"},
      {"{\"format_version\":1,\"a\":01}", "invalid number at line 1 column 26"},
      {"{\"format_version\":1,\"a\":1e999}", "number out of range"},
      {"{\"format_version\":1,\"a\":\"\\x\"}", "invalid escape"},
      {"{\"format_version\":1,\"a\":\"\\ud800\"}", "unexpected end of hex escape"},
      {"{\"format_version\":1,\"a\":\"\t\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"format_version\":1,\"a\":[", "EOF while parsing a list"},
      {"{\"format_version\":1", "EOF while parsing an object"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    const std::string got = json_failure(text);
    EXPECT_TRUE(starts_with(got, message)) << text << "\n  got:      " << got << "\n  expected: " << message;
    // Every reading error carries a position.
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
  // A record that breaks its own rules is refused after reading, without a position.
  EXPECT_EQ(json_failure(envelope(model_with("count", "2"))),
            "invalid TestRecord record: count 2 differs from the 1 values");
}

TEST(ModelFileEnvelope, PositionalRecordForm) {
  // The eight fields in declaration order: values, label, count, flag, mode, weights, scale and
  // depth.
  const std::string fields =
      R"([1.5],"x",1,false,"BinaryClassif",{"v":1,"dim":[2],"data":[1,2]},null,null)";
  auto loaded = parse_model_file(envelope(R"(["TestRecord",)" + fields + "]"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(as_test_record(*loaded).label, "x");
  EXPECT_EQ(as_test_record(*loaded).weights, (std::vector<double>{1.0, 2.0}));

  // The length counts the elements after the kind name, three here and nine below, against the
  // eight fields.
  EXPECT_TRUE(starts_with(json_failure(envelope(R"(["TestRecord",[1.5],"x",1])")),
                          "invalid length 3, expected struct TestRecord with 8 elements"));
  EXPECT_TRUE(starts_with(json_failure(envelope(R"(["TestRecord",)" + fields + ",7]")),
                          "invalid length 9, expected struct TestRecord with 8 elements"));
  // The record's own fields may take the positional form as well.
  auto positional_array_field = parse_model_file(envelope(model_with("weights", "[1,[1],[4]]")));
  ASSERT_TRUE(positional_array_field.ok()) << positional_array_field.error().display();
  EXPECT_EQ(as_test_record(*positional_array_field).weights, std::vector<double>{4.0});
}

TEST(ModelFileEnvelope, NestingLimitIs127Levels) {
  // Pads the envelope with a member of `levels` nested empty arrays. 126 reaches level 127, the
  // limit.
  auto with_padding = [](int levels) {
    // The envelope is level 1; the padding member adds `levels` more.
    return R"({"format_version":1,"model":)" + std::string(kValidModel) + R"(,"pad":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(parse_model_file(with_padding(126)).ok());
  const std::string too_deep = with_padding(127);
  const std::string message = json_failure(too_deep);
  // find gives the 0-based index of "\"pad\":", and +6 steps past those six characters. The k-th
  // '[' then sits at 1-based column find+6+k, so the 127th bracket, which opens level 128, is at
  // find+133.
  const std::size_t column = too_deep.find("\"pad\":") + 6 + 127;  // where the 128th level opens
  EXPECT_EQ(message, "recursion limit exceeded at line 1 column " + std::to_string(column));
  // Through the record too: its nested arrays start at level 3.
  const std::string record_nesting = model_with("depth", std::string(126, '[') + std::string(126, ']'));
  EXPECT_TRUE(starts_with(json_failure(envelope(record_nesting)), "recursion limit exceeded at line 1"));
  // With no envelope, the 128th '[' is at column 128. The limit stops the reading there, before it
  // looks for a version.
  EXPECT_EQ(json_failure(std::string(200, '[') + std::string(200, ']')),
            "recursion limit exceeded at line 1 column 128");
}

// ---------------------------------------------------------------------------------------------
// shared record readers

TEST(BoostingMode, ReadForms) {
  // A unit variant is accepted as a bare string or as a one-key map with a null or empty value.
  // MultiClassif takes an object (unknown members ignored) or a one-element array.
  const std::pair<std::string, GBMode> accepted[] = {
      {"\"Regression\"", GBMode::regression()},
      {"\"BinaryClassif\"", GBMode::binary_classif()},
      {R"({"Regression":null})", GBMode::regression()},
      {R"({"BinaryClassif":{}})", GBMode::binary_classif()},
      {R"({"MultiClassif":{"n_classes":4}})", GBMode::multi_classif(4)},
      {R"({"MultiClassif":{"other":1,"n_classes":1}})", GBMode::multi_classif(1)},
      {R"({"MultiClassif":[3]})", GBMode::multi_classif(3)},
  };
  for (const auto& [text, mode] : accepted) {
    JsonReader r(text);
    auto got = read_gb_mode(r, kGBModeForm);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().display();
    EXPECT_EQ(*got, mode) << text;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"\"regression\"",
       "unknown variant `regression`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"},
      {R"({"Multi":{}})", "unknown variant `Multi`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"},
      {"\"MultiClassif\"", "invalid type: unit variant, expected struct variant GBMode::MultiClassif"},
      {R"({"MultiClassif":[]})", "invalid length 0, expected struct variant GBMode::MultiClassif with 1 element"},
      {R"({"MultiClassif":[2,3]})", "invalid length 2, expected struct variant GBMode::MultiClassif with 1 element"},
      {R"({"MultiClassif":{}})", "missing field `n_classes`"},
      {R"({"MultiClassif":{"n_classes":2,"n_classes":2}})", "duplicate field `n_classes`"},
      {R"({"MultiClassif":null})", "invalid type: null, expected struct variant GBMode::MultiClassif"},
      {R"({"Regression":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Regression":{"a":1}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Regression":null,"BinaryClassif":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& [text, message] : refused) {
    JsonReader r(text);
    auto got = read_gb_mode(r, kGBModeForm);
    ASSERT_FALSE(got.ok()) << text;
    // Every refusal must end in a position, so the suffix is part of the prefix compared.
    EXPECT_TRUE(starts_with(got.error().text(), message + " at line 1 column "))
        << text << "\n  got: " << got.error().text();
  }
}

TEST(BoostingMode, WriteForms) {
  // Unit variants are written as bare strings, and MultiClassif as an indented object starting at
  // level zero.
  const std::pair<GBMode, std::string> cases[] = {
      {GBMode::regression(), "\"Regression\""},
      {GBMode::binary_classif(), "\"BinaryClassif\""},
      {GBMode::multi_classif(3), "{\n  \"MultiClassif\": {\n    \"n_classes\": 3\n  }\n}"},
  };
  for (const auto& [mode, text] : cases) {
    JsonWriter w;
    write_gb_mode(w, mode);
    EXPECT_EQ(w.text(), text);
  }
}

TEST(VariantReader, NodeVariantNames) {
  // read_variant passes the index of the matched name to the callback, which must consume the
  // variant's value. skip_value does that here.
  auto read_node_kind = [](const std::string& text) -> Result<std::size_t> {
    JsonReader r(text);
    // 99 matches no index, so a callback that never ran would show.
    std::size_t kind = 99;
    TORVO_TRY(r.read_variant("enum Node", kNodeVariantNames, [&](std::size_t index) -> Status {
      kind = index;
      return r.skip_value();
    }));
    return kind;
  };
  EXPECT_EQ(*read_node_kind(R"({"Leaf":{"Value":1.0}})"), 0u);
  EXPECT_EQ(*read_node_kind(R"({"Split":[0,1.5,{},{}]})"), 1u);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"leaf":1})", "unknown variant `leaf`, expected `Leaf` or `Split`"},
      {R"({"Node":1})", "unknown variant `Node`, expected `Leaf` or `Split`"},
      {"\"Leaf\"", "invalid type: unit variant, expected newtype variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Leaf":1,"Split":2})", "invalid value: map, expected map with a single key"},
      {"[1]", "invalid type: sequence, expected enum Node"},
      {"null", "invalid type: null, expected enum Node"},
  };
  for (const auto& [text, message] : refused) {
    auto got = read_node_kind(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(starts_with(got.error().text(), message)) << text << "\n  got: " << got.error().text();
  }
  // Two names are joined with "or", in the table's order.
  EXPECT_EQ(json_one_of(kLeafValueVariantNames), "`Class` or `Value`");
}

TEST(VariantReader, ClassLeafTuple) {
  auto read_class = [](const std::string& text) -> Result<std::pair<std::uint64_t, std::vector<double>>> {
    JsonReader r(text);
    std::pair<std::uint64_t, std::vector<double>> out;
    // read_tuple calls the callback once per index, in order, after it has checked the element
    // count.
    TORVO_TRY(r.read_tuple("tuple variant LeafValue::Class", 2, [&](std::size_t i) -> Status {
      if (i == 0) {
        TORVO_TRY_ASSIGN(out.first, r.read_u64());
      } else {
        TORVO_TRY_ASSIGN(out.second, r.read_f64_list());
      }
      return ok_status();
    }));
    return out;
  };
  auto got = read_class("[1, [0.25, 0.75]]");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(got->second, (std::vector<double>{0.25, 0.75}));
  // An empty list is a valid second element.
  EXPECT_TRUE(read_class("[0, []]").ok());
  const std::pair<std::string, std::string> refused[] = {
      {"[1]", "invalid length 1, expected tuple variant LeafValue::Class with 2 elements at line 1 column 3"},
      {"[1, [], 2]", "invalid length 3, expected tuple variant LeafValue::Class with 2 elements"},
      {R"({"0": 1, "1": []})", "invalid type: map, expected tuple variant LeafValue::Class"},
      {"[-1, []]", "invalid value: integer `-1`, expected u64"},
      {"[1, [null]]", "invalid type: null, expected f64"},
  };
  for (const auto& [text, message] : refused) {
    auto r = read_class(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(starts_with(r.error().text(), message)) << text << "\n  got: " << r.error().text();
  }
}

TEST(JsonReaderStrings, EscapesDecode) {
  JsonReader r(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "plain"])");
  auto got = r.read_string_list();
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ((*got)[0], "a\"\\/\b\f\n\r\t");
  EXPECT_EQ((*got)[1], "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ((*got)[2], "plain");
}

TEST(ModelFileEnvelope, DamagedTextIsRefusedNeverACrash) {
  TestRecord record = small_record();
  // A set depth adds nested arrays to the text, so damage can also hit deep structure.
  record.depth = 3;
  auto text = model_file_text(record);
  ASSERT_TRUE(text.ok());
  // Every truncation fails with a Json error.
  for (std::size_t n = 0; n < text->size(); ++n) {
    // substr on a string_view takes each prefix without copying the text.
    auto loaded = parse_model_file(std::string_view(*text).substr(0, n));
    ASSERT_FALSE(loaded.ok()) << n;
    ASSERT_EQ(loaded.error().kind(), TorvoError::Kind::Json);
  }
  // Random damage either loads (a harmless change) or fails with a Json error.
  RandomStream stream = RandomStream::seeded(3);
  // Characters likely to change the JSON structure, number syntax, escapes or literals, plus one
  // control byte and one byte that cannot begin a UTF-8 character.
  const char alphabet[] = "{}[]\",:0-1.eE \\ntfu\x01\x80";
  for (int trial = 0; trial < 3000; ++trial) {
    std::string damaged = *text;
    // Each trial makes at least one edit.
    const int edits = 1 + static_cast<int>(stream.index_in(0, 4));
    for (int e = 0; e < edits && !damaged.empty(); ++e) {
      const std::size_t at = stream.index_in(0, damaged.size());
      // sizeof counts the terminating NUL, and subtracting one leaves it out of the choice.
      const char c = alphabet[stream.index_in(0, sizeof alphabet - 1)];
      // Each edit replaces, inserts or deletes one character at a random position.
      switch (stream.index_in(0, 3)) {
        case 0: damaged[at] = c; break;
        case 1: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: damaged.erase(at, 1);
      }
    }
    auto loaded = parse_model_file(damaged);
    // A damaged text that still loads is accepted. Only the kind of a failure is checked.
    if (!loaded.ok()) {
      ASSERT_EQ(loaded.error().kind(), TorvoError::Kind::Json) << damaged;
    }
  }
}
