// IMX570 distance kernels against the physics: planes at known distances
// turned into raw frames of every layout by the scene synthesizer decode
// within a budget derived from quantisation; a known camera error inverted
// into calibration blocks is removed by the calibrated kernels; dual
// frequency finds distances beyond one unambiguous range; HDR takes the
// unsaturated exposure. Plus the hand-worked cases of the per-pixel rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "calib_file_builder.h"
#include "drv/vz_imx.h"
#include "algo/vz_bpf2d.h"
#include "algo/vz_cpu.h"
#include "drv/vz_imx_dist.h"
#include "drv/vz_imx_dist_px.h"
#include "imx_budget.h"
#include "imx_rig.h"
#include "log_capture.h"
#include "scene_imx.h"
#include "vz_test_util.h"

namespace {

using namespace vzt::synth;
using vzt::ImxRig;

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000;
constexpr uint32_t k_meta = 64;
constexpr int k_w = 64, k_h = 48;

double budget(uint32_t f, double t, double a, double q)
{
    return vzt::imx_budget(f, t, a, q);
}

struct Result {
    double max_err = 0, max_ratio = 0;
    size_t n = 0;
};

// Compares dist against the scene; expect(i) gives the true distance and
// the budget of pixel i.
template <class F> Result compare(const std::vector<uint16_t> &dist, size_t n, F expect)
{
    Result r;
    for (size_t i = 0; i < n; i++) {
        double t, b;
        expect(i, &t, &b);
        const double e = std::fabs((double)dist[i] - t);
        r.max_err = std::max(r.max_err, e);
        r.max_ratio = std::max(r.max_ratio, e / b);
        r.n++;
    }
    return r;
}

Scene tilted(double d0, double d1, double a0, double a1)
{
    return vzt::imx_tilted(k_w, k_h, d0, d1, a0, a1);
}

void report(const char *what, const Result &r)
{
    std::printf("[ budget ] %-40s max |err| %.3f mm, max err/budget %.3f\n", what, r.max_err,
                r.max_ratio);
}

// ---- the per-pixel rules, hand-worked ----

TEST(ImxPx, AngleDistanceUnwrapHdr)
{
    const uint32_t *at = vz_tof_atan_lut32();
    struct {
        int line;
        int32_t x, y, a;
    } angles[] = {
        {__LINE__, 0, 0, 16384},   {__LINE__, 100, 0, 16384}, {__LINE__, -100, 0, 32768},
        {__LINE__, 0, 100, 24576}, {__LINE__, 0, -100, 40960},
    };
    for (auto &c : angles)
        EXPECT_EQ(imx_px_angle(at, c.x, c.y), c.a) << "line " << c.line;
    EXPECT_EQ(imx_px_amp(0, 0), 0u);

    imx_slot_t s{};
    s.range = 1249;
    s.gain = 32768;
    EXPECT_EQ(imx_px_dist(16384, &s), 624);
    EXPECT_EQ((100 * 32768) / 1249, 2623);

    struct {
        int line;
        int32_t d0;
        uint32_t a0;
        int32_t d1;
        uint32_t a1;
        int32_t d;
        uint32_t a;
    } uw[] = {
        {__LINE__, 300, 500, 2800, 77, 2798, 500}, // 120/40 MHz: two extensions
        {__LINE__, 300, 100, 2800, 77, 2800, 77},  // too weak: slot 1
        {__LINE__, 300, 500, 6000, 77, 6000, 77},  // beyond two extensions: slot 1
        {__LINE__, 300, 500, 400, 77, 300, 500},   // same range: slot 0
    };
    for (auto &c : uw) {
        int32_t d;
        uint32_t a;
        imx_px_unwrap(c.d0, c.a0, c.d1, c.a1, 1249, &d, &a);
        EXPECT_EQ(d, c.d) << "line " << c.line;
        EXPECT_EQ(a, c.a) << "line " << c.line;
    }
    EXPECT_FALSE(imx_px_hdr_first(900000, 50)); // saturated counts as 32
    EXPECT_FALSE(imx_px_hdr_first(5000, 60000));
    EXPECT_TRUE(imx_px_hdr_first(60000, 5000));
}

// ---- uncalibrated physics, every layout ----

TEST(ImxDist, UncalibratedLayoutsWithinBudget)
{
    ImxRig rig(k120);
    const size_t n = (size_t)k_w * k_h;
    Scene s = tilted(150, 1150, 150, 900);
    CameraError e;
    Capture c;
    c.freq = k120;
    std::vector<uint16_t> dist(n);
    std::vector<uint32_t> amp(n);
    auto expect = [&](double q) {
        return [&, q](size_t i, double *t, double *b) {
            *t = s.dist_mm[i];
            *b = budget(k120, *t, s.amplitude(i), q);
        };
    };

    auto dcs = imx_frame_dcs(s, e, c, k_meta);
    ASSERT_EQ(imx_calc_dist_calib_none(&rig.row, dist.data(), amp.data(), dcs.data(), k_meta, k_w,
                                       k_h, 0x004),
              1u);
    Result r = compare(dist, n, expect(1.42));
    report("four DCS, 120 MHz", r);
    EXPECT_LE(r.max_ratio, 1.0);
    for (size_t i = 0; i < n; i++) // (x^2 + y^2) / 4 = A^2
        ASSERT_NEAR(std::sqrt((double)amp[i]), s.amplitude(i), 2.0) << i;

    auto qi = imx_frame_qi(s, e, c, k_meta);
    ASSERT_EQ(imx_calc_dist_calib_none(&rig.row, dist.data(), amp.data(), qi.data(), k_meta, k_w,
                                       k_h, 0x602),
              1u);
    r = compare(dist, n, expect(0.71));
    report("packed x/y, 120 MHz", r);
    EXPECT_LE(r.max_ratio, 1.0);

    // HDR: the first exposure saturates on the upper half; there the second
    // (a quarter of the signal) is used, elsewhere the stronger first.
    Scene s2 = s;
    for (size_t i = 0; i < n; i++) {
        const bool sat = i < n / 2;
        s.amp[i] = sat ? 1400.0 : 700.0;
        s2.amp[i] = sat ? 350.0 : 175.0;
    }
    auto hdr = imx_frame_hdr(s, s2, e, c, k_meta);
    ASSERT_EQ(imx_calc_dist_calib_none(&rig.row, dist.data(), amp.data(), hdr.data(), k_meta, k_w,
                                       k_h, 0x008),
              1u);
    r = compare(dist, n, [&](size_t i, double *t, double *b) {
        *t = s.dist_mm[i];
        *b = budget(k120, *t, i < n / 2 ? 350.0 : 700.0, 0.71);
    });
    report("HDR, 120 MHz", r);
    EXPECT_LE(r.max_ratio, 1.0);
    for (size_t i = 0; i < n; i++)
        ASSERT_NEAR(std::sqrt((double)amp[i]), i < n / 2 ? 350.0 : 700.0, 2.0) << i;
}

TEST(ImxDist, DualFrequencyFindsDistancesBeyondOneRange)
{
    const size_t n = (size_t)k_w * k_h;
    struct {
        int line;
        uint32_t f1;
        double d0, d1;
    } cases[] = {
        {__LINE__, k40, 100, 3600},  // up to three ranges of 120 MHz
        {__LINE__, k20, 100, 3650},  // 120/20: slot 0 extended
        {__LINE__, k20, 3800, 7300}, // 120/20 beyond three ranges: the 20 MHz distance
    };
    for (auto &cs : cases) {
        ImxRig rig(k120, cs.f1);
        Scene s = tilted(cs.d0, cs.d1, 300, 900);
        CameraError e;
        Capture c;
        c.freq = cs.f1; // P1, P2: slot 1 (the lower frequency)
        auto raw = imx_frame_dual(s, e, e, c, k120, k_meta);
        std::vector<uint16_t> dist(n);
        std::vector<uint32_t> amp(n);
        ASSERT_EQ(imx_calc_dist_calib_none(&rig.row, dist.data(), amp.data(), raw.data(), k_meta,
                                           k_w, k_h, 0x804),
                  1u);
        Result r = compare(dist, n, [&](size_t i, double *t, double *b) {
            *t = s.dist_mm[i];
            const bool slot1 = *t > 3 * range_mm(k120);
            *b = budget(slot1 ? cs.f1 : k120, *t, s.amplitude(i), 0.71);
        });
        char what[64];
        std::snprintf(what, sizeof what, "dual 120/%u MHz, %.0f..%.0f mm", cs.f1 / 1000000, cs.d0,
                      cs.d1);
        report(what, r);
        EXPECT_LE(r.max_ratio, 1.0) << "line " << cs.line;

        // Code 0x704 with freq1 <= freq0 reads the pairs the other way
        // round: the same frame written in that order decodes the same.
        auto swapped = imx_frame_dual(s, e, e, [&] { Capture c2 = c; c2.freq = k120; return c2; }(),
                                      cs.f1, k_meta);
        std::vector<uint16_t> dist2(n);
        ASSERT_EQ(imx_calc_dist_calib_none(&rig.row, dist2.data(), amp.data(), swapped.data(),
                                           k_meta, k_w, k_h, 0x704),
                  1u);
        EXPECT_EQ(dist2, dist) << "line " << cs.line;
    }
}

// The phase offset of a slot acts modulo the full turn, however large: a
// global offset of 2^31 - 1 mm reads as that offset modulo the range, and a
// temperature correction beyond any 32-bit integer still moves every phase
// by its value modulo the turn (the same as a correction smaller by whole
// turns), without an overflow on the way.
TEST(ImxDist, HugePhaseOffsetsActModuloTheTurn)
{
    const size_t n = (size_t)k_w * k_h;
    ImxRig rig(k120);
    const double R = vzt::imx_drv_range(k120);
    Scene s = tilted(150, 1150, 300, 900);
    Capture c;
    c.freq = k120;
    const auto raw = imx_frame_qi(s, CameraError{}, c, k_meta);
    std::vector<uint32_t> amp(n);
    auto run = [&](std::vector<uint16_t> &d) {
        d.assign(n, 0);
        return imx_calc_dist_calib_simple_sincor(&rig.row, d.data(), amp.data(), raw.data(),
                                                 k_meta, k_w, k_h, 0x602);
    };
    // Circular distance of two readings on a range of R mm.
    auto circ = [&](double a, double b) {
        const double d = std::fmod(std::fabs(a - b), R);
        return std::min(d, R - d);
    };
    imx_calc_model_t *m = rig.model();
    rig.pv->f_en_temp_calib = 0;
    std::vector<uint16_t> big, small;
    for (int32_t mm : {INT32_MAX, INT32_MIN + 1}) {
        m->offset_mm[0] = mm;
        ASSERT_EQ(run(big), 1u);
        m->offset_mm[0] = mm % (int32_t)R;
        ASSERT_EQ(run(small), 1u);
        EXPECT_EQ(big, small) << mm;
    }
    m->offset_mm[0] = 0;

    // 10 degrees warmer on the sensor board at 5 10^7 mm per degree.
    std::vector<uint16_t> cold, hot;
    ASSERT_EQ(run(cold), 1u);
    rig.pv->f_en_temp_calib = 1;
    m->temp_cb_ref = 300;
    m->temp_ib_ref = rig.pv->temp_ib = 320;
    rig.pv->temp_cb = 400;
    m->temp_coef[0][2] = 5e7f;
    const float corr = _imx_calc_get_temp_corr_phase(rig.pv, 0);
    ASSERT_GT(std::fabs((double)corr), 4.0 * INT32_MAX);
    const double shift = std::fmod((double)std::trunc(corr), 32768.0) * R / 32768.0;
    ASSERT_GT(circ(shift, 0), 50.0) << "a shift the kernel cannot meet by ignoring it";
    ASSERT_EQ(run(hot), 1u);
    double worst = 0;
    for (size_t i = 0; i < n; i++)
        worst = std::max(worst, circ((double)hot[i], (double)cold[i] - shift));
    // Both readings truncate to whole millimetres once.
    EXPECT_LE(worst, 1.0 + R / 32768.0);
}

// ---- calibrated physics ----

class ImxCalibrated : public ::testing::Test {
protected:
    vzt::TempDir dir;
    std::string file(const vzt::CalibFileBuilder &b)
    {
        const std::string p = dir.file("vezor_param_1.bin");
        b.write(p);
        return p;
    }
    static CameraError camera(uint32_t f, uint32_t seed, double slope_err = 0.01)
    {
        CameraError e;
        e.randomise(k_w, k_h, slope_err, 30.0, seed);
        e.wig_amp = 4.0;
        e.wig_omega = (float)(8 * M_PI / range_mm(f));
        e.wig_pha = 0.7;
        e.ref_cb = 300;
        e.ref_ib = 320;
        e.ref_fps = 10;
        return e;
    }
    static Capture at_reference(uint32_t f, const CameraError &e)
    {
        Capture c;
        c.freq = f;
        c.tcb = e.ref_cb;
        c.tib = e.ref_ib;
        return c;
    }
    static void at_reference(ImxRig &rig, const CameraError &e)
    {
        rig.pv->temp_cb = e.ref_cb;
        rig.pv->temp_ib = e.ref_ib;
        rig.pv->fps = rig.pv->freq1 ? 5 : 10; // doubled for a pair
        rig.pv->intg_time = 800;
    }
};

// The calibrated budget: the raw budget through the per-pixel slope (1 +
// 1 %), plus 1 mm for the truncation after the corrections, plus the raw
// error times the wiggle's slope A W.
double calib_budget(uint32_t f, double t, double a, double q, const CameraError &e)
{
    return budget(f, t, a, q) * (1.01 + e.wig_amp * e.wig_omega) + 1.0;
}

TEST_F(ImxCalibrated, TableRemovesCameraErrorInEveryLayout)
{
    const size_t n = (size_t)k_w * k_h;
    const CameraError e0 = camera(k120, 1);
    vzt::CalibFileBuilder b;
    b.block(3, imx_drnu_table_block(e0, k120, k_w, k_h, e0.ref_cb, e0.ref_ib, e0.ref_fps));
    Scene s = tilted(150, 1150, 300, 900);
    std::vector<uint16_t> dist(n);
    std::vector<uint32_t> amp(n);

    ImxRig rig(k120, 0, k_w, k_h);
    rig.set_file(file(b));
    ASSERT_EQ(rig.mount(), 1);
    at_reference(rig, e0);
    const Capture c = at_reference(k120, e0);
    struct {
        int line;
        const char *what;
        uint32_t code;
        std::vector<uint8_t> raw;
        double q;
    } layouts[] = {
        {__LINE__, "calibrated four DCS", 0x004, imx_frame_dcs(s, e0, c, k_meta), 1.42},
        {__LINE__, "calibrated packed x/y", 0x602, imx_frame_qi(s, e0, c, k_meta), 0.71},
        {__LINE__, "calibrated HDR", 0x008, imx_frame_hdr(s, s, e0, c, k_meta), 0.71},
    };
    for (auto &l : layouts) {
        ASSERT_EQ(imx_calc_dist_calib_none(&rig.row, dist.data(), amp.data(), l.raw.data(), k_meta,
                                           k_w, k_h, l.code),
                  1u);
        const Result raw = compare(dist, n, [&](size_t i, double *t, double *bd) {
            *t = s.dist_mm[i];
            *bd = 1;
        });
        EXPECT_GT(raw.max_err, 20.0) << "the camera error is visible uncalibrated";
        ASSERT_EQ(imx_calc_dist_calib_drnu(&rig.row, dist.data(), amp.data(), l.raw.data(), k_meta,
                                           k_w, k_h, l.code),
                  1u);
        const Result r = compare(dist, n, [&](size_t i, double *t, double *bd) {
            *t = s.dist_mm[i];
            *bd = calib_budget(k120, *t, s.amplitude(i), l.q, e0);
        });
        report(l.what, r);
        EXPECT_LE(r.max_ratio, 1.0) << "line " << l.line;
    }

}

TEST_F(ImxCalibrated, DualFrequencyTablesThenUnwrapping)
{
    // Per-pixel offsets and wiggles only: a per-pixel scale applied to a
    // distance folded into one range cannot stand for a scale error of the
    // unfolded distance, so beyond one range only offsets are physical.
    const size_t n = (size_t)k_w * k_h;
    const CameraError e0 = camera(k120, 1, 0.0), e1 = camera(k40, 2, 0.0);
    vzt::CalibFileBuilder b;
    b.block(3, imx_drnu_table_block(e1, k40, k_w, k_h, e1.ref_cb, e1.ref_ib, e1.ref_fps));
    b.block(3, imx_drnu_table_block(e0, k120, k_w, k_h, e0.ref_cb, e0.ref_ib, e0.ref_fps));
    std::vector<uint16_t> dist(n);
    std::vector<uint32_t> amp(n);
    ImxRig pair(k120, k40, k_w, k_h);
    pair.set_file(file(b));
    ASSERT_EQ(pair.mount(), 1);
    at_reference(pair, e0);
    Scene far = tilted(300, 3500, 300, 900);
    Capture c40 = at_reference(k40, e1);
    auto raw = imx_frame_dual(far, e1, e0, c40, k120, k_meta);
    ASSERT_EQ(imx_calc_dist_calib_drnu(&pair.row, dist.data(), amp.data(), raw.data(), k_meta, k_w,
                                       k_h, 0x804),
              1u);
    const Result r = compare(dist, n, [&](size_t i, double *t, double *bd) {
        *t = far.dist_mm[i];
        *bd = calib_budget(k120, *t, far.amplitude(i), 0.71, e0);
    });
    report("calibrated dual 120/40 MHz", r);
    EXPECT_LE(r.max_ratio, 1.0);
}

// A pair decoded 20 degrees warmer than its tables: the camera drifts by
// the same millimetres per degree at both frequencies (the default
// temperature model's 2.5 mm/degC sensor board, 0.6 mm/degC illumination
// board), so each slot's correction, converted to phase with its own
// range, takes the drift off both distances, weak pixels (which read the
// second frequency) and distances beyond three 120 MHz ranges included.
TEST_F(ImxCalibrated, PairTemperatureCorrectionPerSlotRange)
{
    const size_t n = (size_t)k_w * k_h;
    struct {
        int line;
        uint32_t f1;
        double d0, d1;
    } cases[] = {
        {__LINE__, k40, 300, 3500},
        {__LINE__, k20, 300, 7000},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.line);
        CameraError e0 = camera(k120, 1, 0.0), e1 = camera(cs.f1, 2, 0.0);
        for (CameraError *e : {&e0, &e1}) {
            e->drift_cb_mm = 2.5;
            e->drift_ib_mm = 0.6;
            e->ref_cb = e->ref_ib = 350;
        }
        vzt::CalibFileBuilder b;
        b.block(3, imx_drnu_table_block(e1, cs.f1, k_w, k_h, 350, 350, 10));
        b.block(3, imx_drnu_table_block(e0, k120, k_w, k_h, 350, 350, 10));
        ImxRig pair(k120, cs.f1, k_w, k_h);
        pair.set_file(file(b));
        ASSERT_EQ(pair.mount(), 1);
        pair.pv->temp_cb = pair.pv->temp_ib = 550;
        pair.pv->fps = 0;
        pair.pv->intg_time = 800;

        // The top rows are too weak for the 120 MHz reading (amplitude
        // value A^2 <= 100): they read the second frequency.
        Scene s = tilted(cs.d0, cs.d1, 300, 900);
        for (size_t i = 0; i < (size_t)k_w * 4; i++)
            s.amp[i] = 8;
        Capture c;
        c.freq = cs.f1;
        c.tcb = c.tib = 550;
        auto raw = imx_frame_dual(s, e1, e0, c, k120, k_meta);
        std::vector<uint16_t> dist(n);
        std::vector<uint32_t> amp(n);
        ASSERT_EQ(imx_calc_dist_calib_drnu(&pair.row, dist.data(), amp.data(), raw.data(), k_meta,
                                           k_w, k_h, 0x804),
                  1u);
        const double drift = drift_mm(e0, c);
        double sum = 0;
        const Result r = compare(dist, n, [&](size_t i, double *t, double *bd) {
            *t = s.dist_mm[i];
            const bool slot1 = s.amplitude(i) <= 10 || *t > 3 * range_mm(k120);
            const uint32_t f = slot1 ? cs.f1 : k120;
            const double u = range_mm(f), rr = vzt::imx_drv_range(f);
            // Beyond the calibrated budget: the correction truncated to a
            // whole phase unit, and the drift's share of the range
            // truncation.
            *bd = calib_budget(f, *t, s.amplitude(i), 0.71, slot1 ? e1 : e0) + rr / 32768.0 +
                  drift * (u - rr) / u;
            sum += (double)dist[i] - *t;
        });
        char what[64];
        std::snprintf(what, sizeof what, "pair 120/%u MHz at +20 degC", cs.f1 / 1000000);
        report(what, r);
        std::printf("[ budget ] %-40s mean err %.3f mm (drift %.1f mm)\n", what, sum / n, drift);
        EXPECT_LE(r.max_ratio, 1.0);
        EXPECT_LT(std::fabs(sum / n), 2.0);
    }
}

