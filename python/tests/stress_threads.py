"""Threads against two devices through the module: one thread closes and
reopens them over and over (the first a record of the library's, then a
caller's record, in turn; the second by URI), the others call every kind of
module function on whatever devices they last saw, with callables and
arguments that close them (a callable closes its own device or the other
one during a long request, whose callable on the other device is running
or not), open the caller's record again while it closes, delete shared
records while other threads' calls use them, and pass a configuration read
from one device (its replay file name with it) to the other; the
interpreter switches threads as often as it can. Now and then a child
interpreter ends with capture running on daemon threads (some of which
close their own caller's records as it ends) and must exit normally. A
callable may call a record of no device, which answers for itself. Every call
either answers or raises "device is closed" (or, for a deleted record, the
deleted record's error), and no callable runs after it closed its own
device; under AddressSanitizer a call that reaches a freed record stops the
run.

    stress_threads.py [SECONDS]     (default: $VZ_PY_STRESS_SECONDS, else 20)

$VZ_PY_STRESS_SEED seeds every thread's choices, the closer's included
(default: a new seed, printed first so that a failing run can be named).
Needs VZT_MAKE_REPLAY (the recording maker) and the module on the path.
Prints the seconds run and the calls made; exits non-zero on a wrong answer.
"""
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np

import _vezor as vz
from test_exit import CHILD as EXIT_CHILD, LOCAL_RECORDS as EXIT_LOCAL_RECORDS

WORKERS = 3
SIZE = 256  # bytes per recorded frame
LONG = 400  # frames of a long request: 0.8 s of the recordings


class Run:
    """What the threads share: the device last opened, the counts, the
    first wrong answer. Guarded by 'lock'; 'opened' tells of a new device."""

    def __init__(self, uri, other_uri, seconds, seed, saved):
        self.uri, self.path, self.other_uri = uri, uri[len(b"file://"):], other_uri
        self.saved = saved  # the replay file name every configuration carries (saving off)
        self.seed = seed
        self.deadline = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.opened = threading.Condition(self.lock)
        self.dev = self.rec = self.other = None
        self.calls = self.refused = self.cycles = self.exits = self.callable_closes = 0
        self.wrong = None
        # Records the workers share: any may delete one while another's
        # call uses it, and put a new one in its place.
        self.shared = {"frame": vz.new_frame_t(), "info": new_info(), "lens": new_lens()}

    def going(self):
        return self.wrong is None and time.monotonic() < self.deadline

    def fail(self, what):
        with self.lock:
            if self.wrong is None:
                self.wrong = what


def open_device(run, cycle):
    if cycle % 2:
        return vz.dev_open_by_uri(run.uri), None
    rec = vz.new_dev_t()
    ii = vz.dev_t_if_info_get(rec)
    vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
    fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii))
    vz.dev_if_info_fil_fname_set(fil, run.path)
    return vz.dev_open(rec), rec


def closer(run):
    try:
        close_and_reopen(run, random.Random(run.seed))
    except Exception as e:  # the closing thread's calls answer too
        run.fail("closer: %r" % e)


def configure(run, dev):
    cfg = vz.new_cap_cfg_t()
    vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
    vz.cap_cfg_t_en_fdev_rewind_set(cfg, 1)
    vz.cap_cfg_t_fname_replay_set(cfg, run.saved)
    vz.cap_config_set(dev, cfg)
    vz.cap_set_callback_on_frame_ready(dev, lambda d, f: vz.frame_t_frame_info_get(f))


def is_closed(dev):
    try:
        vz.cap_is_ongoing(dev)
        return False
    except ValueError:
        return True


def close_and_reopen(run, rnd):
    cycle, other = 0, None
    while run.going():
        dev, rec = open_device(run, cycle)
        cycle += 1
        if dev is None:  # the chip is still taken by a close not yet done
            time.sleep(0.001)
            continue
        configure(run, dev)
        # The other device lives longer, for long requests, until a
        # callable or this thread closes it.
        if other is None or is_closed(other):
            other = vz.dev_open_by_uri(run.other_uri)  # None while a close of it is not done
            if other is not None:
                configure(run, other)
        with run.lock:
            run.dev, run.rec, run.other = dev, rec, other
            run.cycles += 1
            run.opened.notify_all()
        time.sleep(rnd.random() * 0.01)
        for d in rnd.sample([dev, other if rnd.random() < 0.2 else None], 2):
            if d is not None:
                vz.dev_close(d)
                vz.dev_close(d)  # a second close does nothing
        del rec


