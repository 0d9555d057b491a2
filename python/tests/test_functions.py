"""The module's function list and calling flags, parameter batches,
frame files and the algorithm functions through numpy."""
import ctypes
import os

import numpy as np
import pytest

import _vezor as vz
from vzpy import SHOW, lines

# name: calling flag (1 a tuple of arguments, 4 none, 8 exactly one object)
FUNCTIONS = dict(
    [(n, 8) for n in """init path_set error_name dev_open dev_open_by_fd dev_open_by_uri dev_close
        use_case_list cap_is_ongoing cap_start cap_stop lens_calib_config_get cmap_palette_set
        file_close""".split()]
    + [(n, 4) for n in "uninit path_get dev_list cmap_palette_get".split()]
    + [(n, 1) for n in """log_cfg dev_get_uri dev_get_info dev_reset reg_batch_write reg_batch_read
        param_batch_set param_batch_get filter_enable filter_disable get_cur_use_case use_case_set_uid
        cap_config_set cap_config_get cap_set_callback_on_frame_ready cap_set_callback_on_error
        cap_snapshot cap_get_frames cap_get_frame cap_save_frame cap_seek_frame firmware_upgrade
        data_download data_upload get_raw_frames_ex frame_get_dist_raw frame_get_dist_u16
        frame_get_gray_u16 frame_get_distance frame_get_dist_f32 frame_get_gray frame_get_gray_f32
        frame_get_pcl frame_get_pcl_xyzd frame_get_pcl_xyzi lens_calib_config_set lens_param_get
        lens_param_filename lens_calib_apply_dist_u16 lens_calib_apply_gray_u16
        lens_calib_apply_dist_f32 lens_calib_apply_gray_f32 cmap_dist_f32_to_RGB cmap_dist_u16_to_RGB
        cmap_gray_u16_to_IR cmap_gray_f32_to_IR file_open frame_save_ply frame_save_raw
        frame_save_distance frame_save_gray frame_load_raw frame_load_distance frame_load_gray
        vzalgo_gauss2d_iir_u16 vzalgo_gauss2d_iir_f32""".split()])

ARRAYS = "vz_u8_p vz_u16_p vz_u32_p vz_u64_p vz_i8_p vz_i16_p vz_i32_p vz_i64_p vz_f32_p vz_f64_p".split()

PTR = ctypes.sizeof(ctypes.c_void_p)


def method_def(fn):
    """(flags, doc pointer) of a built-in function's method table entry."""
    ml = ctypes.c_void_p.from_address(id(fn) + 2 * PTR).value  # PyCFunctionObject.m_ml
    return ctypes.c_int.from_address(ml + 2 * PTR).value, ctypes.c_void_p.from_address(ml + 3 * PTR).value


def expected_flag(name):
    if name in FUNCTIONS:
        return FUNCTIONS[name]
    if name == "SWIG_PyInstanceMethod_New" or name.endswith(("_get", "_cast", "_frompointer")):
        return 8
    if name.startswith("delete_"):
        return 8
    if name.startswith("new_"):
        return 8 if name[4:] in ARRAYS else 4
    return 1  # setters, element access, registration pairs


def library_has(name):
    """Whether libvezor (beside _vezor) exports the C function of a module function."""
    lib = ctypes.CDLL(os.path.join(os.path.dirname(vz.__file__), ".libs_vezor", "libvezor.so"))
    return hasattr(lib, name if name.startswith("vzalgo_") else "vezor_" + name)


def test_function_list_is_the_public_interface():
    assert len(FUNCTIONS) == 74
    # One module function per public library function the library has.
    expected = {n for n in FUNCTIONS if library_has(n)}
    builtins = {n for n in dir(vz) if callable(getattr(vz, n)) and not n.startswith("__")}
    members = {n for n in builtins if n.endswith(("_get", "_set")) and n not in FUNCTIONS}
    classes = {n for n in builtins if n.startswith(("new_", "delete_")) or n.endswith(("_swigregister", "_swiginit"))}
    arrays = {n for n in builtins if n.startswith(tuple(a + "_" for a in ARRAYS))}
    assert builtins - members - classes - arrays - {"SWIG_PyInstanceMethod_New"} == expected
    for a in ARRAYS:
        for suffix in ("___getitem__", "___setitem__", "_cast", "_frompointer"):
            assert a + suffix in builtins


def test_calling_flags_and_no_documentation():
    wrong = {}
    for name in dir(vz):
        fn = getattr(vz, name)
        if type(fn).__name__ != "builtin_function_or_method":
            continue
        flags, doc = method_def(fn)
        if flags != expected_flag(name) or doc:
            wrong[name] = (flags, doc)
    assert wrong == {}


