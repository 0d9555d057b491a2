// IMX570 calibration loader, mount and temperature correction against files
// built from the published layouts: block selection and the calibrated
// list, temperature blocks (fits of known linear samples, plausibility, per
// frequency), the h-reverse rule, reference captures of a known camera
// error fitted back into a calibration that removes it, resampling to the
// working window, and hostile blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "calib_file_builder.h"
#include "drv/vz_imx.h"
#include "drv/vz_imx_calib_fit.h"
#include "imx_rig.h"
#include "log_capture.h"
#include "scene_imx.h"
#include "vz_test_util.h"

namespace {

using namespace vzt::synth;
using vzt::Buf;
using vzt::CalibFileBuilder;
using vzt::ImxRig;

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000;

// The tables here were taken at 300 / 320 and 10 frames/s.
vzt::DrnuDesc desc(uint32_t freq, uint32_t w, uint32_t h, int8_t nref = 2)
{
    return imx_drnu_desc(freq, w, h, 300, 320, 10, nref);
}

// A finished table of w x h: plane 0 = s0 + i, plane 1 = o0 + i.
Buf table(uint32_t freq, uint32_t w, uint32_t h, int32_t gscale = 1000, float s0 = 1.0f,
          float o0 = 0.0f)
{
    std::vector<float> t(2 * (size_t)w * h);
    for (size_t i = 0; i < (size_t)w * h; i++) {
        t[i] = s0 + (float)i;
        t[(size_t)w * h + i] = o0 + (float)i;
    }
    return vzt::drnu_table_data(desc(freq, w, h), true, gscale, 7, t);
}

Buf temp_coef(uint32_t freq, const std::vector<float> &c)
{
    vzt::TempDesc td;
    td.freq = freq;
    return vzt::temp_coef_data(td, c);
}

float mm_coef(float c, uint32_t freq)
{
    return (float)(c * (149896224000.0 / freq) / 32768.0);
}

class ImxCalib : public ::testing::Test {
protected:
    vzt::TempDir dir;
    std::string write(const CalibFileBuilder &b, const char *name = "vezor_param_7.bin")
    {
        const std::string p = dir.file(name);
        b.write(p);
        return p;
    }
    vezor_param_t hdr;
};

TEST_F(ImxCalib, BlocksListAndSelection)
{
    CalibFileBuilder b;
    b.block(6, temp_coef(k120, {10, 0, 8, 2, 1, 0}));
    b.block(3, table(k120, 4, 2));
    b.block(3, table(k40, 4, 2));
    vzt::LensModel lm;
    lm.grad.assign(2 * lm.w * lm.h, 0.5f);
    b.framed(vzt::lens_model_bytes(lm));
    const std::string path = write(b);

    ImxRig rig(0);
    rig.set_file(path);
    ASSERT_TRUE(_cal_load_calib_data(&rig.row, 0, &hdr)); // freq 0: the first block
    EXPECT_EQ(rig.model()->drnu_desc.freq, k120);
    EXPECT_EQ(rig.pv->calib_freq_cnt, 2);
    EXPECT_EQ(rig.pv->calib_freqs[0], k120);
    EXPECT_EQ(rig.pv->calib_freqs[1], k40);
    EXPECT_TRUE(rig.model()->drnu_is_table);
    ASSERT_NE(rig.pv->lens_model, nullptr);
    EXPECT_EQ(rig.pv->lens_file_loaded, 1);

    // The same frequency again: already loaded, the file is not opened.
    std::remove(path.c_str());
    vzt::LogCapture log;
    EXPECT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr));
    EXPECT_TRUE(log.has("Calib data already loaded"));
    EXPECT_FALSE(_cal_load_calib_data(&rig.row, k40, &hdr));
    EXPECT_TRUE(log.has("open calib bin failed"));
}