class Closes:
    """An argument whose conversion closes the device it goes with."""

    def __init__(self, dev, value):
        self.dev, self.value = dev, value

    def __index__(self):
        vz.dev_close(self.dev)
        return self.value

    def __array__(self, dtype=None):
        vz.dev_close(self.dev)
        return np.full(16, 1.2, np.float32)


def new_info():
    info = vz.new_frame_info_t()
    vz.frame_info_t_width_set(info, 4)
    vz.frame_info_t_height_set(info, 4)
    return info


def new_lens():
    lens = vz.new_len_param_t()
    for name, v in (("cx", 1.5), ("cy", 1.5), ("fx", 2.0), ("fy", 2.0)):
        getattr(vz, "len_param_t_%s_set" % name)(lens, v)
    return lens


MAKERS = {"frame": (vz.new_frame_t, vz.delete_frame_t), "info": (new_info, vz.delete_frame_info_t),
          "lens": (new_lens, vz.delete_len_param_t)}

# What a call through a record deleted meanwhile raises.
DELETED = ("invalid null reference", "points into memory that was deleted")


def long_request(run, dev, rnd, closes):
    """A request for LONG frames on 'dev' whose callable closes 'closes' at
    one of the first frames; after it closed its own device no callable of
    the request may run."""
    at, seen, closed = rnd.randint(1, 3), [0], []

    def on_frame(d, f):
        if closed and closes is dev:
            run.fail("a callable ran after it closed its own device")
        seen[0] += 1
        if seen[0] == at:
            vz.dev_close(closes)
            closed.append(1)
            with run.lock:
                run.callable_closes += 1

    vz.cap_set_callback_on_frame_ready(dev, on_frame)
    vz.cap_start(dev)
    return vz.cap_get_frames(dev, LONG, bytearray(LONG * SIZE), None)


