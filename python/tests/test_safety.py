"""Plain Python never kills the interpreter or reaches freed memory through
the module: None in any argument, null records and arrays, pointers that
outlive their array or device, read-only destinations, short arrays, dicts
changed while they are read, deleted arrays and records. Cases that could crash run in a child
interpreter; the child prints one line per call (the result, or the
exception's type and text) and the parent compares them."""
import ctypes
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import _vezor as vz
from vzpy import SHOW, lines


def test_null_record_or_array_raises_before_memory_is_touched(child):
    out, err = child(SHOW + """
        import _vezor as vz
        d = vz.dev_open_by_uri(b"file:///no/such.oni")
        show("open", lambda: d)
        show("product", vz.dev_t_product_get, d)
        show("product_set", vz.dev_t_product_set, None, b"x")
        show("if_info", vz.dev_t_if_info_get, None)
        show("nested", vz.dev_if_info_t_info_get, None)
        show("dcoef", vz.len_param_t_dcoef_get, None)
        show("getitem", vz.vz_u8_p___getitem__, None, 0)
        show("setitem", vz.vz_f64_p___setitem__, None, 0, 1.0)
        show("cast", vz.vz_i32_p_cast, None)
        show("delete", vz.delete_dev_t, None)
        show("delete_arr", vz.delete_vz_u8_p, None)
    """)
    got = lines(out)
    assert got.pop("open") == "-> None"
    assert got.pop("delete") == got.pop("delete_arr") == "-> None"  # destructors accept None
    assert got == {
        "product": "! ValueError invalid null reference in method 'dev_t_product_get', argument 1 of type 'vezor_dev_t *'",
        "product_set": "! ValueError invalid null reference in method 'dev_t_product_set', argument 1 of type 'vezor_dev_t *'",
        "if_info": "! ValueError invalid null reference in method 'dev_t_if_info_get', argument 1 of type 'vezor_dev_t *'",
        "nested": "! ValueError invalid null reference in method 'dev_if_info_t_info_get', argument 1 of type 'vezor_dev_if_info_t *'",
        "dcoef": "! ValueError invalid null reference in method 'len_param_t_dcoef_get', argument 1 of type 'vezor_len_param_t *'",
        "getitem": "! ValueError invalid null reference in method 'vz_u8_p___getitem__', argument 1 of type 'vz_u8_p *'",
        "setitem": "! ValueError invalid null reference in method 'vz_f64_p___setitem__', argument 1 of type 'vz_f64_p *'",
        "cast": "! ValueError invalid null reference in method 'vz_i32_p_cast', argument 1 of type 'vz_i32_p *'",
    }


def test_none_in_every_argument_of_every_function(make_replay, tmp_path):
    # none_sweep.py calls every public function with one to six arguments,
    # None in each position and values the function accepts in the others
    # (an open replay device where a library call takes one), announcing
    # each call first: a crash ends the child, and its last announced call
    # is the culprit. An exception the wrapper should never raise is
    # reported as "raised".
    script = os.path.join(os.path.dirname(__file__), "none_sweep.py")
    proc = subprocess.run([sys.executable, script, str(make_replay(3, 256, 200))], capture_output=True, text=True,
                          timeout=600, cwd=tmp_path)  # the files its calls write stay there
    out = proc.stdout.splitlines()
    last = next((l[5:] for l in reversed(out) if l.startswith("call ")), "nothing")
    assert proc.returncode == 0, "%s ended the child with status %d:\n%s" % (last, proc.returncode, proc.stderr[-3000:])
    assert [l for l in out if l.startswith("swept ")], proc.stderr[-3000:]
    assert [l for l in out if l.startswith("raised ")] == []
    # The sweep reached the filled records and their getters' argouts.
    for call in ("cap_config_get(DEV, None)", "cap_config_set(DEV, None)", "get_cur_use_case(DEV, None)",
                 "dev_get_info(DEV, None)", "cap_get_frames(DEV, int, bytearray, None)"):
        assert "call " + call in out
    # Where the library takes a null record, None gets its failure value.
    dev = vz.dev_open_by_uri(b"file://" + str(make_replay(3, 256, 200)).encode())
    try:
        got = [f(d, None) for d in (dev, None)
               for f in (vz.cap_config_get, vz.cap_config_set, vz.get_cur_use_case, vz.dev_get_info)]
    finally:
        vz.dev_close(dev)
    assert got == [None, False, -1, None] * 2


