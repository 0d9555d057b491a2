#!/usr/bin/python3
"""vezor_depth.py: capture from a camera or a recording, decode calibrated
distances, colour-map them and build a point cloud, with the _vezor module
and numpy (the C example vezor_depth.c does the same).

    vezor_depth.py SOURCE [-o DIR] [-n FRAMES] [--expect MM --within MM]
                   [--centre-plane DEPTH,WITHIN,RMS] [--top-plane DEPTH,WITHIN,RMS]

SOURCE is a recording ("file://PATH" or a plain path) or a camera
("usb://BUS:PORT[:ADDRESS]"). Writes DIR/depth.png (the last frame's
distances in colour), DIR/cloud.ply (its point cloud) and DIR/vezor.log,
creating DIR when it does not exist. Prints the mean and spread of the
distances in the centre of the image (the middle quarter in each direction)
over all frames, and a plane fitted to the last frame's point cloud over the
centre and over the top band (the top eighth of the rows): its depth at the
middle of the points, their RMS distance from it, and the tilt of its normal
from the optical axis.
--expect: the mean distance the centre's pixels must give, within --within
mm (distances run along each pixel's ray: for a surface facing the camera
that is the mean of the pixels' own distances, not the surface's depth).
--centre-plane, --top-plane: the window's plane must lie within WITHIN mm of
the depth DEPTH, and its points within RMS mm RMS of it.
Exit status: 0 done, 1 a checked value is off, 2 a bad argument, output
folder or source, 3 capture or decoding failed.
The library's calibration folder is DIR: a recording's embedded calibration
file (vezor_param_<id>.bin) is extracted there, and a camera's is looked for
and fetched there, so nothing lands in the folder the program started from.
"""
import argparse
import os
import sys

import matplotlib
import numpy as np

import _vezor as vz

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

RAW_ROOM = 4 << 20  # a raw frame of any camera of the family fits
PATH_ROOM = 255  # characters of the calibration folder the library keeps


def fail(code, text):
    print("vezor_depth.py: " + text, file=sys.stderr)
    sys.exit(code)


def source_uri(src):
    """The source as a URI, after the checks that can be made before the
    library sees it."""
    if src.startswith("usb://"):
        return src, False
    path = src[7:] if src.startswith("file://") else src
    if "://" in path:
        fail(2, "%s: only file:// recordings and usb:// cameras are supported" % src)
    if not os.path.exists(path):
        fail(2, "%s: no such recording" % path)
    if not os.path.isfile(path):
        fail(2, "%s: not a recording file" % path)
    return "file://" + path, True


def output_folder(path):
    """Creates the output folder with any missing parents, as mkdir -p does;
    its absolute path."""
    if not os.path.exists(path):
        try:
            os.makedirs(path)
        except OSError as e:
            fail(2, "%s: cannot create this folder: %s" % (e.filename or path, e.strerror))
    if not (os.path.isdir(path) and os.access(path, os.W_OK | os.X_OK)):
        fail(2, "%s: not a folder this program can write" % path)
    full = os.path.realpath(path)
    if len(os.fsencode(full)) + 1 > PATH_ROOM:
        fail(2, "%s: path too long for the calibration folder (at most %d bytes)" % (full, PATH_ROOM - 1))
    return full


def plane_check(text):
    """DEPTH,WITHIN,RMS in millimetres."""
    try:
        x = [float(v) for v in text.split(",")]
    except ValueError:
        x = []
    if len(x) != 3 or not all(0 <= v < 100000 for v in x):
        raise argparse.ArgumentTypeError("takes DEPTH,WITHIN,RMS in millimetres")
    return x


def plane_fit(points):
    """Depth at the centroid, RMS distance from the plane and tilt (degrees)
    of the plane through the points (mm, one a row) that they spread least
    from."""
    centre = points.mean(axis=0)
    values, vectors = np.linalg.eigh(np.cov(points - centre, rowvar=False, bias=True))
    normal = vectors[:, 0]  # eigh sorts the values in ascending order
    return centre[2], np.sqrt(max(values[0], 0.0)), np.degrees(np.arccos(min(abs(normal[2]), 1.0)))


