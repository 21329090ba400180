import inspect
import math
import os
import pathlib
import threading

import numpy as np
import pytest

import torvo
from torvo import _torvo


@pytest.fixture
def csv_file(tmp_path):
    """Writes bytes (or text, as UTF-8) to a fresh file and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content):
        path = tmp_path / f"data{next(counter)}.csv"
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return str(path)

    return write


def classif(path, target="y", **options):
    return torvo.CsvLoader(path, target, **options).load_classif()


def regress(path, target="y", **options):
    return torvo.CsvLoader(path, target, **options).load_regress()


def nan_equal(actual, expected):
    np.testing.assert_array_equal(np.asarray(actual), np.asarray(expected, dtype=float))


# --- results ----------------------------------------------------------------------------------


def test_load_classif_returns_arrays_and_names(csv_file):
    path = csv_file("a,b,y\n1,10.5,2\n2,-3,0\n3,4e2,2\n")
    x, y, names = classif(path)
    assert x.dtype == np.float64 and x.shape == (3, 2) and x.flags.c_contiguous
    nan_equal(x, [[1, 10.5], [2, -3], [3, 400]])
    assert y.dtype == np.int64 and y.tolist() == [2, 0, 2]
    assert names == ["a", "b"] and all(type(n) is str for n in names)


def test_load_regress_returns_arrays_and_names(csv_file):
    path = csv_file("y,a\n1.5,x\n-2,y\n")
    x, y, names = regress(path)
    assert y.dtype == np.float64 and y.tolist() == [1.5, -2.0]
    nan_equal(x, [[0], [1]])
    assert names == ["a"]


def test_target_column_anywhere(csv_file):
    x, y, names = classif(csv_file("a,y,b\n1,0,2\n3,1,4\n"))
    nan_equal(x, [[1, 2], [3, 4]])
    assert names == ["a", "b"] and y.tolist() == [0, 1]


def test_each_load_reads_the_file_again(csv_file):
    path = csv_file("a,y\n1,2.5\n")
    loader = torvo.CsvLoader(path, "y")
    first, second = loader.load_regress(), loader.load_regress()
    assert first[1] is not second[1] and first[0] is not second[0]
    nan_equal(first[1], second[1])
    pathlib.Path(path).write_text("a,y\n1,7.5\n")
    assert loader.load_regress()[1].tolist() == [7.5]


def test_loads_from_several_threads_at_once(csv_file):
    path = csv_file("a,b,y\n" + "".join(f"{i},{i * 0.5},{i % 3}\n" for i in range(20000)))
    loader = torvo.CsvLoader(path, "y")
    results, errors = [], []

    def work():
        try:
            results.append(loader.load_classif())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 4
    for x, y, _ in results:
        nan_equal(x, results[0][0])
        assert y.tolist() == results[0][1].tolist()


# --- dialect ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, expected",
    [
        ('a,y\n"1,5",0\n"2",1\n', ["1,5", "2"]),  # delimiter inside quotes
        ('a,y\n"say ""hi""",0\nb,1\n', ['say "hi"', "b"]),  # doubled quote
        ('a,y\n"two\nlines",0\nb,1\n', ["two\nlines", "b"]),  # line end inside quotes
        ('a,y\n"ab"cd,0\ne,1\n', ["abcd", "e"]),  # bytes after the closing quote are kept
        ('a,y\n x"q",0\nb,1\n', ['x"q"', "b"]),  # a quote inside a field is ordinary (trimmed later)
        ('a,y\n"open,0\n', None),  # an unclosed quote runs to the end of the file: one field
    ],
)
def test_quoting(csv_file, content, expected):
    path = csv_file(content)
    if expected is None:
        with pytest.raises(RuntimeError, match="found record with 1 fields, but the previous record has 2 fields"):
            classif(path)
        return
    x, _, _ = classif(path, categorical=["a"])
    order = sorted(expected, key=lambda t: t.encode())
    assert x[:, 0].tolist() == [order.index(t) for t in expected]


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("final", [True, False])
def test_line_endings(csv_file, ending, final):
    content = ending.join(["a,y", "1,0", "2,1", "3,0"]) + (ending if final else "")
    x, y, _ = classif(csv_file(content))
    nan_equal(x, [[1], [2], [3]])
    assert y.tolist() == [0, 1, 0]


