// Lens undistortion of a 640 x 480 frame beside cv::remap with nearest
// neighbour (one thread, as the library runs in the caller's thread), with
// OpenCV's float maps and with its fixed-point maps from convertMaps.
// Building the map is timed too; it runs only on configuration changes.
#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "algo/vz_lens.h"

namespace {

constexpr int W = 640, H = 480, N = W * H;

// Holds the library's map and OpenCV's float and fixed-point maps, all built from the same
// intrinsics and coefficients, plus one source frame in millimetres (u16) and the same frame in
// metres (f32).
struct Setup {
    vz_calib_len_param_t p{};
    vz_calib_len_map_t map{};
    cv::Mat mx, my, m16, mfrac;
    std::vector<uint16_t> u16;
    std::vector<float> f32;
    Setup() : u16(N), f32(N)
    {
        // This setting is process-wide; it is made before any map is built, so every OpenCV call
        // in this program runs in one thread.
        cv::setNumThreads(1);
        // OpenCV reads the 1 x 5 matrix below in its own order k1, k2, p1, p2, k3, and the library
        // gets the same five values in the same order.
        const double k[5] = {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954};
        p.cx = 314.524;
        p.cy = 244.166;
        p.fx = 421.566;
        p.fy = 409.634;
        for (int i = 0; i < 5; i++)
            p.dcoef[i] = k[i];
        p.n_dcoef = 5;
        p.img_w = W;
        p.img_h = H;
        vz_calib_len_init_map(&map, &p);
        const cv::Mat A = (cv::Mat_<double>(3, 3) << p.fx, 0, p.cx, 0, p.fy, p.cy, 0, 0, 1);
        // The Mat wraps k without copying; const_cast is needed only because this constructor
        // takes a non-const pointer, and k outlives every use of D here.
        const cv::Mat D(1, 5, CV_64F, const_cast<double *>(k));
        // An alpha of 1.0 keeps every source pixel inside the undistorted view.
        const cv::Mat K = cv::getOptimalNewCameraMatrix(A, D, cv::Size(W, H), 1.0);
        cv::initUndistortRectifyMap(A, D, cv::noArray(), K, cv::Size(W, H), CV_32FC1, mx, my);
        // The nearest-neighbour flag yields a map of integer source coordinates in m16 that the
        // remaps use on its own, with no second map.
        cv::convertMaps(mx, my, m16, mfrac, CV_16SC2, true);
        // Distances cycle through 500..3499 mm every 3000 pixels; the float frame is the same in
        // metres, e.g. pixel 3001 gives 501 and 0.501f.
        for (int i = 0; i < N; i++) {
            u16[i] = (uint16_t)(500 + i % 3000);
            f32[i] = u16[i] / 1000.0f;
        }
    }
};

// The function-local static builds Setup once, on first use, before any timed loop starts.
Setup &setup()
{
    static Setup s;
    return s;
}

// With the iteration-invariant rate, N pixels per iteration become pixels per second; kInvert
// turns that into seconds per pixel, shown with an SI prefix such as "n".
void px_rate(benchmark::State &st)
{
    st.SetItemsProcessed(st.iterations() * N);
    st.counters["ns_per_px"] = benchmark::Counter(
        (double)N, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// These outputs are shared by every benchmark; the in-place run reads g_u16 as its source, so its
// input is whatever the previous benchmark left there.
std::vector<uint16_t> g_u16(N);
std::vector<float> g_f32(N);

void BM_OpenCV_remap_nearest_u16(benchmark::State &st)
{
    Setup &s = setup();
    // Both Mats wrap existing buffers, so remap writes straight into g_u16 and allocates nothing
    // in the loop.
    const cv::Mat src(H, W, CV_16U, s.u16.data());
    cv::Mat dst(H, W, CV_16U, g_u16.data());
    // Argument 0 uses the float maps mx and my; 1 uses the fixed-point m16.
    const bool fixed = st.range(0) != 0;
    for (auto _ : st) {
        if (fixed)
            cv::remap(src, dst, s.m16, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        else
            cv::remap(src, dst, s.mx, s.my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_OpenCV_remap_nearest_u16)->ArgName("fixed_point_map")->Arg(0)->Arg(1);

void BM_OpenCV_remap_nearest_f32(benchmark::State &st)
{
    Setup &s = setup();
    const cv::Mat src(H, W, CV_32F, s.f32.data());
    cv::Mat dst(H, W, CV_32F, g_f32.data());
    for (auto _ : st) {
        cv::remap(src, dst, s.m16, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_OpenCV_remap_nearest_f32);

void BM_vz_calib_len_undistort_u16(benchmark::State &st)
{
    Setup &s = setup();
    for (auto _ : st) {
        vz_calib_len_undistort_u16(&s.map, g_u16.data(), N, s.u16.data(), W, H, 0);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_vz_calib_len_undistort_u16);

void BM_vz_calib_len_undistort_u16_in_place(benchmark::State &st)
{
    Setup &s = setup();
    for (auto _ : st) {
        // Source and destination are the same buffer.
        vz_calib_len_undistort_u16(&s.map, g_u16.data(), N, g_u16.data(), W, H, 0);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_vz_calib_len_undistort_u16_in_place);

void BM_vz_calib_len_undistort_f32(benchmark::State &st)
{
    Setup &s = setup();
    for (auto _ : st) {
        vz_calib_len_undistort_f32(&s.map, g_f32.data(), N, s.f32.data(), W, H, 0);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_vz_calib_len_undistort_f32);

// Each iteration repeats Setup's OpenCV steps in full, the new camera matrix included, so the
// timing is that of a complete rebuild.
void BM_OpenCV_build_maps(benchmark::State &st)
{
    Setup &s = setup();
    const cv::Mat A = (cv::Mat_<double>(3, 3) << s.p.fx, 0, s.p.cx, 0, s.p.fy, s.p.cy, 0, 0, 1);
    const cv::Mat D(1, 5, CV_64F, s.p.dcoef);
    cv::Mat mx, my;
    for (auto _ : st) {
        const cv::Mat K = cv::getOptimalNewCameraMatrix(A, D, cv::Size(W, H), 1.0);
        cv::initUndistortRectifyMap(A, D, cv::noArray(), K, cv::Size(W, H), CV_32FC1, mx, my);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_OpenCV_build_maps);

void BM_vz_calib_len_update_map(benchmark::State &st)
{
    Setup &s = setup();
    // A zeroed map is updated again on every iteration and released once after the loop.
    vz_calib_len_map_t m{};
    for (auto _ : st) {
        vz_calib_len_update_map(&m, &s.p);
        benchmark::ClobberMemory();
    }
    vz_calib_len_uninit_map(&m);
    px_rate(st);
}
BENCHMARK(BM_vz_calib_len_update_map);

} // namespace