def report_plane(name, points, check):
    """Prints a window's plane and, when asked, checks it; False when off."""
    if len(points) < 3:
        print("%s plane: too few valid points (%d)" % (name, len(points)))
        return check is None
    depth, rms, tilt = plane_fit(points)
    print("%s plane: depth %.1f mm, points %.1f mm RMS off it, tilted %.2f deg (%d points)" %
          (name, depth, rms, tilt, len(points)))
    if check is None:
        return True
    want, within, rms_budget = check
    ok = abs(depth - want) <= within and rms <= rms_budget
    print("  known depth %.1f mm: plane off by %+.1f mm, budget %.1f mm; RMS budget %.1f mm: %s" %
          (want, depth - want, within, rms_budget, "ok" if ok else "OUTSIDE"))
    return ok


def capture(dev, frames, log):
    """Decoded distances (mm) of up to 'frames' frames, one array each."""
    cfg = vz.new_cap_cfg_t()
    vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
    if not (vz.cap_config_set(dev, cfg) and vz.cap_start(dev)):
        fail(3, "capture does not start (details in %s)" % log)
    raw, frame, images = bytearray(RAW_ROOM), vz.new_frame_t(), []
    try:
        while len(images) < frames:
            got = vz.cap_get_frames(dev, 1, raw, frame)
            if got == vz.VEZOR_ERR_CAP_EOF:
                break  # the end of a recording
            if got <= 0:
                fail(3, "no frame: %s (details in %s)" % ("time-out" if got == 0 else vz.error_name(got), log))
            info = vz.frame_t_frame_info_get(frame)
            w, h = vz.frame_info_t_width_get(info), vz.frame_info_t_height_get(info)
            size = vz.frame_info_t_frame_size_get(info)
            n, mm = vz.frame_get_dist_u16(dev, w * h, memoryview(raw)[:size], info)
            if n != w * h:
                fail(3, "frame %d (%dx%d) does not decode (details in %s)" % (len(images) + 1, w, h, log))
            images.append(mm.reshape(h, w))
            if sys.stderr.isatty():
                print("\rdecoding frame %d ..." % len(images), end="", file=sys.stderr, flush=True)
    finally:
        vz.cap_stop(dev)
        if sys.stderr.isatty():
            print("\r" + " " * 40 + "\r", end="", file=sys.stderr)
    return images


def save_images(dev, out, mm):
    h, w = mm.shape
    valid = mm[mm > 0]
    lo, hi = (int(valid.min()), int(valid.max())) if valid.size else (0, 1)
    # The colour map paints values at or below its minimum black, as no
    # distance: start it just below the nearest one.
    lo = max(lo - 1, 0)
    hi = max(hi, lo + 1)
    vz.cmap_palette_set(vz.VEZOR_CMAP_JET)
    n, rgb = vz.cmap_dist_u16_to_RGB(3 * w * h, mm.ravel(), vz.VEZOR_CMAP_OUTFMT_RGB, lo, hi, None)
    png = os.path.join(out, "depth.png")
    plt.imsave(png, rgb.reshape(h, w, 3))
    print("colour image: %s (%dx%d, %d..%d mm)" % (png, w, h, lo, hi))
    metres = (mm.ravel() * np.float32(0.001)).astype(np.float32)
    n, cloud = vz.frame_get_pcl_xyzd(dev, 4 * w * h, metres, w, h, True, lo / 1000.0, hi / 1000.0, None)
    if n != w * h:
        fail(3, "no point cloud: the camera has no lens for %dx%d" % (w, h))
    ply = os.path.join(out, "cloud.ply")
    fd = vz.file_open(ply.encode(), b"wb")
    ok = fd >= 0 and vz.frame_save_ply(fd, cloud, vz.VEZOR_PCL_FORMAT_XYZD, True)
    if fd >= 0:
        vz.file_close(fd)
    if not ok:
        fail(3, "cannot write %s" % ply)
    print("point cloud:  %s (%d points)" % (ply, n))
    return np.asarray(cloud, np.float32).reshape(h, w, 4)[..., :3]


