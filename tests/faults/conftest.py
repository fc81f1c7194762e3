# SPDX-License-Identifier: MIT
"""pytest set-up of the faults suite; the lab driver lives beside the
interop suite (tests/interop/varnel_lab.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "interop"))
from varnel_lab import clean_lab, lab  # noqa: E402,F401  (shared fixtures)


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long run, label soak in ctest")
