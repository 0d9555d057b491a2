"""The C example (examples/vezor_depth.c) on the sample captures and on
sources it cannot use."""
import os

import pytest

from example_checks import *  # noqa: F401,F403  (the shared tests)


@pytest.fixture
def program():
    return [os.environ["VZ_EXAMPLE_C"]]


@pytest.fixture
def image_name():
    return "depth.ppm"
