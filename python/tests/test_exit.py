"""A script that ends while daemon threads wait for frames, with callables set:
the module's exit hook stops capture and ends the waits before the
interpreter finalises, promptly with any number of devices, and no callable
runs (no trampoline takes the interpreter lock) once it has begun; Ctrl-C
ends its wait, and in a child made by fork it does nothing. Each run is a
child interpreter that must end normally; a crash shows in only a few runs
of many, so each form runs 60 times (15 under AddressSanitizer;
VZ_PY_EXIT_RUNS sets it). The forms whose exit is timed run 40 times (12;
VZ_PY_TIMED_EXIT_RUNS): with both configurations in the test command a fault
of one run in ten is missed once in two hundred test runs."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import slow_call_env

# Under AddressSanitizer each child is slow: fewer runs in the test
# command, as many as asked with VZ_PY_EXIT_RUNS.
ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
RUNS = int(os.environ.get("VZ_PY_EXIT_RUNS", "15" if ASAN else "60"))
TIMED_RUNS = int(os.environ.get("VZ_PY_TIMED_EXIT_RUNS", "12" if ASAN else "40"))
# Runs of a form whose window a slowed call widens: each run nearly always
# meets it.
SLOWED_RUNS = int(os.environ.get("VZ_PY_SLOWED_EXIT_RUNS", "8"))
AT_ONCE = 4
# The exit hook's own bound: a hook that waits it out is the fault these
# tests look for, and nothing a loaded machine does to a prompt exit comes
# near it.
HOOK_BOUND_S = 20
# A prompt hook returns once the requests it stopped have left the library;
# one that waits for a request's own time-out (10 s and more in these
# scripts) is not prompt.
HOOK_PROMPT_S = 10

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


def failed_runs(code, env, runs):
    """Runs 'code' in 'runs' child interpreters (AT_ONCE at a time), each of
    which must print "ending" and exit normally: the status, output and
    error of each that did not."""
    failures = []
    for start in range(0, runs, AT_ONCE):
        procs = [subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(min(AT_ONCE, runs - start))]
        for p in procs:
            out, err = p.communicate(timeout=300)
            if p.returncode != 0 or out.strip() != "ending":
                failures.append((p.returncode, out[-300:], err[-3000:]))
    return failures


@pytest.mark.parametrize("form,frames,fps", [("frame", 40, 500), ("error", 3, 500)])
def test_script_ending_with_capture_running_exits_normally(make_replay, form, frames, fps):
    env = dict(os.environ, VZT_REPLAY=str(make_replay(frames, 256, fps)))
    code = textwrap.dedent(CHILD).replace("FORM", repr(form))
    failures = failed_runs(code, env, RUNS)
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


# Scripts that end while every device's daemon thread asks for frames; the
# script prints "ending" and the monotonic clock at its end.
TIMED_START = """
    import os, sys, threading, time
    import _vezor as vz
    vz.init(b"")
    vz.log_cfg(7, 7, 7)

    def opened(var):
        dev = vz.dev_open_by_uri(b"file://" + os.environ[var].encode())
        cfg = vz.new_cap_cfg_t()
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        vz.cap_cfg_t_en_fdev_rewind_set(cfg, 1)
        vz.cap_config_set(dev, cfg)
        return dev

    def daemon(fn, *args):
        threading.Thread(target=fn, args=args, daemon=True).start()

    def ask(i, n):
        # Requests of n frames of device i, again and again, until it is closed.
        try:
            while True:
                vz.cap_get_frames(devs[i], n, bytearray(n * 256), None)
        except ValueError:
            pass

    def start_asking(*counts):
        for i, n in enumerate(counts):
            vz.cap_start(devs[i])
            daemon(ask, i, n)

    devs = [opened("VZT_REPLAY"), opened("VZT_REPLAY2")]
    ran = [threading.Event() for _ in devs]
"""
# Put before TIMED_START: registered before the module's exit hook, this
# runs after it, and prints when the hook has returned.
HOOK_CLOCK = """
    import atexit, time
    atexit.register(lambda: print("hook_done", time.monotonic(), flush=True))
"""
TIMED_END = """
    for e in ran:
        if not e.wait(60):
            sys.exit(3)
    print("ending", time.monotonic(), flush=True)
