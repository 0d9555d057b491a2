"""A device's life through the module: a close asked while a call is on the
device (from an argument's conversion, from a callable of the device, from
another thread) frees nothing under that call; a close the library did not
carry out leaves the device usable; a closed device's callables are
released and never answer for a later device at the same address. Every
case runs in a child interpreter, where a crash fails one case; the child
reads its recording's path from VZT_REPLAY."""
import textwrap

import pytest

from conftest import slow_call_env
from vzpy import SHOW, lines

CLOSED = "! ValueError device is closed"

# The child's start: the library with its log quiet, the recording's URI,
# and open_rec() that opens the recording into a caller's record.
START = SHOW + """
        import gc, os, threading, weakref
        import numpy as np
        import _vezor as vz
        vz.init(b"")
        vz.log_cfg(7, 7, 7)
        uri = b"file://" + os.environ["VZT_REPLAY"].encode()

        def open_rec():
            rec = vz.new_dev_t()
            ii = vz.dev_t_if_info_get(rec)
            vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
            fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii))
            vz.dev_if_info_fil_fname_set(fil, os.environ["VZT_REPLAY"].encode())
            return rec, vz.dev_open(rec)

        def configure(dev, cache=8, rewind=False):
            cfg = vz.new_cap_cfg_t()
            vz.cap_cfg_t_cache_frames_cnt_set(cfg, cache)
            vz.cap_cfg_t_en_fdev_rewind_set(cfg, rewind)
            return vz.cap_config_set(dev, cfg)
"""


@pytest.fixture
def replay_env(make_replay):
    def env(n=3, size=256, fps=200):
        return {"VZT_REPLAY": str(make_replay(n, size, fps))}
    return env


def test_argument_that_closes_its_device(child, replay_env):
    # The close comes while a later argument converts: the call must not go
    # on with the device it converted first (freed, or another device's
    # record by then). The replay chip opens once at a time, so a device
    # opened meanwhile answers only once the first is really closed.
    out, err = child(START + """
        lens = vz.new_len_param_t()
        for name, v in (("cx", 0.5), ("cy", 0.5), ("fx", 1.0), ("fy", 1.0)):
            getattr(vz, "len_param_t_" + name + "_set")(lens, v)

        class Closer:
            def __init__(self, dev):
                self.dev, self.other = dev, None
            def close(self):
                vz.dev_close(self.dev)
                gc.collect()
                self.other = vz.dev_open_by_uri(uri)  # where the first one was, if it is gone
            def __index__(self):
                self.close()
                return vz.PARAM_FRAME_RATE
            def __array__(self, dtype=None):
                self.close()
                return np.full(4, 1.5, np.float32)

        CALLS = {
            "param_batch_get": lambda d, c: vz.param_batch_get(d, [c]),
            "reg_batch_read": lambda d, c: vz.reg_batch_read(d, 0, c, 4),
            "frame_get_pcl": lambda d, c: vz.frame_get_pcl(d, 12, c, 2, 2, lens),
        }
        for name, call in CALLS.items():
            for i in range(10):
                dev = vz.dev_open_by_uri(uri)
                c = Closer(dev)
                show("%s_%d" % (name, i), call, dev, c)
                show("%s_%d_after" % (name, i), vz.cap_is_ongoing, dev)
                vz.dev_close(c.other)
        again = vz.dev_open_by_uri(uri)
        show("reopen", vz.dev_t_product_get, again)
        vz.dev_close(again)
    """, env=replay_env())
    got = lines(out)
    assert got.pop("reopen") == "-> bytes"
    assert got == {"%s_%d%s" % (n, i, a): CLOSED for n in ("param_batch_get", "reg_batch_read", "frame_get_pcl")
                   for i in range(10) for a in ("", "_after")}


