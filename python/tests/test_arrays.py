"""Typed array classes: counts and bounds, element rules per class, and
the float arrays standing for float and double pointers."""
import ctypes

import pytest

import _vezor as vz

# (class, ctypes element, value stored, value read back)
ELEMENTS = [
    ("vz_u8_p", ctypes.c_uint8, 300, 44),
    ("vz_u8_p", ctypes.c_uint8, -1, 255),
    ("vz_u16_p", ctypes.c_uint16, 70000, 4464),
    ("vz_u32_p", ctypes.c_uint32, -1, -1),          # 4294967295 reads back signed
    ("vz_u32_p", ctypes.c_uint32, 2**31 - 1, 2**31 - 1),
    ("vz_u64_p", ctypes.c_uint64, 2**64 - 1, 2**64 - 1),
    ("vz_i8_p", ctypes.c_int8, -128, -128),
    ("vz_i16_p", ctypes.c_int16, 32767, 32767),
    ("vz_i32_p", ctypes.c_int32, -2**31, -2**31),
    ("vz_i64_p", ctypes.c_int64, -2**63, -2**63),
    ("vz_f32_p", ctypes.c_float, 0.1, ctypes.c_float(0.1).value),
    ("vz_f32_p", ctypes.c_float, 3, 3.0),
    ("vz_f64_p", ctypes.c_double, 0.1, 0.1),
]


@pytest.mark.parametrize("cls,ctype,value,back", ELEMENTS)
def test_element_round_trip(cls, ctype, value, back):
    arr = getattr(vz, "new_" + cls)(3)
    getattr(vz, cls + "___setitem__")(arr, 2, value)
    assert getattr(vz, cls + "___getitem__")(arr, 2) == back
    # The element really sits at index 2 of a native array of its type.
    native = (ctype * 3).from_address(int(arr))
    assert native[0] == 0 and native[1] == 0
    assert native[2] == (back if ctype not in (ctypes.c_uint32,) else back & 0xFFFFFFFF)


# (class, value, exception, message)
REFUSED = [
    ("vz_i8_p", 200, OverflowError, "in method 'vz_i8_p___setitem__', argument 3 of type 'int8_t'"),
    ("vz_i16_p", -32769, OverflowError, "in method 'vz_i16_p___setitem__', argument 3 of type 'int16_t'"),
    ("vz_i32_p", 2**31, OverflowError, "in method 'vz_i32_p___setitem__', argument 3 of type 'int32_t'"),
    ("vz_u64_p", -1, OverflowError, "in method 'vz_u64_p___setitem__', argument 3 of type 'uint64_t'"),
    ("vz_i64_p", 2**63, OverflowError, "in method 'vz_i64_p___setitem__', argument 3 of type 'int64_t'"),
    ("vz_f64_p", "1", TypeError, "in method 'vz_f64_p___setitem__', argument 3 of type 'double'"),
    ("vz_u32_p", 2**31, OverflowError, "Python int too large to convert to C long"),
]


@pytest.mark.parametrize("cls,value,exc,text", REFUSED)
def test_element_refused(cls, value, exc, text):
    arr = getattr(vz, "new_" + cls)(1)
    with pytest.raises(exc) as info:
        getattr(vz, cls + "___setitem__")(arr, 0, value)
    assert str(info.value) == text
    assert getattr(vz, cls + "___getitem__")(arr, 0) == 0


def test_constructed_arrays_know_their_count():
    arr = vz.new_vz_u8_p(4)
    vz.vz_u8_p___setitem__(arr, 3, 9)
    for bad in (4, 5, 2**40):
        with pytest.raises(IndexError):
            vz.vz_u8_p___getitem__(arr, bad)
        with pytest.raises(IndexError):
            vz.vz_u8_p___setitem__(arr, bad, 1)
    with pytest.raises(OverflowError, match="argument 2 of type 'size_t'"):
        vz.vz_u8_p___getitem__(arr, -1)
    empty = vz.new_vz_f64_p(0)
    with pytest.raises(IndexError):
        vz.vz_f64_p___getitem__(empty, 0)
    assert vz.vz_u8_p___getitem__(arr, 3) == 9


def test_cast_and_frompointer():
    arr = vz.new_vz_i32_p(2)
    ptr = vz.vz_i32_p_cast(arr)
    assert "int *" in repr(ptr) and int(ptr) == int(arr)
    view = vz.vz_i32_p_frompointer(ptr)
    vz.vz_i32_p___setitem__(view, 1, -7)
    assert vz.vz_i32_p___getitem__(arr, 1) == -7
    assert vz.vz_u8_p_frompointer(None) is None
    # A float array stands for float *; the integer ones only through cast.
    lp = vz.new_len_param_t()
    vz.len_param_t_dcoef_set(lp, vz.new_vz_f32_p(16))
    with pytest.raises(TypeError):
        vz.len_param_t_dcoef_set(lp, vz.new_vz_u32_p(16))


def test_frame_load_fills_int_pointers(tmp_path):
    path = str(tmp_path / "dist.bin").encode()
    import numpy as np
    img = np.arange(12, dtype=np.float32).reshape(3, 4) / 8
    fd = vz.file_open(path, b"wb")
    assert fd >= 0
    assert vz.frame_save_distance(fd, vz.VEZOR_FRAME_SAVE_FLOAT32, img.ravel(), 4, 3) is True
    vz.file_close(fd)
    w, h = vz.new_vz_i32_p(1), vz.new_vz_i32_p(1)
    fd = vz.file_open(path, b"rb")
    n, data = vz.frame_load_distance(fd, 12, vz.vz_i32_p_cast(w), vz.vz_i32_p_cast(h))
    vz.file_close(fd)
    assert (n, vz.vz_i32_p___getitem__(w, 0), vz.vz_i32_p___getitem__(h, 0)) == (12, 4, 3)
    assert np.array_equal(data, img.ravel())


def test_destructor_frees_only_owned_blocks(child):
    out, err = child("""
        import _vezor as vz
        a = vz.new_vz_u16_p(8)
        view = vz.vz_u16_p_frompointer(vz.vz_u16_p_cast(a))
        vz.delete_vz_u16_p(view)      # not owned: left alone
        vz.vz_u16_p___setitem__(a, 7, 1)
        vz.delete_vz_u16_p(a)
        vz.delete_vz_u16_p(a)         # ownership went with the first call
        big = [vz.new_vz_u8_p(1 << 16) for _ in range(64)]
        del big
        print("ok")
    """)
    assert out.strip() == "ok" and "memory leak" not in out + err
