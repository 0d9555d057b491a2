"""The checks every example passes, collected by the test module of each
example (test_c_example.py, test_py_example.py), which supplies the
'program' fixture (the command line before the arguments) and IMAGE (the
colour image it writes)."""
import re
import subprocess

import numpy as np
import pytest

from conftest import driver_built, read_ply, read_ppm


def run(program, args, cwd):
    return subprocess.run(program + [str(a) for a in args], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def read_image(path):
    if path.suffix == ".ppm":
        return read_ppm(path)
    import matplotlib.pyplot as plt  # PNG through an outside reader
    return np.rint(plt.imread(str(path))[..., :3] * 255).astype(np.uint8)


@pytest.mark.parametrize("cam", ["EPC", "IMX570"])
def test_sample_gives_the_known_scene(program, image_name, samples, tmp_path, cam):
    if not driver_built(cam):
        pytest.skip("the %s driver is not built in this tree" % cam)
    s = samples[cam]
    out = tmp_path / "out"
    out.mkdir()
    p = run(program, [s["path"], "-o", out, "--expect", s["box"], "--within", s["budget"]], tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "frames: %d of %dx%d" % (s["frames"], s["w"], s["h"]) in p.stdout
    mean = float(re.search(r"centre: mean ([-\d.]+) mm", p.stdout).group(1))
    assert abs(mean - s["box"]) <= s["budget"], p.stdout
    assert "budget %.1f mm: ok" % s["budget"] in p.stdout

    # The colour image: the camera's size, the box in one colour and the
    # wall in another, every pixel of the box's centre nearer the first.
    h, w = s["h"], s["w"]
    img = read_image(out / image_name)
    assert img.shape == (h, w, 3)
    centre = img[3 * h // 8:5 * h // 8, 3 * w // 8:5 * w // 8].reshape(-1, 3).astype(int)
    box_colour = np.median(centre, axis=0)
    wall_colour = np.median(img[:h // 8].reshape(-1, 3).astype(int), axis=0)
    assert np.abs(box_colour - wall_colour).max() > 64
    assert (np.abs(centre - box_colour).sum(axis=1) < np.abs(centre - wall_colour).sum(axis=1)).all()

    # The point cloud: a point per pixel, at its distance from the camera
    # (|p| is the decoded distance), the box's points nearer than the wall's.
    cloud = read_ply(out / "cloud.ply")
    assert cloud.size == w * h
    xyz = np.stack([cloud["x"], cloud["y"], cloud["z"]], axis=1).astype(np.float64).reshape(h, w, 3)
    r = np.linalg.norm(xyz, axis=2) * 1000.0
    box = r[3 * h // 8:5 * h // 8, 3 * w // 8:5 * w // 8]
    assert abs(box.mean() - s["box"]) <= 2 * s["budget"]
    assert abs(np.median(r[:h // 8, :]) - s["wall"]) <= 2 * s["budget"]
    rgb = np.stack([cloud["red"], cloud["green"], cloud["blue"]], axis=1).reshape(h, w, 3)
    assert (rgb[h // 2, w // 2] != rgb[2, 2]).any()


# Sources that cannot be used: one clear line on stderr and exit status 2,
# never a crash. Each row: label, the source (a callable of the test's
# folder and the samples), what the line says.
BAD_SOURCES = [
    ("missing file", lambda d, s: d / "none.oni", "no such recording"),
    ("missing file by URI", lambda d, s: "file://%s" % (d / "none.oni"), "no such recording"),
    ("a folder", lambda d, s: d, "not a recording file"),
    ("an empty file", lambda d, s: touch(d / "empty.oni", b""), "not a recording this SDK can replay"),
    ("a text file", lambda d, s: touch(d / "notes.txt", b"wall at 2.4 m\n" * 40),
     "not a recording this SDK can replay"),
    ("a cut recording", lambda d, s: touch(d / "cut.oni", s["EPC"]["path"].read_bytes()[:3000]),
     "not a recording this SDK can replay"),
    ("no camera there", lambda d, s: "usb://250:007:009", "no camera there"),
    ("another scheme", lambda d, s: "eth://1@10.0.0.9", "only file:// recordings and usb:// cameras"),
]


def touch(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("label,source,says", BAD_SOURCES, ids=[r[0] for r in BAD_SOURCES])
def test_bad_source_gives_one_clear_line(program, samples, tmp_path, label, source, says):
    p = run(program, [source(tmp_path, samples), "-o", tmp_path], tmp_path)
    assert p.returncode == 2, (label, p.returncode, p.stdout, p.stderr)
    lines = p.stderr.strip().splitlines()
    assert len(lines) == 1 and says in lines[0], (label, p.stderr)


BAD_ARGUMENTS = [
    ("no source", []),
    ("two sources", ["a.oni", "b.oni"]),
    ("no frames", ["a.oni", "-n", "0"]),
    ("expect alone", ["a.oni", "--expect", "1500"]),
    ("empty expectation", ["a.oni", "--expect", "", "--within", "3"]),
    ("unknown option", ["a.oni", "--colour"]),
]


@pytest.mark.parametrize("label,args", BAD_ARGUMENTS, ids=[r[0] for r in BAD_ARGUMENTS])
def test_bad_arguments_give_the_usage(program, tmp_path, label, args):
    p = run(program, args, tmp_path)
    assert p.returncode == 2, (label, p.stdout, p.stderr)
    assert "usage:" in p.stderr and "Traceback" not in p.stderr, (label, p.stderr)
