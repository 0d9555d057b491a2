// Calibrated EPC decoding against physics: the scene synthesizer's camera
// with a known error (per-pixel slope and offset, wiggle, temperature drift)
// and the calibration built from that error must give the scene back; the
// mount's defaults and the temperature correction's published values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calib_file_builder.h"
#include "drv/vz_epc.h"
#include "epc_budget.h"
#include "epc_fixture.h"
#include "log_capture.h"
#include "scene_synth.h"
#include "vz_test_util.h"

namespace {

using namespace vzt::synth;

constexpr uint32_t k12 = 12000000, k24 = 24000000;

// Budget of a calibrated distance: see epc_budget.h.
const auto budget_mm = vzt::epc_budget_calib_mm;

double max_slope(const CameraError &e)
{
    double m = e.gslope;
    for (double s : e.slope)
        m = std::max(m, s);
    return m;
}

struct Worst {
    double err = 0;
    size_t at = 0;
};

Worst worst(const std::vector<uint16_t> &out, const Scene &s)
{
    Worst w;
    for (size_t i = 0; i < out.size(); i++) {
        const double e = std::fabs(out[i] - s.dist_mm[i]);
        if (e > w.err) {
            w.err = e;
            w.at = i;
        }
    }
    return w;
}

class EpcCalib : public ::testing::Test {
protected:
    vzt::TempDir dir;

    // A parameter file with the camera's type 3 table, and its temperature
    // block when it drifts.
    std::string calib_file(const CameraError &e, uint32_t freq, bool temp, uint32_t w = 320,
                           uint32_t h = 240)
    {
        vzt::CalibFileBuilder b;
        b.block(3, epc_drnu_block(e, freq, w, h));
        if (temp)
            b.block(6, epc_temp_block(e, freq));
        const std::string path = dir.file("cal.bin");
        b.write(path);
        return path;
    }

    // Mounts the calibration at path and takes the board temperatures of c.
    static void mount(vzt::EpcRow &row, const std::string &path, const Capture &c)
    {
        ASSERT_EQ(row.mount(path), 1);
        row.p->temp_cb = c.tcb;
        row.p->temp_ib = c.tib;
    }

    std::vector<uint16_t> decode(vzt::EpcRow &row, const EpcFrame &f, uint32_t mode)
    {
        std::vector<uint16_t> out((size_t)f.info.width * f.info.height, 0xBEEF);
        EXPECT_EQ(epc_frame_decode(&row.drv, out.data(), (uint32_t)out.size() * 2, mode,
                                   f.raw.data(), f.size(), &f.info),
                  (int)out.size() * 2);
        return out;
    }
};

// A capture at the calibration's temperatures.
Capture at_reference(const CameraError &e, uint32_t freq = k12)
{
    Capture c;
    c.freq = freq;
    c.tcb = e.ref_cb;
    c.tib = e.ref_ib;
    return c;
}

CameraError wiggly_camera()
{
    CameraError e;
    e.wig_amp = 12.0;
    e.wig_omega = 2.0 * M_PI / 3000.0;
    e.wig_pha = 0.4;
    e.wig_ofs = 6.0;
    return e;
}

TEST_F(EpcCalib, PerPixelTableRemovesTheCameraError)
{
    CameraError e = wiggly_camera();
    e.gslope = 1.01;
    e.goffset = -20.0;
    e.randomise(320, 240, 0.03, 40.0, 5);
    const Scene s = Scene::plane(320, 240, 2200.0, 1000.0, 4.0, 3.0);
    const Capture c = at_reference(e);
    const EpcFrame f = epc_frame(s, e, EpcLayout{}, c);

    vzt::EpcRow row(k12);
    mount(row, calib_file(e, k12, false), c);
    // Pixel calibration is off until its filter is switched on.
    EXPECT_GT(worst(decode(row, f, 1), s).err, 20.0);
    row.p->f_en_pix_calib = 1;
    const Worst w = worst(decode(row, f, 1), s);
    EXPECT_LE(w.err, budget_mm(k12, row.p->range_mm, 1000, 3600, e, max_slope(e))) << "pixel " << w.at;
    // The raw distance stays uncalibrated: the simulated error is there.
    EXPECT_GT(worst(decode(row, f, 0), s).err, 20.0);
}

TEST_F(EpcCalib, GlobalModelInEveryPipeline)
{
    // Pixel calibration off: the basic kernel's float pipeline (4 DCS) and
    // integer pipeline (row pairs) apply scale, offset and wiggle.
    CameraError e = wiggly_camera();
    e.gslope = 1.02;
    e.goffset = 25.0;
    struct {
        int line;
        const char *label;
        uint16_t format;
        double amp;
    } rows[] = {
        {__LINE__, "4 DCS, float pipeline", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, 1000},
        {__LINE__, "2 DCS row pairs, integer pipeline", FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2, 1000},
        {__LINE__, "1 DCS row pairs, integer pipeline", FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1, 1500},
    };
    const std::string path = calib_file(e, k24, false);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        const Scene s = Scene::plane(320, 240, 3100.0, r.amp, 1.5, 0.0);
        const Capture c = at_reference(e, k24);
        EpcLayout l;
        l.format = r.format;
        const EpcFrame f = epc_frame(s, e, l, c);
        vzt::EpcRow row(k24);
        mount(row, path, c);
        const Worst w = worst(decode(row, f, 1), s);
        const double amp = f.planes == 1 ? r.amp / 2 : r.amp;
        EXPECT_LE(w.err, budget_mm(k24, row.p->range_mm, amp, 3600, e, e.gslope)) << "pixel " << w.at;
        EXPECT_GT(worst(decode(row, f, 0), s).err, 40.0);
    }
}

