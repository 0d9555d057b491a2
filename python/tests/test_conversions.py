"""Argument and result conversions of the module, one table per rule
family, with the exact texts a caller sees."""
import sys

import numpy as np
import pytest

import _vezor as vz
from vzpy import refused

LINE = sys._getframe


def here(label):
    return "%s@%d" % (label, LINE(1).f_lineno)


# (label, exception, message, call, arguments)
REFUSED = [
    (here("record pointer of another type"), TypeError,
     "in method 'cap_start', argument 1 of type 'vezor_dev_t *'", vz.cap_start, (vz.new_frame_t(),)),
    (here("str for a const text"), TypeError,
     "in method 'dev_open_by_uri', argument 1 of type 'char const *'", vz.dev_open_by_uri, ("file://x",)),
    (here("int beyond 32 bits"), OverflowError,
     "in method 'cap_seek_frame', argument 2 of type 'int'", vz.cap_seek_frame, (None, 2**31, 0)),
    (here("str for an int"), TypeError,
     "in method 'cap_seek_frame', argument 3 of type 'int'", vz.cap_seek_frame, (None, 0, "0")),
    (here("enumeration beyond 32 bits"), OverflowError,
     "in method 'dev_reset', argument 2 of type 'vezor_dev_rst_e'", vz.dev_reset, (None, -2**31 - 1)),
    (here("unsigned beyond the signed 32-bit range"), OverflowError,
     "Python int too large to convert to C long", vz.reg_batch_read, (None, 1, 2**31, 1)),
    (here("float for an unsigned"), TypeError, None, vz.reg_batch_read, (None, 1, 1.0, 1)),
    (here("1 for a bool"), TypeError,
     "in method 'frame_save_ply', argument 5 of type 'bool'", vz.frame_save_ply,
     (-1, np.zeros(3, np.float32), 0, 1)),
    (here("negative size_t"), OverflowError,
     "in method 'new_vz_u8_p', argument 1 of type 'size_t'", vz.new_vz_u8_p, (-1,)),
    (here("float size_t"), TypeError,
     "in method 'new_vz_u8_p', argument 1 of type 'size_t'", vz.new_vz_u8_p, (1.0,)),
    (here("bytes for a writable buffer"), TypeError,
     "in method 'cap_get_frames', argument 3 of type '(uint8_t *frame_data, uint32_t frame_dlen)'",
     vz.cap_get_frames, (None, 1, b"abcd", None)),
    (here("bytes for the saved frame, same text"), TypeError,
     "in method 'cap_save_frame', argument 2 of type '(uint8_t *frame_data, uint32_t frame_dlen)'",
     vz.cap_save_frame, (None, b"abcd", vz.new_frame_info_t())),
    (here("input array of two dimensions"), TypeError,
     "Array must have 1 dimensions.  Given array has 2 dimensions", vz.reg_batch_write,
     (None, 1, 0, [[1, 2], [3, 4]])),
    (here("in-place array given as a list"), TypeError,
     "Array of type 'unsigned short' required.  A 'list' was given", vz.vzalgo_gauss2d_iir_u16,
     ([[0] * 4] * 4, np.zeros((4, 4), np.uint16), 1.0)),
    (here("in-place array of another type"), TypeError,
     "Array of type 'unsigned short' required.  Array of type 'float' given", vz.vzalgo_gauss2d_iir_u16,
     (np.zeros((4, 4), np.float32), np.zeros((4, 4), np.uint16), 1.0)),
    (here("in-place array not contiguous"), TypeError,
     "Array must be contiguous.  A non-contiguous array was given", vz.vzalgo_gauss2d_iir_u16,
     (np.zeros((4, 8), np.uint16)[:, ::2], np.zeros((4, 4), np.uint16), 1.0)),
    (here("in-place array byte-swapped"), TypeError,
     "Array must have native byteorder.  A byte-swapped array was given", vz.vzalgo_gauss2d_iir_u16,
     (np.zeros((4, 4), ">u2"), np.zeros((4, 4), np.uint16), 1.0)),
    (here("output size not an int"), TypeError,
     "Int dimension expected.  'float' given.", vz.reg_batch_read, (None, 1, 0, 2.5)),
    (here("too few arguments"), TypeError, "log_cfg expected 3 arguments, got 1", vz.log_cfg, (1,)),
    (here("str in a parameter id list"), ValueError,
     "Sequence elements must be numbers", vz.param_batch_get, (None, [1, "2"])),
    (here("no sequence of ids"), ValueError, "Expected a sequence", vz.param_batch_get, (None, 5)),
    (here("no dict of values"), ValueError, "Expected a map (dict)", vz.param_batch_set, (None, [1])),
    (here("int as a parameter value"), TypeError,
     "Dict value should be vezor_param_val_u object", vz.param_batch_set, (None, {1: 5})),
    (here("callback setter with one argument"), NotImplementedError,
     "Wrong number or type of arguments for overloaded function 'cap_set_callback_on_frame_ready'.\n"
     "  Possible C/C++ prototypes are:\n"
     "    py_vezor_cap_set_callback_on_frame_ready(vezor_dev_t *,PyObject *)\n"
     "    vezor_cap_set_callback_on_frame_ready(vezor_dev_t *,vezor_cap_frdy_f)\n",
     vz.cap_set_callback_on_frame_ready, (None,)),
    (here("error setter with three arguments"), NotImplementedError,
     "Wrong number or type of arguments for overloaded function 'cap_set_callback_on_error'.\n"
     "  Possible C/C++ prototypes are:\n"
     "    py_vezor_cap_set_callback_on_error(vezor_dev_t *,PyObject *)\n"
     "    vezor_cap_set_callback_on_error(vezor_dev_t *,vezor_cap_err_f)\n",
     vz.cap_set_callback_on_error, (None, None, None)),
    (here("callback that is not callable"), TypeError, "Need a callable object!",
     vz.cap_set_callback_on_error, (vz.new_dev_t(), 5)),
    (here("callback setter on another record"), TypeError,
     "in method 'cap_set_callback_on_frame_ready', argument 1 of type 'vezor_dev_t *'",
     vz.cap_set_callback_on_frame_ready, (vz.new_frame_t(), print)),
    (here("tag buffer given as bytes"), TypeError,
     "in method 'frame_load_raw', argument 7 of type 'char *'", vz.frame_load_raw,
     (-1, 4, None, None, None, b"tag", 3)),
]


