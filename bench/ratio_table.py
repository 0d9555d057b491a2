#!/usr/bin/python3
"""One table of the library's speed against its peers.

Runs every benchmark pair on one core, each round twice: once with OpenCV
free to pick its widest code (AVX2/AVX-512 where the machine has them) and
once with OpenCV held to SSE4 through OPENCV_CPU_DISABLE, the platform the
library is held to. Rounds interleave the two so that a slow spell of the
machine hits both. Prints: what, ours, peer, ours/peer, ours/peer held to
SSE4 (below 1 is ahead; for rates, ours/peer is the peer's time share),
each ratio with the range of the ratios of single runs.

    bench/ratio_table.py [--build build/test-release] [--cpu 2] [--rounds 3] [--only REGEX]

The benchmarks are built by the optimised configuration of the test command
(scripts/test.sh) or by `cmake -DVZ_BUILD_BENCH=ON`.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

SSE4_ONLY = "AVX512-SKX,AVX2,AVX,FMA3,FP16,AVX512F"

# (what, binary, ours, peer[, target]): benchmark names as Google Benchmark
# prints them; target: the highest ours / peer (against the unrestricted
# peer) that the row is held to.
PAIRS = [
    ("median 3x3 vs medianBlur", "bench_filters", "BM_median3_vz", "BM_median3_cv"),
    ("median 5x5 vs medianBlur", "bench_filters", "BM_median5_vz", "BM_median5_cv"),
    ("binomial 3x3 vs GaussianBlur", "bench_filters", "BM_gauss3_vz", "BM_gauss3_cv"),
    ("recursive Gaussian s=1 vs GaussianBlur", "bench_filters", "BM_gauss_iir_vz/1", "BM_gauss_iir_cv/1"),
    ("recursive Gaussian s=3 vs GaussianBlur", "bench_filters", "BM_gauss_iir_vz/3", "BM_gauss_iir_cv/3"),
    ("hole fill 3x3 (2 % holes) vs dilate", "bench_filters", "BM_fhole_vz/3", "BM_fhole_cv_dilate/3"),
    ("hole fill 5x5 (2 % holes) vs dilate", "bench_filters", "BM_fhole_vz/5", "BM_fhole_cv_dilate/5"),
    ("hole fill 3x3 (33 % holes) vs dilate", "bench_filters", "BM_fhole_holey_vz/3", "BM_fhole_holey_cv_dilate/3"),
    ("hole fill 5x5 (33 % holes) vs dilate", "bench_filters", "BM_fhole_holey_vz/5", "BM_fhole_holey_cv_dilate/5"),
    ("hole fill 3x3 (clustered holes) vs dilate", "bench_filters", "BM_fhole_clustered_vz/3",
     "BM_fhole_clustered_cv_dilate/3"),
    ("hole fill 5x5 (clustered holes) vs dilate", "bench_filters", "BM_fhole_clustered_vz/5",
     "BM_fhole_clustered_cv_dilate/5"),
    ("fly-pixel 5x5 vs two Sobels", "bench_filters", "BM_flypix5_vz", "BM_flypix_cv_sobel_pair"),
    ("u16 to RGB vs applyColorMap", "bench_cmap", "BM_vz_cmap_u16_to_rgb/path:0", "BM_OpenCV_applyColorMap_u8"),
    ("float to RGB vs convertTo + applyColorMap", "bench_cmap", "BM_vz_cmap_f32_map_rgb/path:2",
     "BM_OpenCV_convertTo_applyColorMap_f32"),
    ("undistort u16 vs remap nearest", "bench_lens", "BM_vz_calib_len_undistort_u16",
     "BM_OpenCV_remap_nearest_u16/fixed_point_map:1"),
    ("undistortion map vs initUndistortRectifyMap", "bench_lens", "BM_vz_calib_len_update_map",
     "BM_OpenCV_build_maps"),
    ("DRNU fit vs fitLine per pixel", "bench_drnu_fit", "BM_drnu_result_calc", "BM_cv_fitLine_per_pixel"),
    ("reassembly vs copy loop", "bench_stream", "BM_stream_reassemble/cksum:0/repeats:9",
     "BM_plain_copy_loop/repeats:9"),
    ("capture vs reassembly alone", "bench_capture", "BM_capture_event_and_get_frames/repeats:9",
     "BM_stream_reassemble_only/repeats:9"),
    ("recording write vs fwrite", "bench_record", "BM_RecordWrite/iterations:3/real_time",
     "BM_PeerStdioWrite/iterations:3/real_time"),
    ("recording read vs fread", "bench_record", "BM_RecordRead/iterations:3/real_time",
     "BM_PeerStdioRead/iterations:3/real_time"),
    # Decodes against OpenCV's vectorised arctangent of the same pixel count.
    ("IMX570 640x480 decode, dual 120/40 MHz, per-pixel vs cartToPolar of two planes",
     "bench_imx_decode", "decode_dual_freq_drnu/0", "cv_cart_to_polar", 10),
    ("EPC 320x240 decode, 4 DCS, per-pixel vs phase", "bench_epc_decode",
     "BM_epc_decode_per_pixel/repeats:9", "BM_cv_phase/repeats:9", 25),
    ("EPC 320x240 decode, 4 DCS, uncalibrated vs phase", "bench_epc_decode",
     "BM_epc_decode_uncalibrated/repeats:9", "BM_cv_phase/repeats:9", 7),
] + [
    # Each vector member beside its scalar loop (below 1: the vector path is faster).
    (f"EPC kernel {m}: SSE4.1 vs scalar", "bench_epc_decode", f"BM_epc_kernel_{m}/path:2",
     f"BM_epc_kernel_{m}/path:1") for m in ("uncalibrated", "global_model", "per_pixel")
] + [
    (f"EPC decode filter {m} (after an image copy): SSE4.1 vs scalar", "bench_epc_decode",
     f"BM_epc_filter_{m}/path:2", f"BM_epc_filter_{m}/path:1") for m in ("minamp", "invalid")
] + [
    (f"IMX570 kernel {m}: SSE4.1 vs scalar", "bench_imx_dist", f"{m}/path:2", f"{m}/path:1")
    for m in ("none_packed", "sincor_packed", "drnu_packed", "none_dual_freq_packed",
              "sincor_dual_freq_packed", "drnu_dual_freq_packed", "none_hdr", "sincor_hdr",
              "drnu_hdr")
]


def run(binary, names, cpu, sse4_only):
    env = dict(os.environ)
    if sse4_only:
        env["OPENCV_CPU_DISABLE"] = SSE4_ONLY
    else:
        env.pop("OPENCV_CPU_DISABLE", None)
    filt = "^(" + "|".join(re.escape(n) for n in names) + ")$"
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run(["taskset", "-c", str(cpu), binary, "--benchmark_filter=" + filt,
                        "--benchmark_out=" + f.name, "--benchmark_out_format=json"], env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = json.load(f)
    times = {}
    for b in result["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        # Real time for the file benchmarks (they wait for the disk), CPU time otherwise.
        t = b["real_time"] if "real_time" in b["name"] else b["cpu_time"]
        times.setdefault(b["name"], []).append(t)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/test-release")
    ap.add_argument("--cpu", type=int, default=min(2, os.cpu_count() - 1))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="regular expression: the rows whose 'what' matches")
    a = ap.parse_args()
    pairs_run = [(p + (None,))[:5] for p in PAIRS if re.search(a.only, p[0])]
    bindir = os.path.join(a.build, "bench")
    binaries = sorted({p[1] for p in pairs_run})
    for b in binaries:
        if not os.access(os.path.join(bindir, b), os.X_OK):
            sys.exit(f"{os.path.join(bindir, b)} is missing: build with -DVZ_BUILD_BENCH=ON")
    ours, peer, peer_sse4 = {}, {}, {}
    # Ratios within each run, whose range shows how steady the machine was.
    spread = ({}, {})
    for r in range(a.rounds):
        # Alternate which setting goes first, so neither always runs on a warm machine.
        for sse4 in ((False, True) if r % 2 == 0 else (True, False)):
            for b in binaries:
                pairs = [p for p in pairs_run if p[1] == b]
                names = [p[2] for p in pairs] + [p[3] for p in pairs]
                t = run(os.path.join(bindir, b), names, a.cpu, sse4)
                for _, _, o, p, _ in pairs:
                    ours.setdefault(o, []).extend(t.get(o, []))
                    (peer_sse4 if sse4 else peer).setdefault(p, []).extend(t.get(p, []))
                    if t.get(o) and t.get(p):
                        r_run = statistics.median(t[o]) / statistics.median(t[p])
                        spread[sse4].setdefault(o, []).append(r_run)
        print(f"round {r + 1} of {a.rounds} done", file=sys.stderr)

    def med(d, k):
        return statistics.median(d[k]) if d.get(k) else float("nan")

    def rng(d, k):
        v = d.get(k)
        return f"{min(v):.2f}-{max(v):.2f}" if v else "-"

    def held(r, target):
        if target is None:
            return ""
        return f"<= {target}: {'yes' if r <= target else 'NO'}"

    print("| what | ours | peer | ours / peer | (runs) | ours / peer held to SSE4 | (runs) | target |")
    print("|---|---|---|---|---|---|---|---|")
    for what, _, o, p, target in pairs_run:
        mo, mp, ms = med(ours, o), med(peer, p), med(peer_sse4, p)
        print(f"| {what} | {mo:.4g} | {mp:.4g} | {mo / mp:.2f} | {rng(spread[False], o)} "
              f"| {mo / ms:.2f} | {rng(spread[True], o)} | {held(mo / mp, target)} |")
    print("(times per iteration in each benchmark's own unit; medians over rounds; "
          "(runs): lowest and highest ratio of a single run)")


if __name__ == "__main__":
    main()
