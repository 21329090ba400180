#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/unquoted_scan.hpp"

namespace torvo::data {
namespace {

constexpr std::size_t kPadding = 64;

bool terminator(char c) { return c == '\n' || c == '\r'; }

// The scan spelled out byte by byte.
std::optional<UnquotedScan> reference_scan(const std::string& text, std::size_t begin, std::size_t limit) {
  const std::size_t size = text.size();
  limit = std::min(std::max(limit, begin), size);
  std::size_t end = limit;
  if (end > begin && !terminator(text[end - 1])) {
    while (end < size && !terminator(text[end])) ++end;
  }
  while (end < size && terminator(text[end])) ++end;
  UnquotedScan scan;
  scan.end = end;
  for (std::size_t p = begin; p < end; ++p) {
    if (text[p] == '"') return std::nullopt;
    const bool start = !terminator(text[p]) && (p == begin || terminator(text[p - 1]));
    if (start && p < limit) ++scan.records;
    if (text[p] == '\n') ++scan.lines;
    if (text[p] == '\r' && !(p + 1 < end && text[p + 1] == '\n')) ++scan.lines;
  }
  return scan;
}

// The text followed by exactly `kPadding` readable bytes of noise (terminators and quotes, which
// must not change the result) and then an unreadable page, so that any read further away faults.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t readable = (text.size() + kPadding + page - 1) / page * page;
    length_ = readable + page;
    void* region = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    region_ = static_cast<char*>(region);
    ::mprotect(region_ + readable, page, PROT_NONE);
    data_ = region_ + readable - kPadding - text.size();
    std::memcpy(data_, text.data(), text.size());
    for (std::size_t i = 0; i < kPadding; ++i) data_[text.size() + i] = "\n\r\"x"[i % 4];
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  ~GuardedText() { ::munmap(region_, length_); }
  const char* data() const { return data_; }

 private:
  char* region_ = nullptr;
  char* data_ = nullptr;
  std::size_t length_ = 0;
};

std::string describe(const std::optional<UnquotedScan>& scan) {
  if (!scan) return "nothing";
  return "end " + std::to_string(scan->end) + ", records " + std::to_string(scan->records) + ", lines " +
         std::to_string(scan->lines);
}

void expect_same_as_reference(const std::string& text, std::size_t begin, std::size_t limit, const std::string& what) {
  const GuardedText guarded(text);
  const auto got = scan_unquoted(guarded.data(), text.size(), begin, limit);
  const auto want = reference_scan(text, begin, limit);
  ASSERT_EQ(describe(got), describe(want)) << what << ", size " << text.size() << ", begin " << begin << ", limit "
                                           << limit;
}

// Offsets where the vector loop changes: its 16-byte steps, its per-sum runs of 255 vectors, the
// first byte (handled on its own) and the last bytes of the text.
std::vector<std::size_t> edge_offsets(std::size_t size) {
  std::set<std::size_t> offsets;
  for (const std::size_t mark : {std::size_t{0}, std::size_t{16}, std::size_t{4080}, std::size_t{4081}, std::size_t{8160},
                                 size / 2, size}) {
    for (std::size_t d = 0; d < 3; ++d) {
      if (mark >= d) offsets.insert(mark - d);
      offsets.insert(mark + d);
    }
  }
  offsets.insert(size + 5);  // a limit past the text
  return {offsets.begin(), offsets.end()};
}

void expect_same_at_every_edge(const std::string& text, const std::string& what) {
  const auto offsets = edge_offsets(text.size());
  for (const std::size_t begin : offsets) {
    if (begin > text.size()) continue;
    for (const std::size_t limit : offsets) expect_same_as_reference(text, begin, limit, what);
  }
}

// Records of short fields ended by a random mix of LF, CR, CRLF, LF CR and empty lines.
std::string mixed_text(std::mt19937& rng, std::size_t size, double quote_rate, bool terminated) {
  const std::vector<std::string> ends = {"\n", "\r", "\r\n", "\n\r", "\n\n", "\r\n\r\n", "\r\r"};
  std::string text;
  std::bernoulli_distribution quote(quote_rate);
  while (text.size() < size) {
    const std::size_t field = rng() % 12;
    for (std::size_t i = 0; i < field; ++i) text += quote(rng) ? '"' : "0123456789,.-e"[rng() % 14];
    text += ends[rng() % ends.size()];
  }
  text.resize(size);
  if (!terminated) {
    while (!text.empty() && terminator(text.back())) text.pop_back();
    text += "7";
  } else if (!text.empty() && !terminator(text.back())) {
    text.back() = '\n';
  }
  return text;
}

TEST(UnquotedScan, MatchesTheByteByByteCountOnGeneratedTexts) {
  struct Case {
    const char* what;
    std::size_t size;
    double quote_rate;
    bool terminated;
  };
  const Case cases[] = {
      {"tiny", 5, 0.0, true},
      {"shorter than a vector", 15, 0.0, false},
      {"a few vectors", 70, 0.0, true},
      {"one counter run", 4100, 0.0, false},
      {"several counter runs", 9000, 0.0, true},
      {"rare quotes", 9000, 0.0002, false},
      {"frequent quotes", 3000, 0.01, true},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 0; seed < 4; ++seed) {
      std::mt19937 rng(seed);
      const std::string text = mixed_text(rng, c.size, c.quote_rate, c.terminated);
      expect_same_at_every_edge(text, c.what);
    }
  }
}

// Texts where one kind of byte fills every counter lane to the top, and a pair or a quote falls
// right on the edge of a vector or of a counter run.
TEST(UnquotedScan, MatchesTheByteByByteCountOnHandMadeTexts) {
  std::string quote_at_edge(4200, 'x');
  quote_at_edge[4080] = '"';
  std::string crlf_across_vectors;
  while (crlf_across_vectors.size() < 5000) crlf_across_vectors += std::string(14, '1') + "\r\n";
  std::string crlf_across_runs = std::string(4080, '2');
  crlf_across_runs[4079] = '\r';
  crlf_across_runs += "\n3\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"only LF", std::string(9000, '\n')},
      {"only CR", std::string(9000, '\r')},
      {"only CRLF", [] {
         std::string s;
         for (int i = 0; i < 4500; ++i) s += "\r\n";
         return s;
       }()},
      {"one-byte records", [] {
         std::string s;
         for (int i = 0; i < 4500; ++i) s += "5\n";
         return s;
       }()},
      {"no terminator", std::string(9000, '9')},
      {"quote on a run edge", quote_at_edge},
      {"CRLF across vectors", crlf_across_vectors},
      {"CRLF across counter runs", crlf_across_runs},
      {"only a quote", "\""},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    expect_same_at_every_edge(c.text, c.what);
  }
}

}  // namespace
}  // namespace torvo::data
