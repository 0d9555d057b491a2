// End to end through the public calls only: an EPC camera on the emulated
// USB bus streams raw frames that the scene synthesizer made of a known
// scene under a known camera error; the library opens the camera, captures,
// and decodes distance and gray images that must give the scene back within
// the decoding budgets (worked out from quantisation and physics). The same
// capture recorded by the library, with its calibration embedded, replays
// from "file://..." in a fresh path prefix and decodes the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "epc_budget.h"
#include "epc_usb_fixture.h"
#include "vzt_lib_fixture.h"

namespace {

using vzt::Grabbed;
using vzt::Worst;
using namespace vzt::synth;

constexpr uint32_t k12 = 12000000;
constexpr double kTiltX = 1.5, kTiltY = 2.0; // mm per sensor column and row

struct Case {
    int line;
    const char *label;
    const char *product;
    bool calibrated;  // calibration file in the prefix, pixel calibration on
    bool warm;        // boards 12 and 8 degrees above the calibration's
    bool hdr;         // a scene too bright for one exposure, HDR pair 1000 / 250 us
    uint32_t w, h;    // frame size the camera sends
};

const Case kCases[] = {
    {__LINE__, "uncalibrated", "EMU-M1-A", false, false, false, 320, 240},
    {__LINE__, "calibrated, pixel calibration, warm camera", "EMU-M1-A", true, true, false, 320, 240},
    {__LINE__, "HDR", "EMU-M1-A", false, false, true, 320, 240},
    {__LINE__, "fixed binned output of an M5", "EMU-M5-A", false, false, false, 160, 60},
};

class EpcEndToEnd : public vzt::EpcUsbTest {
protected:
    // The camera of a case: its error, scene, temperatures and calibration.
    void setup_camera(const Case &c)
    {
        add_epc(c.product);
        err_ = CameraError{};
        if (c.calibrated) {
            err_.gslope = 1.01;
            err_.goffset = 25.0;
            err_.randomise(320, 240, 0.02, 15.0, 7);
        }
        if (c.warm) {
            // A model with no frame-rate term is taken as CB only, so the
            // camera drifts with its frame rate too (and runs at 20 frames/s
            // against the calibration's 15: 48 + 12 + 2.5 mm long).
            err_.drift_cb_mm = 4.0;
            err_.drift_ib_mm = 1.5;
            err_.drift_fps_mm = 0.5;
        }
        amp_ = c.hdr ? 2400.0 : 900.0; // 2048 + 2400 saturates the first exposure
        cam([&](emucam::EpcCamera &cm) {
            cm.error = err_;
            cm.set_plane(2600.0, amp_, kTiltX, kTiltY);
            cm.tcb = (int16_t)(err_.ref_cb + (c.warm ? 120 : 0));
            cm.tib = (int16_t)(err_.ref_ib + (c.warm ? 80 : 0));
        });
        unlink(param_file().c_str()); // an earlier case's calibration
        if (c.calibrated) {
            ASSERT_EQ(system(("mkdir -p '" + prefix_ + "'").c_str()), 0);
            vzt::write_bytes(param_file(), emucam::epc_param_file(err_, {k12}, true, 1700000000));
        }
    }
    // Switches the case's filters on in the open device.
    void switch_on(const Case &c)
    {
        if (c.calibrated) {
            ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_PIXEL_CALIB));
        }
        if (c.warm) {
            vezor_param_item_t it;
            std::memset(&it, 0, sizeof it);
            it.param_id = PARAM_FRAME_RATE;
            it.param_val_len = 4;
            it.param_val.frame_rate.fps = 20;
            ASSERT_TRUE(vezor_param_batch_set(cur_, &it, 1));
        }
        if (c.hdr) {
            ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_HDR, 1000 | 250u << 16));
        }
    }

    // Every frame decodes to the scene: distances (16-bit and float) within
    // the budget, gray values within the amplitude's bounds.
    void expect_scene(const Case &c, const std::vector<Grabbed> &frames)
    {
        const Scene s = cam([&](emucam::EpcCamera &cm) { return cm.scene(c.w, c.h); });
        const double dmax = *std::max_element(s.dist_mm.begin(), s.dist_mm.end());
        const uint32_t range = vzt::epc_range_mm(k12);
        double slope = err_.gslope;
        for (double v : err_.slope)
            slope = std::max(slope, v);
        // HDR: the valid exposure is the second, of a quarter the amplitude,
        // and a pixel of the saturated rows takes the distance of its
        // neighbour row in the other exposure: one row of the scene's slope.
        const double amp = c.hdr ? amp_ / 4 : amp_;
        const double budget =
            (c.calibrated ? vzt::epc_budget_calib_mm(k12, range, amp, dmax, err_, slope)
                          : vzt::epc_budget_mm(k12, range, amp, dmax)) +
            (c.hdr ? kTiltY * 240.0 / c.h : 0.0);
        for (const Grabbed &g : frames) {
            SCOPED_TRACE(::testing::Message() << "frame " << g.info.frame_idx);
            ASSERT_EQ(g.info.width, c.w);
            ASSERT_EQ(g.info.height, c.h);
            const Worst wu = Worst::of(dist_u16(g), s.dist_mm);
            EXPECT_LE(wu.err, budget) << "16-bit distance, pixel " << wu.at;
            const Worst wf = Worst::of(dist_f32(g), s.dist_mm, 1000.0);
            EXPECT_LE(wf.err, budget) << "float distance (m), pixel " << wf.at;
            if (c.hdr || c.w != 320)
                continue;
            const std::vector<uint16_t> gray = gray_u16(g);
            const auto mm = std::minmax_element(gray.begin(), gray.end());
            EXPECT_GE(*mm.first, vzt::epc_gray_lo(amp_));
            EXPECT_LE(*mm.second, vzt::epc_gray_hi(amp_));
        }
    }

    CameraError err_;
    double amp_ = 900.0;
};

