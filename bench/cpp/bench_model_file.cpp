// Model-file speed and memory: saves and loads a synthetic record of many tree nodes (about 50 MB
// of text, 6 MB with --quick) and prints MB/s each way and the peak memory a load takes.
//
// Build and run from the repository root with the virtual environment active:
//   V=$(python3 -c 'import sys; print(sys.prefix)'); mkdir -p build && g++ -std=c++20 -O2 -ffp-contract=off -Isrc -I$V/include bench/cpp/bench_model_file.cpp $(find src -name '*.cpp') -L$V/lib -Wl,-rpath,$V/lib -ltbb -o build/bench_model_file && build/bench_model_file
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/random_stream.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"
#include "serialize/model_file.hpp"
#include "serialize/record_kinds.hpp"
#include "serialize/variant_names.hpp"

using namespace torvo;

namespace {

// Nodes in one array; a split names its children by index.
struct BenchNode {
  // A node starts as a leaf with value 0; grow and read_node clear this flag only for splits,
  // after emplace_back has appended the default node.
  bool leaf = true;
  std::uint64_t feature = 0;
  double threshold = 0;  // the value, for a leaf
  // Indices into the same tree's nodes vector, meaningful only when leaf is false; the write and
  // read paths both produce preorder layouts, so a split's left child sits at its own index plus
  // one.
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

struct BenchTree {
  std::vector<BenchNode> nodes;  // root first
};

// A record with data and a file form only: check always succeeds and predict always returns a
// not_trained error, so write_fields and read_bench_record carry all the work.
class BenchRecord : public SerializableModel {
 public:
  std::vector<BenchTree> trees;
  std::vector<std::string> feature_names;

  // The same name main registers with read_bench_record, so a saved record can be read back
  // through that reader.
  std::string_view model_type() const override { return "BenchRecord"; }

  // Writes children inline rather than by index, so recursion depth equals tree depth: 13 nested
  // levels for the depth-12 trees main grows. A leaf becomes {"Leaf":{"Value":v}} and a split
  // becomes {"Split":{feature, threshold, left, right}}.
  void write_node(JsonWriter& w, const BenchTree& t, std::uint32_t i) const {
    const BenchNode& n = t.nodes[i];
    w.begin_object();
    if (n.leaf) {
      w.key("Leaf");
      w.begin_object();
      w.key("Value");
      w.write_f64(n.threshold);
      w.end_object();
    } else {
      w.key("Split");
      w.begin_object();
      w.key("feature");
      w.write_u64(n.feature);
      w.key("threshold");
      w.write_f64(n.threshold);
      w.key("left");
      // Left is written before right, the order read_node reads them back, which rebuilds the same
      // preorder indices.
      write_node(w, t, n.left);
      w.key("right");
      write_node(w, t, n.right);
      w.end_object();
    }
    w.end_object();
  }

  void write_fields(JsonWriter& w) const override {
    w.key("trees");
    w.begin_array();
    // Each tree is written from its root at index 0.
    for (const BenchTree& t : trees) write_node(w, t, 0);
    w.end_array();
    w.key("feature_names");
    w.write_string_list(feature_names);
  }

  Status check() const override { return ok_status(); }
  Result<Prediction> predict(const Matrix&) const override { return TorvoError::not_trained(); }
  // Returns a copy of the whole record, every tree included.
  std::unique_ptr<SerializableModel> to_serializable() const override {
    return std::make_unique<BenchRecord>(*this);
  }
};

// Appends the node before reading its body, so a parent's index always comes before its
// children's; returns that index.
Result<std::uint32_t> read_node(JsonReader& r, BenchTree& tree) {
  static constexpr JsonField kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};
  const auto index = static_cast<std::uint32_t>(tree.nodes.size());
  tree.nodes.emplace_back();
  // Variant 0 is taken as the leaf and any other variant as a split.
  TORVO_TRY(r.read_variant("enum Node", kNodeVariantNames, [&](std::size_t variant) -> Status {
    if (variant == 0) {
      return r.read_variant("enum LeafValue", kLeafValueVariantNames, [&](std::size_t) -> Status {
        // The node is reached through index each time rather than by a held reference, because the
        // recursive calls for children append to the same vector and may reallocate it.
        TORVO_TRY_ASSIGN(tree.nodes[index].threshold, r.read_f64());
        return ok_status();
      });
    }
    tree.nodes[index].leaf = false;
    return r.read_struct("struct variant Node::Split", kSplitFields, [&](std::size_t field) -> Status {
      switch (field) {
        // Field indices follow the order of kSplitFields: 0 feature, 1 threshold, 2 left, anything
        // else right.
        case 0: { TORVO_TRY_ASSIGN(tree.nodes[index].feature, r.read_u64()); return ok_status(); }
        case 1: { TORVO_TRY_ASSIGN(tree.nodes[index].threshold, r.read_f64()); return ok_status(); }
        // Assigned only after the child's whole subtree has been read and appended.
        case 2: { TORVO_TRY_ASSIGN(tree.nodes[index].left, read_node(r, tree)); return ok_status(); }
        default: { TORVO_TRY_ASSIGN(tree.nodes[index].right, read_node(r, tree)); return ok_status(); }
      }
    });
  }));
  return index;
}

// Fills a fresh record and hands it over as the base type; any read error returns before the
// record is handed out.
Result<std::unique_ptr<SerializableModel>> read_bench_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"trees"}, {"feature_names"}};
  auto record = std::make_unique<BenchRecord>();
  TORVO_TRY(r.read_struct("struct BenchRecord", kFields, [&](std::size_t field) -> Status {
    // Field 1 is feature_names; the only other field, 0, is the list of trees.
    if (field == 1) {
      TORVO_TRY_ASSIGN(record->feature_names, r.read_string_list());
      return ok_status();
    }
    return r.read_list([&]() -> Status {
      BenchTree tree;
      TORVO_TRY(read_node(r, tree));
      // Only a fully read tree reaches the record; one that fails partway is dropped and the error
      // returned.
      record->trees.push_back(std::move(tree));
      return ok_status();
    });
  }));
  return std::unique_ptr<SerializableModel>(std::move(record));
}