def test_mixed_endings_and_blank_lines(csv_file):
    x, y, _ = classif(csv_file("a,y\r\n\r\n1,0\n\n\n2,1\r\r3,0"))
    nan_equal(x, [[1], [2], [3]])


def test_byte_order_mark_is_skipped(csv_file):
    x, y, names = classif(csv_file(b"\xef\xbb\xbfy,a\n1,2\n"))
    assert names == ["a"] and y.tolist() == [1]


@pytest.mark.parametrize("delimiter, content", [(";", "a;y\n1,5;0\n"), ("\t", "a\ty\n1.5\t0\n"), ("|", "a|y\n1.5|0\n")])
def test_other_delimiters(csv_file, delimiter, content):
    x, _, _ = classif(csv_file(content), delimiter=delimiter)
    assert x.shape == (1, 1)
    if delimiter == ";":
        assert x[0, 0] == 0.0  # "1,5" is text (no decimal comma): encoded
    else:
        assert x[0, 0] == 1.5


@pytest.mark.parametrize("delimiter", ["ab", "", "\u00a7", ";;"])
def test_bad_delimiter(delimiter):
    with pytest.raises(ValueError, match="^delimiter must be a single ASCII character$"):
        torvo.CsvLoader("f.csv", "y", delimiter=delimiter)


# --- malformed files --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, message",
    [
        (
            "a,b,y\n1,2,3\n4,5\n",
            "CSV error: CSV error: record 2 (line: 3, byte: 12): found record with 2 fields, "
            "but the previous record has 3 fields",
        ),
        (
            "a,b,y\n1,2,3\n\n   \n",
            "CSV error: CSV error: record 2 (line: 4, byte: 13): found record with 1 fields, "
            "but the previous record has 3 fields",
        ),
        (
            "a,b,y\r\n1,2,3,4\r\n",
            "CSV error: CSV error: record 1 (line: 2, byte: 7): found record with 4 fields, "
            "but the previous record has 3 fields",
        ),
        (
            b"a,b,y\n1,\xc3\xa9\xff,3\n",
            "CSV error: CSV parse error: record 1 (line 2, field: 1, byte: 6): invalid utf-8: "
            "invalid UTF-8 in field 1 near byte index 2",
        ),
        (
            b"a,\xe9,y\n1,2,3\n",
            "CSV error: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: "
            "invalid UTF-8 in field 1 near byte index 0",
        ),
        (
            b"a,y\n1,0\n\"x\n\xed\xa0\x80\",1\n",  # an encoded surrogate inside a quoted field
            "CSV error: CSV parse error: record 2 (line 3, field: 0, byte: 8): invalid utf-8: "
            "invalid UTF-8 in field 0 near byte index 2",
        ),
    ],
)
def test_malformed_records(csv_file, content, message):
    path = csv_file(content)
    for load in (classif, regress):
        with pytest.raises(RuntimeError) as info:
            load(path)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "content, max_rows",
    [("a,y\n", None), ("", None), (b"\xef\xbb\xbf", None), ("\n\n", None), ("a,y\n1,0\n", 0)],
)
def test_no_data_rows(csv_file, content, max_rows):
    with pytest.raises(RuntimeError, match="^empty dataset$"):
        classif(csv_file(content), max_rows=max_rows)


def test_max_rows(csv_file):
    path = csv_file("a,y\n1,0\n2,1\n3\n4,0\n")
    x, y, _ = classif(path, max_rows=2)  # the malformed third row is read and dropped
    nan_equal(x, [[1], [2]])
    with pytest.raises(RuntimeError, match="found record with 1 fields"):
        classif(path, max_rows=3)
    x, _, _ = classif(csv_file("a,y\n1,0\n2,1\n"), max_rows=2**64 - 1)
    assert x.shape == (2, 1)


def test_max_rows_never_looks_past_the_rows_it_needs(csv_file):
    # Beyond the limit: a wrong field count, invalid UTF-8 and an open quote, far into the file.
    head = "a,b,y\n" + "".join(f"{i},{i * 0.5},{i % 3}\n" for i in range(5000))
    path = csv_file(head.encode() + b"1,2\n\xff,\xfe,1\n\"open,1,2\n" + b"9,9,9\n" * 100000)
    x, y, names = classif(path, max_rows=5000)
    assert x.shape == (5000, 2) and names == ["a", "b"] and list(y[:4]) == [0, 1, 2, 0]
    with pytest.raises(RuntimeError, match="record 5001 .*found record with 2 fields"):
        classif(path, max_rows=5001)