TEST_F(ImxCalib, TemperatureCoefficientBlocks)
{
    // Dropped blocks leave the default model (stored in mm already).
    const std::vector<float> defaults = {3.1f, 0, 2.5f, 0.6f, 0.2f, 0, -4.064f, 47.397f};
    struct {
        int line;
        std::vector<float> coef;
        std::vector<float> stored; // in phase units, before the mm scaling
        const char *log;
        bool dropped;
    } cases[] = {
        {__LINE__, {10, 4, 8, 2, 1, 0, 5}, {10, 4, 8, 2, 1, 0, 5}, nullptr, false},
        {__LINE__, {-500, 500, 8, 2, 1, 0}, {-500, 500, 8, 2, 1, 0}, nullptr, false},
        {__LINE__, {600, 4, 8, 2, 1, 0}, {50, 50, 50, 0, 0, 0}, "revert to CB only", false},
        // Implausible the other way round as well.
        {__LINE__, {-600, 4, 8, 2, 1, 0}, {50, 50, 50, 0, 0, 0}, "temp coef may invalid", false},
        {__LINE__, {10, -501, 8, 2, 1, 0}, {50, 50, 50, 0, 0, 0}, "temp coef may invalid", false},
        {__LINE__, {10, 4, 8, 0, 1, 0}, {10, 4, 10, 0, 0, 0}, "revert to CB only", false},
        {__LINE__, {10, 4, 8}, defaults, "coef cnt wrong", true},
        {__LINE__, {10, NAN, 8, 2, 1, 0}, defaults, "not finite", true},
        // Beyond a whole range per degree: no calibration, whichever slot.
        {__LINE__, {-3e8f, 0, 0, 0}, defaults, "beyond", true},
        {__LINE__, {10, 4, 8, 2, 1, 0, 5, 40000}, defaults, "beyond", true},
    };
    for (auto &c : cases) {
        CalibFileBuilder b;
        b.block(6, temp_coef(k120, c.coef));
        b.block(3, table(k120, 4, 2));
        ImxRig rig(k120);
        rig.set_file(write(b));
        vzt::LogCapture log;
        ASSERT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr)) << "line " << c.line;
        for (size_t k = 0; k < c.stored.size(); k++) {
            const float want = c.dropped ? c.stored[k] : mm_coef(c.stored[k], k120);
            EXPECT_NEAR(rig.model()->temp_coef[0][k], want, 1e-4) << "line " << c.line << " k " << k;
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << "line " << c.line;
        }
        EXPECT_EQ(rig.model()->drnu_desc.freq, k120) << "the other blocks still load";
    }
}

TEST_F(ImxCalib, TemperatureSamplesFitCbAndIb)
{
    // 40 samples of phase = 70000 + 3 tcb (tenths of a degree), both boards
    // warming together (tib = tcb + 50): 30 phase units per degree against
    // either temperature; the phase needs both of its 16-bit words.
    std::vector<vzt::TempSample> s;
    for (int k = 0; k < 40; k++) {
        const int16_t tcb = (int16_t)(200 + 7 * k), tib = (int16_t)(tcb + 50);
        s.push_back({800, 10, tcb, tib, (uint32_t)(70000 + 3 * tcb)});
    }
    vzt::TempDesc td;
    td.freq = k120;
    CalibFileBuilder b;
    b.block(5, vzt::temp_sample_data(td, s));
    b.block(3, table(k120, 4, 2));
    ImxRig rig(k120);
    rig.set_file(write(b));
    ASSERT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr));
    const float *t = rig.model()->temp_coef[0];
    // CB-only model: [cb, ib, cb, 0, ...]; all 16 entries written.
    EXPECT_NEAR(t[0], mm_coef(30, k120), 0.02);
    EXPECT_NEAR(t[1], mm_coef(30, k120), 0.02);
    EXPECT_NEAR(t[2], mm_coef(30, k120), 0.02);
    for (int k = 3; k < 16; k++)
        EXPECT_EQ(t[k], 0.0f) << k;
}