def test_cast_pointer_keeps_its_array_alive(child, tmp_path):
    # The only reference to the array is the pointer cast from it: the
    # library writes the width into memory that must still be the array's.
    img = np.arange(12, dtype=np.float32) / 8
    path = str(tmp_path / "dist.bin").encode()
    fd = vz.file_open(path, b"wb")
    assert vz.frame_save_distance(fd, vz.VEZOR_FRAME_SAVE_FLOAT32, img, 4, 3) is True
    vz.file_close(fd)
    out, err = child("""
        import gc, _vezor as vz, vezor
        def load(w, h):
            fd = vz.file_open(%r, b"rb")
            n = vz.frame_load_distance(fd, 12, w, h)[0]
            vz.file_close(fd)
            return n
        w = vz.vz_i32_p_cast(vz.new_vz_i32_p(1))
        h = vezor.vz_i32_p(1).cast()       # the proxy-class module alike
        gc.collect()
        junk = [vz.new_vz_i32_p(1) for _ in range(256)]
        print(load(w, h), load(vz.vz_i32_p_cast(vz.new_vz_i32_p(1)), None))
        view = vz.vz_i32_p_frompointer(w)  # reads what was written
        h_view = vezor.vz_i32_p.frompointer(h)
        print(vz.vz_i32_p___getitem__(view, 0), h_view[0])
        del w, h
        gc.collect()
        junk += [vz.new_vz_i32_p(1) for _ in range(256)]
        print(vz.vz_i32_p___getitem__(view, 0), h_view[0])
    """ % path)
    assert out.split() == ["12", "12", "4", "3", "4", "3"]


def test_calls_on_a_closed_device_raise(child, make_replay):
    path = make_replay(3)
    out, err = child(SHOW + """
        import _vezor as vz
        vz.init(b"")
        vz.log_cfg(7, 7, 7)
        uri = b"file://" + %r
        dev = vz.dev_open_by_uri(uri)
        info = vz.dev_get_info(dev, vz.new_dev_info_t())
        cal = vz.dev_info_t_calib_get(info)
        ident = vz.dev_info_t_id_get(info)
        freqs = vz.vz_u32_p_frompointer(vz.dev_info_t_calib_freq_list_get(cal))
        if_info = vz.dev_t_if_info_get(dev)
        lens = vz.lens_calib_config_get(dev)
        seen = []
        vz.cap_set_callback_on_frame_ready(dev, lambda d, f: seen.append(d))
        show("uri_open", vz.dev_info_t_id_uri_get, ident)
        show("freq_open", vz.vz_u32_p___getitem__, freqs, 0)
        vz.cap_start(dev)
        vz.cap_get_frames(dev, 1, bytearray(256), None)
        vz.cap_stop(dev)
        vz.dev_close(dev)
        show("close", vz.dev_close, dev)
        show("cap_start", vz.cap_start, dev)
        show("callback", vz.cap_set_callback_on_error, dev, print)
        show("product", vz.dev_t_product_get, dev)
        show("member", vz.dev_if_info_t_type_get, if_info)
        show("lens", vz.lens_calib_cfg_en_2d_calib_get, lens)
        show("freq", vz.vz_u32_p___getitem__, freqs, 0)
        show("freq_get", vz.dev_info_t_calib_freq_list_get, cal)
        print("uri", vz.dev_info_t_id_uri_get(ident) == uri)  # the record's own copy
        show("cb_dev", vz.dev_t_product_get, seen[0])
        show("n_freq", vz.dev_info_t_calib_n_freq_get, cal)  # the caller's own copy
        # A caller's record is the caller's: it opens again after a close.
        rec = vz.new_dev_t()
        ii = vz.dev_t_if_info_get(rec)
        vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
        fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii))
        vz.dev_if_info_fil_fname_set(fil, %r)
        first = vz.dev_open(rec)
        vz.dev_close(first)
        show("first", vz.dev_t_product_get, first)
        again = vz.dev_open(rec)
        show("again", vz.dev_t_product_get, again)
        show("rec", vz.dev_t_product_get, rec)
        show("delete_open", vz.delete_dev_t, rec)  # the library still uses it
        vz.dev_close(rec)
        show("again_closed", vz.cap_is_ongoing, again)
        show("delete_closed", vz.delete_dev_t, rec)
        vz.uninit()
    """ % (str(path).encode(), str(path).encode()))
    got = lines(out)
    closed = "! ValueError device is closed"
    assert got.pop("uri_open") == got.pop("again") == got.pop("rec") == "-> bytes"
    assert got.pop("freq_open") == "-> int"
    assert got.pop("n_freq") == "-> int"
    assert got.pop("uri") == "True"
    assert got.pop("delete_open") == "! ValueError device is open"
    assert got.pop("delete_closed") == "-> None"
    assert got.pop("close") == "-> None"  # closing a closed device does nothing
    assert got == dict.fromkeys(["cap_start", "callback", "product", "member", "lens", "freq", "freq_get",
                                 "cb_dev", "first", "again_closed"], closed)


