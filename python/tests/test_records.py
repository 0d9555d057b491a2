"""Record proxy classes: one case per member type, the union overlap,
ownership and the proxies of members. Memory is checked through the
record's address (int(proxy)) with ctypes, outside the module."""
import ctypes
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _vezor as vz
from vzpy import refused


def raw(proxy, n, offset=0):
    return ctypes.string_at(int(proxy) + offset, n)


def test_new_record_reads_zero():
    d = vz.new_dev_t()
    assert raw(d, ctypes.sizeof(ctypes.c_void_p)) == bytes(ctypes.sizeof(ctypes.c_void_p))
    assert vz.dev_t_product_get(d) == b"" and vz.dev_t_dev_id_get(d) == 0
    assert vz.dev_t_expath_get(d) is None and vz.dev_t_handler_get(d) is None
    assert vz.dev_t_init_flag_get(d) == 0


def test_unsigned_members_read_signed_32_bits():
    fi = vz.new_frame_info_t()
    vz.frame_info_t_frame_size_set(fi, -1294967296)
    assert raw(fi, 4) == (3000000000).to_bytes(4, "little")
    assert vz.frame_info_t_frame_size_get(fi) == -1294967296
    vz.frame_info_t_frame_format_set(fi, 70000)  # 16 bits: 70000 - 65536
    assert vz.frame_info_t_frame_format_get(fi) == 4464
    refused(OverflowError, "Python int too large to convert to C long", vz.frame_info_t_width_set, fi, 2**32)


def test_signed_16_int_enum_float_u64_bool():
    fi = vz.new_frame_info_t()
    vz.frame_info_t_temp0_set(fi, -32768)
    assert vz.frame_info_t_temp0_get(fi) == -32768
    refused(OverflowError, "in method 'frame_info_t_temp0_set', argument 2 of type 'int16_t'",
            vz.frame_info_t_temp0_set, fi, 40000)
    ii = vz.new_dev_if_info_t()
    vz.dev_if_info_t_type_set(ii, vz.DEV_IF_NONE)
    assert vz.dev_if_info_t_type_get(ii) == 99
    refused(OverflowError, "in method 'dev_if_info_t_type_set', argument 2 of type 'vezor_dev_if_e'",
            vz.dev_if_info_t_type_set, ii, 2**31)
    lp = vz.new_len_param_t()
    vz.len_param_t_cx_set(lp, 3)
    assert vz.len_param_t_cx_get(lp) == 3.0
    refused(TypeError, "in method 'len_param_t_fx_set', argument 2 of type 'float'", vz.len_param_t_fx_set, lp, "1")
    refused(OverflowError, "in method 'len_param_t_fx_set', argument 2 of type 'float'", vz.len_param_t_fx_set, lp, 1e39)
    d = vz.new_dev_t()
    vz.dev_t_dev_id_set(d, 2**64 - 1)
    assert vz.dev_t_dev_id_get(d) == 2**64 - 1
    for bad in (-1, 2**64):
        refused(OverflowError, "in method 'dev_t_dev_id_set', argument 2 of type 'uint64_t'", vz.dev_t_dev_id_set, d, bad)
    uc = vz.new_use_case_info_t()
    vz.use_case_info_t_is_calibrated_set(uc, True)
    assert vz.use_case_info_t_is_calibrated_get(uc) is True
    refused(TypeError, "in method 'use_case_info_t_is_calibrated_set', argument 2 of type 'bool'",
            vz.use_case_info_t_is_calibrated_set, uc, 1)


def test_character_arrays():
    d = vz.new_dev_t()
    vz.dev_t_product_set(d, b"x" * 31)
    assert vz.dev_t_product_get(d) == b"x" * 31
    refused(TypeError, "in method 'dev_t_product_set', argument 2 of type 'char [32]'", vz.dev_t_product_set, d, b"y" * 32)
    assert vz.dev_t_product_get(d) == b"x" * 31
    vz.dev_t_product_set(d, b"ab")  # the rest of the array is zeroed
    off = vz.dev_t_product_get.__name__ and 0
    vz.dev_t_product_set(d, None)
    assert vz.dev_t_product_get(d) == b""
    refused(TypeError, "in method 'dev_t_product_set', argument 2 of type 'char [32]'", vz.dev_t_product_set, d, "ab")
    # A name that fills its 16 characters reads 16 bytes, no more.
    chip = vz.dev_info_t_chip_get(vz.new_dev_info_t())
    ctypes.memmove(int(chip), b"N" * 16 + b"\x07", 17)
    assert vz.dev_info_t_chip_name_get(chip) == b"N" * 16
    assert not hasattr(vz, "dev_info_t_chip_name_set")