TEST_F(ImxCalib, TemperatureBlocksPerFrequency)
{
    CalibFileBuilder b;
    b.block(6, temp_coef(k120, {10, 0, 1, 2, 3, 0}));
    b.block(6, temp_coef(k40, {20, 0, 4, 5, 6, 0}));
    b.block(6, temp_coef(k20, {30, 0, 7, 8, 9, 0}));
    b.block(3, table(k120, 4, 2));
    const std::string path = write(b);
    {
        ImxRig rig(k120, k40);
        rig.set_file(path);
        vzt::LogCapture log;
        ASSERT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr));
        EXPECT_NEAR(rig.model()->temp_coef[0][2], mm_coef(1, k120), 1e-4);
        EXPECT_NEAR(rig.model()->temp_coef[1][2], mm_coef(4, k40), 1e-4);
        EXPECT_TRUE(log.has("skip f=20.0 MHz"));
        EXPECT_EQ(rig.pv->temp_model_flags[1], 0);
    }
    ImxRig rig(k120, k40);
    rig.pv->temp_coef_freq_mode = 0; // every block fills both sets: the last wins
    rig.set_file(path);
    ASSERT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr));
    EXPECT_NEAR(rig.model()->temp_coef[0][2], mm_coef(7, k20), 1e-4);
    EXPECT_NEAR(rig.model()->temp_coef[1][2], mm_coef(7, k20), 1e-4);
    EXPECT_EQ(rig.pv->temp_model_flags[2], 0);
}

TEST_F(ImxCalib, HReverseRuleAndDataVersionDefaults)
{
    struct {
        int line;
        uint8_t data_ver;
        uint16_t fw;
        uint8_t want;
    } cases[] = {
        {__LINE__, 219, 220, 1},
        {__LINE__, 220, 220, 0},
        {__LINE__, 219, 219, 0},
    };
    for (auto &c : cases) {
        CalibFileBuilder b;
        b.data_ver = c.data_ver;
        vzt::LensModel lm;
        for (uint32_t i = 0; i < lm.w * lm.h; i++)
            lm.grad.push_back((float)i);
        b.framed(vzt::lens_model_bytes(lm));
        b.block(3, table(k120, 4, 2));
        ImxRig rig(k120);
        rig.dev.version.ver.sw_ver = c.fw;
        rig.set_file(write(b));
        ASSERT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr)) << "line " << c.line;
        EXPECT_EQ(rig.pv->h_reverse, c.want) << "line " << c.line;
        const float *g = (const float *)((const uint8_t *)rig.pv->lens_model + 225);
        EXPECT_EQ(g[0], c.want ? 3.0f : 0.0f) << "line " << c.line; // rows mirrored
        EXPECT_EQ(g[4], c.want ? 7.0f : 4.0f) << "line " << c.line;
    }
    CalibFileBuilder b;
    b.data_ver = 141;
    vzt::DrnuDesc d = desc(k120, 4, 2);
    d.fps = 25;
    d.flag3 = 1;
    std::vector<float> t(16, 1.0f);
    b.block(3, vzt::drnu_table_data(d, false, 1000, 0, t));
    ImxRig rig(k120);
    rig.set_file(write(b));
    ASSERT_TRUE(_cal_load_calib_data(&rig.row, k120, &hdr));
    EXPECT_EQ(rig.model()->drnu_desc.fps, 10);
    EXPECT_EQ(rig.model()->drnu_desc.flag3, 0);
}