TEST_F(EpcCalib, TemperatureBlockRemovesTheDrift)
{
    // Twelve degrees warmer on the camera board, eight on the illumination
    // board, 20 frames/s against 15: 48 + 12 + 2.5 mm long.
    CameraError e;
    e.drift_cb_mm = 4.0;
    e.drift_ib_mm = 1.5;
    e.drift_fps_mm = 0.5;
    e.randomise(320, 240, 0.0, 10.0, 9);
    Capture c;
    c.tcb = (int16_t)(e.ref_cb + 120);
    c.tib = (int16_t)(e.ref_ib + 80);
    c.fps = 20;
    ASSERT_NEAR(drift_mm(e, c), 62.5, 1e-9);
    const Scene s = Scene::plane(320, 240, 2700.0, 1000.0, 0.0, 2.0);
    const EpcFrame f = epc_frame(s, e, EpcLayout{}, c);
    const std::string path = calib_file(e, k12, true);
    for (bool pix : {true, false}) {
        SCOPED_TRACE(pix ? "per-pixel kernel" : "basic kernel");
        vzt::EpcRow row(k12);
        ASSERT_EQ(row.mount(path), 1);
        row.p->f_en_pix_calib = pix;
        row.p->temp_cb = c.tcb;
        row.p->temp_ib = c.tib;
        row.p->fps_set = c.fps;
        // The basic kernel has no per-pixel offsets: compare against the
        // scene moved by each pixel's offset.
        Scene want = s;
        if (!pix)
            for (size_t i = 0; i < want.dist_mm.size(); i++)
                want.dist_mm[i] -= e.offset[i];
        const Worst w = worst(decode(row, f, 1), want);
        EXPECT_LE(w.err, budget_mm(k12, row.p->range_mm, 1000, 3200, e, 1.0)) << "pixel " << w.at;
        row.p->f_en_temp_calib = 0;
        EXPECT_GT(worst(decode(row, f, 1), want).err, 55.0);
    }
}