"""
TIMED_FORMS = {
    # Each device's thread starts capture and asks for frames, again and again.
    "restart": """
        def restart(i):
            vz.cap_set_callback_on_frame_ready(devs[i], lambda d, f: ran[i].set())
            while True:
                vz.cap_start(devs[i])
                vz.cap_get_frames(devs[i], 64, bytearray(64 * 256), None)
        for i in range(len(devs)):
            daemon(restart, i)
    """,
    # Capture started once; each thread asks for frames again and again.
    "loop": """
        for i, dev in enumerate(devs):
            vz.cap_set_callback_on_frame_ready(dev, lambda d, f, i=i: ran[i].set())
        start_asking(8, 8)
    """,
    # A callable closes its own device during a long request; the other
    # device's thread goes on asking.
    "close_own": """
        def closes(d, f):
            vz.dev_close(d)
            ran[0].set()
        vz.cap_set_callback_on_frame_ready(devs[0], closes)
        vz.cap_set_callback_on_frame_ready(devs[1], lambda d, f: ran[1].set())
        start_asking(5000, 8)
    """,
    # The second device's callable closes the first during its long request.
    "close_other": """
        first = threading.Event()
        def closes(d, f):
            if first.is_set() and not ran[1].is_set():
                vz.dev_close(devs[0])
                ran[1].set()
        vz.cap_set_callback_on_frame_ready(devs[0], lambda d, f: (first.set(), ran[0].set()))
        vz.cap_set_callback_on_frame_ready(devs[1], closes)
        start_asking(5000, 8)
    """,
}


def timed_runs(code, env, runs):
    """Runs 'code' (which begins with HOOK_CLOCK) in 'runs' child
    interpreters (AT_ONCE at a time): each one's status, output, error and
    seconds from its "ending" line to the exit hook's return (None without
    both lines). The interpreter's own teardown after the hook is not
    counted: on a loaded machine it takes what it takes."""
    results = []

    def run(proc):
        out, err = proc.communicate(timeout=300)
        words = out.split()
        took = (float(words[3]) - float(words[1])
                if len(words) == 4 and words[0] == "ending" and words[2] == "hook_done" else None)
        results.append((proc.returncode, out[-300:], err[-1500:], took))

    for start in range(0, runs, AT_ONCE):
        waits = [threading.Thread(target=run, args=(subprocess.Popen(
            [sys.executable, "-c", code], env=env, text=True, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE),)) for _ in range(min(AT_ONCE, runs - start))]
        for w in waits:
            w.start()
        for w in waits:
            w.join()
    return results


@pytest.mark.parametrize("form", sorted(TIMED_FORMS))
def test_script_ending_with_two_devices_capturing_exits_promptly(make_replay, form):
    env = dict(os.environ, VZT_REPLAY=str(make_replay(40, 256, 500)),
               VZT_REPLAY2=str(make_replay(40, 256, 500, "VZ-M1-REPLAY")))
    code = (textwrap.dedent(HOOK_CLOCK) + textwrap.dedent(TIMED_START) + textwrap.dedent(TIMED_FORMS[form])
            + textwrap.dedent(TIMED_END))
    results = timed_runs(code, env, TIMED_RUNS)
    slow = [r for r in results if r[0] != 0 or r[3] is None or r[3] > HOOK_PROMPT_S]
    assert not slow, "%d of %d runs failed or their exit hook took over %d s; first: %r" % (
        len(slow), len(results), HOOK_PROMPT_S, slow[0])


def test_forked_child_ends_at_once(child, make_replay):
    # A fork while a daemon thread waits for frames: the child (which uses
    # the module or not) inherits the parent's locks and counts, its exit
    # hook must not use them. Each child must end with status 0 before the
    # bound a hook waiting for the parent's request would reach; one still
    # running then is killed and counted.
    code = textwrap.dedent(TIMED_START) + textwrap.dedent("""
        import signal
        vz.cap_set_callback_on_frame_ready(devs[0], lambda d, f: ran[0].set())
        start_asking(8)
        ran[0].wait(60)
        ends = []
        for i in range(FORKS):
            pid = os.fork()
            if pid == 0:
                if i % 2:
                    vz.dev_t_product_get(vz.new_dev_t())
                sys.exit(0)
            t0 = time.monotonic()
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    ends.append(os.waitstatus_to_exitcode(status) if time.monotonic() - t0 <= BOUND else "slow")
                    break
                if time.monotonic() - t0 > BOUND:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    ends.append("hung")
                    break
                time.sleep(0.01)
        print(sorted(set(map(str, ends))))
    """)
    out, err = child(code.replace("FORKS", str(max(TIMED_RUNS // 2, 6))).replace("BOUND", str(HOOK_BOUND_S)),
                     env={"VZT_REPLAY": str(make_replay(40, 256, 500)),
             "VZT_REPLAY2": str(make_replay(40, 256, 500, "VZ-M1-REPLAY"))}, timeout=600)
    assert out.strip() == "['0']"


def test_ctrl_c_ends_the_exit_hooks_wait(make_replay):
    # A callable that blocks for ever (a put on a full queue nobody reads)
    # holds the hook for its bound (20 s); Ctrl-C, given again and again
    # from the script's end, ends the wait long before that. The child
    # takes Python's own Ctrl-C handler whatever its parent left it (a
    # shell's background job ignores SIGINT, and so would its children).
    code = textwrap.dedent("""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
    """) + textwrap.dedent(TIMED_START) + textwrap.dedent("""
        import queue
        full = queue.Queue(1)
        full.put(0)
        def blocks(d, f):
            ran[0].set()
            full.put(1)
        vz.cap_set_callback_on_frame_ready(devs[0], blocks)
        ran[1].set()
        start_asking(8)
    """) + textwrap.dedent(TIMED_END)
    env = dict(os.environ, VZT_REPLAY=str(make_replay(40, 256, 500)),
               VZT_REPLAY2=str(make_replay(40, 256, 500, "VZ-M1-REPLAY")))
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    words = proc.stdout.readline().split()
    assert words[:1] == ["ending"], proc.communicate(timeout=300)
    while proc.poll() is None and time.monotonic() - float(words[1]) < 60:
        proc.send_signal(signal.SIGINT)
        time.sleep(0.1)
    took = time.monotonic() - float(words[1])
    out, err = proc.communicate(timeout=300)
    assert took < HOOK_BOUND_S and proc.returncode in (0, -signal.SIGINT), (took, proc.returncode, err[-1500:])


# Daemon workers capture each from a caller's record of their own (a local
# of the worker), ask for frames until a request fails and close their
# device in "finally"; a device opened by URI captures on a third thread.
# At the script's end the exit hook stops every device while the workers'
# closes run and their records go: a stop slowed as a camera's over USB
# may be (30 ms) keeps the hook inside the library across them.
LOCAL_RECORDS = """
    import os, sys, threading
    import _vezor as vz
    vz.init(b"")
    vz.log_cfg(7, 7, 7)

    def configure(dev):
        cfg = vz.new_cap_cfg_t()
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        vz.cap_cfg_t_en_fdev_rewind_set(cfg, 1)
        vz.cap_config_set(dev, cfg)
        vz.cap_start(dev)

    def capture(dev, seen):
        while vz.cap_get_frames(dev, 2, bytearray(2 * 256), None) > 0:
            seen.set()

    def worker(var, seen):
        rec = vz.new_dev_t()
        ii = vz.dev_t_if_info_get(rec)
        vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
        fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii))
        vz.dev_if_info_fil_fname_set(fil, os.environ[var].encode())
        dev = vz.dev_open(rec)
        try:
            configure(dev)
            capture(dev, seen)
        finally:
            vz.dev_close(dev)

    seen = [threading.Event() for _ in range(3)]
    for i, var in enumerate(("VZT_REPLAY", "VZT_REPLAY2")):
        threading.Thread(target=worker, args=(var, seen[i]), daemon=True).start()
    by_uri = vz.dev_open_by_uri(b"file://" + os.environ["VZT_REPLAY3"].encode())
    configure(by_uri)
    threading.Thread(target=capture, args=(by_uri, seen[2]), daemon=True).start()
    for e in seen:
        if not e.wait(60):
            sys.exit(3)
    print("ending", flush=True)
"""


def test_exit_while_workers_close_their_own_records(make_replay):
    env = dict(os.environ, VZT_REPLAY=str(make_replay(40, 256, 500)),
               VZT_REPLAY2=str(make_replay(40, 256, 500, "VZ-M1-REPLAY")),
               VZT_REPLAY3=str(make_replay(40, 256, 500, "VZ-M2-REPLAY")),
               **slow_call_env("vezor_cap_stop after 30"))
    failures = failed_runs(textwrap.dedent(LOCAL_RECORDS), env, SLOWED_RUNS)
    assert not failures, "%d of %d runs failed; first: %r" % (len(failures), SLOWED_RUNS, failures[0])