# How a callable's close reaches a request: the frame callable of the device
# closes it on the first frame; the error callable closes it at the end of
# a recording that does not rewind; a SIGALRM handler, which runs inside
# the first frame callable, closes it. Each notes the callables run by then.
CALLABLE_CLOSES = {
    "frame": """
        def on_frame(d, f):
            calls.append(1)
            if len(calls) == 1:
                vz.dev_close(d)
                closed_at.append(len(calls))
                show("inside", vz.cap_is_ongoing, d)
        vz.cap_set_callback_on_frame_ready(dev, on_frame)
    """,
    "error": """
        def on_error(d, code, arg):
            calls.append(1)
            vz.dev_close(d)
            closed_at.append(len(calls))
            show("inside", vz.cap_is_ongoing, d)
            return True
        vz.cap_set_callback_on_error(dev, on_error)
    """,
    "signal": """
        import signal
        def on_alarm(signum, stack):
            vz.dev_close(dev)
            closed_at.append(len(calls))
            show("inside", vz.cap_is_ongoing, dev)
        signal.signal(signal.SIGALRM, on_alarm)
        def on_frame(d, f):
            calls.append(1)
            if len(calls) == 1:
                signal.setitimer(signal.ITIMER_REAL, 0.01)
                while not closed_at:  # the handler runs here, between two steps
                    pass
        vz.cap_set_callback_on_frame_ready(dev, on_frame)
    """,
}


# The requests a callable runs in: each returns the frames it has.
REQUESTS = {
    "frames": "got = vz.cap_get_frames(dev, 5000, bytearray(5000 * 256), None)",
    "snapshot": "got = int(vz.cap_snapshot(dev, bytearray(256), None))",
    "frame": """
        got = 0
        while not closed_at:
            got = vz.cap_get_frame(dev, bytearray(256), None)""",
}


@pytest.mark.parametrize("how,record,asking", [
    ("frame", "library", "frames"), ("frame", "caller", "frames"), ("error", "caller", "frames"),
    ("signal", "library", "frames"), ("frame", "caller", "snapshot"), ("frame", "caller", "frame")])
def test_close_from_a_callable_ends_its_request(child, replay_env, how, record, asking):
    # A request for far more frames than the close leaves it (5000 frames
    # of a rewinding recording take 10 s; the error form would wait for
    # frames that never come) returns the frames it has once the callable
    # that closed the device returns, and runs no callable after it. The
    # device is closed then: its chip free for another recording, a
    # caller's record without its handle and free to open again.
    def block(code):
        return textwrap.indent(textwrap.dedent(code), " " * 8)

    code = START + """
        if RECORD == "library":
            rec, dev = None, vz.dev_open_by_uri(uri)
        else:
            rec, dev = open_rec()
        configure(dev, rewind=HOW != "error")
        calls, closed_at = [], []
""" + block(CALLABLE_CLOSES[how]) + """
        vz.cap_start(dev)
""" + block(REQUESTS[asking]) + """
        frames = 3 if HOW == "error" else closed_at[0]
        print("returned", got == frames, "callables_after_close", len(calls) - closed_at[0])
        show("after", vz.cap_stop, dev)
        show("close_again", vz.dev_close, dev)
        if rec is not None:
            show("handler", vz.dev_t_handler_get, rec)
            again = vz.dev_open(rec)
            show("reopen", vz.dev_t_product_get, again)
            vz.dev_close(again)
        other = vz.dev_open_by_uri(uri)
        show("chip_free", vz.dev_t_product_get, other)
        vz.dev_close(other)
    """
    out, err = child(code.replace("RECORD", repr(record)).replace("HOW", repr(how)), env=replay_env(n=3, fps=500),
                     timeout=60)
    got = lines(out)
    if record == "caller":
        assert (got.pop("handler"), got.pop("reopen")) == ("-> None", "-> bytes")
    assert got == {"returned": "True callables_after_close 0", "inside": CLOSED, "after": CLOSED,
                   "close_again": "-> None", "chip_free": "-> bytes"}


# The named records that carry the file name, copied from a device opened
# by URI into a caller's record: (what the copy is made of, the setter).
FILE_NAME_COPIES = {
    "if_info": ("vz.dev_t_if_info_get(dev)", "lambda rec, v: vz.dev_t_if_info_set(rec, v)"),
    "fil": ("vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(dev)))",
            "lambda rec, v: vz.dev_if_info_t_info_fil_set(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(rec)), v)"),
}