def test_byte_arrays():
    e = vz.new_dev_if_info_eth()
    vz.dev_if_info_eth_addr_set(e, b"\xff" * 16)
    vz.dev_if_info_eth_addr_set(e, b"10.0.0.2")
    assert raw(e, 16) == b"10.0.0.2" + bytes(8)
    assert vz.dev_if_info_eth_addr_get(e) == b"10.0.0.2"
    vz.dev_if_info_eth_addr_set(e, bytes(range(1, 21)))  # first 16 bytes
    assert raw(e, 17) == bytes(range(1, 17)) + b"\x00"  # reserved[0] untouched
    refused(ValueError, "invalid null reference in variable 'addr' of type 'uint8_t [16]'",
            vz.dev_if_info_eth_addr_set, e, None)
    refused(TypeError, "in method 'dev_if_info_eth_addr_set', argument 2 of type 'uint8_t [16]'",
            vz.dev_if_info_eth_addr_set, e, bytearray(4))


def test_pointer_arrays_and_lists():
    lp = vz.new_len_param_t()
    coef = vz.new_vz_f32_p(16)
    for i in range(16):
        vz.vz_f32_p___setitem__(coef, i, i / 4)
    vz.len_param_t_dcoef_set(lp, coef)  # a float array stands for float *
    view = vz.vz_f32_p_frompointer(vz.len_param_t_dcoef_get(lp))
    assert [vz.vz_f32_p___getitem__(view, i) for i in range(16)] == [i / 4 for i in range(16)]
    refused(ValueError, "invalid null reference in variable 'dcoef' of type 'float [16]'", vz.len_param_t_dcoef_set, lp, None)
    ver = vz.new_dev_ver_u()
    words = vz.new_vz_u16_p(4)
    for i, w in enumerate((1, 2, 3, 65535)):
        vz.vz_u16_p___setitem__(words, i, w)
    vz.dev_ver_u_version_set(ver, vz.vz_u16_p_cast(words))
    assert vz.dev_ver_u_ver_hw2_ver_get(vz.dev_ver_u_ver_get(ver)) == 65535
    refused(TypeError, "in method 'dev_ver_u_version_set', argument 2 of type 'uint16_t [4]'",
            vz.dev_ver_u_version_set, ver, words)  # only an unsigned short * serves
    uc = vz.new_use_case_info_t()
    freqs = vz.new_vz_u32_p(4)
    for i, f in enumerate((12000000, 60000000, 0, -1)):
        vz.vz_u32_p___setitem__(freqs, i, f)
    vz.use_case_info_t_mod_freqs_set(uc, vz.vz_u32_p_cast(freqs))
    assert vz.use_case_info_t_mod_freqs_get(uc) == [12000000, 60000000, 0, 4294967295]
    refused(ValueError, "invalid null reference in variable 'mod_freqs' of type 'uint32_t [4]'",
            vz.use_case_info_t_mod_freqs_set, uc, None)


def test_text_pointers_and_untyped_pointers():
    d = vz.new_dev_t()
    vz.dev_t_expath_set(d, b"/tmp/cal/")
    assert vz.dev_t_expath_get(d) == b"/tmp/cal/"
    vz.dev_t_expath_set(d, None)
    assert vz.dev_t_expath_get(d) is None
    f = vz.new_frame_t()
    block = vz.new_vz_u8_p(8)
    vz.frame_t_frame_data_set(f, block)
    assert block.own() == 0  # the record now holds the block
    assert int(vz.frame_t_frame_data_get(f)) == int(block)
    vz.frame_t_frame_data_set(f, None)
    assert vz.frame_t_frame_data_get(f) is None
    refused(TypeError, "in method 'frame_t_frame_data_set', argument 2 of type 'void *'", vz.frame_t_frame_data_set, f, 5)
    cal = vz.dev_info_t_calib_get(vz.new_dev_info_t())
    fl = vz.new_vz_u32_p(2)
    vz.vz_u32_p___setitem__(fl, 1, 60000000)
    ptr = vz.vz_u32_p_cast(fl)
    vz.dev_info_t_calib_freq_list_set(cal, ptr)
    assert vz.vz_u32_p___getitem__(vz.vz_u32_p_frompointer(vz.dev_info_t_calib_freq_list_get(cal)), 1) == 60000000
    vz.dev_info_t_calib_freq_list_set(cal, None)
    assert vz.dev_info_t_calib_freq_list_get(cal) is None


