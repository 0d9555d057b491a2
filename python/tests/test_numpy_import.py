"""Start-up against numpy's array interface, driven by a fake numpy
package whose numpy.core.multiarray offers a table of our making."""
import os
import subprocess
import sys
import textwrap

import pytest

FAKE_TABLE = """
import ctypes
_fns = []
def _fn(value):
    f = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: value)
    _fns.append(f)
    return ctypes.cast(f, ctypes.c_void_p).value
_table = (ctypes.c_void_p * 300)()
_table[0] = _fn({abi})
_table[210] = _fn({endian})
_table[211] = _fn({feature})
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), {name}, None)
"""

CASES = [
    ("import fails", "raise ImportError('no numpy here')", "ImportError: no numpy here"),
    ("no _ARRAY_API", "", "AttributeError: _ARRAY_API not found"),
    ("not a capsule", "_ARRAY_API = 5", "RuntimeError: _ARRAY_API is not PyCapsule object"),
    ("null pointer", FAKE_TABLE.format(abi=0x1000009, endian=1, feature=12, name="b'other'"),
     "RuntimeError: _ARRAY_API is NULL pointer"),
    ("other ABI", FAKE_TABLE.format(abi=0x1000008, endian=1, feature=12, name=None),
     "RuntimeError: module compiled against ABI version 0x1000009 but this version of numpy is 0x1000008"),
    ("feature 11", FAKE_TABLE.format(abi=0x1000009, endian=1, feature=11, name=None),
     "RuntimeError: module compiled against API version 0xc but this version of numpy is 0xb"),
    ("unknown endian", FAKE_TABLE.format(abi=0x1000009, endian=0, feature=12, name=None),
     "RuntimeError: FATAL: module compiled as unknown endian"),
    ("big endian", FAKE_TABLE.format(abi=0x1000009, endian=2, feature=12, name=None),
     "RuntimeError: FATAL: module compiled as little endian, but detected different endianness at runtime"),
]


def import_with_fake(tmp_path, multiarray_src):
    core = tmp_path / "numpy" / "core"
    core.mkdir(parents=True)
    (tmp_path / "numpy" / "__init__.py").write_text("")
    (core / "__init__.py").write_text("")
    (core / "multiarray.py").write_text(textwrap.dedent(multiarray_src))
    env = dict(os.environ)
    env["PYTHONPATH"] = str(tmp_path) + os.pathsep + env.get("PYTHONPATH", "")
    code = textwrap.dedent("""
        try:
            import _vezor
        except ImportError as e:
            print("IMPORT-ERROR", e)
        else:
            print("IMPORTED", _vezor.VEZOR_CMAP_COUNT)
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("label,src,printed", CASES, ids=[c[0] for c in CASES])
def test_refused_numpy(tmp_path, label, src, printed):
    proc = import_with_fake(tmp_path, src)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "IMPORT-ERROR numpy.core.multiarray failed to import"
    assert printed in proc.stderr


def test_accepted_fake_table(tmp_path):
    # Feature level 12 is enough; the module starts and offers its constants.
    proc = import_with_fake(tmp_path, FAKE_TABLE.format(abi=0x1000009, endian=1, feature=12, name=None))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "IMPORTED 64"
