// Distance-to-colour mapping of a 640 x 480 frame beside cv::applyColorMap
// on the same frame scaled to 8 bits (OpenCV's closest operation; one
// thread, as the library maps in the caller's thread). Scalar, SSE4.1 and
// the 16-bit look-up-table path side by side.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

#include "algo/vz_cmap.h"
#include "algo/vz_cmap_px.h"

namespace {

// The frame size is fixed at compile time, so N (307200) is both the pixel count every rate is
// based on and the length of each buffer.
constexpr int W = 640, H = 480, N = W * H;

struct Frame {
    std::vector<uint16_t> mm;
    std::vector<float> m;
    cv::Mat u8;
    Frame() : mm(N), m(N)
    {
        // Fixed seed 1, so every run maps the same pixel values and timings are comparable between
        // runs.
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 15.0f);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Ramp of 5 per column and 0.8 per row plus noise; at x = 100, y = 10 the mean is
                // 600 + 500 + 8 = 1108.
                float d = 600.0f + 5.0f * x + 0.8f * y + noise(rng);
                const int i = y * W + x;
                // About 1 pixel in 50 becomes 0, a hole the mappers meet as an out-of-range value.
                mm[i] = rng() % 50 == 0 ? 0 : (uint16_t)d;
                // The float image holds the same value divided by 1000, so 1108 becomes 1.108 and
                // the 0 to 4000 range used below becomes 0 to 4.
                m[i] = mm[i] / 1000.0f;
            }
        // 4000 maps to 255, so 1108 becomes 71; the right-hand columns pass 4000 (3795 + 0.8 * 479
        // is about 4178) and saturate at 255.
        cv::Mat(H, W, CV_16U, mm.data()).convertTo(u8, CV_8U, 255.0 / 4000.0);
        // Runs once when frame() first builds the static, before any timed loop.
        cv::setNumThreads(1);
    }
};

const Frame &frame()
{
    static const Frame f;
    return f;
}

void px_rate(benchmark::State &st)
{
    st.SetItemsProcessed(st.iterations() * N);
    // N per iteration taken as a rate and then inverted gives seconds per pixel, which the library
    // prints with an SI prefix.
    st.counters["ns_per_px"] = benchmark::Counter(
        (double)N, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Interleaved output, 3 bytes per pixel, shared by all mappers so each writes the same memory.
std::vector<uint8_t> g_rgb((size_t)N * 3);

void BM_OpenCV_applyColorMap_u8(benchmark::State &st)
{
    const cv::Mat &src = frame().u8;
    // dst wraps g_rgb with the right size and type, so applyColorMap writes there instead of
    // allocating.
    cv::Mat dst(H, W, CV_8UC3, g_rgb.data());
    for (auto _ : st) {
        cv::applyColorMap(src, dst, cv::COLORMAP_JET);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_OpenCV_applyColorMap_u8);

// The float peer: metres scaled to 8 bits, then mapped, as an OpenCV user
// would colour a float distance image.
void BM_OpenCV_convertTo_applyColorMap_f32(benchmark::State &st)
{
    const cv::Mat src(H, W, CV_32F, const_cast<float *>(frame().m.data()));
    cv::Mat u8, dst(H, W, CV_8UC3, g_rgb.data());
    for (auto _ : st) {
        src.convertTo(u8, CV_8U, 255.0 / 4.0);
        cv::applyColorMap(u8, dst, cv::COLORMAP_JET);
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_OpenCV_convertTo_applyColorMap_f32);

// path: 0 automatic, 1 scalar, 2 SSE4.1, 3 look-up table
void BM_vz_cmap_u16_to_rgb(benchmark::State &st)
{
    vz_cmap_ctx_t ctx{};
    // The same palette and 0 to 4000 range as the OpenCV peers, so the outputs are comparable.
    vz_cmap_init(&ctx, 30000);
    vz_cmap_set_palette(&ctx, VEZOR_CMAP_JET);
    // Arg 0 lets the library choose; 1 to 3 force one path for the whole loop.
    vz_cmap_force_path((int)st.range(0));
    uint8_t *o = g_rgb.data();
    for (auto _ : st) {
        // Three channel pointers one byte apart with a step of 3 fill g_rgb's interleaved layout.
        vz_cmap_u16_to_rgb(&ctx, frame().mm.data(), N, o, o + 1, o + 2, 3, 0, 4000, 0);
        benchmark::ClobberMemory();
    }
    // Reset so later benchmarks get the automatic choice again.
    vz_cmap_force_path(0);
    vz_cmap_uninit(&ctx);
    px_rate(st);
}
BENCHMARK(BM_vz_cmap_u16_to_rgb)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_vz_cmap_u16_to_rgb_histeq(benchmark::State &st)
{
    vz_cmap_ctx_t ctx{};
    vz_cmap_init(&ctx, 30000);
    uint8_t *o = g_rgb.data();
    for (auto _ : st) {
        // The same call with its last argument 1 instead of 0, and with no palette set or path
        // forced.
        vz_cmap_u16_to_rgb(&ctx, frame().mm.data(), N, o, o + 1, o + 2, 3, 0, 4000, 1);
        benchmark::ClobberMemory();
    }
    vz_cmap_uninit(&ctx);
    px_rate(st);
}
BENCHMARK(BM_vz_cmap_u16_to_rgb_histeq);

void BM_vz_cmap_f32_map_rgb(benchmark::State &st)
{
    vz_cmap_force_path((int)st.range(0));
    uint8_t *o = g_rgb.data();
    for (auto _ : st) {
        // Range 0.0 to 4.0 matches the 0 to 4000 of the 16-bit calls after the division by 1000.
        vz_cmap_f32_map_rgb(frame().m.data(), N, o, o + 1, o + 2, 3, 0.0f, 4.0f,
                            vz_cmap_palettes[VEZOR_CMAP_JET]);
        benchmark::ClobberMemory();
    }
    vz_cmap_force_path(0);
    px_rate(st);
}
BENCHMARK(BM_vz_cmap_f32_map_rgb)->ArgName("path")->Arg(1)->Arg(2);

} // namespace