def writable_buffer_error(obj):
    """The exception the buffer protocol itself raises when a writable buffer
    of 'obj' is asked for."""
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes, get.restype = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int], ctypes.c_int
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    try:
        get(obj, view, 1)  # PyBUF_WRITABLE
    except Exception as e:
        return e
    ctypes.pythonapi.PyBuffer_Release(view)
    return None


def read_only_buffers(tmp_path):
    """(label, read-only uint16 4 x 4 array) pairs, and the bytes behind one."""
    backing = bytes(range(32))
    path = tmp_path / "ro.bin"
    path.write_bytes(backing)
    frozen = np.ones((4, 4), np.uint16)
    frozen.flags.writeable = False
    return backing, [("bytes", np.frombuffer(backing, np.uint16).reshape(4, 4)),
                     ("memmap", np.memmap(path, np.uint16, "r", shape=(4, 4))),
                     ("frozen", frozen)]


def test_in_place_destination_must_be_writable(child, tmp_path):
    backing, cases = read_only_buffers(tmp_path)
    src = np.full((4, 4), 1000, np.uint16)
    for label, dst in cases:
        before = dst.copy()
        want = writable_buffer_error(dst)
        assert want is not None
        with pytest.raises(type(want)) as info:
            vz.vzalgo_gauss2d_iir_u16(dst, src, 1.0)
        assert str(info.value) == str(want)
        assert np.array_equal(dst, before), label
    assert backing == bytes(range(32))
    ro = np.zeros((4, 4), np.float32)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        vz.vzalgo_gauss2d_iir_f32(ro, np.ones((4, 4), np.float32), 1.0)
    assert not ro.any()
    # A memory map opened read-only is refused, not written (in a child:
    # writing to it is a crash).
    out, err = child("""
        import numpy as np, _vezor as vz
        m = np.memmap(%r, np.uint16, "r", shape=(4, 4))
        try:
            vz.vzalgo_gauss2d_iir_u16(m, np.zeros((4, 4), np.uint16), 1.0)
        except ValueError:
            print("refused")
    """ % str(tmp_path / "ro.bin"))
    assert out.strip() == "refused"


