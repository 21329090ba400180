"""The README's quick-start snippet runs as written, in an empty folder."""
import pathlib
import re

import pytest

import torvo

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_quick_start_runs_in_an_empty_folder(tmp_path, monkeypatch, capsys):
    if not README.exists():
        pytest.skip("README not beside the tests")
    if not hasattr(torvo, "RandomForest"):
        pytest.skip("RandomForest not in this build")
    snippet = re.search(r"## Quick start\s+```python\n(.*?)```", README.read_text(), re.S).group(1)
    monkeypatch.chdir(tmp_path)
    assert not any(tmp_path.iterdir())
    names = {}
    exec(compile(snippet, "README.md", "exec"), names)
    # Conformal intervals calibrated on rows the model did not train on have a width.
    widths = [v["interval_width"] for v in names.values() if isinstance(v, dict) and "interval_width" in v]
    assert widths and all(w > 0 for w in widths)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "forest.json"]
