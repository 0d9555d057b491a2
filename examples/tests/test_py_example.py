"""The Python example (examples/vezor_depth.py) on the sample captures and
on sources it cannot use."""
import os
import sys

import pytest

from example_checks import *  # noqa: F401,F403  (the shared tests)


@pytest.fixture
def program():
    return [sys.executable, os.environ["VZ_EXAMPLE_PY"]]


@pytest.fixture
def image_name():
    return "depth.png"