def test_callback_members_take_native_pointers_only():
    c = vz.new_cap_cfg_t()
    refused(TypeError, "in method 'cap_cfg_t_on_frame_ready_set', argument 2 of type 'vezor_cap_frdy_f'",
            vz.cap_cfg_t_on_frame_ready_set, c, lambda d, f: None)
    vz.cap_cfg_t_on_error_set(c, None)
    assert vz.cap_cfg_t_on_error_get(c) is None


def test_named_and_anonymous_members():
    d = vz.new_dev_t()
    ii = vz.new_dev_if_info_t()
    vz.dev_if_info_t_type_set(ii, vz.DEV_IF_FILE)
    vz.dev_t_if_info_set(d, ii)  # copied
    vz.dev_if_info_t_type_set(ii, vz.DEV_IF_USB)
    assert vz.dev_if_info_t_type_get(vz.dev_t_if_info_get(d)) == vz.DEV_IF_FILE
    refused(ValueError, "invalid null reference in variable 'if_info' of type 'vezor_dev_if_info_t'",
            vz.dev_t_if_info_set, d, None)
    # A member proxy shows the record in place.
    vz.dev_if_info_t_type_set(vz.dev_t_if_info_get(d), vz.DEV_IF_ETH)
    assert vz.dev_if_info_t_type_get(vz.dev_t_if_info_get(d)) == vz.DEV_IF_ETH
    info = vz.new_dev_info_t()
    vz.dev_info_t_id_dev_id_set(vz.dev_info_t_id_get(info), 42)
    assert vz.dev_info_t_id_dev_id_get(vz.dev_info_t_id_get(info)) == 42


def test_union_members_share_bytes():
    pv = vz.new_param_val_u()
    vz.param_val_u_dev_mode_set(pv, 1)
    assert vz.param_val_u_raw_get(pv) == b"\x01"
    assert vz.param_val_u_mod_freq_get(pv) == 1
    fa = vz.new_filter_args_u()
    vz.filter_args_u_offset_mm_set(fa, -2)
    vz.filter_args_u_scale_x1000_set(fa, 1000)
    assert raw(fa, 4) == (-2).to_bytes(2, "little", signed=True) + (1000).to_bytes(2, "little")
    assert vz.filter_args_u_intg_intg_3dhdr_get(vz.filter_args_u_intg_get(fa)) == 1000


def test_member_proxy_keeps_record_alive(child):
    # The record's memory is freed only when the member proxy goes too; a
    # proxy that does not own its memory is never freed by its destructor.
    out, err = child("""
        import gc, _vezor as vz
        d = vz.new_dev_t()
        vz.dev_if_info_t_type_set(vz.dev_t_if_info_get(d), vz.DEV_IF_FILE)
        ii = vz.dev_t_if_info_get(d)
        del d
        gc.collect()
        junk = [vz.new_dev_t() for _ in range(64)]
        print(vz.dev_if_info_t_type_get(ii))
        vz.delete_dev_if_info_t(ii)       # not owned: nothing is freed
        vz.delete_dev_if_info_t(ii)
        e = vz.new_dev_t()
        vz.delete_dev_t(e)
        vz.delete_dev_t(e)                # ownership went with the first call
        print("alive")
    """)
    assert out.split() == ["2", "alive"]
    assert "memory leak" not in out + err


CLASSES = """dev_if_info_usb dev_if_info_eth dev_if_info_fil dev_if_info_t dev_if_info_t_info dev_ver_u
dev_ver_u_ver dev_t len_param_t param_roi_t cap param_val_u param_val_u_cap_cfg param_val_u_dual_freq
param_val_u_sync_time param_val_u_sys_calib_coeff param_val_u_temp param_val_u_phase_corr
param_val_u_intg_hdr param_val_u_intg param_val_u_illum_power param_val_u_sync_delay
param_val_u_frame_rate param_val_u_frame_format param_val_u_calib_freq param_val_u_lens_param
param_val_u_cinfo param_val_u_chip_info param_val_u_info_version param_val_u_info_serial param_item_t
frame_info_t frame_t cap_cfg_t dev_info_t dev_info_t_calib dev_info_t_chip dev_info_t_cap dev_info_t_ver
dev_info_t_id dev_info_t_desc filter_args_u filter_args_u_binning_info filter_args_u_intg cmap_cfg
lens_calib_cfg use_case_info_t""".split()