TEST(ImxCalibModel, UnwrapMatchAndOffsetReduction)
{
    float v[] = {100, 200, 50, 150};
    imx_calc_phase_unwrap(v, 4);
    EXPECT_EQ(v[2], 32818.0f);
    EXPECT_EQ(v[3], 32918.0f);
    float f[] = {900, 800, 850, 700};
    imx_calc_phase_unwrap(f, 4);
    EXPECT_EQ(f[2], 850.0f - 32768.0f);
    EXPECT_EQ(f[3], 700.0f - 32768.0f);

    const float u = 1249.135f;
    EXPECT_NEAR(imx_calib_reduce_offset(2.5f * u, u), 0.5f * u, 1e-3);
    EXPECT_NEAR(imx_calib_reduce_offset(-2.5f * u, u), -0.5f * u, 1e-3);
    EXPECT_EQ(imx_calib_reduce_offset(1e30f, u) < u, true); // bounded, no endless loop

    ImxRig rig(k120, k40);
    rig.model()->drnu_desc.freq = k120;
    rig.model()->drnu_tbl[0] = (float *)std::aligned_alloc(16, 16);
    EXPECT_FALSE(imx_calc_calib_match(&rig.row)); // a pair needs both tables
    rig.set_freq(k120, 0);
    EXPECT_TRUE(imx_calc_calib_match(&rig.row));
}

// ---- the mount ----

TEST_F(ImxCalib, ResamplesBoxMeansIntoTheWindow)
{
    // 8 x 4 table, plane 0 = 1 + i, plane 1 = i: 2 x 2 boxes for a 4 x 2
    // window; the box at (0, 0) covers i = 0, 1, 8, 9.
    CalibFileBuilder b;
    b.block(3, table(k120, 8, 4));
    ImxRig rig(k120, 0, 4, 2);
    rig.set_file(write(b));
    ASSERT_EQ(rig.mount(), 1);
    const float *t = rig.model()->drnu_tbl[0];
    for (int j = 0; j < 2; j++)
        for (int k = 0; k < 4; k++) {
            const float mean = (float)(16 * j + 2 * k) + 4.5f;
            EXPECT_FLOAT_EQ(t[4 * j + k], 1.0f + mean);
            EXPECT_FLOAT_EQ(t[8 + 4 * j + k], mean);
        }
    EXPECT_EQ(rig.pv->calib_mounted, 1);

    // A window that does not divide the table (3 x 3 of 8 x 4: 2 x 1 boxes)
    // is filled whole; one larger than the table is refused.
    ImxRig odd(k120, 0, 3, 3);
    odd.set_file(write(b));
    ASSERT_EQ(odd.mount(), 1);
    EXPECT_FLOAT_EQ(odd.model()->drnu_tbl[0][8], 1.0f + (20 + 21) / 2.0f); // row 2, columns 4, 5
    ImxRig big(k120, 0, 16, 4);
    big.set_file(write(b));
    vzt::LogCapture log;
    EXPECT_EQ(big.mount(), -1);
    EXPECT_TRUE(log.has_error());
    EXPECT_EQ(big.model()->scale_um[0], 1000u);
}

TEST_F(ImxCalib, MountChecksOfTheDescription)
{
    struct {
        int line;
        int8_t nref;
        int16_t t_ib;
        int32_t gscale;
        bool pair;
        int want;
        int16_t ib_ref;
        uint32_t scale_um;
        const char *log;
    } cases[] = {
        {__LINE__, 1, 320, 1000, false, -1, 0, 1000, "wrong num_dist"},
        {__LINE__, 2, 1101, 1000, false, 1, 300, 1000, "wrong IB calib temp"},
        {__LINE__, 2, -201, 1000, false, 1, 300, 1000, "wrong IB calib temp"},
        {__LINE__, 2, 1100, 1000, false, 1, 1100, 1000, nullptr},
        {__LINE__, 2, 320, 1201, false, 1, 320, 1000, "wrong simple scale"},
        {__LINE__, 2, 320, 1201, true, 1, 320, 1201, nullptr},
    };
    for (auto &c : cases) {
        vzt::DrnuDesc d = desc(k120, 4, 2, c.nref);
        d.t2 = c.t_ib;
        std::vector<float> t(16, 1.0f);
        CalibFileBuilder b;
        b.block(3, vzt::drnu_table_data(d, true, c.gscale, 0, t));
        ImxRig rig(k120, c.pair ? k120 : 0, 4, 2);
        rig.set_file(write(b));
        vzt::LogCapture log;
        EXPECT_EQ(rig.mount(), c.want) << "line " << c.line;
        EXPECT_EQ(rig.model()->scale_um[0], c.scale_um) << "line " << c.line;
        if (c.want == 1) {
            EXPECT_EQ(rig.model()->temp_ib_ref, c.ib_ref) << "line " << c.line;
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << "line " << c.line;
        }
    }
}

