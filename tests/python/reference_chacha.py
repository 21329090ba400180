"""An independent, plain-Python model of torvo's random generator, used to derive known answers.

ChaCha (RFC 8439 block function, here with a 64-bit block counter and a zero stream) keyed by eight
PCG32 steps from a 64-bit seed; words come in refills of four blocks. The same function with 20
rounds reproduces the RFC 8439 block test vector, which checks the model itself.
"""

import struct

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = _rotl(s[b] ^ s[c], 7)


def chacha_block(key_words, counter_and_nonce, rounds):
    """One block; counter_and_nonce is the last four state words."""
    init = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key_words, *counter_and_nonce]
    s = list(init)
    for _ in range(rounds // 2):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return [(x + y) & MASK32 for x, y in zip(s, init)]


def pcg32_key(seed):
    state = seed & MASK64
    words = []
    for _ in range(8):
        state = (state * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & MASK64
        xorshifted = ((state >> 45) ^ (state >> 27)) & MASK32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return words


class ReferenceStream:
    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.buffer = []

    def u32(self):
        if not self.buffer:
            for _ in range(4):
                c = self.counter
                self.buffer += chacha_block(self.key, [c & MASK32, c >> 32, 0, 0], 12)
                self.counter += 1
        return self.buffer.pop(0)

    def u64(self):
        low = self.u32()
        return (self.u32() << 32) | low

    def index_in(self, low, high):
        rng = high - low
        if high < 2**32:
            m = rng * self.u32()
            hi, lo = m >> 32, m & MASK32
            if lo > 2**32 - rng:
                if lo + ((rng * self.u32()) >> 32) >= 2**32:
                    hi += 1
            return low + hi
        m = rng * self.u64()
        hi, lo = m >> 64, m & MASK64
        if lo > 2**64 - rng:
            if lo + ((rng * self.u64()) >> 64) >= 2**64:
                hi += 1
        return low + hi

    def unit_double(self):
        return (self.u64() >> 11) * 2.0**-53

    def double_in(self, low, high):
        """The range form: 52 bits by the mantissa method, f * (high - low) + low."""
        bits = 0x3FF0000000000000 | (self.u64() >> 12)
        f = struct.unpack("<d", struct.pack("<Q", bits))[0] - 1.0
        return f * (high - low) + low

    def permute(self, items):
        if len(items) < 2:
            return items
        for i in range(len(items)):
            j = self.index_in(0, i + 1)
            items[i], items[j] = items[j], items[i]
        return items