READ_ONLY = """dev_if_info_t_info dev_ver_u_ver param_val_u_cap_cfg param_val_u_dual_freq param_val_u_sync_time
param_val_u_sys_calib_coeff param_val_u_temp param_val_u_phase_corr param_val_u_intg_hdr param_val_u_intg
param_val_u_illum_power param_val_u_sync_delay param_val_u_frame_rate param_val_u_frame_format
param_val_u_calib_freq param_val_u_lens_param param_val_u_cinfo param_val_u_chip_info
param_val_u_info_version param_val_u_info_serial dev_info_t_calib dev_info_t_chip dev_info_t_cap
dev_info_t_ver dev_info_t_id dev_info_t_desc filter_args_u_intg filter_args_u_binning_info
dev_info_t_chip_name""".split()


def test_exported_classes_and_members():
    names = set(dir(vz))
    for cls in CLASSES:
        for fn in ("new_", "delete_"):
            assert fn + cls in names
        for fn in ("_swigregister", "_swiginit"):
            assert cls + fn in names
    assert sorted(n[4:] for n in names if n.startswith("new_") and not n.startswith("new_vz_")) == sorted(CLASSES)
    functions = {"path", "cmap_palette", "lens_calib_config", "cap_config", "param_batch", "lens_param"}
    gets = {n[:-4] for n in names if n.endswith("_get")} - functions
    sets = {n[:-4] for n in names if n.endswith("_set")} - functions
    assert sets <= gets
    assert gets - sets == set(READ_ONLY)
    assert len(sets) == 205


def test_owning_proxies_leave_the_type_registry_alone():
    # Every owning proxy SWIG frees drops a reference to the registry's
    # capsule; one that never took it would free the registry under the
    # module.
    import gc
    import sys
    capsule = sys.modules["swig_runtime_data4"].type_pointer_capsule
    gc.collect()  # owning proxies left in cycles by earlier tests go first
    before = sys.getrefcount(capsule)
    for _ in range(50):
        made = [vz.new_frame_t(), vz.new_vz_u8_p(2), vz.new_param_val_u()]
        made += list(vz.param_batch_get(None, []) or ())
        del made
    assert sys.getrefcount(capsule) == before


def test_text_member_copies_are_freed(child):
    # Each set stores a copy of the text: the one it replaces, and those a
    # record holds when it is freed, are the module's to free. 200,000 sets
    # of 64-byte names stay within 2 MB of resident memory. A named record
    # copied into another record gives it copies of its own: freeing the
    # first leaves the second's texts readable.
    import os
    env = {}
    if "asan" in os.environ.get("LD_PRELOAD", ""):  # freed blocks must be reused
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    out, err = child("""
        import gc
        import _vezor as vz

        def rss_kb():
            return int([l for l in open("/proc/self/status") if l.startswith("VmRSS")][0].split()[1])

        rec = vz.new_dev_t()
        fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(rec)))
        cfg = vz.new_cap_cfg_t()
        name = b"n" * 63
        for _ in range(2000):  # the interpreter's own caches settle first
            vz.dev_if_info_fil_fname_set(fil, name)
        gc.collect()
        before = rss_kb()
        for i in range(100000):
            vz.dev_if_info_fil_fname_set(fil, name)
            vz.cap_cfg_t_fname_replay_set(cfg, name)
        for i in range(2000):
            c = vz.new_cap_cfg_t()
            vz.cap_cfg_t_fname_replay_set(c, name)
            vz.delete_cap_cfg_t(c)
        gc.collect()
        print("grown_kb", rss_kb() - before)
        print("last", vz.dev_if_info_fil_fname_get(fil) == name, vz.cap_cfg_t_fname_replay_get(cfg) == name)
        vz.dev_if_info_fil_fname_set(fil, None)
        print("none", vz.dev_if_info_fil_fname_get(fil))

        a, b = vz.new_dev_t(), vz.new_dev_t()
        a_fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(a)))
        vz.dev_if_info_fil_fname_set(a_fil, b"/a/recording.oni")
        vz.dev_t_if_info_set(b, vz.dev_t_if_info_get(a))
        vz.delete_dev_t(a)
        junk = [vz.new_dev_t() for _ in range(64)]
        b_fil = vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(b)))
        print("copy", vz.dev_if_info_fil_fname_get(b_fil))
    """, env=env, timeout=600)
    got = dict(l.split(" ", 1) for l in out.strip().splitlines())
    assert int(got.pop("grown_kb")) < 2048, out
    assert got == {"last": "True True", "none": "None", "copy": "b'/a/recording.oni'"}


