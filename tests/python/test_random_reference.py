"""The reference generator behind the C++ known-answer tests is itself checked here."""
import pathlib

from make_random_known_answers import render
from reference_chacha import ReferenceStream, chacha_block


def test_reference_block_function_matches_rfc_8439_vector():
    key = [int.from_bytes(bytes(range(i * 4, i * 4 + 4)), "little") for i in range(8)]
    out = chacha_block(key, [1, 0x09000000, 0x4A000000, 0], 20)
    assert out == [
        0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033, 0x9AAA2204, 0x4E6CD4C3,
        0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9, 0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2,
    ]


def test_known_answer_file_is_what_the_reference_gives():
    stored = (pathlib.Path(__file__).resolve().parents[1] / "data" / "random_known_answers.txt").read_text()
    assert stored == render()


def test_reference_draws_stay_in_range():
    s = ReferenceStream(7)
    assert all(0 <= s.index_in(0, 3) < 3 for _ in range(1000))
    assert all(0.0 <= s.unit_double() < 1.0 for _ in range(1000))
    assert sorted(s.permute(list(range(50)))) == list(range(50))