def test_array_member_setter_refuses_a_shorter_array(child):
    # An over-read crashes only now and then: in a child, so that it fails
    # one case when it does.
    out, err = child(SHOW + """
        import _vezor as vz
        # (setter, record maker, member length, array class, cast to a pointer)
        MEMBERS = [
            ("len_param_t_dcoef_set", vz.new_len_param_t, 16, "vz_f32_p", False),
            ("dev_ver_u_version_set", vz.new_dev_ver_u, 4, "vz_u16_p", True),
            ("use_case_info_t_mod_freqs_set", vz.new_use_case_info_t, 4, "vz_u32_p", True),
            ("frame_info_t_reserved2_set", vz.new_frame_info_t, 14, "vz_u32_p", True),
            ("dev_info_t_id_serial_set", lambda: vz.dev_info_t_id_get(vz.new_dev_info_t()), 3, "vz_u32_p", True),
            ("param_val_u_info_serial_serial_set", lambda: vz.param_val_u_info_serial_get(vz.new_param_val_u()),
             3, "vz_u32_p", True),
        ]
        for setter, make, n, cls, cast in MEMBERS:
            rec = make()
            as_ptr = getattr(vz, cls + "_cast") if cast else (lambda a: a)
            full = getattr(vz, "new_" + cls)(n)
            for i in range(n):
                getattr(vz, cls + "___setitem__")(full, i, i + 1)
            getattr(vz, setter)(rec, as_ptr(full))
            show(setter, getattr(vz, setter), rec, as_ptr(getattr(vz, "new_" + cls)(n - 1)))
            # Nothing was copied; a pointer of unknown length keeps today's rule.
            back = getattr(vz, setter[:-4] + "_get")(rec)
            if not isinstance(back, list):
                view = getattr(vz, cls + "_frompointer")(back)
                back = [getattr(vz, cls + "___getitem__")(view, i) for i in range(n)]
                getattr(vz, setter)(make(), getattr(vz, setter[:-4] + "_get")(rec))
            print(setter + "_kept", back == list(range(1, n + 1)))
    """)
    want = {}
    for setter, member, ctype, n in (("len_param_t_dcoef_set", "dcoef", "float [16]", 16),
                                     ("dev_ver_u_version_set", "version", "uint16_t [4]", 4),
                                     ("use_case_info_t_mod_freqs_set", "mod_freqs", "uint32_t [4]", 4),
                                     ("frame_info_t_reserved2_set", "reserved2", "uint32_t [14]", 14),
                                     ("dev_info_t_id_serial_set", "serial", "uint32_t [3]", 3),
                                     ("param_val_u_info_serial_serial_set", "serial", "uint32_t [3]", 3)):
        want[setter] = ("! ValueError in method '%s', variable '%s' of type '%s' needs %d elements, the array "
                        "holds %d" % (setter, member, ctype, n, n - 1))
        want[setter + "_kept"] = "True"
    assert lines(out) == want


@pytest.mark.parametrize("cls,count", [("vz_u64_p", 2**62), ("vz_u8_p", 2**63), ("vz_f64_p", 2**64 - 1)])
def test_impossible_array_raises_memory_error(cls, count):
    with pytest.raises(MemoryError):
        getattr(vz, "new_" + cls)(count)


def test_param_batch_set_holds_what_it_converts(child):
    # A key whose conversion empties the dict: the value the module is about
    # to copy must still be the one the dict held.
    out, err = child("""
        import gc, _vezor as vz
        class Key:
            def __init__(self, d): self.d = d
            def __index__(self):
                self.d.clear()
                gc.collect()
                self.junk = [vz.new_frame_info_t() for _ in range(64)]
                return vz.PARAM_MOD_FREQ
        for _ in range(20):
            d = {}
            d[Key(d)] = vz.new_param_val_u()
            r = vz.param_batch_set(None, d)
        grow = {}
        class Grow:
            def __index__(self):
                for i in range(100):
                    grow[1000 + i] = vz.new_param_val_u()
                return 1
        grow[Grow()] = vz.new_param_val_u()
        print(r, vz.param_batch_set(None, grow))
    """)
    assert out.split() == ["False", "False"]


def test_deleted_arrays_and_records_raise_on_use(child):
    out, err = child(SHOW + """
        import _vezor as vz
        a = vz.new_vz_u8_p(64)
        p = vz.vz_u8_p_cast(a)
        view = vz.vz_u8_p_frompointer(p)
        d = vz.new_dev_t()
        ii = vz.dev_t_if_info_get(d)
        vz.delete_vz_u8_p(a)
        vz.delete_dev_t(d)
        junk = [vz.new_vz_u8_p(64) for _ in range(64)] + [vz.new_dev_t() for _ in range(64)]
        show("getitem", vz.vz_u8_p___getitem__, a, 0)
        show("setitem", vz.vz_u8_p___setitem__, a, 0, 1)
        show("cast", vz.vz_u8_p_cast, a)
        show("view", vz.vz_u8_p___getitem__, view, 0)
        show("frompointer", vz.vz_u8_p_frompointer, p)
        show("product", vz.dev_t_product_get, d)
        show("member", vz.dev_if_info_t_type_get, ii)
        show("delete_again", vz.delete_vz_u8_p, a)
        print("address", int(a), int(d))
    """)
    got = lines(out)
    deleted = "! ValueError in method '%s', argument 1 of type '%s' points into memory that was deleted"
    assert got == {
        "getitem": "! ValueError invalid null reference in method 'vz_u8_p___getitem__', argument 1 of type 'vz_u8_p *'",
        "setitem": "! ValueError invalid null reference in method 'vz_u8_p___setitem__', argument 1 of type 'vz_u8_p *'",
        "cast": "! ValueError invalid null reference in method 'vz_u8_p_cast', argument 1 of type 'vz_u8_p *'",
        "view": deleted % ("vz_u8_p___getitem__", "vz_u8_p *"),
        "frompointer": deleted % ("vz_u8_p_frompointer", "uint8_t *"),
        "product": "! ValueError invalid null reference in method 'dev_t_product_get', argument 1 of type 'vezor_dev_t *'",
        "member": deleted % ("dev_if_info_t_type_get", "vezor_dev_if_info_t *"),
        "delete_again": "-> None",
        "address": "0 0",
    }