def test_registration_pair_takes_a_tuple():
    class Shadow:
        pass
    vz.cmap_cfg_swigregister(Shadow)  # flag 1: called with one positional argument
    with pytest.raises(TypeError):
        vz.cmap_cfg_swigregister(Shadow, Shadow)


def test_parameter_batches_without_device():
    assert vz.param_batch_set(None, {}) is False  # the library's answer for a null device
    assert vz.param_batch_get(None, [vz.PARAM_MOD_FREQ]) is None
    with pytest.raises(OverflowError):
        vz.param_batch_set(None, {2**40: vz.new_param_val_u()})


def test_lists_without_camera():
    assert vz.dev_list() is None or all("vezor_dev_t" in repr(d) for d in vz.dev_list())
    assert vz.use_case_list(None) is None


def test_frame_file_round_trip(tmp_path):
    raw = (np.arange(2 * 3 * 4, dtype=np.uint16) * 2731).reshape(-1)
    path = str(tmp_path / "raw.bin").encode()
    fd = vz.file_open(path, b"wb")
    assert vz.frame_save_raw(fd, vz.VEZOR_FRAME_SAVE_UINT16, raw, 4, 3, 2, b"tagged") is True
    vz.file_close(fd)
    w, h, p = (vz.new_vz_i32_p(1) for _ in range(3))
    tag = bytearray(4)  # smaller than the stated length: at most its own size is written
    fd = vz.file_open(path, b"rb")
    n, back = vz.frame_load_raw(fd, 24, vz.vz_i32_p_cast(w), vz.vz_i32_p_cast(h), vz.vz_i32_p_cast(p), tag, 64)
    vz.file_close(fd)
    assert n == 24 and np.array_equal(back, raw)
    assert [vz.vz_i32_p___getitem__(x, 0) for x in (w, h, p)] == [4, 3, 2]
    assert len(tag) == 4


@pytest.mark.parametrize("dtype,fn", [(np.uint16, vz.vzalgo_gauss2d_iir_u16), (np.float32, vz.vzalgo_gauss2d_iir_f32)])
def test_gauss_takes_numpy_shapes_heights_first(dtype, fn):
    # A constant image stays constant; a smoothed image of 5 x 9 is the
    # transpose of the smoothed transpose only if heights and widths are
    # passed in numpy's order.
    flat = np.full((5, 9), 1000, dtype)
    out = np.zeros_like(flat)
    fn(out, flat, 1.5)
    assert np.allclose(out, flat, atol=1)
    rng = np.random.default_rng(7)
    img = (rng.random((5, 9)) * 4000).astype(dtype)
    a = np.zeros_like(img)
    fn(a, img, 1.2)
    b = np.zeros((9, 5), dtype)
    fn(b, np.ascontiguousarray(img.T), 1.2)
    assert np.allclose(a, b.T, atol=1 if dtype == np.uint16 else 1e-3)
    assert not np.array_equal(a, img)
    # A list converts for the source; shapes that differ are refused with
    # both named, and nothing is written.
    c = np.zeros((5, 9), dtype)
    fn(c, img.tolist(), 1.2)
    assert np.allclose(c, a, atol=1 if dtype == np.uint16 else 1e-3)
    for src in (np.ascontiguousarray(img.T), img[:, :8], np.zeros((5, 10), dtype)):
        d = np.zeros((5, 9), dtype)
        with pytest.raises(ValueError) as info:
            fn(d, src, 1.2)
        assert str(info.value) == "in method '%s', destination of shape (5, 9) and source of shape %s differ" % (
            fn.__name__, src.shape)
        assert not d.any()


def test_proxy_classes_module(child):
    # vezor.py, beside _vezor, attaches classes with properties through the
    # registration pairs (in a child: it changes the classes process-wide).
    out, err = child("""
        import gc, vezor
        d = vezor.dev_t()
        d.product = b"K0"
        d.if_info.type = vezor.DEV_IF_FILE
        info = d.if_info
        del d
        gc.collect()
        u = vezor.use_case_info_t()
        u.name = b"near"
        a = vezor.vz_u8_p(2)
        a[1] = 300
        print(info.type, u.name.decode(), a[1], type(info).__name__)
    """)
    assert out.split() == ["2", "near", "44", "dev_if_info_t"]
    assert "memory leak" not in out + err