// In binning modes 0-3 a frame covers the whole sensor whatever the ROI's
// start says, so a table of the whole sensor, cut to the binned window,
// lines up with the frame for any start; only a ROI frame (binning above
// 3) starts where the ROI does.
TEST_F(ImxCalibrated, BinnedWindowStartsAtTheSensorOrigin)
{
    constexpr uint32_t sw = 640, sh = 480;
    const struct {
        int line;
        uint8_t binning;
        uint16_t srow, scol;
    } cases[] = {
        {__LINE__, 0, 4, 8}, {__LINE__, 1, 4, 8}, {__LINE__, 3, 0, 16},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.line);
        const uint32_t w = sw >> cs.binning, h = sh >> cs.binning, box = 1u << cs.binning;
        // The camera error of the binned pixels; each sensor pixel of a box
        // carries its binned pixel's correction.
        // Per-pixel slopes and offsets are what a misplaced window shows;
        // the wiggle (solved backwards per pixel) adds nothing but time.
        CameraError e = camera(k120, 5);
        e.randomise(w, h, 0.01, 30.0, 5);
        e.wig_amp = 0;
        CameraError whole = e;
        whole.slope.resize((size_t)sw * sh);
        whole.offset.resize((size_t)sw * sh);
        for (uint32_t y = 0; y < sh; y++)
            for (uint32_t x = 0; x < sw; x++) {
                const size_t b = (size_t)(y / box) * w + x / box;
                whole.slope[(size_t)y * sw + x] = e.slope[b];
                whole.offset[(size_t)y * sw + x] = e.offset[b];
            }
        vzt::CalibFileBuilder fb;
        fb.block(3, imx_drnu_table_block(whole, k120, sw, sh, e.ref_cb, e.ref_ib, e.ref_fps));
        ImxRig rig(k120, 0, k_w, k_h);
        rig.set_file(file(fb));
        const vezor_param_roi_t roi = {cs.srow, sh - 1, cs.scol, sw - 1, cs.binning, 0};
        imx_on_update_roi(&rig.row, &roi);
        vz_bpf2d_iir_uninit(&rig.pv->bpf_ctx);
        ASSERT_TRUE(rig.pv->calib_mounted);
        ASSERT_EQ(rig.model()->tbl_w[0], w);
        at_reference(rig, e);

        const Scene s = vzt::imx_tilted(w, h, 150, 1150, 300, 900);
        const auto raw = imx_frame_qi(s, e, at_reference(k120, e), k_meta);
        const size_t n = (size_t)w * h;
        std::vector<uint16_t> dist(n);
        std::vector<uint32_t> amp(n);
        ASSERT_EQ(imx_calc_dist_calib_drnu(&rig.row, dist.data(), amp.data(), raw.data(), k_meta,
                                           (int32_t)w, (int32_t)h, 0x602),
                  1u);
        double sum2 = 0;
        const Result r = compare(dist, n, [&](size_t i, double *t, double *bd) {
            *t = s.dist_mm[i];
            *bd = calib_budget(k120, *t, s.amplitude(i), 0.71, e);
            sum2 += ((double)dist[i] - *t) * ((double)dist[i] - *t);
        });
        char what[64];
        std::snprintf(what, sizeof what, "binning %u, ROI start (%u, %u)", cs.binning, cs.scol,
                      cs.srow);
        report(what, r);
        std::printf("[ budget ] %-40s rms err %.3f mm\n", what, std::sqrt(sum2 / n));
        EXPECT_LE(r.max_ratio, 1.0);
    }
    // A ROI frame is the ROI: its window starts where the ROI does.
    ImxRig rig(k120, 0, k_w, k_h);
    const vezor_param_roi_t roi = {4, 4 + 99, 8, 8 + 199, 4, 0};
    imx_on_update_roi(&rig.row, &roi);
    vz_bpf2d_iir_uninit(&rig.pv->bpf_ctx);
    EXPECT_EQ(rig.pv->roi_row, 4u);
    EXPECT_EQ(rig.pv->roi_col, 8u);
    EXPECT_EQ(rig.pv->work_w, 200u);
}