def test_frompointer_arrays_keep_their_unbounded_index():
    a = vz.new_vz_u16_p(8)
    view = vz.vz_u16_p_frompointer(vz.vz_u16_p_cast(a))
    vz.vz_u16_p___setitem__(view, 7, 9)
    assert vz.vz_u16_p___getitem__(view, 7) == 9  # no count of its own


def test_output_arrays_start_zeroed():
    # The freed block of a large array is the next one's: a failed call must
    # not hand its old contents back.
    n = 1 << 15
    for fn, args in ((vz.frame_get_dist_u16, (None, n, b"", vz.new_frame_info_t())),
                     (vz.frame_get_distance, (None, n, b"", vz.new_frame_info_t())),
                     (vz.frame_get_pcl, (None, n, np.zeros(4, np.float32), 2, 2, None)),
                     (vz.cmap_gray_u16_to_IR, (n, np.zeros(0, np.uint16), 0)),
                     (vz.reg_batch_read, (None, 1, 0, n))):
        for _ in range(3):
            junk = np.full(n * 4, 0xFF, np.uint8)
            del junk
            gc.collect()
            res, out = fn(*args)
            assert not out.any(), fn.__name__


def test_u8_cast_is_a_uint8_pointer():
    assert "'uint8_t *'" in repr(vz.vz_u8_p_cast(vz.new_vz_u8_p(1)))
    view = vz.vz_u8_p_frompointer(vz.vz_u8_p_cast(vz.new_vz_u8_p(2)))
    vz.vz_u8_p___setitem__(view, 1, 5)
    assert vz.vz_u8_p___getitem__(view, 1) == 5


def test_constants_in_their_order():
    names = [n for n in vars(vz) if n.startswith(("VZ_", "VEZOR_ERR_CAP_", "DEV_IF_"))]
    head = ["VZ_NAME", "VZ_VERSION_MAJOR", "VZ_VERSION_MINOR", "VZ_VERSION_REV", "VZ_VERSION_STR",
            "VEZOR_ERR_CAP_FRAME_DISCARD", "VEZOR_ERR_CAP_WRONG_STATE", "VEZOR_ERR_CAP_CANCEL",
            "VEZOR_ERR_CAP_TIMEOUT", "VEZOR_ERR_CAP_STALL", "VEZOR_ERR_CAP_ERROR", "VEZOR_ERR_CAP_EOF",
            "VEZOR_ERR_CAP_UNKNOWN", "VZ_SEEK_SET", "VZ_SEEK_CUR", "VZ_SEEK_END", "DEV_IF_USB"]
    assert names[:len(head)] == head
    every = list(vars(vz))
    assert every.index("VZ_SEEK_END") + 1 == every.index("DEV_IF_USB")