# Operations that store, find or free the module's text copies, run 50
# times with no other record kept and again with 2,000 kept records holding
# five texts each; the marker call between the two runs dumps callgrind's
# counters.
TEXT_COSTS = """
    import sys
    import _vezor as vz
    vz.init(b"")
    vz.log_cfg(7, 7, 7)
    dev = vz.dev_open_by_uri(b"file://" + sys.argv[1].encode())
    info, cfg = vz.new_dev_info_t(), vz.new_cap_cfg_t()

    def run():
        for _ in range(50):
            vz.dev_get_info(dev, info)
            vz.cap_cfg_t_fname_replay_set(cfg, b"x.oni")
            vz.delete_frame_t(vz.new_frame_t())

    run()
    vz.error_name(0)
    kept = []
    for _ in range(2000):
        r = vz.new_dev_info_t()
        for sub, names in (("desc", ("vendor", "product", "serial")), ("id", ("uri",)), ("calib", ("data_fpath",))):
            m = getattr(vz, "dev_info_t_%s_get" % sub)(r)
            for n in names:
                getattr(vz, "dev_info_t_%s_%s_set" % (sub, n))(m, b"kept")
        kept.append(r)
    run()
    vz.dev_close(dev)
"""


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind counts the instructions")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="valgrind cannot run the sanitizer's build")
def test_text_copies_cost_the_same_however_many_records_are_kept(make_replay, tmp_path):
    # Instructions, not time: callgrind counts those of the three wrappers
    # alone, the same on a loaded machine. A table scanned per store or free
    # costs some 50 times more with the records kept; one keyed by address
    # the same.
    script = tmp_path / "text_costs.py"
    script.write_text(textwrap.dedent(TEXT_COSTS))
    out = tmp_path / "callgrind.out"
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out, "--dump-before=_wrap_error_name",
         "--toggle-collect=_wrap_dev_get_info", "--toggle-collect=_wrap_delete_frame_t",
         "--toggle-collect=_wrap_cap_cfg_t_fname_replay_set", sys.executable, str(script),
         str(make_replay(3, 256, 200))], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]

    def total(path):
        return int(next(l for l in open(path) if l.startswith("totals:")).split()[1])

    none_kept, kept = total("%s.1" % out), total(out)
    assert none_kept > 0 and kept < 1.5 * none_kept, (none_kept, kept)


def test_many_records_keep_their_own_texts():
    # Thousands of records set, copied into one another and freed in a
    # seeded random order: every record still alive reads back the texts it
    # was last given, and a named record copied from another has copies of
    # its own (under AddressSanitizer a text freed with the wrong record
    # stops the run).
    import random
    rnd = random.Random(5)

    def fil_of(rec):
        return vz.dev_if_info_t_info_fil_get(vz.dev_if_info_t_info_get(vz.dev_t_if_info_get(rec)))

    def texts(rec):
        return vz.dev_if_info_fil_fname_get(fil_of(rec)), vz.dev_t_expath_get(rec)

    alive = {}  # key -> [record, file name, path prefix]
    for step in range(20000):
        op = rnd.random()
        if op < 0.4 or len(alive) < 2:
            rec = vz.new_dev_t()
            alive[step] = [rec, None, None]
        key = rnd.choice(list(alive))
        entry = alive[key]
        if op < 0.6:
            entry[1] = b"/rec/%d.oni" % step if step % 7 else None
            vz.dev_if_info_fil_fname_set(fil_of(entry[0]), entry[1])
        elif op < 0.75:
            entry[2] = b"/prefix/%d/" % step if step % 5 else None
            vz.dev_t_expath_set(entry[0], entry[2])
        elif op < 0.9:
            src = alive[rnd.choice(list(alive))]
            vz.dev_t_if_info_set(entry[0], vz.dev_t_if_info_get(src[0]))
            entry[1] = src[1]
        else:
            vz.delete_dev_t(alive.pop(key)[0])
    wrong = [k for k, (rec, name, prefix) in alive.items() if texts(rec) != (name, prefix)]
    assert len(alive) > 1000 and wrong == []