def test_max_rows_stops_reading_a_stream_that_goes_on(tmp_path):
    fifo = tmp_path / "stream.csv"
    os.mkfifo(fifo)
    released = threading.Event()
    outcome = {}

    def writer():
        with open(fifo, "w") as f:
            f.write("a,y\n" + "".join(f"{i},{i % 2}\n" for i in range(50)))
            f.flush()
            # The stream stays open until the load is back (or a long while has passed).
            outcome["released"] = released.wait(60)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        x, y, _ = classif(str(fifo), max_rows=20)
    finally:
        released.set()
        thread.join()
    assert outcome["released"]
    nan_equal(x, [[i] for i in range(20)])


def test_large_file_loads_as_the_rows_read_one_by_one(csv_file):
    # Several megabytes, so the reader works in many chunks; quoted cells with line breaks and
    # delimiters, CRLF endings, missing spellings and text labels throughout.
    rng = np.random.default_rng(4)
    labels = [f"label{k}" for k in range(50)]
    rows = []
    for i in range(60000):
        note = '"multi\r\nline, quoted ""text"""' if i % 97 == 0 else f"n{i % 13}"
        value = "NA" if i % 101 == 0 else f"{rng.normal():.6f}"
        rows.append(f"{value},{note},{labels[rng.integers(50)]},{rng.integers(0, 1000)}\r\n")
    content = "x,note,kind,y\r\n" + "".join(rows)
    path = csv_file(content)
    x, y, names = classif(path)
    assert names == ["x", "note", "kind"] and x.shape == (60000, 3)
    expected_y = [int(r.rsplit(",", 1)[1]) for r in rows]
    assert list(y) == expected_y
    values = [float("nan") if r.startswith("NA,") else float(r.split(",", 1)[0]) for r in rows]
    nan_equal(x[:, 0], values)
    kinds = [r.rsplit(",", 2)[1] for r in rows]
    order = sorted(set(kinds))
    nan_equal(x[:, 2], [order.index(k) for k in kinds])
    notes = sorted({"multi\r\nline, quoted \"text\""} | {f"n{k}" for k in range(13)})
    assert x[0, 1] == notes.index("multi\r\nline, quoted \"text\"")
    # A fault late in the file names its record, whichever chunk meets it.
    broken = csv_file(content + "1,2\r\n" + "".join(rows[:1000]) + "\xff")
    line = 2 + len(rows) + sum(1 for r in rows if '"multi' in r)
    with pytest.raises(RuntimeError) as info:
        classif(broken)
    assert str(info.value).startswith(f"CSV error: CSV error: record 60001 (line: {line}, byte: {len(content)}): ")


def test_file_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^CSV error: No such file or directory \(os error 2\)$"):
        classif(str(tmp_path / "missing.csv"))
    with pytest.raises(RuntimeError, match=r"^CSV error: Is a directory \(os error 21\)$"):
        classif(str(tmp_path))
    with pytest.raises(RuntimeError, match="^CSV error: file name contained an unexpected NUL byte$"):
        classif("data\0.csv")


# --- cells ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cell", ["", " ", "NA", "na", " null ", "NULL", "?", " ? ", "N/A", "n/a", "nan", "NaN", "\u00a0NA\u3000", "\t"]
)
def test_missing_feature_cells_become_nan(csv_file, cell):
    x, _, _ = classif(csv_file(f"a,b,y\n{cell},1,0\n2,2,1\n"))
    assert math.isnan(x[0, 0]) and x[1, 0] == 2.0


@pytest.mark.parametrize("cell", ["-", "none", "na.", "N A", "nil", "??", "NaNa"])
def test_other_cells_are_values(csv_file, cell):
    x, _, _ = classif(csv_file(f"a,y\n{cell},0\n5,1\n"))
    assert not math.isnan(x[0, 0])
    assert x[1, 0] != 5.0  # the column is label-encoded


