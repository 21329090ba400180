"""Print the install prefixes visible to this interpreter, one per line, for CMake's search path.

Packages such as tbb-devel put their CMake files under <prefix>/lib/cmake; inside pip's isolated
build environment that prefix is not sys.prefix, so derive it from every site-packages on sys.path.
"""
import os
import sys

seen = []
for entry in sys.path:
    if entry.endswith("site-packages"):
        prefix = os.path.abspath(os.path.join(entry, "..", "..", ".."))
        if prefix not in seen:
            seen.append(prefix)
for prefix in (sys.prefix, sys.base_prefix):
    if prefix not in seen:
        seen.append(prefix)
print(";".join(p for p in seen if os.path.isdir(p)))