TEST_F(ImxCalib, HostileBlocksFailCleanly)
{
    const uint32_t w = 8, h = 6;
    auto refs = [&](int8_t nref, int n_recs, uint32_t dw, uint32_t dh) {
        vzt::DrnuDesc d = desc(k120, dw, dh, nref);
        std::vector<vzt::DrnuRecord> r(n_recs);
        for (auto &x : r)
            x.phase.assign((size_t)w * h, 1000);
        return vzt::drnu_ref_data(d, true, r);
    };
    std::vector<float> short_tbl(2 * w * h - 1, 1.0f);
    struct {
        int line;
        uint8_t type;
        Buf data;
    } cases[] = {
        {__LINE__, 3, vzt::drnu_table_data(desc(k120, w, h), true, 1000, 0, short_tbl)},
        {__LINE__, 3, vzt::drnu_table_data(desc(k120, 65536, 65536), true, 1000, 0, short_tbl)},
        {__LINE__, 3, vzt::drnu_table_data(desc(k120, 0, h), true, 1000, 0, short_tbl)},
        {__LINE__, 1, refs(4, 3, w, h)},                  // fewer records than counted
        {__LINE__, 1, refs(3, 3, w, 65535)},              // sizes beyond the payload
        {__LINE__, 1, refs(3, 3, 4, 4)},                  // too small to fit
        {__LINE__, 1, refs(-3, 3, w, h)},                 // negative count
        {__LINE__, 3, Buf(20, 0)},                        // shorter than its header
    };
    for (auto &c : cases) {
        CalibFileBuilder b;
        b.block(c.type, c.data);
        ImxRig rig(k120, 0, 4, 2);
        rig.set_file(write(b));
        vzt::LogCapture log;
        EXPECT_EQ(rig.mount(), -1) << "line " << c.line;
        EXPECT_EQ(rig.model()->drnu_tbl[0], nullptr) << "line " << c.line;
        EXPECT_EQ(rig.model()->drnu_payload, nullptr) << "line " << c.line;
        EXPECT_EQ(rig.pv->calib_mounted, 0) << "line " << c.line;
        // A zero size and a count below 2 are warnings, the rest errors.
        if (c.line != cases[2].line && c.line != cases[6].line) {
            EXPECT_TRUE(log.has_error()) << "line " << c.line;
        }
    }
}

// ---- reference captures of a known camera into a calibration ----

class ImxRefs : public ImxCalib {
protected:
    static constexpr int k_w = 32, k_h = 24;
    CameraError camera() const
    {
        CameraError e;
        e.randomise(k_w, k_h, 0.003, 20.0, 5);
        e.wig_amp = 3.0;
        e.wig_omega = 8 * M_PI / range_mm(k120);
        e.wig_pha = 0.4;
        return e;
    }
    // Two references, each captured over eight coarse delay steps (78 mm,
    // a sixteenth of the range) with the fine counter cycling (20 mm), so
    // that the distance the camera sees rises through the sequence and the
    // coarse steps of each reference span two cyclic-error periods.
    static std::vector<ImxRef> sweep()
    {
        std::vector<ImxRef> r;
        for (double ref : {300.0, 950.0})
            for (uint8_t nc = 0; nc < 8; nc++)
                r.push_back({ref, nc, (uint8_t)(nc % 3)});
        return r;
    }
};