TEST_F(EpcCalib, IdentityCalibrationEqualsUncalibrated)
{
    // Noise and a saturated band give invalid pixels too.
    const CameraError e;
    Scene s = Scene::plane(320, 240, 1000.0, 900.0, 20.0, 10.0);
    s.amp.assign(s.dist_mm.size(), 900.0);
    for (size_t i = 0; i < 320 * 10; i++)
        s.amp[i] = 3000.0; // some sample beyond 2048 +- 2047 at every phase
    Capture c = at_reference(e);
    c.noise = 3.0;
    const EpcFrame f = epc_frame(s, e, EpcLayout{}, c);
    vzt::EpcRow row(k12);
    mount(row, calib_file(e, k12, false), c);
    row.p->f_param_offset_mm = -3;
    const size_t n = s.dist_mm.size();
    std::vector<uint16_t> d0(n), d1(n), d2(n);
    std::vector<uint32_t> a0(n), a1(n), a2(n);
    ASSERT_TRUE(epc_calc_dist_nocalib(&row.drv, d0.data(), a0.data(), f.raw.data(), 320, 240, 4));
    ASSERT_TRUE(epc_calc_dist_calib_drnu(&row.drv, d1.data(), a1.data(), f.raw.data(), 320, 240, 4));
    ASSERT_TRUE(epc_calc_dist_calib_basic(&row.drv, d2.data(), a2.data(), f.raw.data(), 320, 240, 4));
    EXPECT_EQ(d1, d0);
    EXPECT_EQ(a1, a0);
    EXPECT_EQ(a2, a0);
    size_t invalid = 0;
    for (size_t i = 0; i < n; i++) {
        // The float pipeline multiplies where the integer one truncates.
        ASSERT_NEAR(d2[i], d0[i], 1) << i;
        invalid += a0[i] == 0;
    }
    EXPECT_GE(invalid, 320u * 10);
}

TEST_F(EpcCalib, TemperatureCorrectionOfTheDefaultModel)
{
    // A calibration without a temperature block gets the default model:
    // 13.78 mm per degree of the camera board, 36.1485 phase units at 12 MHz.
    CameraError e;
    e.ref_fps = 0;
    struct {
        int line;
        const char *label;
        uint32_t freq;
        int16_t dcb, dib;
        uint32_t fps;
        double want;
    } rows[] = {
        {__LINE__, "one degree warmer, 12 MHz", k12, 10, 0, 0, 36.1485},
        {__LINE__, "one degree warmer, 24 MHz", k24, 10, 0, 0, 2 * 36.1485},
        {__LINE__, "illumination board", k12, 0, 20, 0, 2 * 3.1033},
        // Reference frame rate 0 in the calibration: 10 frames/s instead.
        {__LINE__, "frame rate 10", k12, 0, 0, 10, 0.0},
        {__LINE__, "frame rate 25", k12, 0, 0, 25, 15 * 0.5247 / 10},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::EpcRow row(r.freq);
        ASSERT_EQ(row.mount(calib_file(e, r.freq, false, 8, 4)), 1);
        EXPECT_EQ(+row.p->calib.tdesc.freq, k12);
        row.p->temp_cb = (int16_t)(e.ref_cb + r.dcb);
        row.p->temp_ib = (int16_t)(e.ref_ib + r.dib);
        row.p->fps_set = r.fps;
        EXPECT_NEAR(_epc_calc_get_temp_corr_phase(row.p), r.want, 2e-4);
    }
    // One degree is 13.78 mm whatever the frequency.
    vzt::EpcRow row(k12);
    ASSERT_EQ(row.mount(calib_file(e, k12, false, 8, 4)), 1);
    row.p->temp_cb = (int16_t)(e.ref_cb + 10);
    row.p->temp_ib = e.ref_ib;
    EXPECT_NEAR(_epc_calc_get_temp_corr_phase(row.p) * 12491.352 / 32768.0, 13.78, 1e-3);
}

