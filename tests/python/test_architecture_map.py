"""docs/ARCHITECTURE.md, the map of the code, names folders and files in backticks: each must exist
in the repository, so the map cannot drift from the tree.

Which words name a path: every inline code span (single backticks, outside fenced blocks, possibly
over two lines) is split at blanks, and a word names a path when it begins with a letter, a digit,
'.' or '_' and either contains a '/' or ends in one of SUFFIXES. The path is read from the repository
root; a trailing '/' names a folder, and a word with '*' is a pattern that must match at least one
path. Folders the scripts make (under build/) are named without backticks."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAP = ROOT / "docs" / "ARCHITECTURE.md"
README = ROOT / "README.md"
SUFFIXES = (".py", ".cpp", ".hpp", ".md", ".txt", ".json", ".toml", ".csv")

FENCED = re.compile(r"^```.*?^```[^\n]*$", re.S | re.M)
SPAN = re.compile(r"`([^`]+)`")
START = re.compile(r"[A-Za-z0-9._]")


def named_paths(text):
    """The words of `text`'s inline code spans that name a path, in order."""
    words = []
    for span in SPAN.findall(FENCED.sub("", text)):
        words += [w for w in span.split() if START.match(w) and ("/" in w or w.endswith(SUFFIXES))]
    return words


def missing(word):
    """Why `word` names nothing in the repository, or None when it names something."""
    if "*" in word:
        return None if any(ROOT.glob(word)) else "matches nothing"
    path = ROOT / word
    if word.endswith("/"):
        return None if path.is_dir() else "is no folder"
    return None if path.exists() else "does not exist"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("`src/platform/` holds `Matrix`", ["src/platform/"]),
        ("run `bash scripts/build --quick` then `python bench/run_all.py`", ["scripts/build", "bench/run_all.py"]),
        ("`README.md` and `Result<T>`, `x / y`, `torvo._torvo` and `-I/usr/include`", ["README.md"]),
        ("a pattern `bench/bench_*.py`", ["bench/bench_*.py"]),
        ("a command over two lines `python\nbench/run_all.py --quick` and `src/`", ["bench/run_all.py", "src/"]),
        ("before\n```\n`src/nowhere/` in a fenced block\n```\nafter `tests/python/`", ["tests/python/"]),
    ],
    ids=["folder", "commands", "files and names", "pattern", "span over two lines", "fenced block"],
)
def test_the_rule_picks_the_words_that_name_paths(text, expected):
    assert named_paths(text) == expected


@pytest.mark.parametrize(
    "word, reason",
    [
        ("src/platform/", None),
        ("src/platform/matrix.hpp", None),
        ("scripts/build", None),
        ("bench/bench_*.py", None),
        ("src/platform/matrix.hpp/", "is no folder"),
        ("src/no_such_floor/", "is no folder"),
        ("src/platform/no_such_file.hpp", "does not exist"),
        ("bench/no_such_*.py", "matches nothing"),
    ],
)
def test_a_named_path_must_be_in_the_tree(word, reason):
    assert missing(word) == reason


def test_every_path_the_map_names_exists():
    if not MAP.exists():
        pytest.skip("docs/ARCHITECTURE.md is not beside the tests (an installed copy without the checkout)")
    words = named_paths(MAP.read_text(encoding="utf-8"))
    assert words, "the map names no path in backticks"
    wrong = [f"`{w}` {missing(w)}" for w in dict.fromkeys(words) if missing(w)]
    assert not wrong, "docs/ARCHITECTURE.md names paths the repository lacks:\n" + "\n".join(wrong)


def test_the_readme_links_the_map_under_its_quality_checks():
    if not (MAP.exists() and README.exists()):
        pytest.skip("docs/ARCHITECTURE.md or README.md is not beside the tests")
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Quality checks\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert section and "(docs/ARCHITECTURE.md)" in section.group(1)
