// Depth filters on a 640 x 480 16-bit frame, each beside its nearest
// OpenCV operation in the same run (OpenCV held to one thread, as the
// library's filters run in the caller's thread), and scalar beside SSE.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "algo/vz_bpf2d.h"
#include "algo/vz_flypix.h"
#include "algo/vz_gauss.h"
#include "algo/vz_median.h"

namespace {

// 640 x 480 = 307200 pixels; every frame and rate uses this size.
constexpr int W = 640, H = 480;

// A synthetic depth frame: two planes with a step, sensor noise, and
// scattered holes (1 in 'one_in' pixels).
std::vector<uint16_t> make_frame(int one_in)
{
    // Each frame is row-major with one 16-bit value per pixel.
    std::vector<uint16_t> v((size_t)W * H);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 15.0f);
    // A draw of 0 out of one_in values marks a hole: one_in 50 gives 2 %, 3 gives 33 %.
    std::uniform_int_distribution<int> hole(0, one_in - 1);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Left half near 1200 and right near 3500 plus 0.8 per row; at y = 479 the right side
            // is about 3883, well within 16 bits.
            float d = (x < W / 2 ? 1200.0f : 3500.0f) + 0.8f * y + noise(rng);
            // A hole is 0; the noise and hole draws share one generator, so the sequence depends
            // on the order of both.
            v[(size_t)y * W + x] = hole(rng) == 0 ? 0 : (uint16_t)d;
        }
    return v;
}

// 2% holes: the frame of every benchmark.
const std::vector<uint16_t> &frame()
{
    // Static, so the frame is made on first use, outside the timed loop.
    static const std::vector<uint16_t> f = make_frame(50);
    return f;
}

// 33% holes: the hole fillers' slow case (most groups of eight hold a hole).
const std::vector<uint16_t> &holey_frame()
{
    static const std::vector<uint16_t> f = make_frame(3);
    return f;
}

// Holes as real frames leave them: blobs where surfaces are dark or out of
// range, and runs along depth edges; about 8 % of the pixels.
const std::vector<uint16_t> &clustered_frame()
{
    static const std::vector<uint16_t> f = [] {
        // One hole in 2^30 draws leaves the base frame all but whole, so its holes are only the
        // ones added below.
        std::vector<uint16_t> v = make_frame(1 << 30);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> px(0, W - 1), py(0, H - 1), rad(4, 24), len(8, 60);
        // 24 discs of radius 4 to 24 pixels, clipped at the frame's edges.
        for (int b = 0; b < 24; b++) { // blobs
            const int cx = px(rng), cy = py(rng), r = rad(rng);
            // Bounds are clamped to 0 and H or W so that discs near the border stay inside the
            // buffer.
            for (int y = std::max(0, cy - r); y < std::min(H, cy + r + 1); y++)
                for (int x = std::max(0, cx - r); x < std::min(W, cx + r + 1); x++)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                        v[(size_t)y * W + x] = 0;
        }
        // One row in three gets a run.
        for (int y = 0; y < H; y += 3) { // runs along the step between the two planes
            // len is 8 to 60, so n is 2 to 15 and the run is 2n pixels centred on column 320.
            const int n = len(rng) / 4;
            for (int x = W / 2 - n; x < W / 2 + n; x++)
                v[(size_t)y * W + x] = 0;
        }
        return v;
    }();
    return f;
}

struct Setup {
    // A global, so its constructor holds OpenCV to one thread before any benchmark runs.
    Setup() { cv::setNumThreads(1); }
} g_setup;