def calls_on(run, dev, other, lens, rnd):
    """(name, call) of every kind of module function on 'dev' (and on
    'other', the other device, for long requests)."""
    info = new_info()

    def shared(kind):
        with run.lock:
            return run.shared[kind]

    def delete_shared():
        kind = rnd.choice(list(MAKERS))
        make, delete = MAKERS[kind]
        fresh = make()
        with run.lock:
            old, run.shared[kind] = run.shared[kind], fresh
        delete(old)  # other threads' calls may be using it

    def open_record():
        with run.lock:
            rec = run.rec
        # Beside the closer's close of the same record: the module then
        # agrees with the library on which came last. Closed again, so that
        # the closer's next open finds the chip free.
        again = rec is not None and vz.dev_open(rec)
        if again:
            vz.dev_close(again)
        return again

    def closing_callable(d, f):
        if rnd.random() < 0.3:
            vz.dev_close(d)

    def get_frames():
        if rnd.random() < 0.2:
            vz.cap_set_callback_on_frame_ready(dev, closing_callable)
        return vz.cap_get_frames(dev, 2, bytearray(4 * SIZE), vz.new_frame_t())

    def stale_in_callable():
        # A callable's call on a record of no device answers the library's
        # failure value, and the request answers for itself.
        stale = vz.new_dev_t()

        def on_frame(d, f):
            if vz.dev_get_info(stale, vz.new_dev_info_t()) is not None:
                run.fail("stale_in_callable: a record of no device answered")

        vz.cap_set_callback_on_frame_ready(dev, on_frame)
        return vz.cap_get_frames(dev, 2, bytearray(4 * SIZE), None)

    def info_texts():
        out = vz.dev_get_info(dev, vz.new_dev_info_t())
        return out and vz.dev_info_t_id_uri_get(vz.dev_info_t_id_get(out))

    def param_round_trip():
        vals = vz.param_batch_get(dev, [vz.PARAM_FRAME_RATE])
        return vals and vz.param_batch_set(dev, {vz.PARAM_FRAME_RATE: vals[0]})

    def config_between():
        # Read from one device, applied to the other, either of which may
        # close meanwhile: the name is the record's own.
        cfg = vz.new_cap_cfg_t()
        vz.cap_config_get(dev, cfg)
        name = vz.cap_cfg_t_fname_replay_get(cfg)
        if name != run.saved:
            run.fail("config_between: replay name %r" % name)
        return other is not None and vz.cap_config_set(other, cfg)

    def lens_member():
        cfg = vz.lens_calib_config_get(dev)
        return cfg and vz.lens_calib_cfg_en_2d_calib_get(cfg)

    return [
        ("cap_start", lambda: vz.cap_start(dev)),
        ("cap_stop", lambda: vz.cap_stop(dev)),
        ("cap_is_ongoing", lambda: vz.cap_is_ongoing(dev)),
        ("cap_get_frames", get_frames),
        ("stale_in_callable", stale_in_callable),
        ("cap_get_frame", lambda: vz.cap_get_frame(dev, bytearray(SIZE), None)),
        ("cap_snapshot", lambda: vz.cap_snapshot(dev, bytearray(SIZE), None)),
        ("cap_config", lambda: vz.cap_config_get(dev, vz.new_cap_cfg_t())),
        ("config_between", config_between),
        ("callbacks", lambda: vz.cap_set_callback_on_error(dev, lambda d, c, a: True)),
        ("param_batch_get", lambda: vz.param_batch_get(dev, [vz.PARAM_FRAME_RATE, vz.PARAM_MOD_FREQ])),
        ("param_batch_set", param_round_trip),
        ("reg_batch_read", lambda: vz.reg_batch_read(dev, 0, 16, 4)),
        ("reg_batch_write", lambda: vz.reg_batch_write(dev, 0, 16, np.arange(4, dtype=np.uint32))),
        ("dev_get_info", info_texts),
        ("dev_get_uri", lambda: vz.dev_get_uri(dev, 64)),
        ("lens", lens_member),
        ("use_cases", lambda: vz.use_case_list(dev)),
        ("filter", lambda: vz.filter_disable(dev, vz.VEZOR_FILTER_ID_MEDIAN)),
        ("frame_get_dist_u16", lambda: vz.frame_get_dist_u16(dev, 16, bytes(SIZE), info)),
        ("frame_get_pcl", lambda: vz.frame_get_pcl(dev, 48, np.full(16, 1.0, np.float32), 4, 4, lens)),
        ("members", lambda: (vz.dev_t_product_get(dev), vz.dev_if_info_t_type_get(vz.dev_t_if_info_get(dev)))),
        ("index_closes", lambda: vz.reg_batch_read(dev, 0, Closes(dev, 16), 4)),
        ("array_closes", lambda: vz.frame_get_pcl(dev, 48, Closes(dev, 0), 4, 4, lens)),
        ("close", lambda: rnd.random() < 0.05 and vz.dev_close(dev)),
        # The other device sees only long requests: their callables close it,
        # or the first device (whose requests may be inside callables), or
        # one of the first device's closes it under them.
        ("long_closes_own", lambda: other is not None and long_request(run, other, rnd, other)),
        ("long_closes_first", lambda: other is not None and long_request(run, other, rnd, dev)),
        ("long_closes_other", lambda: other is not None and long_request(run, dev, rnd, other)),
        ("shared_frame", lambda: vz.cap_get_frames(dev, 2, bytearray(4 * SIZE), shared("frame"))),
        ("shared_info", lambda: vz.frame_get_dist_u16(dev, 16, bytes(SIZE), shared("info"))),
        ("shared_lens", lambda: vz.frame_get_pcl(dev, 48, np.full(16, 1.0, np.float32), 4, 4, shared("lens"))),
        ("shared_member", lambda: vz.frame_info_t_width_get(shared("info"))),
        ("delete_shared", delete_shared),
        ("open_record", open_record),
    ]


