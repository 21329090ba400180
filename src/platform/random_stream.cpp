#include "platform/random_stream.hpp"

#include <bit>
#include <cstring>
#include <numeric>

namespace torvo {

namespace {

// Four consecutive ChaCha blocks (12 rounds, 64-bit block counter, stream 0) computed side by side,
// one block per vector lane; the output is the four blocks one after another, exactly as if they
// were computed one at a time.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

template <int n>
inline Lanes rotl(Lanes v) {
  return (v << n) | (v >> (32 - n));
}

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b; d ^= a; d = rotl<16>(d);
  c += d; b ^= c; b = rotl<12>(b);
  a += b; d ^= a; d = rotl<8>(d);
  c += d; b ^= c; b = rotl<7>(b);
}

void chacha12_four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint32_t* out) {
  Lanes input[16];
  const std::uint32_t constants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 4; ++i) input[i] = Lanes{constants[i], constants[i], constants[i], constants[i]};
  for (int i = 0; i < 8; ++i) input[4 + i] = Lanes{key[i], key[i], key[i], key[i]};
  for (int lane = 0; lane < 4; ++lane) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(lane);
    input[12][lane] = static_cast<std::uint32_t>(c);
    input[13][lane] = static_cast<std::uint32_t>(c >> 32);
  }
  input[14] = Lanes{0, 0, 0, 0};
  input[15] = Lanes{0, 0, 0, 0};
  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    const Lanes word = x[i] + input[i];
    for (int lane = 0; lane < 4; ++lane) out[16 * lane + i] = word[lane];
  }
}

}  // namespace

RandomStream RandomStream::seeded(std::uint64_t seed) {
  RandomStream stream;
  std::uint64_t state = seed;
  for (auto& word : stream.key_) {
    state = state * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const auto xorshifted = static_cast<std::uint32_t>((state >> 45) ^ (state >> 27));
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return stream;
}

void RandomStream::refill() {
  chacha12_four_blocks(key_, block_counter_, buffer_.data());
  block_counter_ += 4;
  index_ = 0;
}

std::uint64_t RandomStream::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return (high << 32) | low;
}

std::uint64_t RandomStream::index_in_slow(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t range = high - low;
  if (high < (std::uint64_t{1} << 32)) {
    // The inline part took the first word and found its low half above 2^32 - range; the word
    // is the one just consumed, so it is read back rather than drawn again.
    const std::uint64_t m = range * buffer_[index_ - 1];
    std::uint64_t result = m >> 32;
    const std::uint64_t lo = m & 0xFFFFFFFFULL;
    const std::uint64_t extra = (range * next_u32()) >> 32;
    if (lo + extra >= (std::uint64_t{1} << 32)) result += 1;
    return low + result;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(range) * next_u64();
  std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(m);
  if (lo > 0 - range) {  // 2^64 - range
    const auto extra =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(range) * next_u64()) >> 64);
    if (lo + extra < lo) result += 1;  // carry out of the low half
  }
  return low + result;
}

double RandomStream::unit_double() {
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

double RandomStream::double_in(double low, double high) {
  const std::uint64_t bits = 0x3FF0000000000000ULL | (next_u64() >> 12);
  const double f = std::bit_cast<double>(bits) - 1.0;
  return f * (high - low) + low;
}

double RandomStream::double_in_closed(double low, double high) { return double_in(low, high); }

bool RandomStream::coin() { return (next_u32() >> 31) != 0; }

std::vector<std::size_t> RandomStream::distinct_indices(std::size_t n, std::size_t k) {
  std::vector<std::size_t> scratch, out;
  distinct_indices_into(n, k, scratch, out);
  return out;
}

void RandomStream::distinct_indices_into(std::size_t n, std::size_t k, std::vector<std::size_t>& scratch,
                                         std::vector<std::size_t>& out) {
  out.clear();
  if (k == 0) return;
  if (k > n) k = n;
  // Partial Fisher-Yates: slot i takes a uniform pick from the positions not yet taken.
  scratch.resize(n);
  std::iota(scratch.begin(), scratch.end(), std::size_t{0});
  for (std::size_t i = 0; i < k; ++i) {
    const auto j = static_cast<std::size_t>(index_in(i, n));
    std::swap(scratch[i], scratch[j]);
    out.push_back(scratch[i]);
  }
}

}  // namespace torvo
