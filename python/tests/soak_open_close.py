"""Open, capture, decode and close a recording over and over with Python
callables that hold 4 MB each, keeping the last hundred device records as a
program might, and report the process's resident memory: it stays flat when
closed devices release their callables and the module keeps nothing per
cycle. Run by hand:

    soak_open_close.py [SECONDS [RECORDING]]     (default 180 s)

RECORDING is a camera recording (the sample captures: tests/sample, written
by vz_make_sample), whose frames are decoded into distances; without it a
replay recording is made with VZT_MAKE_REPLAY. Needs the module on the path;
a recording's calibration files land in a temporary folder.
"""
import collections
import os
import subprocess
import sys
import tempfile
import time

import _vezor as vz

RAW_ROOM = 4 << 20  # a raw frame of any camera of the family fits
PAYLOAD = 4 << 20


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Holder:
    """A callable that holds memory, as one closing over an image would."""

    def __init__(self, answer=None):
        self.payload = bytearray(PAYLOAD)
        self.answer, self.calls = answer, 0

    def __call__(self, *args):
        self.calls += 1
        return self.answer


def cycle(uri, path, n, kept, raw):
    if n % 2:
        rec, dev = None, vz.dev_open_by_uri(uri)
    else:
        rec = vz.new_dev_t()
        ii = vz.dev_t_if_info_get(rec)
        vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
        vz.dev_if_info_fil_fname_set(vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii)), path)
        dev = vz.dev_open(rec)
    if dev is None:
        raise SystemExit("soak: open failed at cycle %d" % n)
    cfg = vz.new_cap_cfg_t()
    vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
    vz.cap_cfg_t_en_fdev_rewind_set(cfg, 1)
    vz.cap_config_set(dev, cfg)
    on_frame = Holder()
    vz.cap_set_callback_on_frame_ready(dev, on_frame)
    vz.cap_set_callback_on_error(dev, Holder(True))
    vz.cap_start(dev)
    frame = vz.new_frame_t()
    got = vz.cap_get_frames(dev, 1, raw, frame)
    info = vz.frame_t_frame_info_get(frame)
    w, h = vz.frame_info_t_width_get(info), vz.frame_info_t_height_get(info)
    size = vz.frame_info_t_frame_size_get(info)
    decoded = 0
    if got == 1 and 0 < size <= len(raw):
        decoded, mm = vz.frame_get_dist_u16(dev, w * h, memoryview(raw)[:size], info)
    vz.dev_close(dev)
    kept.append((rec, dev))
    return got == 1 and on_frame.calls == 1, decoded


def main():
    start_dir = os.getcwd()
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 180.0
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        if len(sys.argv) > 2:
            path = os.path.abspath(os.path.join(start_dir, sys.argv[2]))
        else:
            path = os.path.join(tmp, "soak.oni")
            subprocess.run([os.environ["VZT_MAKE_REPLAY"], path, "20", "256", "500"], check=True)
        vz.init(os.path.join(tmp, "vezor.log").encode())
        vz.log_cfg(vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE)
        uri = b"file://" + path.encode()
        kept = collections.deque(maxlen=100)
        raw = bytearray(RAW_ROOM)
        n = bad = decoded = 0
        start = end = peak = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            ok, d = cycle(uri, path.encode(), n, kept, raw)
            n += 1
            bad += not ok
            decoded += d > 0
            if n == 200:  # past the first hundred records kept, the steady state
                start = rss_kib()
            if n > 200:
                peak = max(peak, rss_kib())
        end = rss_kib()
        vz.uninit()
        os.chdir(start_dir)
    print("soak: %.0f s, %d cycles (%d decoded, %d short), RSS %d KiB after 200 cycles, %d KiB at the end, "
          "%d KiB at most" % (time.monotonic() - t0, n, decoded, bad, start, end, peak))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
