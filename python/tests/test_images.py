"""Frame getters, colour maps, lens functions and data transfer through
the module: numpy arrays in and out, buffers, and their refusals."""
import numpy as np
import pytest

import _vezor as vz
from vzpy import refused

# Until the library has its frame getters, colour-map, lens and data
# transfer functions, the module has no wrappers for them.
pytestmark = pytest.mark.skipif(not hasattr(vz, "frame_get_dist_u16"), reason="library without frame getters")


def test_output_arrays_and_their_refusals():
    info = vz.new_frame_info_t()
    n, out = vz.frame_get_dist_u16(None, 12, b"\0" * 24, info)
    assert n == -1 and out.dtype == np.uint16 and out.shape == (12,)
    n, out = vz.frame_get_dist_f32(None, 5, bytearray(10), info)
    assert n == -1 and out.dtype == np.float32 and out.shape == (5,)
    refused(TypeError, "Int dimension expected.  'float' given.", vz.frame_get_dist_u16, None, 2.5, b"", info)
    refused(TypeError, "in method 'frame_get_gray_u16', argument 4 of type '(uint8_t *src, int src_len)'",
            vz.frame_get_gray_u16, None, 4, "text", info)
    n, out = vz.get_raw_frames_ex(None, 64, np.zeros(8, np.uint8), info)
    assert n == -1 and out.dtype == np.uint8 and out.shape == (64,)
    refused(OverflowError, "in method 'frame_get_pcl_xyzi', argument 10 of type 'int16_t'",
            vz.frame_get_pcl_xyzi, None, 12, np.zeros(4, np.float32), np.zeros(4, np.float32), 2, 2, 40000, None)
    assert vz.frame_get_pcl(None, 12, np.zeros(4, np.float32), 2, 2, None)[0] == 0


def test_colour_maps_through_numpy():
    # Gray 640 everywhere with balance 0: the IR image is 64 everywhere.
    n, ir = vz.cmap_gray_u16_to_IR(16, np.full(16, 640, np.uint16), 0)
    assert n == 16 and ir.dtype == np.uint8 and (ir == 64).all()
    n, ir = vz.cmap_gray_f32_to_IR(16, [640.0] * 16, 0)  # a list converts
    assert n == 16 and (ir == 64).all()
    # Ten bytes of RGB hold three of five pixels; format 8 does not exist.
    n, rgb = vz.cmap_dist_u16_to_RGB(10, np.arange(5, dtype=np.uint16) * 100, vz.VEZOR_CMAP_OUTFMT_RGB, 0, 400, None)
    assert n == 3 and rgb.shape == (10,)
    assert vz.cmap_dist_u16_to_RGB(10, np.zeros(5, np.uint16), 8, 0, 400, None)[0] == -22
    cfg = vz.new_cmap_cfg()
    vz.cmap_cfg_color_palette_set(cfg, vz.VEZOR_CMAP_GRAY)
    n, rgb = vz.cmap_dist_f32_to_RGB(6, np.array([0.0, 4.0], np.float32), vz.VEZOR_CMAP_OUTFMT_RGB, 0.0, 4.0, cfg)
    assert n == 2
    assert rgb[0] == rgb[1] == rgb[2] and rgb[3] == rgb[4] == rgb[5] and rgb[0] != rgb[3]
    before = vz.cmap_palette_get()
    assert vz.cmap_palette_set(vz.VEZOR_CMAP_JET) is True and vz.cmap_palette_get() == vz.VEZOR_CMAP_JET
    assert vz.cmap_palette_set(64) is False
    vz.cmap_palette_set(before)


def test_lens_functions_without_device():
    info = vz.new_frame_info_t()
    ok, out = vz.lens_calib_apply_gray_u16(None, 4, np.zeros(4, np.uint16), info, None)
    assert ok is False and out.shape == (4,)
    assert vz.lens_param_get(None, vz.new_len_param_t(), 300) is False  # plain 8-bit id
    assert vz.lens_calib_config_get(None) is None
    assert vz.lens_param_filename(None, bytearray(16), 256, True, False) is None
    refused(TypeError, "in method 'lens_param_filename', argument 2 of type 'char *'",
            vz.lens_param_filename, None, b"x" * 16, 16, True, False)


def test_lens_file_name_stays_inside_the_buffer(make_replay, tmp_path):
    prefix = str(tmp_path / ("p" * 40)) + "/"
    vz.path_set(prefix.encode())
    dev = vz.dev_open_by_uri(b"file://" + str(make_replay(2)).encode())
    assert dev is not None
    try:
        backing = bytearray(b"\xaa" * 32)
        name = vz.lens_param_filename(dev, memoryview(backing)[:16], 256, True, True)
        assert name is not None and len(name) <= 14
        assert bytes(backing[16:]) == b"\xaa" * 16
        full = bytearray(512)
        whole = vz.lens_param_filename(dev, full, 512, True, False)
        assert whole.startswith(prefix.encode()) and whole.endswith(b".bin")
        assert name == whole[:len(name)]
    finally:
        vz.dev_close(dev)
        vz.path_set(b"")