TEST_F(ImxCalibrated, GlobalModelScaleAndOffset)
{
    // A camera whose error is global: true = 1.01 r + 25 mm. The finished
    // table carries it as scale_um 1010 and offset 25 with a flat table.
    const size_t n = (size_t)k_w * k_h;
    CameraError e;
    e.gslope = 1.01;
    e.goffset = 25;
    const vzt::DrnuDesc d = imx_drnu_desc(k120, k_w, k_h, 300, 300, 10);
    std::vector<float> flat(2 * n);
    for (size_t i = 0; i < n; i++)
        flat[i] = 1.0f;
    vzt::CalibFileBuilder b;
    b.block(3, vzt::drnu_table_data(d, true, 1010, 25, flat));
    ImxRig rig(k120, 0, k_w, k_h);
    rig.set_file(file(b));
    ASSERT_EQ(rig.mount(), 1);
    rig.pv->temp_cb = rig.pv->temp_ib = 300;
    rig.pv->fps = 10;
    rig.pv->intg_time = 800;
    // Across half the range (624 mm), where the gain must not move a
    // half-turn of the angle by a full turn.
    Scene s = tilted(150, 1150, 300, 900);
    Capture c;
    c.freq = k120;
    auto raw = imx_frame_qi(s, e, c, k_meta);
    std::vector<uint16_t> dist(n);
    std::vector<uint32_t> amp(n);
    ASSERT_EQ(imx_calc_dist_calib_simple_sincor(&rig.row, dist.data(), amp.data(), raw.data(),
                                                k_meta, k_w, k_h, 0x602),
              1u);
    // The gain quantises to 1/32768 and the offset to one phase unit.
    const Result r = compare(dist, n, [&](size_t i, double *t, double *bd) {
        *t = s.dist_mm[i];
        *bd = budget(k120, *t, s.amplitude(i), 0.71) * 1.01 + 2 * 1249.0 / 32768;
    });
    report("global model (sincor), packed x/y", r);
    EXPECT_LE(r.max_ratio, 1.0);
}