def test_lengths_beyond_the_c_type_are_refused(child, tmp_path):
    # Arrays of 2**31 and 2**32 elements and more, without the memory: maps
    # of sparse files, and views of one element with a zero stride (which
    # must be refused before numpy copies them). Counts asked for outputs
    # likewise. Each raises OverflowError naming the parameter, where the
    # module used to pass the low 32 bits. The child cannot take more than
    # a little memory: a copy or an output array that slips through fails
    # to allocate instead of filling the machine.
    asan = "asan" in os.environ.get("LD_PRELOAD", "")
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
           ":max_allocation_size_mb=1024:allocator_may_return_null=1"} if asan else {}
    out, err = child(SHOW + """
        import resource
        import numpy as np
        import _vezor as vz
        if not %r:
            data = [l for l in open("/proc/self/status") if l.startswith("VmData")][0].split()[1]
            limit = int(data) * 1024 + (1 << 30)
            resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))
        tmp = %r
        def sparse(n, dtype):
            return np.memmap(tmp + "/%%d_%%s.bin" %% (n, np.dtype(dtype).name), dtype, "w+", shape=(n,))
        def zero_stride(n, dtype):
            return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(n,), strides=(0,))
        lens = vz.new_len_param_t()
        info = vz.new_frame_info_t()
        for tag, n in (("4g", 2**32 + 16), ("2g", 2**31 + 16)):
            for kind, make in (("map", sparse), ("stride", zero_stride)):
                f32 = make(n, np.float32)
                show("pcl_%%s_%%s" %% (tag, kind), vz.frame_get_pcl, None, 12, f32, 2, 2, lens)
                show("cmap_%%s_%%s" %% (tag, kind), vz.cmap_dist_f32_to_RGB, 12, f32, 0, 0.0, 1.0, None)
                show("save_%%s_%%s" %% (tag, kind), vz.frame_save_distance, -1, 0, f32, 2, 2)
            show("gauss_%%s" %% tag, vz.vzalgo_gauss2d_iir_f32, np.zeros((2, 2), np.float32),
                 np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(n, 1), strides=(0, 0)), 1.0)
            show("dist_out_%%s" %% tag, vz.frame_get_dist_u16, None, n - 8, b"", info)
            show("regs_out_%%s" %% tag, vz.reg_batch_read, None, 0, 0, n - 8)
        big = sparse(2**32 + 16, np.uint8)
        show("raw_4g", vz.get_raw_frames_ex, None, 8, big, info)
        show("frame_buf_4g", vz.cap_get_frames, None, 1, big, None)
        show("raw_buf_4g", vz.frame_get_dist_u16, None, 8, big, info)
        show("raw_out_4g", vz.get_raw_frames_ex, None, 2**32 + 8, np.zeros(4, np.uint8), info)
        # Within the types: no error from the module (the library answers).
        show("pcl_small", vz.frame_get_pcl, None, 12, np.zeros(4, np.float32), 2, 2, lens)
        show("regs_cut", vz.reg_batch_read, None, 0, 0, 65537)
    """ % (asan, str(tmp_path)), env=env, timeout=300)
    got = lines(out)
    assert got.pop("pcl_small") == "-> list"
    assert got.pop("regs_cut") == "-> list"  # a 16-bit count is cut, as it always was
    ovf = "! OverflowError in method '%s', argument %d of type '%s'"
    want = {}
    for tag in ("4g", "2g"):
        for kind in ("map", "stride"):
            want["pcl_%s_%s" % (tag, kind)] = ovf % ("frame_get_pcl", 5, "int")
            want["cmap_%s_%s" % (tag, kind)] = ovf % ("cmap_dist_f32_to_RGB", 4, "int")
            want["save_%s_%s" % (tag, kind)] = ovf % ("frame_save_distance", 4, "int")
        want["gauss_" + tag] = ovf % ("vzalgo_gauss2d_iir_f32", 5, "int")
        want["dist_out_" + tag] = ovf % ("frame_get_dist_u16", 3, "int")
        want["regs_out_" + tag] = ovf % ("reg_batch_read", 5, "uint16_t")
    want["raw_4g"] = ovf % ("get_raw_frames_ex", 5, "uint32_t")
    want["frame_buf_4g"] = ovf % ("cap_get_frames", 3, "(uint8_t *frame_data, uint32_t frame_dlen)")
    want["raw_buf_4g"] = ovf % ("frame_get_dist_u16", 4, "(uint8_t *src, int src_len)")
    want["raw_out_4g"] = ovf % ("get_raw_frames_ex", 3, "uint32_t")
    assert got == want
