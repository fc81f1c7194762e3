"""pytest set-up of the faults suite; the lab driver lives beside the
interop suite (tests/interop/varnel_lab.py)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "interop"))
from varnel_lab import Lab  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long run, label soak in ctest")


@pytest.fixture(scope="module")
def lab(request):
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for its namespaces")
    if not os.environ.get("VARNEL_HOST"):
        pytest.skip("VARNEL_HOST does not name a varnel-host")
    lab = Lab(request.module.__name__.rsplit(".", 1)[-1]).up()
    yield lab
    lab.down()


@pytest.fixture
def clean_lab(lab):
    lab.reset()
    yield lab
    lab.reset()
