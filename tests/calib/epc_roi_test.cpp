// Cutting a loaded DRNU table to a ROI with binning: every output value is
// the mean of its block of image rows and columns, computed here in double
// from the table with the sensor's row order undone (the scene
// synthesizer's), and stored in the row order of the cut's own height; and
// the row order of old sensor images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/vz_log.h"
#include "calib/vz_calib_epc.h"
#include "calib_file_builder.h"
#include "log_capture.h"
#include "scene_synth.h"
#include "vz_test_util.h"

namespace {

class EpcRoi : public ::testing::Test {
protected:
    vzt::TempDir dir;
    calib_drnu_result_t res{};
    std::vector<float> table;
    uint32_t w = 320, h = 240;

    void SetUp() override
    {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-50.0f, 50.0f);
        table.resize(2 * (size_t)w * h);
        for (float &v : table)
            v = u(rng);
        vzt::DrnuDesc d;
        d.freq = 20000000;
        d.w = w;
        d.h = h;
        vzt::CalibFileBuilder b;
        b.block(3, vzt::drnu_table_data(d, true, 1000, 0, table));
        const std::string path = dir.file("p.bin");
        b.write(path);
        calib_drnu_result_init(&res);
        ASSERT_EQ(calib_load(path.c_str(), 0, &res, nullptr, nullptr), 20000000);
    }
    void TearDown() override { calib_drnu_result_unload(&res); }
};

TEST_F(EpcRoi, BinnedMeansOfImageBlocksInSensorOrder)
{
    using vzt::synth::epc_raw_row;
    struct {
        int line;
        vezor_param_roi_t roi;
        uint32_t bx, by;
    } rows[] = {
        {__LINE__, {0, 239, 0, 319, 0, 0}, 1, 1},
        {__LINE__, {0, 239, 0, 319, 4, 0}, 2, 4},   // plane 1 at 9600
        {__LINE__, {8, 119, 16, 175, 1, 0}, 2, 2},  // a window
        {__LINE__, {0, 239, 0, 159, 0, 0}, 1, 1},   // every row, half the columns
        {__LINE__, {0, 239, 0, 319, 3, 0}, 8, 8},
        {__LINE__, {232, 239, 312, 319, 2, 0}, 4, 4}, // the last corner
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        SetUp();
        ASSERT_TRUE(calib_drnu_result_apply_roi(&res, &r.roi));
        EXPECT_EQ(res.roi_applied, 1);
        EXPECT_EQ(std::memcmp(&res.roi, &r.roi, sizeof r.roi), 0);
        const size_t plane = (size_t)w * h, dst1 = plane / r.bx / r.by;
        const uint32_t cw = (r.roi.ecol - r.roi.scol + 1) / r.bx;
        const uint32_t ch = (r.roi.erow - r.roi.srow + 1) / r.by;
        EXPECT_EQ(calib_drnu_result_offsets(&res), res.tbl + dst1);
        for (size_t p = 0; p < 2; p++) {
            int bad = 0;
            for (uint32_t k = 0; k < ch; k++) {
                for (uint32_t j = 0; j < cw; j++) {
                    const uint32_t y = r.roi.srow + k * r.by, x = r.roi.scol + j * r.bx;
                    double s = 0;
                    for (uint32_t yy = y; yy < y + r.by; yy++)
                        for (uint32_t xx = x; xx < x + r.bx; xx++)
                            s += table[p * plane + (size_t)epc_raw_row(yy, h) * w + xx];
                    const double want = s / (r.bx * r.by);
                    const float got = res.tbl[p * dst1 + (size_t)epc_raw_row(k, ch) * cw + j];
                    if (std::fabs(got - want) > 1e-4 && bad++ < 3)
                        ADD_FAILURE() << "plane " << p << " at " << x << "," << y;
                }
            }
        }
        // Same ROI again: success; another: refused.
        EXPECT_TRUE(calib_drnu_result_apply_roi(&res, &r.roi));
        vezor_param_roi_t other = r.roi;
        other.binning = other.binning == 1 ? 0 : 1;
        vzt::LogCapture log;
        EXPECT_FALSE(calib_drnu_result_apply_roi(&res, &other));
        EXPECT_TRUE(log.has("cannot apply ROI more than once")) << log.text();
        EXPECT_EQ(calib_drnu_result_match(&res, &r.roi), 20000000u);
        EXPECT_EQ(calib_drnu_result_match(&res, &other), 0u);
        TearDown();
    }
}

// A ROI whose blocks would leave the table is refused and cuts nothing.
TEST_F(EpcRoi, RoiOutsideTheFrameIsRefused)
{
    const vezor_param_roi_t rows[] = {
        {0, 240, 0, 319, 0, 0},   // one row too many
        {0, 239, 0, 320, 0, 0},
        {0, 239, 0, 318, 3, 0},   // last 8-column block from 312 to 319 fits...
        {0, 239, 4, 319, 3, 0},   // ...from 316 it does not
        {10, 9, 0, 319, 0, 0},    // empty span
        {0, 239, 0, 319, 5, 0},   // no such binning
        {0, 9, 0, 319, 1, 0},     // 5 binned rows: no readout order pairs them
    };
    const bool ok[] = {false, false, true, false, false, false, false};
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        SCOPED_TRACE(i);
        SetUp();
        EXPECT_EQ(calib_drnu_result_apply_roi(&res, &rows[i]), ok[i]);
        if (!ok[i]) {
            EXPECT_EQ(res.roi_applied, 0);
            EXPECT_EQ(std::memcmp(res.tbl, table.data(), table.size() * 4), 0);
        }
        TearDown();
    }
    vezor_param_roi_t roi{0, 239, 0, 319, 0, 0};
    EXPECT_FALSE(calib_drnu_result_apply_roi(nullptr, &roi));
    EXPECT_FALSE(calib_drnu_result_apply_roi(&res, &roi)); // no table after unload
}

TEST(EpcRows, UnsortInterleavesFromTheBottom)
{
    // Row i of src holds the value i in every pixel.
    const int32_t w = 3, h = 6;
    std::vector<uint16_t> src(w * h), dst(w * h, 0xFFFF);
    for (int32_t i = 0; i < h; i++)
        for (int32_t x = 0; x < w; x++)
            src[i * w + x] = (uint16_t)i;
    calib_unsort_rows(dst.data(), src.data(), w, h);
    const uint16_t want[h] = {2, 3, 1, 4, 0, 5}; // rows 0..2 to 4, 2, 0; rows 3..5 to 1, 3, 5
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++)
            EXPECT_EQ(dst[y * w + x], want[y]) << y;
}

} // namespace