@pytest.mark.parametrize(
    "cell, value",
    [
        ("1.", 1.0),
        (".5", 0.5),
        ("007", 7.0),
        ("+2", 2.0),
        ("-3e2", -300.0),
        ("1E-2", 0.01),
        ("2.5e+1", 25.0),
        ("inf", math.inf),
        ("-Infinity", -math.inf),
        ("+INF", math.inf),
        ("1e400", math.inf),
        ("-1e400", -math.inf),
        ("1e-400", 0.0),
        ("4.9e-324", 5e-324),
        ("0.1", 0.1),
        ("\u2003 7 \u00a0", 7.0),
        ("123456789012345678901234567890", 1.2345678901234568e29),
    ],
)
def test_number_forms(csv_file, cell, value):
    x, _, _ = classif(csv_file(f"a,y\n{cell},0\n5,1\n"))
    assert x[0, 0] == value and x[1, 0] == 5.0


@pytest.mark.parametrize("cell", ["-nan", "+NaN"])
def test_signed_nan_is_a_number(csv_file, cell):
    x, _, _ = classif(csv_file(f"a,y\n{cell},0\n5,1\n"))
    assert math.isnan(x[0, 0]) and x[1, 0] == 5.0


@pytest.mark.parametrize(
    "cell", ["0x10", "1_000", "1e", "1e+", ".", "--1", "+-1", "nan(1)", "1.2.3", "1 2", "e5", "infinit", "+", "\u0661"]
)
def test_non_numbers_make_the_column_categorical(csv_file, cell):
    x, _, _ = classif(csv_file(f'a,y\n"{cell}",0\n5,1\n'))
    assert x[1, 0] != 5.0


@pytest.mark.parametrize(
    "column, categorical, codes",
    [
        (["1", "2", "x"], None, [0, 1, 2]),
        (["1.5", "NA", "3"], None, [1.5, math.nan, 3]),
        ([" b", "a"], None, [1, 0]),  # trimmed before encoding
        (["8", "9", "10"], ["a"], [1, 2, 0]),  # named: encoded by text order
        (["8", "NA", "8"], ["a"], [0, math.nan, 0]),
        (["b", "B", "\u00e9", "a"], None, [2, 0, 3, 1]),  # byte order: upper case first, UTF-8 last
        (["ab", "a", "abc"], None, [1, 0, 2]),  # a proper prefix first
        (["NA", "", "?"], None, [math.nan] * 3),  # all missing: numeric
    ],
)
def test_feature_encoding(csv_file, column, categorical, codes):
    rows = "".join(f"{cell},{i % 2}\n" for i, cell in enumerate(column))
    x, _, _ = classif(csv_file("a,y\n" + rows), categorical=categorical)
    nan_equal(x[:, 0], codes)


def test_categorical_names(csv_file):
    path = csv_file("a,b,y\n1,2,0\n10,3,1\n")
    x, _, _ = classif(path, categorical=["a", "y", "a"])  # the target and repeats have no effect
    nan_equal(x, [[0, 2], [1, 3]])
    loader = torvo.CsvLoader(path, "y", categorical=["c"])  # accepted until the load
    with pytest.raises(RuntimeError, match="^feature 'c' not found$"):
        loader.load_classif()


# --- targets ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "targets, labels",
    [
        (["2", "0", "2"], [2, 0, 2]),
        (["1", "5"], [1, 5]),  # not renumbered
        (["+3", " 4 ", "007"], [3, 4, 7]),
        (["x", "2"], [1, 0]),  # a text first target: every target is encoded
        (["-1", "1"], [0, 1]),
        (["b", "a", "c", "a"], [1, 0, 2, 0]),
        (["18446744073709551616", "3"], [0, 1]),  # 2^64 does not fit: text
        (["1.0", "2"], [0, 1]),
    ],
)
def test_classification_targets(csv_file, targets, labels):
    rows = "".join(f"{i},{t}\n" for i, t in enumerate(targets))
    _, y, _ = classif(csv_file("a,y\n" + rows))
    assert y.dtype == np.int64 and y.tolist() == labels


def test_integer_target_that_does_not_parse(csv_file):
    with pytest.raises(RuntimeError) as info:
        classif(csv_file("a,y\n1,2\n2, x \n"))
    assert str(info.value) == "CSV error: cannot parse target 'x' as integer"


@pytest.mark.parametrize("label", ["99999999999999999", "18446744073709551615", "65536"])
def test_huge_integer_label_is_refused(csv_file, label):
    with pytest.raises(ValueError) as info:
        classif(csv_file(f"a,y\n1,0\n2,{label}\n"))
    assert str(info.value) == (
        f"invalid parameter: class label {label} at index 1 exceeds the largest supported label 65535; "
        "class labels must be class indices 0, 1, ..., K-1"
    )


