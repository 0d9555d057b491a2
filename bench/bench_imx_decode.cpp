// The whole IMX570 distance decode of a 640 x 480 dual-frequency frame
// (120/40 MHz, per-pixel calibration), in milliseconds per frame: with the
// filters a fresh device has (amplitude mask only), with the depth filter
// switched on (median, bilateral, hole filling) plus fly-pixel removal and a
// minimum amplitude, and each stage alone on the same image, so that the
// stages' shares can be read off. A gray image served from the cache and a
// copy of the image stand beside them as floors; OpenCV's magnitude and
// angle of two float planes of the frame's size as the peer.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

#include "algo/vz_bpf2d.h"
#include "algo/vz_flypix.h"
#include "algo/vz_median.h"
#include "drv/vz_imx.h"
#include "drv/vz_imx_dist.h"
#include "imx_bench_rig.h"

namespace {

using vzb::H;
using vzb::kMeta;
using vzb::N;
using vzb::W;

struct DecodeRig : vzb::Rig {
    vezor_frame_info_t info{};
    std::vector<uint16_t> img = std::vector<uint16_t>(N), tmp = std::vector<uint16_t>(N);
    DecodeRig()
    {
        pv.freq0 = 120000000;
        pv.freq1 = 40000000;
        pv.dual_freq = 1;
        pv.f_en_pix_calib = 1;
        pv.work_w = W;
        pv.work_h = H;
        pv.f_param_hysteresis = 10;
        // The presets of 120 MHz.
        pv.f_param_bpf_sigma_spatial = 0.01f;
        pv.f_param_bpf_sigma_range = 0.05f;
        pv.f_param_bpf_range_min = 0;
        pv.f_param_bpf_range_max = 256;
        pv.f_param_flyfilter_th = 2;
        pthread_mutex_init(&pv.bpf_mutex, nullptr);
        info.frame_size = (uint32_t)frame.size();
        info.frame_format = FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ;
        info.width = W;
        info.height = H;
        info.meta_size = kMeta;
        imx_calc_dist_calib_drnu(&row, img.data(), amp.data(), frame.data(), kMeta, W, H, 0x804);
    }
    ~DecodeRig()
    {
        vz_bpf2d_iir_uninit(&pv.bpf_ctx);
        imx_decode_release(&pv);
    }
    void filters(bool on)
    {
        pv.f_en_median = pv.f_en_bpf2d_iir = pv.f_en_fill_hole = pv.f_en_flyfilter = on;
        pv.f_en_amp = on;
        pv.f_param_min_amp = on ? 20 : 0;
    }
};

DecodeRig &rig()
{
    static DecodeRig r;
    return r;
}

void BM_decode(benchmark::State &st) // arg: 0 fresh device's filters, 1 depth filters on
{
    DecodeRig &r = rig();
    r.filters(st.range(0) != 0);
    std::vector<uint16_t> dst(N);
    for (auto _ : st) {
        if (imx_frame_decode(&r.row, dst.data(), 2 * N, VZ_FRAME_FMT_DISTANCE, r.frame.data(),
                             (uint32_t)r.frame.size(), &r.info) != 2 * N)
            st.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    r.filters(false);
    vzb::ms_per_frame(st);
}
// CPU time: the decode runs on the caller's thread alone.
BENCHMARK(BM_decode)->Name("decode_dual_freq_drnu")->Arg(0)->Arg(1);

void BM_gray_cached(benchmark::State &st)
{
    DecodeRig &r = rig();
    std::vector<uint16_t> dst(N);
    imx_frame_decode(&r.row, dst.data(), 2 * N, VZ_FRAME_FMT_DISTANCE, r.frame.data(),
                     (uint32_t)r.frame.size(), &r.info);
    for (auto _ : st) {
        imx_frame_decode(&r.row, dst.data(), 2 * N, VZ_FRAME_FMT_GRAY, r.frame.data(),
                         (uint32_t)r.frame.size(), &r.info);
        benchmark::ClobberMemory();
    }
    vzb::ms_per_frame(st);
}
BENCHMARK(BM_gray_cached)->Name("gray_from_cache");

// ---- the stages alone ----

void BM_stage(benchmark::State &st)
{
    DecodeRig &r = rig();
    const int stage = (int)st.range(0);
    uint16_t *in = r.img.data(), *out = r.tmp.data();
    vz_bpf2d_iir_ctx_t ctx{};
    vz_bpf2d_iir_init(&ctx, W, H, 0.01f, 0.05f, 0, 256);
    std::vector<uint16_t> work(N);
    for (auto _ : st) {
        switch (stage) {
        case 0:
            imx_calc_dist_calib_drnu(&r.row, out, r.amp.data(), r.frame.data(), kMeta, W, H,
                                     0x804);
            break;
        case 1: vz_median2d_u16(out, in, W, H, 3); break;
        case 2: vz_bpf2d_iir(&ctx, out, in, W, H); break;
        case 3: vz_flypix_u16_k5(out, in, W, H, 30); break;
        case 4:
            std::memcpy(work.data(), in, 2 * N);
            r.pv.f_en_amp = 1;
            r.pv.f_param_min_amp = 20;
            _imx_feature_minamp_filter(&r.pv, work.data(), r.amp.data(), N);
            r.pv.f_en_amp = 0;
            break;
        case 5: vz_fhole_u16_k3(out, in, W, H, 0); break;
        case 6:
            std::memcpy(work.data(), in, 2 * N);
            imx_amp_mask(work.data(), r.amp.data(), N);
            break;
        }
        benchmark::ClobberMemory();
    }
    vz_bpf2d_iir_uninit(&ctx);
    vzb::ms_per_frame(st);
}
BENCHMARK(BM_stage)
    ->ArgName("stage") // 0 kernel, 1 median, 2 bilateral, 3 fly-pixel, 4 min amplitude,
                       // 5 hole filling, 6 amplitude mask
    ->DenseRange(0, 6);

void BM_memcpy_image(benchmark::State &st)
{
    DecodeRig &r = rig();
    for (auto _ : st) {
        std::memcpy(r.tmp.data(), r.img.data(), 2 * N);
        benchmark::ClobberMemory();
    }
    vzb::ms_per_frame(st);
}
BENCHMARK(BM_memcpy_image);

// Peer: magnitude and angle of two 640 x 480 float planes (one frequency's
// x and y), single-threaded.
void BM_cv_cart_to_polar(benchmark::State &st)
{
    cv::setNumThreads(1);
    cv::Mat x(vzb::H, vzb::W, CV_32F), y(vzb::H, vzb::W, CV_32F), mag, ang;
    for (int i = 0; i < N; i++) {
        x.at<float>(i) = (float)(i % 4001) - 2000.0f;
        y.at<float>(i) = (float)((i * 7) % 4001) - 2000.0f;
    }
    for (auto _ : st) {
        cv::cartToPolar(x, y, mag, ang);
        benchmark::DoNotOptimize(ang.data);
    }
    vzb::ms_per_frame(st);
}
BENCHMARK(BM_cv_cart_to_polar)->Name("cv_cart_to_polar");

} // namespace
