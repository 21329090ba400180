"""The README's quick-start snippet runs as written."""
import pathlib
import re

import pytest

import torvo

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_quick_start_runs(tmp_path, monkeypatch):
    if not README.exists():
        pytest.skip("README not beside the tests")
    if not hasattr(torvo, "RandomForest"):
        pytest.skip("RandomForest not in this build")
    snippet = re.search(r"## Quick start\s+```python\n(.*?)```", README.read_text(), re.S).group(1)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.csv").write_text("a,b,y\n1,2,0.5\n2,3,1.5\n3,5,2.0\n")
    exec(compile(snippet, "README.md", "exec"), {})