TEST_F(ImxCalibrated, TableOfAnotherSizeIsNotIndexed)
{
    vzt::CalibFileBuilder b;
    CameraError e = camera(k120, 3);
    b.block(3, imx_drnu_table_block(e, k120, k_w, k_h, 300, 320, 10));
    ImxRig rig(k120, 0, k_w, k_h);
    rig.set_file(file(b));
    ASSERT_EQ(rig.mount(), 1);
    // A frame twice the table's width: decoded without the table, one WARN.
    const int w = 2 * k_w;
    Scene s = Scene::plane(w, k_h, 500, 500);
    s.bg = 0;
    Capture c;
    c.freq = k120;
    auto raw = imx_frame_qi(s, CameraError(), c, k_meta);
    std::vector<uint16_t> dist((size_t)w * k_h), ref(dist.size());
    std::vector<uint32_t> amp(dist.size());
    vzt::LogCapture log;
    ASSERT_EQ(imx_calc_dist_calib_drnu(&rig.row, dist.data(), amp.data(), raw.data(), k_meta, w,
                                       k_h, 0x602),
              1u);
    imx_calc_dist_calib_none(&rig.row, ref.data(), amp.data(), raw.data(), k_meta, w, k_h, 0x602);
    EXPECT_EQ(dist, ref);
}