// N per iteration taken as a rate and inverted gives seconds per pixel, shown with an SI prefix.
void px_rate(benchmark::State &st)
{
    st.SetItemsProcessed(st.iterations() * W * H);
    st.counters["ns_per_px"] = benchmark::Counter(
        (double)W * H, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ClobberMemory after each call keeps the writes to the output from being dropped or moved out of
// the loop.
template <typename F> void run(benchmark::State &st, F f)
{
    for (auto _ : st) {
        f();
        benchmark::ClobberMemory();
    }
    px_rate(st);
}

// One shared output for the library's filters; OpenCV benchmarks keep their own destination Mats.
std::vector<uint16_t> g_dst((size_t)W * H);

// Wraps the frame without a copy; const_cast only because cv::Mat takes a non-const pointer, and
// these benchmarks only read from it.
cv::Mat src_mat() { return cv::Mat(H, W, CV_16U, const_cast<uint16_t *>(frame().data())); }

// ---- median ----
void BM_median3_vz(benchmark::State &st)
{
    // The dispatching entry point, timed beside the row function called directly below.
    run(st, [] { vz_median2d_u16_k3(g_dst.data(), frame().data(), W, H); });
}
void BM_median3_vz_scalar(benchmark::State &st)
{
    // Rows 0 to H, so the scalar row function covers the whole frame in one call.
    run(st, [] { vz_median2d_u16_k3_rows_c(g_dst.data(), frame().data(), W, H, 0, H); });
}
void BM_median3_cv(benchmark::State &st)
{
    // The destination is declared outside the loop, so it is allocated on the first call and
    // reused after that.
    cv::Mat s = src_mat(), d;
    run(st, [&] { cv::medianBlur(s, d, 3); });
}
void BM_median5_vz(benchmark::State &st)
{
    run(st, [] { vz_median2d_u16_k5(g_dst.data(), frame().data(), W, H); });
}
void BM_median5_vz_scalar(benchmark::State &st)
{
    run(st, [] { vz_median2d_u16_k5_rows_c(g_dst.data(), frame().data(), W, H, 0, H); });
}
void BM_median5_cv(benchmark::State &st)
{
    cv::Mat s = src_mat(), d;
    run(st, [&] { cv::medianBlur(s, d, 5); });
}
BENCHMARK(BM_median3_vz);
BENCHMARK(BM_median3_vz_scalar);
BENCHMARK(BM_median3_cv);
BENCHMARK(BM_median5_vz);
BENCHMARK(BM_median5_vz_scalar);
BENCHMARK(BM_median5_cv);

// ---- Gaussian ----
void BM_gauss3_vz(benchmark::State &st)
{
    run(st, [] { vz_gauss2d_u16_k3(g_dst.data(), frame().data(), W, H); });
}
void BM_gauss3_vz_scalar(benchmark::State &st)
{
    run(st, [] { vz_gauss2d_u16_k3_rows_c(g_dst.data(), frame().data(), W, H, 0, H); });
}
void BM_gauss3_cv(benchmark::State &st)
{
    cv::Mat s = src_mat(), d;
    // sigma 0 with ksize 3 is the 1 2 1 binomial.
    run(st, [&] { cv::GaussianBlur(s, d, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE); });
}
BENCHMARK(BM_gauss3_vz);
BENCHMARK(BM_gauss3_vz_scalar);
BENCHMARK(BM_gauss3_cv);

// Recursive Gaussian at sigma 1 and 3 against GaussianBlur of +-3 sigma.
void BM_gauss_iir_vz(benchmark::State &st)
{
    // The argument is sigma, 1 or 3 per the registrations below.
    const float sigma = (float)st.range(0);
    run(st, [&] { vz_gauss2d_iir_u16(g_dst.data(), frame().data(), W, H, sigma); });
}
void BM_gauss_iir_cv(benchmark::State &st)
{
    const double sigma = (double)st.range(0);
    // Kernel width for plus or minus 3 sigma: sigma 1 gives 7, sigma 3 gives 19.
    const int k = 6 * (int)sigma + 1;
    cv::Mat s = src_mat(), d;
    run(st, [&] { cv::GaussianBlur(s, d, cv::Size(k, k), sigma, sigma, cv::BORDER_REPLICATE); });
}
void BM_gauss_iir_f32_vz(benchmark::State &st)
{
    const float sigma = (float)st.range(0);
    // The float input is converted before timing starts, so only the filter is measured.
    std::vector<float> f(frame().begin(), frame().end()), o(f.size());
    run(st, [&] { vz_gauss2d_iir_f32(o.data(), f.data(), W, H, sigma); });
}
void BM_gauss_iir_f32_vz_scalar(benchmark::State &st)
{
    const float sigma = (float)st.range(0);
    std::vector<float> f(frame().begin(), frame().end()), o(f.size());
    // Path argument 0, the variant this benchmark's name calls scalar, on the same float input.
    run(st, [&] { vz_gauss2d_iir_f32_path(o.data(), f.data(), W, H, sigma, 0); });
}
void BM_gauss_iir_f32_cv(benchmark::State &st)
{
    const double sigma = (double)st.range(0);
    const int k = 6 * (int)sigma + 1;
    cv::Mat s, d;
    // Converted to float once, so the OpenCV peer also times only the blur.
    src_mat().convertTo(s, CV_32F);
    run(st, [&] { cv::GaussianBlur(s, d, cv::Size(k, k), sigma, sigma, cv::BORDER_REPLICATE); });
}
BENCHMARK(BM_gauss_iir_vz)->Arg(1)->Arg(3);
BENCHMARK(BM_gauss_iir_cv)->Arg(1)->Arg(3);
BENCHMARK(BM_gauss_iir_f32_vz)->Arg(1)->Arg(3);
BENCHMARK(BM_gauss_iir_f32_vz_scalar)->Arg(1)->Arg(3);
BENCHMARK(BM_gauss_iir_f32_cv)->Arg(1)->Arg(3);

// ---- hole filling against a dilation of the same window ----
void BM_fhole_vz(benchmark::State &st)
{
    // Window size from the argument: 3 uses the k3 function and any other value the k5 one.
    const int k = (int)st.range(0);
    run(st, [&] {
        if (k == 3)
            vz_fhole_u16_k3(g_dst.data(), frame().data(), W, H, 0);
        else
            vz_fhole_u16_k5(g_dst.data(), frame().data(), W, H, 0);
    });
}
void BM_fhole_vz_scalar(benchmark::State &st)
{
    const int k = (int)st.range(0);
    // The row function takes the window size directly and runs over all H rows.
    run(st, [&] { vz_fhole_rows_c(g_dst.data(), frame().data(), W, H, k, 0, H); });
}
void BM_fhole_cv_dilate(benchmark::State &st)
{
    const int k = (int)st.range(0);
    cv::Mat s = src_mat(), d;
    // A full rectangular window, so the dilation is the maximum over the same k x k area the hole
    // filler looks at.
    cv::Mat ker = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k));
    // Anchor (-1, -1) centres the window and there is one iteration, with edges replicated.
    run(st, [&] { cv::dilate(s, d, ker, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE); });
}
void BM_fhole_holey_vz(benchmark::State &st)
{
    const int k = (int)st.range(0);
    run(st, [&] {
        if (k == 3)
            vz_fhole_u16_k3(g_dst.data(), holey_frame().data(), W, H, 0);
        else
            vz_fhole_u16_k5(g_dst.data(), holey_frame().data(), W, H, 0);
    });
}
void BM_fhole_holey_cv_dilate(benchmark::State &st)
{
    const int k = (int)st.range(0);
    // Wraps the 33 % frame without copying, like src_mat does for the default frame.
    cv::Mat s(H, W, CV_16U, const_cast<uint16_t *>(holey_frame().data())), d;
    cv::Mat ker = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k));
    run(st, [&] { cv::dilate(s, d, ker, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE); });
}
void BM_fhole_clustered_vz(benchmark::State &st)
{
    const int k = (int)st.range(0);
    run(st, [&] {
        if (k == 3)
            vz_fhole_u16_k3(g_dst.data(), clustered_frame().data(), W, H, 0);
        else
            vz_fhole_u16_k5(g_dst.data(), clustered_frame().data(), W, H, 0);
    });
}
void BM_fhole_clustered_cv_dilate(benchmark::State &st)
{
    const int k = (int)st.range(0);
    cv::Mat s(H, W, CV_16U, const_cast<uint16_t *>(clustered_frame().data())), d;
    cv::Mat ker = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k));
    run(st, [&] { cv::dilate(s, d, ker, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE); });
}
// A single variant with no window argument, run on the 2 % frame.
void BM_fhole_edt3_vz(benchmark::State &st)
{
    run(st, [] { vz_fhole_u16_edt3(g_dst.data(), frame().data(), W, H); });
}
BENCHMARK(BM_fhole_vz)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_vz_scalar)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_cv_dilate)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_holey_vz)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_holey_cv_dilate)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_clustered_vz)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_clustered_cv_dilate)->Arg(3)->Arg(5);
BENCHMARK(BM_fhole_edt3_vz);