// Builds a complete binary tree in preorder: depth 12 gives 2^13 - 1 = 8191 nodes (4096 leaves,
// 4095 splits), the count main prints.
std::uint32_t grow(BenchTree& t, RandomStream& s, int depth) {
  const auto index = static_cast<std::uint32_t>(t.nodes.size());
  t.nodes.emplace_back();
  if (depth == 0) {
    t.nodes[index].threshold = s.double_in(-10, 10);
    return index;
  }
  t.nodes[index].leaf = false;
  // Split features are drawn with index_in(0, 50), matching the 50 names main creates.
  t.nodes[index].feature = s.index_in(0, 50);
  t.nodes[index].threshold = s.unit_double();
  // Both subtrees are grown before the indices are stored, because the recursion appends to
  // t.nodes; left is grown first and so gets index + 1.
  const std::uint32_t left = grow(t, s, depth - 1);
  const std::uint32_t right = grow(t, s, depth - 1);
  t.nodes[index].left = left;
  t.nodes[index].right = right;
  return index;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line of /proc/self/status in kilobytes ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  // Returns -1 when the file cannot be read or the field is missing; atol skips the spaces after
  // the colon and stops at " kB".
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    // rfind with position 0 is a starts-with test.
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Runs in the child process: resident size before, peak resident size (VmHWM, a high-water mark)
// after. Example: before 4000 kB, peak 64000 kB, 50 MB file gives 60.0 MB = 1.20 x the file size.
int load_only(const std::string& path) {
  const long before_kb = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto loaded = load_json(path);
  const double load_s = seconds_since(start);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().display().c_str());
    return 1;
  }
  const long peak_kb = status_kb("VmHWM");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opened at end, tellg gives the file size in bytes; MB here means 1e6 bytes.
  const double mb = static_cast<double>(in.tellg()) / 1e6;
  std::printf("load: %.1f MB in %.3f s = %.0f MB/s\n", mb, load_s, mb / load_s);
  std::printf("peak memory during load: %.1f MB = %.2f x the file size\n", (peak_kb - before_kb) / 1e3,
              (peak_kb - before_kb) / 1e3 / mb);
  // A machine-readable line; the peer fields are nan because only this code is timed.
  std::printf("RESULT workload=model_file_load ours_s=%.6f peer_s=nan ratio=nan ours_score=%.1f peer_score=nan\n",
              load_s, mb / load_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Registered before either branch, since the child process loads the file and needs the reader
  // too.
  register_record_kind("BenchRecord", &read_bench_record);
  if (argc == 3 && std::string(argv[1]) == "--load-only") return load_only(argv[2]);
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";

  // The process id keeps concurrent runs from writing the same file.
  const std::string path = "/tmp/torvo_bench_model_file_" + std::to_string(::getpid()) + ".json";
  {
    BenchRecord record;
    RandomStream stream = RandomStream::seeded(1);
    for (int i = 0; i < 50; ++i) record.feature_names.push_back("x" + std::to_string(i));
    // With 8191 nodes per tree, 18 trees give the full run and 2 trees the quick one.
    const int n_trees = quick ? 2 : 18;
    for (int i = 0; i < n_trees; ++i) {
      BenchTree t;
      // The returned root index is discarded; the root is always index 0.
      grow(t, stream, 12);
      record.trees.push_back(std::move(t));
    }
    const auto start = std::chrono::steady_clock::now();
    Status saved = save_json(record, path);
    const double save_s = seconds_since(start);
    if (!saved.ok()) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().display().c_str());
      return 1;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const double mb = static_cast<double>(in.tellg()) / 1e6;
    std::printf("save: %.1f MB (%d trees of 8191 nodes) in %.3f s = %.0f MB/s\n", mb, n_trees, save_s,
                mb / save_s);
    std::printf("RESULT workload=model_file_save ours_s=%.6f peer_s=nan ratio=nan ours_score=%.1f peer_score=nan\n",
                save_s, mb / save_s);
  }
  // Load in a fresh process so that its peak memory is the load's alone.
  std::fflush(stdout);
  // The child re-executes this binary with --load-only, so its memory counters start fresh; stdout
  // is flushed first so buffered save lines are not printed twice.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--load-only", path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _Exit skips exit handlers and buffer flushing in the child.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The temporary file is removed whatever the child's outcome.
  std::remove(path.c_str());
  // Passes on the child's exit code, or 1 if it did not exit normally, for example if a signal
  // killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