TEST(ImxDist, RefusedInputsWriteNothing)
{
    ImxRig rig(k120);
    std::vector<uint8_t> raw(4096, 0);
    std::vector<uint16_t> dist(64, 0xBEEF);
    std::vector<uint32_t> amp(64, 7);
    struct {
        int line;
        uint32_t (*fn)(vezor_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t, int32_t,
                       int32_t, uint32_t);
        int32_t w, h;
        uint32_t code;
    } cases[] = {
        {__LINE__, imx_calc_dist_calib_none, 3, 2, 0x602},         // w x h not a multiple of 4
        {__LINE__, imx_calc_dist_calib_none, 3, 2, 0x004},
        {__LINE__, imx_calc_dist_calib_none, 4, 2, 0x202},         // QI: not supported
        {__LINE__, imx_calc_dist_calib_none, 4, 2, 0x404},
        {__LINE__, imx_calc_dist_calib_none, 4, 2, 0x301},         // one plane
        {__LINE__, imx_calc_dist_calib_simple_sincor, 4, 2, 0x504},
        {__LINE__, imx_calc_dist_calib_drnu, 4, 2, 0x602},         // no table mounted
        {__LINE__, imx_calc_dist_calib_drnu, 4, 2, 0x301},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.fn(&rig.row, dist.data(), amp.data(), raw.data(), 16, c.w, c.h, c.code), 0u)
            << "line " << c.line;
        EXPECT_EQ(dist[0], 0xBEEF) << "line " << c.line;
    }
    rig.set_freq(0, 0); // no range
    EXPECT_EQ(imx_calc_dist_calib_none(&rig.row, dist.data(), amp.data(), raw.data(), 16, 4, 2,
                                       0x602),
              0u);
    EXPECT_EQ(dist[0], 0xBEEF);
}

