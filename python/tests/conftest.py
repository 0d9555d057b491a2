"""Shared fixtures of the _vezor tests: the module started once per run with
its log in a temporary folder, replay recordings, and a child interpreter
for cases that could crash (a crash then fails one case, not the run)."""
import os
import subprocess
import sys
import textwrap

import pytest

import _vezor as vz


@pytest.fixture(scope="session", autouse=True)
def started(tmp_path_factory):
    log = tmp_path_factory.mktemp("log") / "vezor.log"
    vz.init(str(log).encode())
    vz.log_cfg(vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_DEBUG, vz.LOG_LEVEL_NONE)
    yield log
    vz.uninit()


@pytest.fixture
def make_replay(tmp_path):
    """make_replay(n, size, fps, product) -> path of a recording of n frames
    of 'size' bytes (8 x size/16 pixels of format 2) at fps, of the default
    replay product or 'product' (one of another chip driver opens beside
    it)."""
    tool = os.environ["VZT_MAKE_REPLAY"]
    made = []

    def make(n, size=256, fps=200, product=None):
        made.append(n)
        path = tmp_path / ("rec%d.oni" % len(made))
        subprocess.run([tool, str(path), str(n), str(size), str(fps)] + ([product] if product else []),
                       check=True)
        return path

    return make


def run_child(code, expect_rc=0, env=None, timeout=120):
    """Runs 'code' in a fresh interpreter with the module on its path (and
    'env' added to the environment); the child's standard output and error,
    after checking its exit status."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=dict(os.environ, **(env or {})))
    assert proc.returncode == expect_rc, proc.stdout + proc.stderr
    return proc.stdout, proc.stderr


@pytest.fixture
def child():
    return run_child


def slow_call_env(call):
    """The environment additions for a child interpreter in which one library
    call is slower: 'call' is "NAME before|after MS" (slow_call.c)."""
    lib = os.path.join(os.path.dirname(vz.__file__), ".libs_vezor", "libvezor.so")
    preload = os.environ.get("LD_PRELOAD", "").split() + [os.environ["VZT_SLOW_CALL_SHIM"]]
    return {"LD_PRELOAD": " ".join(preload), "VZT_SLOW_LIB": lib, "VZT_SLOW_CALL": call}
