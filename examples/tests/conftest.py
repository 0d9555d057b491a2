"""Fixtures of the example tests: the sample captures, written once per run
by the sample generator, and outside readers of what the examples write."""
import os
import subprocess

import numpy as np
import pytest


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    """The rows of sample.txt: recording path and what decoding it must give
    (sample_capture.h): the centre's mean distance and its budget, and each
    plane's depth, depth budget and RMS budget."""
    d = tmp_path_factory.mktemp("sample")
    subprocess.run([os.environ["VZ_MAKE_SAMPLE"], str(d)], check=True, timeout=300)
    rows = {}
    for line in (d / "sample.txt").read_text().splitlines():
        if line.startswith("#"):
            continue
        f, cam, frames, w, h, centre, budget, *planes = line.split()
        box, wall = [float(v) for v in planes[:3]], [float(v) for v in planes[3:]]
        rows[cam] = dict(path=d / f, frames=int(frames), w=int(w), h=int(h), centre=float(centre),
                         budget=float(budget), box=box, wall=wall)
    return rows


# Until a chip driver is built, its registry rows point at an empty
# placeholder table and its cameras do not open.
PLACEHOLDERS = {"EPC": "vz_epc_drv_placeholder.cpp", "IMX570": "vz_imx_drv_placeholder.cpp"}
SRC_DRV = os.path.join(os.path.dirname(__file__), "..", "..", "src", "drv")


def driver_built(camera):
    return not os.path.exists(os.path.join(SRC_DRV, PLACEHOLDERS[camera]))


def read_ppm(path):
    """A binary PPM (P6, 8 bits) as an h x w x 3 array."""
    data = path.read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255"
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1:], np.uint8).reshape(h, w, 3)


def read_ply(path):
    """A binary little-endian PLY of float x, y, z and uint8 red, green,
    blue per vertex, read from its header alone."""
    data = path.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode().splitlines()
    assert lines[:2] == ["ply", "format binary_little_endian 1.0"]
    count = int(next(l for l in lines if l.startswith("element vertex")).split()[2])
    props = [tuple(l.split()[1:]) for l in lines if l.startswith("property")]
    types = {"float32": "<f4", "float": "<f4", "uint8": "u1", "uchar": "u1"}
    dtype = np.dtype([(name, types[t]) for t, name in props])
    assert len(data) - end == count * dtype.itemsize
    return np.frombuffer(data[end:], dtype)