// ---- the vector path equals the scalar one ----

TEST(ImxDistSse, EqualsScalarToTheBit)
{
    if (!vz_cpu_sse41())
        GTEST_SKIP() << "no SSE4.1";
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v12(-2048, 2047), pick(0, 9);
    auto value = [&] { // extremes, zeros and holes among random values
        switch (pick(rng)) {
        case 0: return 0;
        case 1: return -2048;
        case 2: return 2047;
        default: return v12(rng);
        }
    };
    for (int round = 0; round < 60; round++) {
        const size_t groups = 1 + (size_t)(round % 17), n = 4 * groups;
        std::vector<uint8_t> planes[4];
        for (auto &pl : planes)
            for (size_t g = 0; g < groups; g++) {
                uint64_t bits = 0;
                for (int k = 0; k < 4; k++)
                    bits |= (uint64_t)(value() & 0xFFF) << (12 * k);
                for (int b = 0; b < 6; b++)
                    pl.push_back((uint8_t)(bits >> (8 * b)));
            }
        std::vector<float> tbl(2 * n);
        std::uniform_real_distribution<float> us(0.9f, 1.1f), uo(-80.0f, 80.0f);
        for (size_t i = 0; i < n; i++)
            tbl[i] = us(rng), tbl[n + i] = uo(rng);
        imx_slot_t s[2];
        for (int k = 0; k < 2; k++) {
            imx_slot_t &x = s[k];
            x = imx_slot_t{};
            x.range = k ? 3747 : (round % 3 == 0 ? 65000 : 1249);
            x.gain = round % 4 == 0 ? 32768 : 30000 + (int64_t)(rng() % 6000);
            x.ofs = (int32_t)(rng() % 20000) - 10000;
            x.tbl = round % 5 ? tbl.data() : nullptr;
            x.n = n;
            x.wig = round % 2;
            x.amp = 4.0f, x.omega = 0.02f, x.pha = -0.3f, x.wofs = 0.5f;
            if (round % 7 == 0)
                x.omega = 1e7f; // sine index beyond the vector range: scalar groups
            x.wrap = round % 3 != 1;
        }
        std::vector<uint16_t> d_s(n), d_v(n);
        std::vector<uint32_t> a_s(n), a_v(n);
        const uint8_t *const p[4] = {planes[0].data(), planes[1].data(), planes[2].data(),
                                     planes[3].data()};
        imx_dist_dfreq_scalar(&s[0], &s[1], d_s.data(), a_s.data(), p, groups);
        imx_dist_dfreq_sse41(&s[0], &s[1], d_v.data(), a_v.data(), p, groups);
        ASSERT_EQ(d_s, d_v) << "round " << round;
        ASSERT_EQ(a_s, a_v) << "round " << round;
        imx_dist_qi_scalar(&s[0], d_s.data(), a_s.data(), p[0], p[1], groups);
        imx_dist_qi_sse41(&s[0], d_v.data(), a_v.data(), p[0], p[1], groups);
        ASSERT_EQ(d_s, d_v) << "round " << round;
        ASSERT_EQ(a_s, a_v) << "round " << round;
    }
}

} // namespace
