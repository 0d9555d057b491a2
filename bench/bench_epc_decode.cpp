// EPC frame decode of a 320 x 240 four-DCS frame with the default filter
// chain (minimum amplitude with hysteresis, hole filling, invalid pixels),
// uncalibrated, with the global model and with the per-pixel table; beside
// OpenCV's phase of the same I and Q images and a memcpy of the raw frame.
// The three distance kernels and the amplitude post-filters alone, scalar
// beside SSE4.1.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "drv/vz_epc.h"
#include "drv/vz_epc_dist.h"
#include "drv/vz_epc_post.h"
#include "epc_fixture.h"
#include "scene_synth.h"

namespace {

using namespace vzt::synth;

// N is 76800, the pixel count behind both rate counters.
constexpr uint32_t W = 320, H = 240, N = W * H;

struct Setup {
    // The constructor arguments shape the synthetic scene; the frame is built once from it.
    Scene scene = Scene::plane(W, H, 1800.0, 900.0, 3.0, 2.0);
    CameraError cam;
    EpcFrame frame;
    std::string calib;
    Setup()
    {
        cv::setNumThreads(1);
        cam.gslope = 1.01;
        cam.goffset = 12.0;
        cam.wig_amp = 8.0;
        cam.wig_omega = 0.002;
        // Adds per-pixel variation to the camera model, which the per-pixel table is then built to
        // undo.
        cam.randomise(W, H, 0.02, 20.0, 3);
        Capture c;
        c.noise = 2.0;
        // Renders the raw frame from scene, camera errors and noise 2.0 in the default layout.
        frame = epc_frame(scene, cam, EpcLayout{}, c);
        // mkdtemp replaces the X's with a unique name; on failure calib stays empty and the
        // calibrated cases skip.
        char tmpl[] = "/tmp/vzbench.XXXXXX";
        if (mkdtemp(tmpl)) {
            calib = std::string(tmpl) + "/c.bin";
            vzt::CalibFileBuilder b;
            // The calibration file holds one block, made from the same camera errors as the frame.
            b.block(3, epc_drnu_block(cam, c.freq, W, H));
            b.write(calib);
        }
    }
    ~Setup()
    {
        // Nothing was written when calib is empty, so there is nothing to remove.
        if (!calib.empty()) {
            std::remove(calib.c_str());
            // Dropping the 6 characters of "/c.bin" gives the directory mkdtemp made, removed
            // after its file.
            std::remove(calib.substr(0, calib.size() - 6).c_str());
        }
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

// 1e-6 per iteration as a rate, inverted, gives seconds divided by 1e-6 per iteration, which is
// microseconds per frame.
void rate(benchmark::State &st)
{
    st.SetItemsProcessed(st.iterations() * N);
    st.counters["us_per_frame"] = benchmark::Counter(
        1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// kind 0: uncalibrated; 1: global model; 2: per-pixel table. mode as the decode's.
void run(benchmark::State &st, int kind, uint32_t mode)
{
    // Kind 0 uses a row with nothing mounted; kinds 1 and 2 need the file to mount, else the
    // benchmark is skipped.
    Setup &s = setup();
    vzt::EpcRow row;
    if (kind > 0 && row.mount(s.calib) != 1) {
        st.SkipWithError("calibration did not mount");
        return;
    }
    // Only kind 2 turns on the per-pixel table; kind 1 mounts the same file but uses the global
    // model.
    row.p->f_en_pix_calib = kind == 2;
    // The row's temperature values are set to the synthetic camera's reference values before any
    // decode.
    row.p->temp_cb = s.cam.ref_cb;
    row.p->temp_ib = s.cam.ref_ib;
    // Capacity N * 2 bytes is passed as the output size: one 16-bit value per pixel.
    std::vector<uint16_t> out(N);
    for (auto _ : st) {
        const int r = epc_frame_decode(&row.drv, out.data(), N * 2, mode, s.frame.raw.data(),
                                       s.frame.size(), &s.frame.info);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    rate(st);
}

void BM_epc_decode_uncalibrated(benchmark::State &st) { run(st, 0, VZ_FRAME_FMT_DISTANCE); }
void BM_epc_decode_global_model(benchmark::State &st) { run(st, 1, VZ_FRAME_FMT_DISTANCE); }
void BM_epc_decode_per_pixel(benchmark::State &st) { run(st, 2, VZ_FRAME_FMT_DISTANCE); }
void BM_epc_decode_raw_distance(benchmark::State &st) { run(st, 0, VZ_FRAME_FMT_RAW_DIST); }

// The four-DCS distance kernel alone. arg: path (1 scalar, 2 SSE4.1).
void kernel(benchmark::State &st, int kind)
{
    // The same mounting rule as run(), here for the kernels called directly.
    Setup &s = setup();
    vzt::EpcRow row;
    if (kind > 0 && row.mount(s.calib) != 1) {
        st.SkipWithError("calibration did not mount");
        return;
    }
    row.p->temp_cb = s.cam.ref_cb;
    row.p->temp_ib = s.cam.ref_ib;
    std::vector<uint16_t> dist(N);
    std::vector<uint32_t> amp(N);
    // auto* deduces one function pointer type, so the three kernels must share a signature.
    auto *k = kind == 0 ? epc_calc_dist_nocalib
                        : kind == 1 ? epc_calc_dist_calib_basic : epc_calc_dist_calib_drnu;
    // Path 1 or 2 from the argument holds for the loop and is reset to 0 afterwards.
    epc_dist_force_path((int)st.range(0));
    for (auto _ : st) {
        benchmark::DoNotOptimize(k(&row.drv, dist.data(), amp.data(), s.frame.raw.data(), W, H, 4));
        benchmark::ClobberMemory();
    }
    epc_dist_force_path(0);
    rate(st);
}

void BM_epc_kernel_uncalibrated(benchmark::State &st) { kernel(st, 0); }
void BM_epc_kernel_global_model(benchmark::State &st) { kernel(st, 1); }
void BM_epc_kernel_per_pixel(benchmark::State &st) { kernel(st, 2); }

// The decoder's amplitude post-filters on the frame's amplitudes (image
// order), scalar beside SSE4.1: the minimum-amplitude filter with its
// hysteresis state (threshold 30, hysteresis 10) and the invalid-pixel pass.
void post_filter(benchmark::State &st, bool minamp)
{
    Setup &s = setup();
    vzt::EpcRow row;
    std::vector<uint16_t> dist(N), img(N);
    std::vector<uint32_t> amp(N);
    // Distance and amplitude come from the uncalibrated kernel once, outside the timing.
    epc_calc_dist_nocalib(&row.drv, dist.data(), amp.data(), s.frame.raw.data(), W, H, 4);
    // Hysteresis state starts at 1 for every pixel and is not reset between iterations, so later
    // passes start from what the previous left.
    std::vector<uint8_t> on(N, 1);
    const epc::MinAmp f{900, 2018 * 2018, 100, on.data()};
    // Arg 2 selects the SSE4.1 variant; any other value runs the scalar one over 0 to N.
    const bool sse = st.range(0) == 2;
    for (auto _ : st) {
        // The filters write into img, so it is refilled from dist to give each iteration the same
        // input.
        std::memcpy(img.data(), dist.data(), 2 * N);
        if (minamp && sse)
            epc::minamp_sse41(f, img.data(), amp.data(), on.data(), N);
        else if (minamp)
            epc::minamp_run(f, img.data(), amp.data(), on.data(), 0, N);
        else if (sse)
            epc::invalid_sse41(img.data(), amp.data(), N);
        else
            epc::invalid_run(img.data(), amp.data(), 0, N);
        benchmark::ClobberMemory();
    }
    rate(st);
}

void BM_epc_filter_minamp(benchmark::State &st) { post_filter(st, true); }
void BM_epc_filter_invalid(benchmark::State &st) { post_filter(st, false); }

void BM_epc_decode_gray_kernel(benchmark::State &st)
{
    Setup &s = setup();
    vzt::EpcRow row;
    std::vector<uint16_t> out(N);
    for (auto _ : st) {
        // Set before each decode, inside the loop, so that every iteration decodes the gray image
        // again.
        row.p->gray_hash = UINT32_MAX; // never the cache
        benchmark::DoNotOptimize(epc_frame_decode(&row.drv, out.data(), N * 2, VZ_FRAME_FMT_GRAY,
                                                  s.frame.raw.data(), s.frame.size(), &s.frame.info));
    }
    rate(st);
}

// Peer: OpenCV's phase of the I and Q images (float), the arctangent alone.
void BM_cv_phase(benchmark::State &st)
{
    Setup &s = setup();
    cv::Mat I(H, W, CV_32F), Q(H, W, CV_32F), P;
    const uint16_t *d = s.frame.raw.data();
    for (uint32_t i = 0; i < N; i++) {
        I.at<float>((int)i) = (float)d[2 * N + i] - d[i];
        Q.at<float>((int)i) = (float)d[3 * N + i] - d[N + i];
    }
    for (auto _ : st) {
        // cv::phase gives atan2(Q, I) per pixel, the arctangent step alone without calibration or
        // filtering.
        cv::phase(I, Q, P);
        benchmark::DoNotOptimize(P.data);
    }
    rate(st);
}

// Peer: copying the raw frame once.
void BM_memcpy_raw_frame(benchmark::State &st)
{
    Setup &s = setup();
    std::vector<uint16_t> out(s.frame.raw.size());
    for (auto _ : st) {
        // Copies the whole raw frame, the floor any decode is measured against.
        std::memcpy(out.data(), s.frame.raw.data(), s.frame.size());
        benchmark::DoNotOptimize(out.data());
    }
    rate(st);
}

} // namespace

// Nine repetitions each, with vzb::p95 added as a 95th-percentile statistic beside the mean and
// median.
BENCHMARK(BM_epc_decode_uncalibrated)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
BENCHMARK(BM_epc_decode_global_model)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
BENCHMARK(BM_epc_decode_per_pixel)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
BENCHMARK(BM_epc_decode_raw_distance)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
BENCHMARK(BM_epc_decode_gray_kernel)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
// Only the forced paths are measured: 1 scalar and 2 SSE4.1.
BENCHMARK(BM_epc_kernel_uncalibrated)->ArgName("path")->Arg(1)->Arg(2);
BENCHMARK(BM_epc_kernel_global_model)->ArgName("path")->Arg(1)->Arg(2);
BENCHMARK(BM_epc_kernel_per_pixel)->ArgName("path")->Arg(1)->Arg(2);
BENCHMARK(BM_epc_filter_minamp)->ArgName("path")->Arg(1)->Arg(2);
BENCHMARK(BM_epc_filter_invalid)->ArgName("path")->Arg(1)->Arg(2);
BENCHMARK(BM_cv_phase)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
BENCHMARK(BM_memcpy_raw_frame)->Repetitions(9)->ComputeStatistics("p95", vzb::p95);