TEST_F(ImxRefs, FittedCalibrationRemovesCameraError)
{
    const CameraError e = camera();
    const size_t n = (size_t)k_w * k_h;
    for (uint32_t scale : {32768u, 30000u}) {
        CalibFileBuilder b;
        b.block(1, imx_drnu_ref_block(e, k120, k_w, k_h, sweep(), 78.0, 20.0, 300, 320, 10, scale));
        ImxRig rig(k120, 0, k_w, k_h);
        rig.set_file(write(b));
        vzt::LogCapture log;
        ASSERT_EQ(rig.mount(), 1) << scale;
        EXPECT_EQ(log.has("scale 30000 -> 32768"), scale == 30000);
        EXPECT_FALSE(log.has("Calib data may be wrong"));
        rig.pv->temp_cb = 300;
        rig.pv->temp_ib = 320;
        rig.pv->fps = 10;
        rig.pv->intg_time = 800;

        Scene s = Scene::plane(k_w, k_h, 320, 600, 830.0 / (k_w - 1), 0);
        s.bg = 0;
        Capture c;
        c.freq = k120;
        auto raw = imx_frame_qi(s, e, c, 64);
        std::vector<uint16_t> dist(n), none(n);
        std::vector<uint32_t> amp(n);
        ASSERT_EQ(imx_calc_dist_calib_drnu(&rig.row, dist.data(), amp.data(), raw.data(), 64, k_w,
                                           k_h, 0x602),
                  1u);
        imx_calc_dist_calib_none(&rig.row, none.data(), amp.data(), raw.data(), 64, k_w, k_h,
                                 0x602);
        double worst = 0, worst_none = 0;
        for (size_t i = 0; i < n; i++) {
            worst = std::max(worst, std::fabs(dist[i] - s.dist_mm[i]));
            worst_none = std::max(worst_none, std::fabs(none[i] - s.dist_mm[i]));
        }
        std::printf("[ budget ] reference fit (scale %u): max |err| %.3f mm (uncalibrated %.3f)\n",
                    scale, worst, worst_none);
        // Budget: the calibrated kernel's 2.6 mm (quantisation, as for a
        // finished table), plus the phase samples' rounding to one unit
        // (0.04 mm) and the cyclic error evaluated at the reference
        // distance rather than the measured one: amp^2 omega = 0.18 mm.
        EXPECT_LE(worst, 2.9);
        EXPECT_GT(worst_none, 20.0);
    }
}

TEST_F(ImxRefs, SingularFitsGiveFiniteCoefficients)
{
    // One reference, only one counter stepped: the Nf coefficient of the
    // global model has nothing to fit.
    const CameraError e = camera();
    std::vector<ImxRef> refs;
    for (uint8_t k = 0; k < 6; k++)
        refs.push_back({300.0, k, 0});
    CalibFileBuilder b;
    b.block(1, imx_drnu_ref_block(e, k120, k_w, k_h, refs, 100.0, 15.0, 300, 320, 10));
    ImxRig rig(k120, 0, k_w, k_h);
    rig.set_file(write(b));
    ASSERT_EQ(rig.mount(), 1);
    const imx_calc_model_t *m = rig.model();
    EXPECT_TRUE(std::isfinite(m->sfit_amp[0]) && std::isfinite(m->sfit_pha[0]));
    for (size_t i = 0; i < 2 * (size_t)k_w * k_h; i++)
        ASSERT_TRUE(std::isfinite(m->drnu_tbl[0][i])) << i;
}