// ---- fly-pixel removal beside the Sobel pair it is built on ----
void BM_flypix3_vz(benchmark::State &st)
{
    // 32 and 24 are the thresholds passed with the 3 x 3 and 5 x 5 windows.
    run(st, [] { vz_flypix_u16_k3(g_dst.data(), frame().data(), W, H, 32); });
}
void BM_flypix5_vz(benchmark::State &st)
{
    run(st, [] { vz_flypix_u16_k5(g_dst.data(), frame().data(), W, H, 24); });
}
void BM_flypix5_vz_scalar(benchmark::State &st)
{
    run(st, [] { vz_flypix_u16_k5_rows_c(g_dst.data(), frame().data(), W, H, 24, 0, H); });
}
void BM_flypix_cv_sobel_pair(benchmark::State &st)
{
    cv::Mat s = src_mat(), gx, gy;
    run(st, [&] {
        // Two Sobel passes, x then y, with float output and replicated edges, the gradients the
        // fly-pixel filter is built on.
        cv::Sobel(s, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
        cv::Sobel(s, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    });
}
BENCHMARK(BM_flypix3_vz);
BENCHMARK(BM_flypix5_vz);
BENCHMARK(BM_flypix5_vz_scalar);
BENCHMARK(BM_flypix_cv_sobel_pair);

// ---- recursive bilateral: no OpenCV twin, ns per pixel ----
void bpf(benchmark::State &st, int sse)
{
    vz_bpf2d_iir_ctx_t ctx;
    // The context is made for this frame size with the parameters shown; if init fails the
    // benchmark is skipped and nothing is uninitialised.
    if (!vz_bpf2d_iir_init(&ctx, W, H, 0.02f, 0.1f, 0, 4096)) {
        st.SkipWithError("init failed");
        return;
    }
    // sse 1 or 0 picks the path for the whole loop on the same context.
    run(st, [&] { vz_bpf2d_iir_path(&ctx, g_dst.data(), frame().data(), sse); });
    // Released after timing, so init and uninit are outside the measured time.
    vz_bpf2d_iir_uninit(&ctx);
}
void BM_bpf2d_vz(benchmark::State &st) { bpf(st, 1); }
void BM_bpf2d_vz_scalar(benchmark::State &st) { bpf(st, 0); }
BENCHMARK(BM_bpf2d_vz);
BENCHMARK(BM_bpf2d_vz_scalar);

} // namespace
