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


def plane_of(points):
    """An outside fit: the plane through the points' centroid whose normal is
    the direction of their least spread (SVD); its depth at the centroid,
    the points' RMS distance from it and its unit normal."""
    centre = points.mean(axis=0)
    _, sv, vt = np.linalg.svd(points - centre, full_matrices=False)
    return centre[2], sv[2] / np.sqrt(len(points)), vt[2]


def plane_args(s):
    return ["--centre-plane", ",".join(str(v) for v in s["box"]),
            "--top-plane", ",".join(str(v) for v in s["wall"])]


@pytest.mark.parametrize("cam", ["EPC", "IMX570"])
def test_sample_gives_the_known_scene(program, image_name, samples, tmp_path, cam):
    if not driver_built(cam):
        pytest.skip("the %s driver is not built in this tree" % cam)
    s = samples[cam]
    out = tmp_path / "out"  # not there yet: the example creates it
    p = run(program, [s["path"], "-o", out, "--expect", s["centre"], "--within", s["budget"]] +
            plane_args(s), tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "frames: %d of %dx%d" % (s["frames"], s["w"], s["h"]) in p.stdout
    # The recording's calibration file lands in the output folder, nothing
    # in the folder the example was started from.
    assert [f.name for f in tmp_path.iterdir()] == ["out"]
    assert len(list(out.glob("vezor_param_*.bin"))) == 1, sorted(f.name for f in out.iterdir())
    # The centre window sees the box's face only; its pixels' distances,
    # along their rays, average to the scene's mean of them.
    mean = float(re.search(r"centre: mean ([-\d.]+) mm", p.stdout).group(1))
    assert abs(mean - s["centre"]) <= s["budget"], p.stdout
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

    # The point cloud: a point per pixel, at its distance from the camera.
    cloud = read_ply(out / "cloud.ply")
    assert cloud.size == w * h
    xyz = np.stack([cloud["x"], cloud["y"], cloud["z"]], axis=1).astype(np.float64).reshape(h, w, 3)
    xyz *= 1000.0
    r = np.linalg.norm(xyz, axis=2)
    assert abs(r[3 * h // 8:5 * h // 8, 3 * w // 8:5 * w // 8].mean() - s["centre"]) <= 2 * s["budget"]
    rgb = np.stack([cloud["red"], cloud["green"], cloud["blue"]], axis=1).reshape(h, w, 3)
    assert (rgb[h // 2, w // 2] != rgb[2, 2]).any()

    # Where the scene is flat the cloud is: the box's face over the centre
    # window and the wall over the top band, both facing the camera. Each
    # fitted plane's depth and RMS lie within the scene's budgets, and the
    # example reports the same fit. Its normal is off the axis by at most
    # 2 RMS / (the points' least spread across the view): both the fitted
    # and the true plane are within the RMS budget of the points.
    windows = {"centre": (xyz[3 * h // 8:5 * h // 8, 3 * w // 8:5 * w // 8], s["box"]),
               "top": (xyz[:h // 8], s["wall"])}
    for name, (points, (depth, within, rms_budget)) in windows.items():
        points = points.reshape(-1, 3)
        points = points[np.linalg.norm(points, axis=1) > 0]
        got_depth, rms, normal = plane_of(points)
        assert abs(got_depth - depth) <= within, (name, got_depth, depth, within)
        assert rms <= rms_budget, (name, rms, rms_budget)
        spread = np.sqrt(np.linalg.eigvalsh(np.cov(points[:, :2], rowvar=False)).min())
        tilt = np.arccos(min(abs(normal[2]), 1.0))
        assert tilt <= 2 * rms_budget / spread, (name, np.degrees(tilt))
        said = re.search(r"^%s plane: depth ([-\d.]+) mm, points ([\d.]+) mm RMS off it, "
                         r"tilted ([\d.]+) deg \((\d+) points\)$" % name, p.stdout, re.M)
        assert said, p.stdout
        assert abs(float(said.group(1)) - got_depth) <= 0.051, (name, said.group(0), got_depth)
        assert abs(float(said.group(2)) - rms) <= 0.051, (name, said.group(0), rms)
        assert abs(float(said.group(3)) - np.degrees(tilt)) <= 0.0051, (name, said.group(0))
        assert int(said.group(4)) == len(points)
    assert len(re.findall(r"RMS budget [\d.]+ mm: ok$", p.stdout, re.M)) == 2, p.stdout


# The output folder: created with its missing parents when it does not
# exist yet (the sample test above writes into a new one); what cannot be
# created or written gives one line and exit status 2. Each row: label, the folder under the test's folder, what the
# line says (None: the run succeeds).
OUTPUT_FOLDERS = [
    ("existing", ".", None),
    ("new with parents", "a/b/c", None),
    ("a file", "notes.txt", "not a folder this program can write"),
    ("under a file", "notes.txt/out", "cannot create this folder"),
]


@pytest.mark.parametrize("label,folder,says", OUTPUT_FOLDERS, ids=[r[0] for r in OUTPUT_FOLDERS])
def test_output_folder_is_created(program, image_name, samples, tmp_path, label, folder, says):
    if not driver_built("EPC"):
        pytest.skip("the EPC driver is not built in this tree")
    (tmp_path / "notes.txt").write_text("wall at 2.4 m\n")
    p = run(program, [samples["EPC"]["path"], "-o", folder, "-n", "1"], tmp_path)
    if says is None:
        assert p.returncode == 0, (label, p.stdout, p.stderr)
        for name in (image_name, "cloud.ply", "vezor.log"):
            assert (tmp_path / folder / name).is_file(), (label, name)
    else:
        assert p.returncode == 2, (label, p.returncode, p.stdout, p.stderr)
        lines = p.stderr.strip().splitlines()
        assert len(lines) == 1 and says in lines[0], (label, p.stderr)


# Sources that cannot be used: one clear line on stderr and exit status 2,
# never a crash; a line that points to the log names it by its full path.
# Each row: label, the source (a callable of the test's folder and the
# samples), what the line says.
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
    p = run(program, [source(tmp_path, samples), "-o", "out"], tmp_path)
    assert p.returncode == 2, (label, p.returncode, p.stdout, p.stderr)
    lines = p.stderr.strip().splitlines()
    assert len(lines) == 1 and says in lines[0], (label, p.stderr)
    log = re.search(r"\(details in (.*)\)$", lines[0])
    if log:
        assert log.group(1) == str(tmp_path / "out" / "vezor.log"), (label, lines[0])
        assert (tmp_path / "out" / "vezor.log").is_file(), label


BAD_ARGUMENTS = [
    ("no source", []),
    ("two sources", ["a.oni", "b.oni"]),
    ("no frames", ["a.oni", "-n", "0"]),
    ("expect alone", ["a.oni", "--expect", "1500"]),
    ("empty expectation", ["a.oni", "--expect", "", "--within", "3"]),
    ("unknown option", ["a.oni", "--colour"]),
    ("plane of two numbers", ["a.oni", "--centre-plane", "1500,7.4"]),
    ("plane of four numbers", ["a.oni", "--top-plane", "2400,7.4,12,1"]),
    ("plane of words", ["a.oni", "--top-plane", "far,near,flat"]),
]


@pytest.mark.parametrize("label,args", BAD_ARGUMENTS, ids=[r[0] for r in BAD_ARGUMENTS])
def test_bad_arguments_give_the_usage(program, tmp_path, label, args):
    p = run(program, args, tmp_path)
    assert p.returncode == 2, (label, p.stdout, p.stderr)
    assert "usage:" in p.stderr and "Traceback" not in p.stderr, (label, p.stderr)