@pytest.mark.parametrize("member", sorted(FILE_NAME_COPIES))
def test_file_name_copied_from_a_record_of_the_library(child, replay_env, member):
    # The library frees its record's file name at the close; the caller's
    # record keeps a copy of its own, which reads and opens after it.
    source, setter = FILE_NAME_COPIES[member]
    out, err = child(START + """
        dev = vz.dev_open_by_uri(uri)
        rec = vz.new_dev_t()
        vz.dev_if_info_t_type_set(vz.dev_t_if_info_get(rec), vz.DEV_IF_FILE)
        (SETTER)(rec, SOURCE)
        vz.dev_close(dev)
        gc.collect()
        junk = [vz.dev_open_by_uri(b"file:///no/such/" + b"x" * 200) for _ in range(8)]
        fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(rec)))
        print("name", vz.dev_if_info_fil_fname_get(fil) == os.environ["VZT_REPLAY"].encode())
        again = vz.dev_open(rec)
        show("open", vz.dev_t_product_get, again)
        vz.dev_close(again)
        vz.delete_dev_t(rec)
    """.replace("SETTER", setter).replace("SOURCE", source), env=replay_env())
    assert lines(out) == {"name": "True", "open": "-> bytes"}


def test_device_the_close_could_not_take_stays_open(child, replay_env):
    # A callable waits for a lock that the closing thread holds: the close
    # gives up after its bound (20 s) and the device stays open, its caller's
    # record still guarded, and closes later. Until then the library bars its
    # calls as a closing device's: they raise.
    out, err = child(START + """
        rec, dev = open_rec()
        configure(dev)
        app_lock = threading.Lock()
        inside = threading.Event()

        def on_frame(d, f):
            inside.set()
            with app_lock:
                pass

        vz.cap_set_callback_on_frame_ready(dev, on_frame)
        vz.cap_start(dev)
        t = threading.Thread(target=lambda: vz.cap_get_frames(dev, 1, bytearray(1024), None))
        with app_lock:
            t.start()
            assert inside.wait(60)
            show("close", vz.dev_close, dev)
            show("kept", vz.cap_is_ongoing, dev)
            show("delete", vz.delete_dev_t, rec)
        t.join()
        show("product", vz.dev_t_product_get, dev)
        show("close_again", vz.dev_close, dev)
        show("closed", vz.cap_is_ongoing, dev)
        show("handler", vz.dev_t_handler_get, rec)
        show("delete_closed", vz.delete_dev_t, rec)
    """, env=replay_env(n=3, fps=50), timeout=300)
    assert lines(out) == {"close": "-> None", "kept": CLOSED, "delete": "! ValueError device is open",
                          "product": "-> bytes", "close_again": "-> None", "closed": CLOSED,
                          "handler": "-> None", "delete_closed": "-> None"}


def test_reopening_an_open_record_closes_the_device_first(child, replay_env):
    # The library closes a record's device inside a new open of the record:
    # what showed the old device's memory is refused (texts it put into a
    # caller's record are the record's own), the new device is another, and
    # a record the library allocated is not reopened (its close would free
    # it).
    out, err = child(START + """
        rec, dev = open_rec()
        lens = vz.lens_calib_config_get(dev)
        ident = vz.dev_info_t_id_get(vz.dev_get_info(dev, vz.new_dev_info_t()))
        uri_open = vz.dev_info_t_id_uri_get(ident)
        again = vz.dev_open(rec)
        show("again", vz.dev_t_product_get, again)
        show("old", vz.cap_is_ongoing, dev)
        show("lens", vz.lens_calib_cfg_en_2d_calib_get, lens)
        print("uri", vz.dev_info_t_id_uri_get(ident) == uri_open)  # a text of the module's own
        vz.dev_close(again)
        lib = vz.dev_open_by_uri(uri)
        show("lib_reopen", vz.dev_open, lib)
        show("lib", vz.dev_t_product_get, lib)
        vz.dev_close(lib)
    """, env=replay_env())
    assert lines(out) == {"again": "-> bytes", "old": CLOSED, "lens": CLOSED, "uri": "True",
                          "lib_reopen": "-> None", "lib": "-> bytes"}


