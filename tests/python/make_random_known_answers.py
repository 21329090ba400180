"""Writes tests/data/random_known_answers.txt from the plain-Python reference generator.

Each line: a draw kind, the seed, the draw's arguments, then the values in draw order
(doubles as their IEEE-754 bit patterns in hex).
"""
import pathlib
import struct

from reference_chacha import ReferenceStream

SEEDS = [0, 1, 42, 2**64 - 1, 0x123456789ABCDEF0]


def lines():
    for seed in SEEDS:
        s = ReferenceStream(seed)
        # 70 words cross a refill boundary
        yield ["u32", seed] + [s.u32() for _ in range(70)]
        s = ReferenceStream(seed)
        # 63 words, then a 64-bit draw straddling two refills
        for _ in range(63):
            s.u32()
        yield ["u64_after_63", seed] + [s.u64() for _ in range(3)]
        for low, high in [(0, 10), (5, 6), (0, 3_000_000_000), (0, 2**32 + 5), (100, 2**63)]:
            s = ReferenceStream(seed)
            yield ["index", seed, low, high] + [s.index_in(low, high) for _ in range(20)]
        s = ReferenceStream(seed)
        yield ["unit", seed] + [struct.unpack("<Q", struct.pack("<d", s.unit_double()))[0] for _ in range(10)]
        s = ReferenceStream(seed)
        yield ["permute", seed, 12] + s.permute(list(range(12)))


def render():
    return "".join(" ".join(str(v) for v in line) + "\n" for line in lines())


if __name__ == "__main__":
    target = pathlib.Path(__file__).resolve().parents[1] / "data" / "random_known_answers.txt"
    target.write_text(render())