@pytest.mark.skipif(not hasattr(vz, "data_upload"), reason="library without data transfer")
def test_data_transfer_takes_plain_integers():
    assert vz.firmware_upgrade(None, 300, 70000, b"none.bin") == -1
    assert vz.data_download(None, b"none.bin", 2, 1, -1) == -1
    assert vz.data_upload(None, 2, None) == -1
    refused(TypeError, "in method 'data_upload', argument 3 of type 'char const *'", vz.data_upload, None, 2, "f")


def swapped(a):
    """The same values stored in the other byte order (what
    numpy.frombuffer(data, '>u2') gives for big-endian data)."""
    return a.astype(a.dtype.newbyteorder())


def same(a, b):
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b)
    return a == b


def test_byte_swapped_inputs_read_as_their_values(make_replay, tmp_path):
    # Every input-array kind: the result of a byte-swapped array is the
    # result of the same values in native order, which numpy gives.
    dev = vz.dev_open_by_uri(b"file://" + str(make_replay(2)).encode())
    assert dev is not None
    lens = vz.new_len_param_t()
    for name, v in (("cx", 1.5), ("cy", 1.5), ("fx", 2.0), ("fy", 2.0)):
        getattr(vz, "len_param_t_%s_set" % name)(lens, v)
    mm = np.linspace(500, 2000, 16).astype(np.uint16)
    metres = (mm / 1000).astype(np.float32)
    gray = (np.arange(16) * 40 + 100).astype(np.uint16)
    image = (np.arange(35).reshape(5, 7) * 97 % 4000).astype(np.uint16)
    rgb = vz.VEZOR_CMAP_OUTFMT_RGB

    def saved(write, a):
        path = str(tmp_path / "saved.bin").encode()
        fd = vz.file_open(path, b"wb")
        ok = write(fd, a)
        vz.file_close(fd)
        return ok, (tmp_path / "saved.bin").read_bytes()

    def gauss(fn, a):
        out = np.zeros(a.shape, a.dtype.newbyteorder("="))
        fn(out, a, 1.2)
        return out

    cases = [
        ("cmap_dist_u16_to_RGB", lambda a: vz.cmap_dist_u16_to_RGB(48, a, rgb, 500, 2000, None), mm),
        ("cmap_dist_f32_to_RGB", lambda a: vz.cmap_dist_f32_to_RGB(48, a, rgb, 0.5, 2.0, None), metres),
        ("cmap_gray_u16_to_IR", lambda a: vz.cmap_gray_u16_to_IR(16, a, 0), gray),
        ("cmap_gray_f32_to_IR", lambda a: vz.cmap_gray_f32_to_IR(16, a, 0), gray.astype(np.float32)),
        ("frame_get_pcl", lambda a: vz.frame_get_pcl(dev, 48, a, 4, 4, lens), metres),
        ("frame_get_pcl_xyzd", lambda a: vz.frame_get_pcl_xyzd(dev, 64, a, 4, 4, False, 0.5, 2.0, lens), metres),
        ("frame_get_pcl_xyzi gray", lambda a: vz.frame_get_pcl_xyzi(dev, 64, metres, a, 4, 4, 0, lens),
         gray.astype(np.float32)),
        ("frame_save_distance", lambda a: saved(
            lambda fd, x: vz.frame_save_distance(fd, vz.VEZOR_FRAME_SAVE_FLOAT32, x, 4, 4), a), metres),
        ("frame_save_raw", lambda a: saved(
            lambda fd, x: vz.frame_save_raw(fd, vz.VEZOR_FRAME_SAVE_UINT16, x, 4, 4, 1, b"t"), a), mm),
        ("frame_save_ply", lambda a: saved(
            lambda fd, x: vz.frame_save_ply(fd, x, vz.VEZOR_PCL_FORMAT_XYZ, True), a), metres[:15]),
        ("vzalgo_gauss2d_iir_u16", lambda a: gauss(vz.vzalgo_gauss2d_iir_u16, a), image),
        ("vzalgo_gauss2d_iir_f32", lambda a: gauss(vz.vzalgo_gauss2d_iir_f32, a), image.astype(np.float32)),
        ("vzalgo_gauss2d_iir_u16 strided", lambda a: gauss(vz.vzalgo_gauss2d_iir_u16, a), image.T),
    ]
    try:
        wrong = []
        for label, call, native in cases:
            want = call(native)
            if not same(want, call(swapped(native))):
                wrong.append(label)
        assert wrong == []
        # And they are the values' results: colours differ along the ramp,
        # points lie at their radial distances through the pinhole lens.
        n, colours = vz.cmap_dist_u16_to_RGB(48, swapped(mm), rgb, 500, 2000, None)
        assert n == 16 and len({bytes(colours[i:i + 3]) for i in range(0, 48, 3)}) > 4
        n, pts = vz.frame_get_pcl(dev, 48, swapped(metres), 4, 4, lens)
        v, u = np.mgrid[0:4, 0:4]
        z = metres / np.sqrt(1 + ((u.ravel() - 1.5) / 2) ** 2 + ((v.ravel() - 1.5) / 2) ** 2)
        assert n == 16 and np.allclose(pts[2::3], z, rtol=1e-5)
    finally:
        vz.dev_close(dev)
