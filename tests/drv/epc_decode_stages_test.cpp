// The EPC distance decode folds its stages for speed: the four-DCS kernels
// write image order and the amplitude cache themselves, and the
// minimum-amplitude filter runs on each row as it is written. The image,
// the cache and the hysteresis state must stay those of the stages run one
// by one in the decode's order: kernel (sensor order), row re-ordering,
// fly-pixel, minimum amplitude, hole filling, invalid pixels. The minimum
// amplitude and invalid-pixel steps are restated here from the filter's
// rules; the others are the library's own stage functions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/vz_flypix.h"
#include "calib_file_builder.h"
#include "drv/vz_epc.h"
#include "drv/vz_epc_dist.h"
#include "epc_fixture.h"
#include "scene_synth.h"
#include "vz_test_util.h"

namespace {

using namespace vzt::synth;

// Chooses the kernel that the reference runs, and whether a calibration file is written and
// mounted; any kind other than uncalibrated mounts a per-pixel table.
enum Kind { uncalibrated, global_model, per_pixel };

struct Case {
    int line;
    const char *what;
    Kind kind;
    uint32_t mode; // 0 raw distance, 1 distance
    bool binned, minamp, hysteresis, fly;
    uint16_t format;
};

// The stages one by one on frame f; state: the hysteresis state carried
// from frame to frame.
void reference(vzt::EpcRow &row, const Case &c, const EpcFrame &f, std::vector<uint8_t> &state,
               std::vector<uint16_t> &out, std::vector<uint32_t> &cache)
{
    const uint32_t w = f.info.width, h = f.info.height, n = w * h;
    // The kernel code holds the method flags in the high byte and the DCS count in the low byte:
    // an unbinned four-DCS frame gives 4, and binned row pairs give (EPC_METHOD_ROW_PAIRS |
    // EPC_METHOD_BINNED) << 8 | 2.
    const uint32_t dcs = c.format == FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 ? 4 : 2;
    const uint32_t pairs = c.format == FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 ? 0 : EPC_METHOD_ROW_PAIRS;
    const uint32_t code = (pairs | (c.binned ? EPC_METHOD_BINNED : 0)) << 8 | dcs;
    std::vector<uint16_t> d(n), cur(n), other(n);
    std::vector<uint32_t> a(n);
    // Mode 0 always takes the uncalibrated kernel, so the raw distance is never corrected, even
    // with a table mounted.
    auto kernel = c.mode == 0 || c.kind == uncalibrated ? epc_calc_dist_nocalib
                  : c.kind == global_model            ? epc_calc_dist_calib_basic
                                                      : epc_calc_dist_calib_drnu;
    // A refused kernel ends the reference early and fails the test before any comparison.
    ASSERT_TRUE(kernel(&row.drv, d.data(), a.data(), f.raw.data(), w, h, code));
    cache.resize(n);
    // Binned output is already in image order, so only unbinned distances and amplitudes are
    // sorted from sensor rows; the cache ends in image order either way, the order the decode's
    // gray_cache is checked in.
    if (c.binned) {
        cur = d;
        cache = a;
    } else {
        epc_sort_rows_u16(cur.data(), d.data(), w, h);
        epc_sort_rows_u32(cache.data(), a.data(), w, h);
    }
    // The raw distance skips every filter, but the cache has been filled and is still compared.
    if (c.mode == 0) {
        out = cur;
        return;
    }
    // The fly-pixel filter runs before the minimum amplitude filter; the swap leaves its result in
    // cur.
    if (c.fly) {
        vz_flypix_u16_k3(other.data(), cur.data(), (int)w, (int)h, 32);
        cur.swap(other);
    }
    if (c.minamp) {
        const int64_t m = row.p->f_param_min_amp, hy = row.p->f_param_hysteresis;
        // The cache holds squared amplitudes, so the band is squared: with threshold 30 a pixel
        // needs 900 to 2018 x 2018, and with hysteresis 10, h2 is 100.
        const int64_t lo = m * m, hi = (2048 - m) * (2048 - m), h2 = hy * hy;
        // Zero-filled on the first frame only; resize keeps the entries already there, so the
        // state carries from frame to frame.
        state.resize(n, 0);
        for (uint32_t i = 0; i < n; i++) {
            const int64_t v = cache[i];
            bool keep = v >= lo && v <= hi;
            // Inside the band a pixel turns on; more than h2 outside it turns off; otherwise it
            // keeps its last state. With lo 900 and h2 100, a value of 850 keeps its state and 790
            // turns off.
            if (c.hysteresis) {
                if (keep)
                    state[i] = 1;
                else if (v + h2 < lo || v > hi + h2)
                    state[i] = 0;
                keep = state[i] != 0;
            }
            if (!keep)
                cur[i] = 0;
        }
    }
    vz_fhole_u16_k3(other.data(), cur.data(), (int)w, (int)h, 0);
    // Pixels whose cached amplitude is 0, such as saturated ones, are forced back to 0 after hole
    // filling, so the filling never gives them a distance.
    for (uint32_t i = 0; i < n; i++)
        out.at(i) = cache[i] ? other[i] : 0;
}

TEST(EpcDecodeStages, FoldedDecodeEqualsTheStagesOneByOne)
{
    const Case cases[] = {
        {__LINE__, "uncalibrated, hysteresis", uncalibrated, 1, false, true, true, false, 2},
        {__LINE__, "uncalibrated, no hysteresis", uncalibrated, 1, false, true, false, false, 2},
        {__LINE__, "uncalibrated, no minimum amplitude", uncalibrated, 1, false, false, false, false, 2},
        {__LINE__, "uncalibrated, fly-pixel before the filter", uncalibrated, 1, false, true, true, true, 2},
        {__LINE__, "raw distance", uncalibrated, 0, false, true, true, false, 2},
        {__LINE__, "binned, hysteresis", uncalibrated, 1, true, true, true, false, 2},
        {__LINE__, "binned raw distance", uncalibrated, 0, true, true, true, false, 2},
        {__LINE__, "global model, hysteresis", global_model, 1, false, true, true, false, 2},
        {__LINE__, "per-pixel table, hysteresis", per_pixel, 1, false, true, true, false, 2},
        {__LINE__, "per-pixel table, fly-pixel", per_pixel, 1, false, true, false, true, 2},
        {__LINE__, "row pairs (not folded)", uncalibrated, 1, false, true, true, false, 1},
    };
    vzt::TempDir dir;
    for (const Case &c : cases) {
        // A small ROI frame (the binned one is the sensor's fixed size);
        // amplitudes spread over the filter's band and hysteresis band
        // (threshold 30: 900, hysteresis 10: 800), and saturated pixels.
        const uint32_t w = c.binned ? 160 : 96, h = c.binned ? 60 : 48;
        // A global slope, offset and wiggle, together with the per-pixel error, make the
        // calibrated kernels give values that differ from the uncalibrated one.
        CameraError cam;
        cam.gslope = 1.01;
        cam.goffset = 12.0;
        cam.wig_amp = 8.0;
        cam.wig_omega = 0.002;
        cam.randomise(w, h, 0.02, 20.0, 3);
        const std::string calib = dir.file("c" + std::to_string(c.line) + ".bin");
        if (c.kind != uncalibrated) {
            vzt::CalibFileBuilder b;
            b.block(3, epc_drnu_block(cam, 12000000, w, h));
            b.write(calib);
        }
        std::vector<EpcFrame> frames;
        // Seeded by the case's line, so each case always gets the same amplitudes.
        std::mt19937 rng((uint32_t)c.line);
        for (uint16_t k = 0; k < 3; k++) {
            Scene s = Scene::plane(w, h, 1500.0 + 300.0 * k, 30.0, 3.0, 2.0);
            // Amplitudes from 26 to 34 square to 676 to 1156, across both 900 and 800, so pixels
            // turn on, turn off and keep their state.
            for (auto &a : s.amp)
                a = 26.0 + 8.0 * (double)(rng() % 1000) / 1000.0;
            Capture cap;
            cap.frame_idx = (uint16_t)(k + 1);
            cap.noise = 1.5;
            cap.seed = (uint32_t)(c.line * 10 + k);
            EpcLayout l;
            l.format = c.format;
            l.binned = c.binned;
            frames.push_back(epc_frame(s, cam, l, cap));
            // Every 97th sample is overwritten to give invalid pixels.
            for (size_t i = 0; i < frames.back().raw.size(); i += 97)
                frames.back().raw[i] = c.binned ? 0xFFF0 : 4095; // saturated: invalid
        }
        // Both forced paths of the decode must match the reference.
        for (int path = 1; path <= 2; path++) {
            SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << c.what << ", path " << path);
            epc_dist_force_path(path);
            vzt::EpcRow row(12000000, c.binned ? EPC_OUT_MODE_BINNED : EPC_OUT_MODE_ROI);
            if (c.kind != uncalibrated) {
                ASSERT_EQ(row.mount(calib), 1);
                // Every fifth pixel of the ambient buffer gets a value from 0 to 22 after the
                // mount.
                for (uint32_t i = 0; i < w * h; i += 5)
                    row.p->ambient_buf[i] = (uint16_t)(i % 23);
            }
            row.p->f_en_pix_calib = c.kind == per_pixel;
            row.p->f_en_minamp = c.minamp;
            row.p->f_en_hysteresis = c.hysteresis;
            row.p->f_en_flyfilter = c.fly;
            row.p->f_param_flyfilter_th = 0;
            // A new row per path starts without hysteresis state, and the state lives on across
            // that path's three frames, as the decode's own does.
            std::vector<uint8_t> state;
            for (size_t k = 0; k < frames.size(); k++) {
                const EpcFrame &f = frames[k];
                std::vector<uint16_t> want(w * h), got(w * h);
                std::vector<uint32_t> cache;
                // The reference reads the filter parameters from the same row the decode uses, and
                // it runs first, so both see the same settings.
                reference(row, c, f, state, want, cache);
                ASSERT_EQ(epc_frame_decode(&row.drv, got.data(), w * h * 2, c.mode, f.raw.data(),
                                           f.size(), &f.info),
                          (int)(w * h * 2));
                EXPECT_EQ(got, want) << "frame " << k;
                ASSERT_TRUE(row.p->gray_cache);
                EXPECT_EQ(std::memcmp(row.p->gray_cache, cache.data(), 4 * cache.size()), 0)
                    << "frame " << k;
                // The mask is checked only when hysteresis state is kept, which needs distance
                // mode with the minimum amplitude filter on.
                if (c.mode == 1 && c.minamp && c.hysteresis) {
                    ASSERT_TRUE(row.p->minamp_mask);
                    EXPECT_EQ(std::vector<uint8_t>(row.p->minamp_mask, row.p->minamp_mask + w * h), state)
                        << "frame " << k;
                }
            }
        }
    }
    // Undoes the path forcing set above, so that it does not carry over into other tests.
    epc_dist_force_path(0);
}

} // namespace