def test_largest_supported_label(csv_file):
    _, y, _ = classif(csv_file("a,y\n1,65535\n"))
    assert y.tolist() == [65535]


@pytest.mark.parametrize("load", [classif, regress])
@pytest.mark.parametrize("cell", ["NA", " null ", "?", ""])
def test_missing_target(csv_file, load, cell):
    with pytest.raises(RuntimeError) as info:
        load(csv_file(f"a,y\n1,{cell}\n2,3\n"))
    assert str(info.value) == (
        f"CSV error: target value '{cell}' at data row 0 is missing -- drop the row or fill the target "
        "before loading (features may be missing, the target may not)"
    )


def test_regression_targets(csv_file):
    _, y, _ = regress(csv_file("a,y\n1, 3.5 \n2,-1e-3\n3,+7\n"))
    assert y.tolist() == [3.5, -0.001, 7.0]


@pytest.mark.parametrize(
    "cell, message",
    [
        (" 1e400", "CSV error: target value ' 1e400' at data row 1 is not finite"),
        ("inf", "CSV error: target value 'inf' at data row 1 is not finite"),
        ("-nan", "CSV error: target value '-nan' at data row 1 is not finite"),
        ("abc ", "CSV error: cannot parse target 'abc ' as number"),
        ("1,5", "CSV error: cannot parse target '1,5' as number"),
    ],
)
def test_bad_regression_targets(csv_file, cell, message):
    with pytest.raises(RuntimeError) as info:
        regress(csv_file(f'a,y\n1,3.5\n2,"{cell}"\n'))
    assert str(info.value) == message


def many_chunk_targets(changes, default="1"):
    """A file of several megabytes (so read in many chunks) whose target is `default` except at the
    rows given in `changes` (row -> cell)."""
    filler = "0.123456," * 12
    return "a,b,c,d,e,f,g,h,i,j,k,l,y\n" + "".join(f"{filler}{changes.get(i, default)}\n" for i in range(60000))


# Faults of the target met by different chunks: the one a pass over the rows meets first is
# reported, missing values before any other fault.
@pytest.mark.parametrize(
    "load, changes, message",
    [
        (regress, {5000: "abc", 50000: "NA"}, "target value 'NA' at data row 50000 is missing"),
        (regress, {59999: "x", 40000: "inf", 45000: "y"}, "target value 'inf' at data row 40000 is not finite"),
        (regress, {30000: " 2..5", 20000: "-nan"}, "target value '-nan' at data row 20000 is not finite"),
        (classif, {45000: "?", 20000: "cat"}, "target value '?' at data row 45000 is missing"),
        (classif, {59000: "dog", 30000: " cat "}, "cannot parse target 'cat' as integer"),
    ],
)
def test_earliest_target_fault_across_chunks(csv_file, load, changes, message):
    with pytest.raises(RuntimeError) as info:
        load(csv_file(many_chunk_targets(changes)))
    assert str(info.value).startswith("CSV error: " + message)


def test_text_targets_across_chunks(csv_file):
    # A text first target makes every target a text, also in chunks that hold only digits.
    changes = {i: f"label{i % 7}" for i in range(0, 60000, 3)}
    changes[0] = "alpha"
    changes[40000] = " 007 "
    path = csv_file(many_chunk_targets(changes, default="10"))
    _, y, _ = classif(path)
    texts = [changes.get(i, "10").strip() for i in range(60000)]
    order = sorted(set(texts))
    assert y.tolist() == [order.index(t) for t in texts]
    _, values, _ = regress(csv_file(many_chunk_targets({}, default="-2.5e1")))
    assert values.tolist() == [-25.0] * 60000


def test_text_target_for_regression(csv_file):
    path = csv_file("a,y\n1,dog\n2,cat\n")
    _, y, _ = classif(path)
    assert y.tolist() == [1, 0]
    with pytest.raises(RuntimeError, match="^CSV error: cannot parse target 'dog' as number$"):
        regress(path)