def worker(run, seed):
    rnd = random.Random(seed)
    lens = new_lens()
    while run.going():
        with run.lock:
            dev, other = run.dev, run.other
        if dev is None:
            time.sleep(0.001)
            continue
        name, call = rnd.choice(calls_on(run, dev, other, lens, rnd))
        refused = 0
        try:
            call()
        except ValueError as e:
            if name.startswith("shared") and any(t in str(e) for t in DELETED):
                pass  # deleted by another thread before this call took it
            elif str(e) != "device is closed":
                run.fail("%s: %r" % (name, e))
            else:
                refused = 1
        except Exception as e:  # anything else is a wrong answer
            run.fail("%s: %r" % (name, e))
        with run.lock:
            run.calls += 1
            run.refused += refused
            if refused:  # the next call goes to the next device
                run.opened.wait_for(lambda: run.dev is not dev, timeout=0.1)


def exiter(run, short, third, rnd):
    """Runs the exit tests' scripts again and again beside the threads: they
    end with capture running, a daemon thread waiting for frames with a
    frame or an error callable set, or daemon workers that close their own
    caller's records as the script ends, beside a device opened by URI."""
    while run.going():
        form = rnd.choice(["frame", "error", "local_records"])
        env = dict(os.environ, VZT_REPLAY=short if form == "error" else run.path.decode(),
                   VZT_REPLAY2=run.other_uri[len(b"file://"):].decode(), VZT_REPLAY3=third)
        code = textwrap.dedent(EXIT_LOCAL_RECORDS if form == "local_records" else EXIT_CHILD)
        code = code.replace("FORM", repr(form))
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=300)
        if proc.returncode != 0:
            run.fail("exit with capture running (%s): status %d %s" % (form, proc.returncode, proc.stderr[-2000:]))
        with run.lock:
            run.exits += 1


def main():
    seconds = float(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VZ_PY_STRESS_SECONDS", "20"))
    seed = int(os.environ.get("VZ_PY_STRESS_SEED") or random.SystemRandom().randrange(1 << 31))
    print("stress: seed %d" % seed, flush=True)
    sys.setswitchinterval(1e-6)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stress.oni")
        subprocess.run([os.environ["VZT_MAKE_REPLAY"], path, "40", str(SIZE), "500"], check=True)
        other = os.path.join(tmp, "other.oni")  # another chip driver's: it opens beside the first
        subprocess.run([os.environ["VZT_MAKE_REPLAY"], other, "40", str(SIZE), "500", "VZ-M1-REPLAY"], check=True)
        short = os.path.join(tmp, "short.oni")
        subprocess.run([os.environ["VZT_MAKE_REPLAY"], short, "3", str(SIZE), "500"], check=True)
        third = os.path.join(tmp, "third.oni")  # a third chip driver's, for the exit scripts
        subprocess.run([os.environ["VZT_MAKE_REPLAY"], third, "40", str(SIZE), "500", "VZ-M2-REPLAY"], check=True)
        vz.init(os.path.join(tmp, "vezor.log").encode())
        vz.log_cfg(vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE)
        run = Run(b"file://" + path.encode(), b"file://" + other.encode(), seconds, seed,
                  os.path.join(tmp, "saved.oni").encode())
        t0 = time.monotonic()
        threads = [threading.Thread(target=closer, args=(run,))]
        threads += [threading.Thread(target=worker, args=(run, seed + 1 + i)) for i in range(WORKERS)]
        threads.append(threading.Thread(target=exiter, args=(run, short, third, random.Random(seed + 1 + WORKERS))))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for dev in (run.dev, run.other):
            if dev is not None:
                vz.dev_close(dev)
        vz.uninit()
        took = time.monotonic() - t0
    print("stress: %.1f s, %d calls (%d refused: device closed), %d open/close cycles, "
          "%d closes from callables of long requests, %d exits with capture running"
          % (took, run.calls, run.refused, run.cycles, run.callable_closes, run.exits))
    if run.wrong:
        print("stress: wrong answer (seed %d):" % seed, run.wrong)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