def test_closed_devices_callables_are_released(child, replay_env):
    # Each callable holds 4 MB; the program keeps its device records and
    # drops the callables. Once closed (or, for a caller's record that never
    # opened, deleted), nothing holds them.
    out, err = child(START + """
        class Big:
            def __init__(self):
                self.payload = bytearray(4 << 20)
            def __call__(self, *args):
                return True

        kept, refs = [], []
        for i in range(20):
            rec, dev = open_rec() if i % 2 else (None, vz.dev_open_by_uri(uri))
            for setter in (vz.cap_set_callback_on_frame_ready, vz.cap_set_callback_on_error):
                cb = Big()
                refs.append(weakref.ref(cb))
                setter(dev, cb)
            kept.append((rec, dev))
            vz.dev_close(dev)
        never = vz.new_dev_t()  # the library refuses it; the module still held the callable
        cb = Big()
        refs.append(weakref.ref(cb))
        vz.cap_set_callback_on_frame_ready(never, cb)
        del cb, never
        gc.collect()
        print("alive", sum(r() is not None for r in refs), "of", len(refs))
    """, env=replay_env())
    assert out.split() == ["alive", "0", "of", "41"]


def test_callable_follows_its_device_not_its_address(child, replay_env):
    # A capture configuration saved from a device carries the bridge's
    # frame-ready function; a later device opened at that device's address
    # and given the configuration has no callable of its own, and none of
    # the closed device's answers for it.
    out, err = child(START + """
        calls, saved = [], {}
        for i in range(1000):
            dev = vz.dev_open_by_uri(uri)
            if int(dev) in saved:
                break
            vz.cap_set_callback_on_frame_ready(dev, lambda d, f, i=i: calls.append(i))
            cfg = vz.new_cap_cfg_t()
            vz.cap_config_get(dev, cfg)
            saved[int(dev)] = cfg
            vz.dev_close(dev)
        print("reused", int(dev) in saved)
        cfg = saved[int(dev)]
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        vz.cap_config_set(dev, cfg)
        vz.cap_start(dev)
        print("frames", vz.cap_get_frames(dev, 2, bytearray(1024), None), "calls", calls)
        vz.dev_close(dev)
    """, env=dict(replay_env(), ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:quarantine_size_mb=0"))
    assert out.split() == ["reused", "True", "frames", "2", "calls", "[]"]


@pytest.fixture
def two_replays(make_replay):
    return {"VZT_REPLAY": str(make_replay(40, 256, 100)),
            "VZT_REPLAY2": str(make_replay(40, 256, 100, "VZ-M1-REPLAY"))}


def test_callables_closing_each_others_device(child, two_replays):
    # Each device's frame callable closes the other device once both are
    # inside their callables: neither close waits for the other's request,
    # both take effect within seconds and both devices end closed.
    out, err = child(START + """
        import time
        a = vz.dev_open_by_uri(uri)
        b = vz.dev_open_by_uri(b"file://" + os.environ["VZT_REPLAY2"].encode())
        assert a is not None and b is not None
        both = threading.Barrier(2)
        took = {}

        def closer(other, name):
            def on_frame(d, f):
                if name in took:
                    return
                both.wait(60)
                t0 = time.monotonic()
                vz.dev_close(other)
                took[name] = time.monotonic() - t0
            return on_frame

        for dev, other, name in ((a, b, "a"), (b, a, "b")):
            configure(dev)
            vz.cap_set_callback_on_frame_ready(dev, closer(other, name))
            vz.cap_start(dev)

        def ask(dev):
            try:
                while True:
                    vz.cap_get_frames(dev, 2, bytearray(1024), None)
            except ValueError:
                pass

        threads = [threading.Thread(target=ask, args=(d,)) for d in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        # A close that waited for the other's request would give up at its
        # bound (20 s), the device left open.
        print("closes_fast", max(took.values()) < 20, "all_done", not any(t.is_alive() for t in threads))
        show("a", vz.cap_is_ongoing, a)
        show("b", vz.cap_is_ongoing, b)
        again = vz.dev_open_by_uri(uri)
        show("reopen", vz.dev_t_product_get, again)
    """, env=two_replays, timeout=300)
    got = lines(out)
    assert got == {"closes_fast": "True all_done True", "a": CLOSED, "b": CLOSED, "reopen": "-> bytes"}


def test_close_from_another_devices_callable_ends_that_request(child, two_replays):
    # A asks for 5000 frames (10 s) on a thread; B's frame callable closes
    # A once A's callable has run: A's request returns the frames it has,
    # runs at most the callable it was inside of, and A is closed.
    out, err = child(START + """
        a = vz.dev_open_by_uri(uri)
        b = vz.dev_open_by_uri(b"file://" + os.environ["VZT_REPLAY2"].encode())
        for dev in (a, b):
            configure(dev, rewind=True)
        a_calls, a_seen, closed_at, got = [], threading.Event(), [], []

        def on_a(d, f):
            a_calls.append(1)
            a_seen.set()

        def on_b(d, f):
            if not closed_at and a_seen.wait(60):
                vz.dev_close(a)
                closed_at.append(len(a_calls))

        vz.cap_set_callback_on_frame_ready(a, on_a)
        vz.cap_set_callback_on_frame_ready(b, on_b)
        vz.cap_start(a)
        vz.cap_start(b)
        t = threading.Thread(target=lambda: got.append(vz.cap_get_frames(a, 5000, bytearray(5000 * 256), None)))
        t.start()
        while not closed_at:
            vz.cap_get_frames(b, 1, bytearray(256), None)
        t.join(60)
        print("returned", got[0] <= len(a_calls) < 5000, "callables_after_close", len(a_calls) - closed_at[0] <= 1)
        show("a", vz.cap_is_ongoing, a)
        show("b", vz.cap_is_ongoing, b)
        vz.dev_close(b)
        again = vz.dev_open_by_uri(uri)
        show("reopen", vz.dev_t_product_get, again)
    """, env=two_replays, timeout=60)
    assert lines(out) == {"returned": "True callables_after_close True", "a": CLOSED, "b": "-> bool",
                          "reopen": "-> bytes"}


def test_second_close_waits_for_the_first(child, replay_env):
    # The first close waits for a callable that another thread holds up; a
    # second close on a third thread returns only once the device is
    # closed, so the recording opens again right after it. A close of a
    # closed device returns at once.
    out, err = child(START + """
        dev = vz.dev_open_by_uri(uri)
        configure(dev)
        inside, go_on = threading.Event(), threading.Event()

        def on_frame(d, f):
            inside.set()
            go_on.wait(60)

        vz.cap_set_callback_on_frame_ready(dev, on_frame)
        vz.cap_start(dev)
        req = threading.Thread(target=lambda: vz.cap_get_frames(dev, 1, bytearray(1024), None))
        req.start()
        assert inside.wait(60)
        first = threading.Thread(target=vz.dev_close, args=(dev,))
        first.start()
        res = []

        def second():
            vz.dev_close(dev)
            other = vz.dev_open_by_uri(uri)
            res.append(other is not None)
            if other is not None:
                vz.dev_close(other)

        sec = threading.Thread(target=second)
        sec.start()
        sec.join(0.5)  # a second close that does not wait is over by now
        go_on.set()
        for t in (req, first, sec):
            t.join(60)
        print("reopened", res)
        show("closed", vz.cap_is_ongoing, dev)
        show("close_closed", vz.dev_close, dev)
    """, env=replay_env(n=3, fps=50), timeout=300)
    assert lines(out) == {"reopened": "[True]", "closed": CLOSED, "close_closed": "-> None"}


def test_close_during_another_threads_open(child, replay_env):
    # dev_close(rec) while dev_open(rec) runs on another thread: whichever
    # the library did last, the module agrees. Open last: the device works;
    # close last: every call raises "device is closed".
    out, err = child(START + """
        seen = set()
        for i in range(60):
            rec = vz.new_dev_t()
            ii = vz.dev_t_if_info_get(rec)
            vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
            fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii))
            vz.dev_if_info_fil_fname_set(fil, os.environ["VZT_REPLAY"].encode())
            began, res = threading.Event(), []

            def opener():
                began.set()
                res.append(vz.dev_open(rec))

            t = threading.Thread(target=opener)
            t.start()
            began.wait(60)
            vz.dev_close(rec)
            t.join(60)
            dev = res[0]
            handler = vz.dev_t_handler_get(rec) is not None
            if dev is None:
                seen.add("open failed")
                continue
            try:
                works = vz.cap_start(dev)
                vz.cap_stop(dev)
                seen.add("open last" if works and handler else "mismatch: open, handler %s" % handler)
                vz.dev_close(dev)
            except ValueError as e:
                seen.add("close last" if str(e) == "device is closed" and not handler
                         else "mismatch: %s, handler %s" % (e, handler))
        print("seen", sorted(seen))
    """, env=replay_env(n=3, fps=50), timeout=300)
    seen = eval(lines(out)["seen"])
    assert all(not s.startswith("mismatch") for s in seen), seen


@pytest.mark.parametrize("when", ["after_close", "before_close"])
def test_configuration_read_from_one_device_applied_to_another(child, two_replays, tmp_path, when):
    # X records into a file; its configuration, read into a caller's record
    # with saving then turned off, goes to Y after X closed (or before, and
    # X closes then): the record and Y hold the file name, not X's copy of
    # it, which X's close frees.
    out, err = child(START + """
        name = os.environ["VZT_SAVED"].encode()
        x = vz.dev_open_by_uri(uri)
        y = vz.dev_open_by_uri(b"file://" + os.environ["VZT_REPLAY2"].encode())
        cfg = vz.new_cap_cfg_t()
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        vz.cap_cfg_t_en_save_replay_set(cfg, 1)
        vz.cap_cfg_t_fname_replay_set(cfg, name)
        show("x_set", vz.cap_config_set, x, cfg)
        got = vz.new_cap_cfg_t()
        vz.cap_config_get(x, got)
        vz.cap_cfg_t_en_save_replay_set(got, 0)
        if WHEN == "before_close":
            show("y_set", vz.cap_config_set, y, got)
        vz.dev_close(x)
        gc.collect()
        junk = [vz.dev_open_by_uri(b"file:///no/such/" + b"x" * 200) for _ in range(8)]
        if WHEN == "after_close":
            show("y_set", vz.cap_config_set, y, got)
        back = vz.new_cap_cfg_t()
        vz.cap_config_get(y, back)
        print("y", vz.cap_cfg_t_fname_replay_get(back) == name)
        print("record", vz.cap_cfg_t_fname_replay_get(got) == name)
        vz.dev_close(y)
    """.replace("WHEN", repr(when)), env=dict(two_replays, VZT_SAVED=str(tmp_path / "saved.oni")))
    assert lines(out) == {"x_set": "-> bool", "y_set": "-> bool", "record": "True", "y": "True"}


# Calls that a close on another thread meets (slowed before they reach the
# library, so that the close claims the device first in most rounds), and
# what each answer is called.
MET_BY_A_CLOSE = {
    "dev_get_info": ("lambda d: vz.dev_get_info(d, vz.new_dev_info_t())",
                     "lambda r: 'refused: None' if r is None else 'info'"),
    "cap_get_frames": ("lambda d: vz.cap_get_frames(d, 1, bytearray(256), None)",
                       "lambda r: 'refused: -1' if r == -1 else 'frames or a code'"),
}


@pytest.mark.parametrize("name", sorted(MET_BY_A_CLOSE))
def test_call_that_meets_a_close_raises(child, replay_env, name):
    # A thread calls again and again while the main thread closes the
    # device: each call answers as the library carried it out (a request
    # already waiting returns its frames or its code), or raises "device is
    # closed" as one that began after the close; the library's refusal
    # (None, -1 and "device is closing") never reaches the caller.
    call, answer = MET_BY_A_CLOSE[name]
    out, err = child(START + """
        call, answer = CALL, ANSWER
        seen = set()
        for i in range(20):
            dev = vz.dev_open_by_uri(uri)
            configure(dev, cache=4, rewind=True)
            vz.cap_start(dev)
            called = threading.Event()

            def again():
                while True:
                    try:
                        seen.add(answer(call(dev)))
                    except ValueError as e:
                        seen.add("raised: %s" % e)
                        return
                    finally:
                        called.set()

            t = threading.Thread(target=again)
            t.start()
            called.wait(60)
            vz.dev_close(dev)
            t.join(60)
        print("seen", sorted(seen))
    """.replace("CALL", call).replace("ANSWER", answer),
        env=dict(replay_env(n=40, fps=500), **slow_call_env("vezor_%s before 20" % name)))
    seen = eval(lines(out)["seen"])
    assert "raised: device is closed" in seen and not [s for s in seen if s.startswith("refused")], seen


# Calls a callable makes on a record that is not open, each answered with
# the library's failure value, and the records: a caller's record whose
# device closed, one never opened, and None.
INNER_CALLS = {
    "dev_get_info": "vz.dev_get_info(rec, vz.new_dev_info_t())",
    "cap_config_get": "vz.cap_config_get(rec, vz.new_cap_cfg_t())",
    "cap_start": "vz.cap_start(rec)",
    "dev_reset": "vz.dev_reset(rec, 0)",
    "param_batch_get": "vz.param_batch_get(rec, [vz.PARAM_FRAME_RATE])",
}
INNER_RECORDS = ("closed", "never", "none")
# The requests around the callable: a frame callable inside cap_get_frames
# and cap_snapshot, the error callable at the end of a recording that does
# not rewind, and a frame callable that raises after its call.
OUTER_REQUESTS = ("frames", "snapshot", "error", "raises")


def test_callables_call_on_a_record_not_open_leaves_its_request_alone(child, replay_env):
    # Each request runs once with a callable that calls nothing (the
    # baseline) and once per call and record: what the request returns or
    # raises must be the baseline's, and the inner call answers as the
    # library does.
    out, err = child(START + """
        closed_rec, dev = open_rec()
        vz.dev_close(dev)
        RECORDS = {"closed": closed_rec, "never": vz.new_dev_t(), "none": None}
        INNER = INNER_CALLS

        def run(request, inner, rec):
            answers = []

            def call():
                if inner:
                    answers.append(repr(eval(INNER[inner], {"vz": vz, "rec": rec})))

            def on_frame(d, f):
                call()
                if request == "raises":
                    raise KeyError("mine")

            def on_error(d, code, arg):
                call()
                return False

            dev = vz.dev_open_by_uri(uri)
            configure(dev, rewind=request != "error")
            if request == "error":
                vz.cap_set_callback_on_error(dev, on_error)
            else:
                vz.cap_set_callback_on_frame_ready(dev, on_frame)
            try:
                if request == "snapshot":
                    got = repr(vz.cap_snapshot(dev, bytearray(256), None))
                else:
                    vz.cap_start(dev)
                    got = repr(vz.cap_get_frames(dev, 2 if request != "error" else 5, bytearray(5 * 256), None))
            except Exception as e:
                got = "%s %s" % (type(e).__name__, e)
            after = repr(vz.cap_is_ongoing(dev))  # the device still answers
            vz.cap_stop(dev)
            vz.dev_close(dev)
            return got + " / " + after, sorted(set(answers))

        for request in REQUESTS:
            print(request, "baseline", run(request, None, None)[0])
            for inner in INNER:
                for name, rec in RECORDS.items():
                    got, answers = run(request, inner, rec)
                    print(request, inner + ":" + name, got)
                    print("answer", inner + ":" + name + ":" + request, answers)
    """.replace("INNER_CALLS", repr(INNER_CALLS)).replace("REQUESTS", repr(OUTER_REQUESTS)),
        env=replay_env(n=2, fps=500), timeout=300)
    baseline, got, answers = {}, {}, {}
    for line in out.splitlines():
        what, rest = line.split(" ", 1)
        key, value = rest.split(" ", 1)
        if what == "answer":
            answers[key] = value
        elif key == "baseline":
            baseline[what] = value
        else:
            got[(what, key)] = value
    assert baseline["raises"].startswith("KeyError 'mine'"), baseline
    assert baseline["frames"].startswith("2 ") and baseline["snapshot"].startswith("True "), baseline
    assert {k: v for k, v in got.items() if v != baseline[k[0]]} == {}
    failure = {"dev_get_info": "['None']", "cap_config_get": "['None']", "cap_start": "['False']",
               "dev_reset": "['False']", "param_batch_get": "['None']"}
    assert {k: v for k, v in answers.items() if v != failure[k.split(":")[0]]} == {}