@pytest.mark.parametrize(
    "content, target, exc, message",
    [
        ("a,y\n1,0\n", "z", RuntimeError, "feature 'z' not found"),
        ("a, y\n1,0\n", "y", RuntimeError, "feature 'y' not found"),  # header names are not trimmed
        ("y\n1\n2\n", "y", ValueError, "invalid parameter: features must have at least 1 column"),
    ],
)
def test_target_column_problems(csv_file, content, target, exc, message):
    for load in (classif, regress):
        with pytest.raises(exc) as info:
            load(csv_file(content), target=target)
        assert str(info.value) == message


# --- the class --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        (dict(path=pathlib.Path("f.csv"), target="y"), TypeError, "path"),
        (dict(path=b"f.csv", target="y"), TypeError, "path"),
        (dict(path="f.csv", target=1), TypeError, "target"),
        (dict(path="f.csv", target="y", delimiter=44), TypeError, "delimiter"),
        (dict(path="f.csv", target="y", max_rows=1.5), TypeError, "max_rows"),
        (dict(path="f.csv", target="y", max_rows=-1), OverflowError, None),
        (dict(path="f.csv", target="y", categorical="a"), TypeError, "categorical"),
        (dict(path="f.csv", target="y", categorical=["a", 1]), TypeError, "categorical"),
    ],
)
def test_constructor_argument_errors(kwargs, exc, name):
    with pytest.raises(exc) as info:
        torvo.CsvLoader(**kwargs)
    if name:
        assert f"argument '{name}'" in str(info.value)


def test_constructor_arguments_by_position_and_keyword(csv_file):
    path = csv_file("a;b;y\n1;x;0\n2;y;1\n3;z;1\n")
    by_position = torvo.CsvLoader(path, "y", ";", 2, ("b",)).load_classif()
    by_keyword = torvo.CsvLoader(categorical=["b"], max_rows=2, delimiter=";", target="y", path=path).load_classif()
    nan_equal(by_position[0], by_keyword[0])
    assert by_position[0].shape == (2, 2)
    with pytest.raises(TypeError):
        torvo.CsvLoader("f.csv")


def test_class_surface():
    assert _torvo.CsvLoader is torvo.CsvLoader
    assert torvo.CsvLoader.__text_signature__ == "(path, target, delimiter=..., max_rows=None, categorical=None)"
    assert list(inspect.signature(torvo.CsvLoader).parameters) == [
        "path", "target", "delimiter", "max_rows", "categorical"
    ]
    assert torvo.CsvLoader.load_classif.__doc__ == (
        "Load as a classification task. Returns `(x, y, feature_names)` where\n`y` is integer class labels."
    )
    assert torvo.CsvLoader.load_regress.__doc__ == (
        "Load as a regression task. Returns `(x, y, feature_names)` where `y`\nis continuous values."
    )
    loader = torvo.CsvLoader("f.csv", "y")
    for name in ("path", "target", "delimiter", "max_rows", "categorical"):
        assert not hasattr(loader, name)


def test_only_the_class_call_makes_a_loader():
    with pytest.raises(TypeError, match=r"CsvLoader\.__new__\(\) makes no object"):
        torvo.CsvLoader.__new__(torvo.CsvLoader, "f.csv", "y")
    with pytest.raises(TypeError):
        torvo.CsvLoader.load_regress(object())
    with pytest.raises(TypeError, match="missing required argument 'target'"):
        torvo.CsvLoader("f.csv")
    with pytest.raises(TypeError, match="multiple values for argument 'path'"):
        torvo.CsvLoader("f.csv", "y", path="g.csv")


def test_failed_load_leaves_loader_usable(csv_file):
    path = csv_file("a,y\n1,x\n")
    loader = torvo.CsvLoader(path, "y")
    with pytest.raises(RuntimeError):
        loader.load_regress()
    assert loader.load_classif()[1].tolist() == [0]


def test_long_lines_and_wide_records(csv_file):
    # One record of 100,000 fields and one quoted field of 1 MB; the reader is linear in both.
    n = 100_000
    header = ",".join(f"c{i}" for i in range(n)) + ",y"
    row = ",".join("1" for _ in range(n)) + ",0"
    x, y, names = classif(csv_file(header + "\n" + row + "\n"))
    assert x.shape == (1, n) and names[-1] == f"c{n - 1}"
    big = "ab" * 500_000
    x, _, _ = classif(csv_file(f'a,y\n"{big}""",0\n'))
    assert x.shape == (1, 1)