def main():
    ap = argparse.ArgumentParser(description="Decode depth from a camera or a recording.")
    ap.add_argument("source", help="file://PATH, a plain path, or usb://BUS:PORT[:ADDRESS]")
    ap.add_argument("-o", dest="dir", default=".", help="output folder")
    ap.add_argument("-n", dest="frames", type=int, default=30, help="frames to capture at most")
    ap.add_argument("--expect", type=float, help="mean distance (mm) the centre's pixels must give")
    ap.add_argument("--within", type=float, help="largest error (mm) of the centre mean")
    for window in ("centre", "top"):
        ap.add_argument("--%s-plane" % window, type=plane_check, metavar="DEPTH,WITHIN,RMS",
                        help="depth of the %s's plane, its largest error and the largest RMS "
                        "distance of its points from it (mm)" % window)
    args = ap.parse_args()
    if (args.expect is None) != (args.within is None):
        ap.error("--expect and --within go together")
    if not 1 <= args.frames <= 100000:
        ap.error("-n takes a frame count from 1 to 100000")
    uri, is_file = source_uri(args.source)
    out = output_folder(args.dir)

    # Messages name the log by its full path: it is found wherever the
    # program was started from.
    log = os.path.join(out, "vezor.log")
    vz.init(log.encode())  # the library logs into the file only
    vz.log_cfg(vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_DEBUG, vz.LOG_LEVEL_NONE)
    vz.path_set(os.fsencode(os.path.join(out, "")))
    dev = vz.dev_open_by_uri(uri.encode())
    if dev is None:
        fail(2, ("%s: not a recording this SDK can replay" % uri[7:] if is_file else
                 "%s: no camera there" % uri) + " (details in %s)" % log)
    try:
        print("opened %s: %s" % (uri, vz.dev_t_product_get(dev).decode(errors="replace")))
        pix = vz.filter_enable(dev, vz.VEZOR_FILTER_ID_PIXEL_CALIB, vz.new_filter_args_u(), 0)
        images = capture(dev, args.frames, log)
        if not images:
            fail(3, "the source gave no frame")
        h, w = images[-1].shape
        print("frames: %d of %dx%d, per-pixel calibration %s" %
              (len(images), w, h, "on" if pix == 0 else "not available"))
        cloud = save_images(dev, out, images[-1])
        centre = np.stack([m[3 * h // 8:5 * h // 8, 3 * w // 8:5 * w // 8] for m in images])
        valid = centre[centre > 0].astype(np.float64)
        mean = valid.mean() if valid.size else 0.0
        print("centre: mean %.1f mm, spread %.1f mm over %d pixels (%d invalid)" %
              (mean, valid.std() if valid.size else 0.0, valid.size, centre.size - valid.size))
        ok = True
        if args.expect is not None:
            ok = valid.size > 0 and abs(mean - args.expect) <= args.within
            print("  known mean distance %.1f mm: decoded mean off by %+.1f mm, budget %.1f mm: %s" %
                  (args.expect, mean - args.expect, args.within, "ok" if ok else "OUTSIDE"))
        # The planes of the last frame's point cloud, in mm, valid pixels only.
        last = images[-1]
        for name, rows, cols, check in (
                ("centre", slice(3 * h // 8, 5 * h // 8), slice(3 * w // 8, 5 * w // 8), args.centre_plane),
                ("top", slice(0, h // 8), slice(0, w), args.top_plane)):
            points = cloud[rows, cols][last[rows, cols] > 0].astype(np.float64) * 1000.0
            ok = report_plane(name, points, check) and ok
        if not ok:
            sys.exit(1)
    finally:
        vz.dev_close(dev)
        vz.uninit()


if __name__ == "__main__":
    main()