TEST_F(EpcEndToEnd, StreamedFramesDecodeToTheScene)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << c.label);
        if (c.line != kCases[0].line) {
            vezor_dev_close(&dev_);
            tb_.reset(); // a fresh bus and camera for each case
            tb_ = std::make_unique<emucam::UsbTestbed>();
        }
        setup_camera(c);
        ASSERT_TRUE(open());
        switch_on(c);
        expect_scene(c, grab(3));
    }
}

TEST_F(EpcEndToEnd, WithoutItsCorrectionsTheSceneIsMissed)
{
    // The same captures with the correction each case relies on switched
    // off miss the scene by far more than the budget, so the cases above
    // measure the corrections, not a scene any decoder would hit.
    const Case &cal = kCases[1];
    setup_camera(cal);
    ASSERT_TRUE(open());
    switch_on(cal);
    ASSERT_EQ(vezor_filter_disable(&dev_, VEZOR_FILTER_ID_TEMP_CALIB), 0);
    const std::vector<Grabbed> g = grab(1);
    ASSERT_EQ(g.size(), 1u);
    const Scene s = cam([](emucam::EpcCamera &cm) { return cm.scene(320, 240); });
    EXPECT_GT(Worst::of(dist_u16(g[0]), s.dist_mm).err, 50.0) << "no temperature correction";

    vezor_dev_close(&dev_);
    tb_.reset();
    tb_ = std::make_unique<emucam::UsbTestbed>();
    const Case &hdr = kCases[2];
    setup_camera(hdr);
    ASSERT_TRUE(open());
    // One exposure only: at this scene's phases (75 to 103 degrees) one
    // sample of every pixel, 2048 + 2400 |sin|, clips at 4095.
    const std::vector<Grabbed> one = grab(1);
    ASSERT_EQ(one.size(), 1u);
    const std::vector<uint16_t> d = dist_u16(one[0]);
    EXPECT_EQ((size_t)std::count(d.begin(), d.end(), 0), d.size()) << "a saturated frame is invalid";
}

TEST_F(EpcEndToEnd, RecordedCaptureReplaysWithItsCalibration)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(::testing::Message() << "line " << c.line << ": " << c.label);
        if (c.line != kCases[0].line) {
            tb_.reset();
            tb_ = std::make_unique<emucam::UsbTestbed>();
            vezor_path_set(prefix_.c_str());
        }
        setup_camera(c);
        ASSERT_TRUE(open());
        switch_on(c);
        std::string rec = dir_.file("cap" + std::to_string(c.line) + ".oni");
        const vezor_cap_cfg_t cfg = vzt::cap_cfg(10, &rec);
        ASSERT_TRUE(vezor_cap_config_set(&dev_, &cfg));
        ASSERT_EQ(grab(3).size(), 3u);
        vezor_dev_close(&dev_);

        // A fresh prefix: the calibration can only come from the recording.
        const std::string fresh = dir_.path() + "/replay" + std::to_string(c.line) + "/";
        vezor_path_set(fresh.c_str());
        cur_ = vezor_dev_open_by_uri(("file://" + rec).c_str());
        ASSERT_NE(cur_, nullptr);
        if (c.calibrated) {
            ASSERT_TRUE(filter_on(VEZOR_FILTER_ID_PIXEL_CALIB));
        }
        expect_scene(c, grab(3));
        vezor_dev_close(cur_);
        cur_ = &dev_;
    }
}

} // namespace
