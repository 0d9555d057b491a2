"""A script that ends while a daemon thread waits for frames, with a callable
set: the module's exit hook stops capture and ends the waits before the
interpreter finalises, and no callable runs (no trampoline takes the
interpreter lock) once it has begun. Each run is a child interpreter that
must end normally; a crash shows in only a few runs of many, so each form
runs 60 times (15 under AddressSanitizer; VZ_PY_EXIT_RUNS sets it)."""
import os
import subprocess
import sys
import textwrap

import pytest

# Under AddressSanitizer each child is slow: fewer runs in the test
# command, as many as asked with VZ_PY_EXIT_RUNS.
RUNS = int(os.environ.get("VZ_PY_EXIT_RUNS",
                          "15" if "asan" in os.environ.get("LD_PRELOAD", "") else "60"))
AT_ONCE = 4

# The child: a daemon thread asks for frames over and over; the script
# ends once the callable has run, without a close or a stop.
CHILD = """
    import os, sys, threading
    import _vezor as vz
    vz.init(b"")
    vz.log_cfg(7, 7, 7)
    dev = vz.dev_open_by_uri(b"file://" + os.environ["VZT_REPLAY"].encode())
    cfg = vz.new_cap_cfg_t()
    vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
    vz.cap_cfg_t_en_fdev_rewind_set(cfg, FORM == "frame")
    vz.cap_config_set(dev, cfg)
    called = threading.Event()

    def on_frame(d, f):
        called.set()
        vz.frame_t_frame_info_get(f)

    def on_error(d, code, arg):
        called.set()
        return True

    if FORM == "frame":
        vz.cap_set_callback_on_frame_ready(dev, on_frame)
    else:
        vz.cap_set_callback_on_error(dev, on_error)

    def ask():
        while True:
            vz.cap_start(dev)
            # More frames than a short recording holds: its end reports an
            # error and the request goes on to the next.
            vz.cap_get_frames(dev, 64, bytearray(64 * 256), None)

    threading.Thread(target=ask, daemon=True).start()
    if not called.wait(60):
        sys.exit(3)
    print("ending", flush=True)
"""


@pytest.mark.parametrize("form,frames,fps", [("frame", 40, 500), ("error", 3, 500)])
def test_script_ending_with_capture_running_exits_normally(make_replay, form, frames, fps):
    env = dict(os.environ, VZT_REPLAY=str(make_replay(frames, 256, fps)))
    code = textwrap.dedent(CHILD).replace("FORM", repr(form))
    failures = []
    for start in range(0, RUNS, AT_ONCE):
        procs = [subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(min(AT_ONCE, RUNS - start))]
        for p in procs:
            out, err = p.communicate(timeout=300)
            if p.returncode != 0 or out.strip() != "ending":
                failures.append((p.returncode, out[-300:], err[-1500:]))
    assert not failures, "%d of %d runs failed; first: %r" % (len(failures), RUNS, failures[0])


def test_exit_hook_runs_before_finalisation(child, make_replay):
    # A function registered with atexit before the module is imported runs
    # after the module's hook, still before finalisation: by then capture
    # has stopped, the daemon's request has returned and no callable runs.
    out, err = child("""
        import atexit, os, threading

        def late():
            calls = len(seen)
            ended = done.wait(30)
            print("ongoing", vz.cap_is_ongoing(dev), "request_ended", ended, "calls_after", len(seen) - calls)

        atexit.register(late)
        import _vezor as vz
        vz.init(b"")
        vz.log_cfg(7, 7, 7)
        dev = vz.dev_open_by_uri(b"file://" + os.environ["VZT_REPLAY"].encode())
        cfg = vz.new_cap_cfg_t()
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        vz.cap_cfg_t_en_fdev_rewind_set(cfg, 1)
        vz.cap_config_set(dev, cfg)
        seen, done = [], threading.Event()
        vz.cap_set_callback_on_frame_ready(dev, lambda d, f: seen.append(1))
        vz.cap_start(dev)

        def ask():  # far more frames than the run lasts (20 s)
            vz.cap_get_frames(dev, 4000, bytearray(4000 * 256), None)
            done.set()

        threading.Thread(target=ask, daemon=True).start()
        while not seen:
            threading.Event().wait(0.01)
    """, env={"VZT_REPLAY": str(make_replay(20, 256, 200))})
    assert out.split() == ["ongoing", "False", "request_ended", "True", "calls_after", "0"]
