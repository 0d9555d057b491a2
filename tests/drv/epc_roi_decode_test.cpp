// Per-pixel calibration under a ROI and binning, through the public
// getters of a camera opened behind the real core: the scene synthesizer's
// camera with large per-pixel offsets, read out through a window or binned,
// must decode to the scene within the calibrated budget. The camera's
// binned pixels see the means of their image blocks (scene_synth.h).
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "epc_budget.h"
#include "epc_dev_fixture.h"

namespace {

using namespace vzt::synth;
using vzt::EpcDrv;
using vzt::k12;
using vzt::k_param_file;

class EpcRoiDecode : public EpcDrv {
protected:
    // A camera whose per-pixel offsets (+-40 mm) dwarf the budget; slope 1,
    // so that its binned pixels are exactly the block means.
    void SetUp() override
    {
        EpcDrv::SetUp();
        err_.randomise(320, 240, 0.0, 40.0, 17);
        vzt::CalibFileBuilder b;
        b.block(3, epc_drnu_block(err_, k12, 320, 240));
        b.write(in_prefix(k_param_file));
        answer(PARAM_MOD_FREQ, k12);
        ASSERT_TRUE(open());
        vezor_filter_args_u a = {};
        ASSERT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_PIXEL_CALIB, &a, 0), 0);
    }
    bool roi(vezor_param_roi_t r)
    {
        vezor_param_item_t it = item(PARAM_ROI, sizeof(vezor_param_roi_t));
        it.param_val.roi = r;
        return set_param(it);
    }
    // Worst |decoded - scene| of one frame through vezor_frame_get_dist_u16.
    double worst_error(const Scene &s, const CameraError &e)
    {
        Capture c;
        c.freq = k12;
        c.tcb = e.ref_cb;
        c.tib = e.ref_ib;
        const EpcFrame f = epc_frame(s, e, EpcLayout{}, c);
        vezor_drv_t *rw = row();
        vezor_frame_info_t info = {};
        EXPECT_TRUE(rw->ops->frame_get_info(rw, &info, &f.desc, f.bytes(), f.size()));
        std::vector<uint16_t> out((size_t)s.w * s.h, 0xBEEF);
        EXPECT_EQ(vezor_frame_get_dist_u16(&d_, out.data(), (int)out.size(), f.bytes(),
                                           (int)f.size(), &info),
                  (int)out.size());
        double w = 0;
        for (size_t i = 0; i < out.size(); i++)
            w = std::max(w, std::fabs(out[i] - s.dist_mm[i]));
        return w;
    }
    CameraError err_;
};

TEST_F(EpcRoiDecode, WindowsAndBinningsKeepTheirPixelsCalibration)
{
    // A floor-like tilt, so that rows differ as well as pixels.
    const Scene full = Scene::plane(320, 240, 2300.0, 1000.0, 0.5, 1.5);
    struct {
        int line;
        const char *label;
        vezor_param_roi_t r; // srow, erow, scol, ecol, binning
        uint32_t bx, by;
    } rows[] = {
        {__LINE__, "full frame", {0, 239, 0, 319, VZ_BINNING_1X1, 0}, 1, 1},
        {__LINE__, "columns 0..159, every row", {0, 239, 0, 159, VZ_BINNING_1X1, 0}, 1, 1},
        {__LINE__, "columns 100..299, every row", {0, 239, 100, 299, VZ_BINNING_1X1, 0}, 1, 1},
        {__LINE__, "rows 40..199", {40, 199, 0, 319, VZ_BINNING_1X1, 0}, 1, 1},
        {__LINE__, "2x2 binning", {0, 239, 0, 319, VZ_BINNING_2X2, 0}, 2, 2},
        {__LINE__, "2x4 binning", {0, 239, 0, 319, VZ_BINNING_2X4, 0}, 2, 4},
        {__LINE__, "4x4 binning", {0, 239, 0, 319, VZ_BINNING_4X4, 0}, 4, 4},
        {__LINE__, "8x8 binning", {0, 239, 0, 319, VZ_BINNING_8X8, 0}, 8, 8},
        {__LINE__, "2x2 binning of rows 8..167, columns 16..175", {8, 167, 16, 175, VZ_BINNING_2X2, 0}, 2, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        ASSERT_TRUE(roi(r.r));
        ASSERT_TRUE(priv()->calib_mounted);
        const uint32_t cw = (r.r.ecol - r.r.scol + 1) / r.bx, ch = (r.r.erow - r.r.srow + 1) / r.by;
        const Scene s = full.window(r.r.scol, r.r.srow, cw, ch, r.bx, r.by);
        const CameraError e = err_.window(320, r.r.scol, r.r.srow, cw, ch, r.bx, r.by);
        const double dmax = *std::max_element(s.dist_mm.begin(), s.dist_mm.end());
        const double budget =
            vzt::epc_budget_calib_mm(k12, priv()->range_mm, s.amp_all, dmax, e, 1.0);
        const double worst = worst_error(s, e);
        std::printf("[ measured ] %s: worst %.1f mm, budget %.1f mm\n", r.label, worst, budget);
        EXPECT_LE(worst, budget);
    }
}

TEST_F(EpcRoiDecode, BinnedRowsAverageImageNeighbours)
{
    // Per-pixel offsets that change only from row to row (0.2 mm a row):
    // a 2x2 block of image rows y, y + 1 differs from its neighbours by
    // 0.4 mm, while rows far apart in the image differ by up to 48 mm.
    CameraError ramp;
    ramp.offset.resize(320 * 240);
    ramp.slope.assign(320 * 240, 1.0);
    for (size_t i = 0; i < ramp.offset.size(); i++)
        ramp.offset[i] = 0.2 * (double)(i / 320) - 24.0;
    close();
    vzt::CalibFileBuilder b;
    b.block(3, epc_drnu_block(ramp, k12, 320, 240));
    b.write(in_prefix(k_param_file));
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    vezor_filter_args_u a = {};
    ASSERT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_PIXEL_CALIB, &a, 0), 0);
    ASSERT_TRUE(roi({0, 239, 0, 319, VZ_BINNING_2X2, 0}));
    const Scene s = Scene::plane(320, 240, 2600.0, 1000.0).window(0, 0, 160, 120, 2, 2);
    const CameraError e = ramp.window(320, 0, 0, 160, 120, 2, 2);
    EXPECT_LE(worst_error(s, e), vzt::epc_budget_calib_mm(k12, priv()->range_mm, 1000, 2600, e, 1.0));
}

} // namespace