@pytest.mark.parametrize("label,exc,text,fn,args", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_arguments(label, exc, text, fn, args):
    refused(exc, text, fn, *args)


def test_accepted_forms_and_results():
    # Text results are bytes; None passes a null pointer where a record or
    # text is taken, and a null record comes back as None.
    assert vz.error_name(-5) == b"VEZOR_ERR_CAP_TIMEOUT"
    assert vz.path_get() == b""
    assert vz.dev_open_by_uri(None) is None
    assert vz.dev_open_by_fd(3) is None
    assert vz.cap_start(None) is False
    assert vz.frame_save_ply(-1, np.zeros(3, np.float32), 0, True) is False
    # Append rule: [result, output]; a None result is replaced by the output.
    ok, regs = vz.reg_batch_read(None, 1, 0, 3)
    assert ok is False and isinstance(regs, np.ndarray) and regs.shape == (3,) and regs.dtype == np.uint32
    assert vz.dev_get_uri(None, 8) == b""
    # A bytearray or numpy array serves as a writable buffer.
    assert vz.cap_get_frames(None, 1, bytearray(16), None) < 0
    assert vz.cap_get_frame(None, np.zeros(16, np.uint8), None) < 0


def test_output_count_is_cut_to_the_parameter_width():
    # The register count is 16 bits wide: 65537 asks for one register.
    ok, regs = vz.reg_batch_read(None, 1, 0, 65537)
    assert regs.shape == (1,)


def test_bad_value_changes_nothing():
    d = vz.new_dev_t()
    vz.dev_t_init_flag_set(d, 7)
    for bad, exc in ((2**40, OverflowError), ("7", TypeError), (None, TypeError), (1.5, TypeError)):
        with pytest.raises(exc):
            vz.dev_t_init_flag_set(d, bad)
        assert vz.dev_t_init_flag_get(d) == 7
    # In range of the 32-bit interpreter: the low bits are stored.
    for value, stored in ((300, 44), (-1, 255), (2**31 - 1, 255)):
        vz.dev_t_init_flag_set(d, value)
        assert vz.dev_t_init_flag_get(d) == stored


def test_constants():
    assert (vz.VZ_NAME, vz.VZ_VERSION_MAJOR, vz.VZ_VERSION_MINOR, vz.VZ_VERSION_REV) == (b"VEZOR", 1, 82, 7)
    assert isinstance(vz.VZ_VERSION_STR, bytes) and vz.VZ_VERSION_STR.startswith(b"v1.82.7-")
    assert (vz.VEZOR_ERR_CAP_FRAME_DISCARD, vz.VEZOR_ERR_CAP_WRONG_STATE, vz.VEZOR_ERR_CAP_CANCEL,
            vz.VEZOR_ERR_CAP_TIMEOUT, vz.VEZOR_ERR_CAP_STALL, vz.VEZOR_ERR_CAP_ERROR,
            vz.VEZOR_ERR_CAP_EOF, vz.VEZOR_ERR_CAP_UNKNOWN) == (3, -2, -3, -5, -7, -8, -9, -10)
    assert (vz.VZ_SEEK_SET, vz.VZ_SEEK_CUR, vz.VZ_SEEK_END) == (0, 1, 2)
    assert (vz.VEZOR_FILTER_ID_MEDIAN, vz.VEZOR_FILTER_CNT, vz.VEZOR_CMAP_COUNT) == (2, 3, 64)
    assert (vz.DEV_IF_NONE, vz.PARAM_ENUM_COUNT, vz.FRAME_FMT_AB_DCSx4_RAW, vz.VEZOR_PCL_CNT) == (99, 31, 37, 3)
    assert (vz.LOG_LEVEL_NONE, vz.DEV_MODE_DATA_UP, vz.BIN_DATA_TYPE_CALIB, vz.VZ_BINNING_2X4) == (7, 9, 2, 4)
    assert (vz.VZ_FRAME_FMT_RGB, vz.VEZOR_CMAP_OUTFMT_ABGR, vz.VEZOR_FRAME_SAVE_UINT8, vz.DEV_REG_IR_3) == (4, 7, 3, 7)
