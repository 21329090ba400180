"""Every Python block of the README runs as written, each in an empty folder of its own and without
the network, so the README cannot drift from the code."""
import pathlib
import re
import socket

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M) if README.exists() else []


def run_block(block, folder, monkeypatch):
    """Runs one block in `folder` (empty) and returns its names."""
    def no_network(*args, **kwargs):
        raise OSError("the README's examples must not use the network")

    monkeypatch.chdir(folder)
    monkeypatch.setattr(socket, "socket", no_network)
    monkeypatch.setattr(socket, "create_connection", no_network)
    assert not any(folder.iterdir())
    names = {}
    exec(compile(block, "README.md", "exec"), names)
    return names


def test_the_readme_has_its_blocks():
    if not README.exists():
        pytest.skip("README not beside the tests")
    assert "## Quick start\n\n```python\n" + BLOCKS[0] + "```" in README.read_text()
    assert len(BLOCKS) >= 6


def test_quick_start_runs_in_an_empty_folder(tmp_path, monkeypatch, capsys):
    if not BLOCKS:
        pytest.skip("README not beside the tests")
    names = run_block(BLOCKS[0], tmp_path, monkeypatch)
    # Conformal intervals calibrated on rows the model did not train on have a width.
    widths = [v["interval_width"] for v in names.values() if isinstance(v, dict) and "interval_width" in v]
    assert widths and all(w > 0 for w in widths)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "forest.json"]


@pytest.mark.parametrize("index", range(1, len(BLOCKS)), ids=lambda i: re.search(r"torvo\.(\w+)\(", BLOCKS[i]).group(1))
def test_worked_example_runs_in_an_empty_folder(index, tmp_path, monkeypatch, capsys):
    block = BLOCKS[index]
    run_block(block, tmp_path, monkeypatch)
    printed = capsys.readouterr().out
    # What the comments promise for the result.
    promises = re.findall(r"^# (\[.*?\]):", block, re.M)
    assert all(promise in printed for promise in promises), (promises, printed)