TEST_F(EpcCalib, MountAdoptsOrClears)
{
    CameraError e;
    const std::string path = calib_file(e, k24, false, 8, 4);
    {
        vzt::EpcRow row(0);
        EXPECT_EQ(row.mount(path), 1);
        EXPECT_EQ(row.p->mod_freq, k24);
        EXPECT_EQ(row.p->range_mm, 6245u);
        EXPECT_TRUE(epc_calc_calib_match(&row.drv));
        EXPECT_EQ(+row.p->roi.ecol, 7);
        EXPECT_EQ(row.p->calib_freq_cnt, 1u);
    }
    {
        // Not calibrated at 12 MHz: cleared to scale 1000, offset 0.
        vzt::LogCapture log;
        vzt::EpcRow row(k12);
        EXPECT_EQ(row.mount(path), -1);
        EXPECT_TRUE(log.has("freq 12000000 not calibrated"));
        EXPECT_FALSE(row.p->calib_mounted);
        EXPECT_EQ(+row.p->calib.rdesc.gscale, 1000);
        EXPECT_FALSE(epc_calc_calib_match(&row.drv));
    }
    {
        vzt::EpcRow row(0);
        EXPECT_EQ(row.mount(dir.file("missing.bin")), -1);
        EXPECT_EQ(row.p->mod_freq, 0u);
    }
    {
        // A temperature block of frequency 0 is refused: the default model.
        vzt::CalibFileBuilder b;
        b.block(3, epc_drnu_block(e, k12, 8, 4));
        vzt::TempDesc td;
        td.freq = 0;
        b.block(6, vzt::temp_coef_data(td, {9, 9, 9, 9, 9, 0}));
        b.write(dir.file("f0.bin"));
        vzt::EpcRow row(k12);
        EXPECT_EQ(row.mount(dir.file("f0.bin")), 1);
        EXPECT_EQ(+row.p->calib.tdesc.freq, k12);
        EXPECT_NEAR(+row.p->calib.tcoef[2], 36.1485, 1e-3);
    }
}

TEST_F(EpcCalib, HostileModelValuesNeverReachTheDistances)
{
    // Values no camera has: refused at the mount (the camera decodes
    // uncalibrated), or, for a model that loads but whose correction would
    // span many periods (a model of 1 Hz scaled to 12 MHz), the correction
    // is left out. The camera has no error: every row must give the scene.
    const CameraError e;
    const float nan_wig[4] = {NAN, 0.001f, 0.0f, 0.0f};
    vzt::DrnuDesc d;
    d.freq = k12;
    d.w = 320;
    d.h = 240;
    d.t1 = e.ref_cb;
    d.t2 = e.ref_ib;
    d.fps = e.ref_fps;
    vzt::TempDesc one_hz;
    one_hz.freq = 1;
    struct {
        int line;
        const char *label;
        vzt::Buf drnu, temp;
        int mounted;
    } rows[] = {
        {__LINE__, "huge camera-board coefficient", epc_drnu_block(e, k12, 320, 240),
         vzt::temp_coef_data(vzt::TempDesc{}, {5, 5, 1e20f, 1, 1, 0}), -1},
        {__LINE__, "wiggle amplitude not a number",
         vzt::drnu_table_data(d, true, 1000, 0, epc_drnu_table(e, 320, 240), nan_wig), {}, -1},
        {__LINE__, "a model of 1 Hz", epc_drnu_block(e, k12, 320, 240),
         vzt::temp_coef_data(one_hz, {1000, 100, 1000, 100, 1, 0}), 1},
    };
    Capture c = at_reference(e);
    c.tcb = (int16_t)(e.ref_cb + 10); // one degree warmer: a correction is computed
    const Scene s = Scene::plane(320, 240, 2600.0, 1000.0, 1.0, 1.0);
    const EpcFrame f = epc_frame(s, e, EpcLayout{}, c);
    for (auto &r : rows) {
        for (bool pix : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label
                                              << (pix ? ", per-pixel kernel" : ", basic kernel"));
            vzt::CalibFileBuilder b;
            b.block(3, r.drnu);
            if (!r.temp.empty())
                b.block(6, r.temp);
            const std::string path = dir.file("hostile.bin");
            b.write(path);
            vzt::EpcRow row(k12);
            int mounted;
            bool err_line;
            {
                vzt::LogCapture log;
                mounted = row.mount(path);
                err_line = log.has("[ERR]");
            }
            EXPECT_EQ(mounted, r.mounted);
            EXPECT_EQ(err_line, r.mounted < 0);
            row.p->temp_cb = c.tcb;
            row.p->temp_ib = c.tib;
            row.p->f_en_pix_calib = pix;
            const Worst w = worst(decode(row, f, 1), s);
            EXPECT_LE(w.err, budget_mm(k12, row.p->range_mm, 1000, 2900, e, 1.0)) << "pixel " << w.at;
        }
    }
}

} // namespace
