#!/usr/bin/python3
"""What the Python module's own bookkeeping of records costs as a script
keeps more of them: per-call times with no filled record kept, and with
20,000 device information records filled by dev_get_info kept alive, beside
a peer in the same run (a bytearray of the information record's size made
and dropped). Never pass/fail.

    PYTHONPATH=build/release/python bench/bench_py_records.py RECORDING [--kept 20000] [--rounds 5]

RECORDING is a replay file (build/release/samples/*.oni, or one that
python/tests/make_replay.cpp writes). Prints one row per operation: the
best-of-rounds time per call with none kept, with the records kept, and
their ratio (1.0: the cost does not grow with what is kept).
"""
import argparse
import gc
import time

import _vezor as vz


def per_call(fn, n):
    """The best of three runs of n calls of fn, in microseconds per call."""
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        t = (time.perf_counter() - t0) / n * 1e6
        best = t if best is None else min(best, t)
    return best


def operations(dev):
    info = vz.new_dev_info_t()
    cfg = vz.new_cap_cfg_t()

    def fill_and_drop():
        rec = vz.new_dev_info_t()
        vz.dev_get_info(dev, rec)
        vz.delete_dev_info_t(rec)

    return [
        ("dev_get_info into one record", lambda: vz.dev_get_info(dev, info), 2000),
        ("dev_get_info into a new record, dropped", fill_and_drop, 2000),
        ("cap_config_get", lambda: vz.cap_config_get(dev, cfg), 2000),
        ("text member set", lambda: vz.cap_cfg_t_fname_replay_set(cfg, b"/tmp/x.oni"), 5000),
        ("frame record made and dropped", lambda: vz.delete_frame_t(vz.new_frame_t()), 5000),
        ("peer: bytearray(960) made and dropped", lambda: bytearray(960), 5000),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("recording")
    ap.add_argument("--kept", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    vz.init(b"")
    vz.log_cfg(vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE)
    dev = vz.dev_open_by_uri(b"file://" + a.recording.encode())
    if dev is None:
        raise SystemExit("cannot open %s" % a.recording)
    ops = operations(dev)
    kept = []
    none, many = {}, {}
    # Rounds interleave the two states, so that a slow spell of the machine
    # hits both.
    for _ in range(a.rounds):
        for name, fn, n in ops:
            none[name] = min(none.get(name, 1e9), per_call(fn, n))
        for _ in range(a.kept):
            rec = vz.new_dev_info_t()
            vz.dev_get_info(dev, rec)
            kept.append(rec)
        gc.collect()
        for name, fn, n in ops:
            many[name] = min(many.get(name, 1e9), per_call(fn, n))
        kept.clear()
        gc.collect()
    vz.dev_close(dev)
    print("%-44s %12s %14s %7s" % ("operation (us per call)", "none kept", "%d kept" % a.kept, "ratio"))
    for name, _, _ in ops:
        print("%-44s %12.2f %14.2f %7.2f" % (name, none[name], many[name], many[name] / none[name]))


if __name__ == "__main__":
    main()
