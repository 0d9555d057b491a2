"""Capture through the module on replay recordings: Python callables as
frame-ready and error callbacks, exceptions raised by them, the
interpreter lock released while the library waits, and records kept
alive by what the library returned."""
import gc
import sys
import threading
import time

import pytest

import _vezor as vz

SIZE = 256  # bytes per recorded frame


def open_replay(path, cache=8, rewind=0):
    dev = vz.dev_open_by_uri(b"file://" + str(path).encode())
    assert dev is not None
    cfg = vz.new_cap_cfg_t()
    vz.cap_cfg_t_cache_frames_cnt_set(cfg, cache)
    vz.cap_cfg_t_en_fdev_rewind_set(cfg, rewind)
    assert vz.cap_config_set(dev, cfg) is True
    return dev


@pytest.fixture
def replay(make_replay):
    devs = []

    def opener(n, fps=200, **kw):
        dev = open_replay(make_replay(n, SIZE, fps), **kw)
        devs.append(dev)
        return dev

    yield opener
    for dev in devs:
        vz.cap_stop(dev)
        vz.dev_close(dev)


def frame_idx(frame):
    return vz.frame_info_t_frame_idx_get(vz.frame_t_frame_info_get(frame))


def test_frame_ready_callable_per_frame_on_callers_thread(replay):
    dev = replay(5)
    calls, kept = [], []

    def on_frame(d, frame):
        calls.append((vz.dev_t_product_get(d), frame_idx(frame), threading.get_ident()))
        kept.append(frame)

    vz.cap_set_callback_on_frame_ready(dev, on_frame)
    assert vz.cap_start(dev) is True
    buf = bytearray(4 * SIZE)
    assert vz.cap_get_frames(dev, 3, buf, None) == 3
    assert [c[1] for c in calls] == [1, 2, 3]
    assert {c[0] for c in calls} == {b"VZ-K0-REPLAY"}
    assert {c[2] for c in calls} == {threading.get_ident()}
    # A frame proxy kept past its callback still reads its own information.
    gc.collect()
    assert [frame_idx(f) for f in kept] == [1, 2, 3]
    assert vz.frame_info_t_frame_size_get(vz.frame_t_frame_info_get(kept[0])) == SIZE


@pytest.mark.parametrize("answer,goes_on", [("True", True), ("1", False), ("False", False), ("None", False)])
def test_error_callable_answer_decides(child, make_replay, tmp_path, answer, goes_on):
    # At the end of the file the error callable is asked whether capture goes
    # on; the library logs its decision to stop.
    path = make_replay(2, SIZE, 20)
    log = tmp_path / "child.log"
    out, err = child("""
        import _vezor as vz
        vz.init(%r)
        vz.log_cfg(7, 1, 7)
        dev = vz.dev_open_by_uri(b"file://" + %r)
        cfg = vz.new_cap_cfg_t()
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 8)
        vz.cap_config_set(dev, cfg)
        errors = []
        def on_error(d, code, arg):
            errors.append((vz.dev_t_product_get(d), code, arg))
            return %s
        vz.cap_set_callback_on_error(dev, on_error)
        vz.cap_start(dev)
        got = 0
        for _ in range(10):
            got += max(vz.cap_get_frames(dev, 1, bytearray(%d), None), 0)
        vz.cap_stop(dev)
        vz.dev_close(dev)
        vz.uninit()
        print(got, errors)
    """ % (str(log).encode(), str(path).encode(), answer, SIZE))
    assert out.strip() == "2 [(b'VZ-K0-REPLAY', %d, None)]" % vz.VEZOR_ERR_CAP_EOF
    stopped = "error cb return false to stop capture" in log.read_text(errors="replace")
    assert stopped is not goes_on


def test_exception_of_a_callable_is_the_calls_result(replay):
    dev = replay(6)
    calls = []

    def on_frame(d, frame):
        calls.append(frame_idx(frame))
        raise KeyError("from the callback")

    vz.cap_set_callback_on_frame_ready(dev, on_frame)
    assert vz.cap_start(dev) is True
    time.sleep(0.1)  # several frames ready for one request
    with pytest.raises(KeyError, match="from the callback"):
        vz.cap_get_frames(dev, 3, bytearray(4 * SIZE), None)
    assert calls == [1]  # no further callable runs for that request