def test_record_deleted_while_another_threads_call_uses_it(child, make_replay):
    # The destructor runs on another thread while a call is inside the
    # library with the record: the memory stays until that call returns
    # (under AddressSanitizer a read of it after the free stops the child).
    # The frame record form is made deterministic by its callable; the
    # others race the delete against a call in progress, many times.
    path = make_replay(3, 256, 50)
    out, err = child(SHOW + """
        import os, threading
        import numpy as np
        import _vezor as vz
        vz.init(b"")
        vz.log_cfg(7, 7, 7)
        path = %r
        uri = b"file://" + path

        # A frame record filled by a request that goes on after its first
        # frame's callable, which waits until the record is deleted.
        dev = vz.dev_open_by_uri(uri)
        cfg = vz.new_cap_cfg_t()
        vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
        vz.cap_config_set(dev, cfg)
        inside, deleted = threading.Event(), threading.Event()
        def on_frame(d, f):
            inside.set()
            deleted.wait(60)
        vz.cap_set_callback_on_frame_ready(dev, on_frame)
        frame = vz.new_frame_t()
        vz.cap_start(dev)
        got = []
        t = threading.Thread(target=lambda: got.append(vz.cap_get_frames(dev, 3, bytearray(3 * 256), frame)))
        t.start()
        inside.wait(60)
        show("delete_frame_t", vz.delete_frame_t, frame)
        deleted.set()
        t.join()
        print("frames", got[0])
        show("frame_after", vz.frame_t_frame_info_get, frame)
        vz.dev_close(dev)

        def race(label, call, make, delete, rounds=150):
            # 'call(rec)' on a thread, 'delete(rec)' here as soon as it began.
            outcomes = set()
            for _ in range(rounds):
                rec = make()
                began = threading.Event()
                res = []
                def run():
                    began.set()
                    try:
                        call(rec)
                        res.append("ok")
                    except ValueError as e:
                        res.append(str(e).split(" of type")[-1])
                th = threading.Thread(target=run)
                th.start()
                began.wait(60)
                try:
                    delete(rec)
                except ValueError as e:  # a record open as a device stays
                    res.append("delete: " + str(e))
                th.join()
                outcomes |= set(res)
            print(label, sorted(outcomes))

        def new_rec():
            rec = vz.new_dev_t()
            ii = vz.dev_t_if_info_get(rec)
            vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
            fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(ii))
            vz.dev_if_info_fil_fname_set(fil, path)
            return rec

        def open_and_close(rec):
            d = vz.dev_open(rec)
            if d is not None:
                vz.dev_close(d)
        race("delete_dev_t", open_and_close, new_rec, vz.delete_dev_t, 60)
        # An open of an open record closes its device first: the record may
        # be deleted from then on, while the open goes on with it.
        def opened_rec():
            rec = new_rec()
            vz.dev_open(rec)
            return rec
        race("delete_dev_t_reopened", open_and_close, opened_rec, vz.delete_dev_t)

        dev = vz.dev_open_by_uri(uri)
        raw = bytes(256)
        def new_info():
            info = vz.new_frame_info_t()
            vz.frame_info_t_width_set(info, 8)
            vz.frame_info_t_height_set(info, 16)
            vz.frame_info_t_frame_format_set(info, 2)
            return info
        race("delete_frame_info_t", lambda i: [vz.frame_get_dist_u16(dev, 128, raw, i) for _ in range(20)],
             new_info, vz.delete_frame_info_t)
        dist = np.full(640 * 480, 1.5, np.float32)
        def new_lens():
            lens = vz.new_len_param_t()
            for name, v in (("cx", 320.0), ("cy", 240.0), ("fx", 500.0), ("fy", 500.0)):
                getattr(vz, "len_param_t_%%s_set" %% name)(lens, v)
            return lens
        race("delete_len_param_t", lambda l: vz.frame_get_pcl(dev, 3 * 640 * 480, dist, 640, 480, l),
             new_lens, vz.delete_len_param_t, 60)
        vz.dev_close(dev)
        vz.uninit()
    """ % str(path).encode(), timeout=600)
    got = lines(out)
    assert got.pop("delete_frame_t") == "-> None"
    assert got.pop("frames") == "3"  # the request filled the record to its end
    assert got.pop("frame_after").startswith("! ValueError invalid null reference")
    for label, ty in (("delete_dev_t", "vezor_dev_t"), ("delete_dev_t_reopened", "vezor_dev_t"),
                      ("delete_frame_info_t", "vezor_frame_info_t"),
                      ("delete_len_param_t", "vezor_len_param_t")):
        # The call ran with the record, or was refused before it touched it;
        # an open device's record is not deleted.
        allowed = {"ok", " '%s *' points into memory that was deleted" % ty, " '%s *'" % ty}
        if ty == "vezor_dev_t":
            allowed.add("delete: device is open")
        assert set(eval(got.pop(label))) <= allowed, out
    assert got == {}