TEST_F(ImxRefs, FitLinesCarryTheRunningMountsName)
{
    // The fit is a step of whichever mount runs, and its lines say which.
    const CameraError e = camera();
    CalibFileBuilder b;
    b.block(1, imx_drnu_ref_block(e, k120, k_w, k_h, sweep(), 78.0, 20.0, 300, 320, 10));
    for (bool pair : {false, true}) {
        ImxRig rig(k120, pair ? k120 : 0, k_w, k_h);
        rig.set_file(write(b));
        vzt::LogCapture log;
        ASSERT_EQ(rig.mount(), 1) << pair;
        const std::string mine = pair ? "[imx_calc_mount_calib_ex]" : "[imx_calc_mount_calib]";
        const std::string other = pair ? "[imx_calc_mount_calib]" : "[imx_calc_mount_calib_ex]";
        EXPECT_TRUE(log.has(mine + "MFIT(nref=")) << pair;
        EXPECT_TRUE(log.has(mine + "LFIT")) << pair;
        EXPECT_FALSE(log.has("[imx_calib_fit_refs]")) << pair;
        EXPECT_FALSE(log.has(other)) << pair;
    }
}

// ---- temperature correction ----

TEST(ImxTempCorr, ZeroAtReferenceAndBranches)
{
    ImxRig rig(k120);
    imx_calc_model_t *m = rig.model();
    m->temp_cb_ref = 300;
    m->temp_ib_ref = 320;
    m->drnu_desc.fps = 10;
    rig.pv->temp_cb = 300;
    rig.pv->temp_ib = 320;
    rig.pv->fps = 10;
    rig.pv->intg_time = 600;
    EXPECT_EQ(_imx_calc_get_temp_corr_phase(rig.pv, 0), 0.0f);
    rig.set_freq(k120, k40); // a pair doubles the frame rate: 5 counts as 10
    rig.pv->fps = 5;
    EXPECT_EQ(_imx_calc_get_temp_corr_phase(rig.pv, 1), 0.0f);
    rig.pv->fps = 20; // counts as 30
    const float U = 1249.0f, kfps = (0.2f / 10.0f) * 32768.0f / U;
    EXPECT_FLOAT_EQ(_imx_calc_get_temp_corr_phase(rig.pv, 0), 20 * kfps);
    rig.set_freq(k120, 0);
    rig.pv->fps = 10;

    // One degree warmer on the sensor board: k_cb (2.5 mm/deg) in phase.
    const float kcb = 2.5f * 32768.0f / U, kib = 0.6f * 32768.0f / U;
    rig.pv->temp_cb = 310;
    EXPECT_NEAR(_imx_calc_get_temp_corr_phase(rig.pv, 0), kcb, 1e-3);
    // Below 20.0 degC the branch doubles the slopes about 20.0 degC.
    m->temp_cb_ref = m->temp_ib_ref = 200;
    rig.pv->temp_cb = 199;
    rig.pv->temp_ib = 200;
    EXPECT_NEAR(_imx_calc_get_temp_corr_phase(rig.pv, 0), -2 * kcb / 10, 1e-3);
    rig.pv->temp_cb = 200;
    EXPECT_NEAR(_imx_calc_get_temp_corr_phase(rig.pv, 0), 0.0f, 1e-6);
    // CB-only model.
    rig.pv->temp_model_flags[0] = 0;
    rig.pv->temp_cb = 250;
    rig.pv->temp_ib = 900;
    EXPECT_NEAR(_imx_calc_get_temp_corr_phase(rig.pv, 0), 5 * kcb, 1e-2);
    rig.pv->temp_model_flags[0] = 1;
    // Short integration: t = 100 / 60 = 1 (integer division), q = c3 + c2 +
    // c1 + c0 = 37.071 mm.
    rig.pv->temp_cb = 200;
    rig.pv->temp_ib = 200;
    rig.pv->intg_time = 60;
    EXPECT_NEAR(_imx_calc_get_temp_corr_phase(rig.pv, 0), 32768.0f * 37.071f / U, 0.05);
    rig.pv->intg_time = 0;
    EXPECT_NEAR(_imx_calc_get_temp_corr_phase(rig.pv, 0), 0.0f, 1e-6);
    (void)kib;
}

} // namespace