def test_exception_of_the_error_callable_is_the_calls_result(replay):
    dev = replay(2, fps=20)

    def on_error(d, code, arg):
        raise RuntimeError("bad error handler")

    vz.cap_set_callback_on_error(dev, on_error)
    assert vz.cap_start(dev) is True
    with pytest.raises(RuntimeError, match="bad error handler"):
        for _ in range(10):
            vz.cap_get_frames(dev, 1, bytearray(SIZE), None)


def test_setting_callables_holds_one_reference(replay):
    dev = replay(2)

    def first(d, f):
        pass

    def second(d, f):
        pass

    base1, base2 = sys.getrefcount(first), sys.getrefcount(second)
    vz.cap_set_callback_on_frame_ready(dev, first)
    assert sys.getrefcount(first) == base1 + 1
    vz.cap_set_callback_on_frame_ready(dev, second)
    assert (sys.getrefcount(first), sys.getrefcount(second)) == (base1, base2 + 1)
    # A native pointer (None here) is passed straight to the library; the
    # kept callable stays, and Python code in user_data0 is never touched.
    vz.cap_set_callback_on_frame_ready(dev, None)
    assert sys.getrefcount(second) == base2 + 1
    vz.dev_t_user_data0_set(dev, vz.new_vz_u8_p(1))
    assert vz.cap_start(dev) is True
    assert vz.cap_get_frames(dev, 1, bytearray(SIZE), None) == 1


def test_lock_released_while_the_library_waits(replay):
    dev = replay(20, fps=2)  # one frame per half second
    assert vz.cap_start(dev) is True
    inside = [False]
    ticks = [0]  # the other thread's turns while a call was inside the library
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            if inside[0]:
                ticks[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    # A call that kept the lock would let the other thread take at most the
    # one turn that falls between raising the mark and entering the library:
    # more turns than calls shows the lock let go. How many turns a loaded
    # machine grants is its own affair, so the calls go on until then, or
    # until a bound only a lock held for good reaches.
    calls = n = 0
    try:
        t0 = time.monotonic()
        while (n < 2 or ticks[0] <= calls + 20) and time.monotonic() - t0 < 60:
            inside[0] = True
            got = vz.cap_get_frames(dev, 1, bytearray(SIZE), None)
            inside[0] = False
            calls += 1
            n += max(got, 0)
        waited = time.monotonic() - t0
    finally:
        stop.set()
        t.join()
    assert n >= 2 and waited > 0.3  # two frames at 2 frames/s are half a second apart
    assert ticks[0] > calls + 20, (ticks[0], calls)


def test_records_the_library_returns_keep_theirs_alive(child, make_replay):
    path = make_replay(3, SIZE, 200)
    out, err = child("""
        import gc, _vezor as vz
        vz.init(b"")
        vz.log_cfg(7, 7, 7)
        rec = vz.new_dev_t()
        info = vz.dev_t_if_info_get(rec)
        vz.dev_if_info_t_type_set(info, vz.DEV_IF_FILE)
        fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(info))
        vz.dev_if_info_fil_fname_set(fil, %r)
        dev = vz.dev_open(rec)
        del rec, info, fil
        gc.collect()
        junk = [vz.new_dev_t() for _ in range(64)]
        out = vz.dev_get_info(dev, vz.new_dev_info_t())
        gc.collect()
        junk += [vz.new_dev_info_t() for _ in range(16)]
        vals = vz.param_batch_get(dev, [vz.PARAM_MOD_FREQ, vz.PARAM_FRAME_RATE])
        print(vz.dev_t_product_get(dev).decode(),
              vz.dev_info_t_desc_product_get(vz.dev_info_t_desc_get(out)).decode(),
              [vz.param_val_u_mod_freq_get(v) for v in vals])
        vz.dev_close(dev)
        vz.uninit()
    """ % str(path).encode())
    assert out.split() == ["VZ-K0-REPLAY", "VZ-K0-REPLAY", "[12000000,", "200]"]


def test_buffer_stays_locked_during_the_call(replay):
    # A callable that tries to resize the frame buffer of the running call
    # is refused: the library keeps writing into memory that stays put.
    dev = replay(3)
    buf = bytearray(4 * SIZE)
    refused = []

    def on_frame(d, frame):
        try:
            buf.extend(b"x" * 4096)
        except BufferError as e:
            refused.append(str(e))

    vz.cap_set_callback_on_frame_ready(dev, on_frame)
    assert vz.cap_start(dev) is True
    assert vz.cap_get_frames(dev, 2, buf, None) == 2
    assert len(refused) == 2 and len(buf) == 4 * SIZE
    buf.extend(b"x")  # free again once the call returned
