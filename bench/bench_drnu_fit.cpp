// DRNU fitting of a 320 x 240 block with 12 references (one straight-line
// fit per pixel, run once per frequency at calibration load) beside the
// same number of straight-line fits by cv::fitLine (least squares, one
// thread) on the same measured/expected pairs.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include "calib/vz_calib_epc.h"

namespace {

// 320 x 240 = 76800 pixels, each with 12 reference samples.
constexpr uint32_t W = 320, H = 240, NREF = 12, FREQ = 20000000;

struct Block {
    vezor_param_t hdr{};
    calib_blk_t blk{};
    std::vector<uint8_t> data;
    // Filled in the same order as the records so that fitLine can wrap each pixel's 12 pairs
    // without copying.
    std::vector<cv::Point2f> pts; // per pixel, NREF (measured, expected) pairs
    Block()
    {
        cv::setNumThreads(1);
        hdr.ver = 150; // no row-pair shift, phases left as they are
        hdr.data_ver = 142;
        // With FREQ at 20000000 this is 7494.8112, the factor between a distance and a raw value.
        const double R = 149896224000.0 / FREQ;
        // Each record is a 20-byte header then W*H 16-bit samples: 20 + 153600 = 153620 bytes.
        const size_t rec = 20 + 2 * (size_t)W * H;
        data.assign(rec * NREF, 0);
        pts.resize((size_t)W * H * NREF);
        for (uint32_t r = 0; r < NREF; r++) {
            // Three distances, four references each: r 0 to 3 give 1000, 4 to 7 give 1600, 8 to 11
            // give 2200.
            const double dist = 1000.0 + 600.0 * (r / 4);
            const int nf = r % 2, nc = (r / 2) % 2;
            // The two flags move the expected value; r = 7 gives nf 1, nc 1 and 1600 + 37 + 9 =
            // 1646.
            const double truth = dist + 37.0 * nc + 9.0 * nf;
            uint8_t *p = data.data() + r * rec;
            const int32_t um = (int32_t)(dist * 1000);
            std::memcpy(p, &um, 4);
            p[14] = (uint8_t)nf;
            p[15] = (uint8_t)nc;
            uint16_t *img = (uint16_t *)(p + 20);
            for (uint32_t i = 0; i < W * H; i++) {
                // Per-pixel gain near 1 and offset within plus or minus 30, so each pixel needs
                // its own line.
                const double s = 1.0 + 0.04 * std::sin(i * 0.37), o = 30.0 * std::cos(i * 0.11);
                // A 5 x 5 patch, rows 118 to 122 and columns 158 to 162, is written without gain
                // or offset.
                const bool centre = i / W + 2 >= H / 2 && i / W <= H / 2 + 2 &&
                                    i % W + 2 >= W / 2 && i % W <= W / 2 + 2;
                // Measured values are chosen so that s * a + o gives back the truth, which is the
                // line the fit must find.
                const double a = centre ? truth : (truth - o) / s;
                // Quantised as the device would store it; a = 1646 gives lround(1646 / 7494.8112 *
                // 32768) = 7197.
                img[i] = (uint16_t)std::lround(a / R * 32768.0);
                // Converted back from the stored integer, so OpenCV fits exactly the values the
                // library reads.
                pts[(size_t)i * NREF + r] = cv::Point2f((float)(img[i] / 32768.0 * R), (float)truth);
            }
        }
        blk.hdr = &hdr;
        blk.desc.freq = FREQ;
        blk.desc.nref = NREF;
        blk.desc.w = W;
        blk.desc.h = H;
        blk.desc.scale = 32768;
        blk.data = data.data();
        blk.data_len = data.size();
    }
};

// Built once on first use, outside any timed loop.
Block &block()
{
    static Block b;
    return b;
}

void BM_drnu_result_calc(benchmark::State &st)
{
    Block &b = block();
    for (auto _ : st) {
        // Zeroed on every pass and released by unload at the loop's end, so each iteration starts
        // from an empty result.
        calib_drnu_result_t res{};
        if (!calib_drnu_result_calc(&b.blk, &res))
            st.SkipWithError("fit failed");
        benchmark::DoNotOptimize(res.tbl);
        calib_drnu_result_unload(&res);
    }
    st.SetItemsProcessed(st.iterations() * W * H);
}
BENCHMARK(BM_drnu_result_calc)->Unit(benchmark::kMillisecond);

void BM_cv_fitLine_per_pixel(benchmark::State &st)
{
    Block &b = block();
    cv::Vec4f line;
    for (auto _ : st) {
        for (size_t i = 0; i < (size_t)W * H; i++) {
            // A 12 x 1 two-channel float view onto this pixel's pairs; no data is copied.
            cv::Mat pts(NREF, 1, CV_32FC2, &b.pts[i * NREF]);
            // With DIST_L2 the fit is least squares, the same fit per pixel the library makes.
            cv::fitLine(pts, line, cv::DIST_L2, 0, 0.01, 0.01);
            benchmark::DoNotOptimize(line);
        }
    }
    st.SetItemsProcessed(st.iterations() * W * H);
}
BENCHMARK(BM_cv_fitLine_per_pixel)->Unit(benchmark::kMillisecond);

} // namespace
