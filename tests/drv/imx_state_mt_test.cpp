// IMX570 driver state under calls from several threads, through the public
// functions of recordings replayed on the real core and registry: lens
// parameters of two devices on two registry rows (the driver's lens record
// is one for all of them), the use-case table (also one for all) and the
// current use case, frequency changes beside filter switches, and ROI
// changes beside each other. Each value read is the one its device holds,
// and the sanitizers see no race.
//
// The threads start together and each runs a fixed number of calls, so
// they overlap whatever the machine's load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "calib_file_builder.h"
#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_imx.h"
#include "emucam_imx.h"
#include "vzt_lib_fixture.h"

namespace {

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000;
constexpr uint32_t kW = 640, kH = 480, kSize = 4096;
constexpr int k_row_q1 = 4, k_row_q570 = 7;

class ImxState : public vzt::LibTest {
protected:
    // Errors only: a log line is a lock two threads share, and would order
    // the calls the sanitizer is to judge.
    ImxState() : LibTest(LOG_LEVEL_ERROR, "prefix/") {}
    void TearDown() override
    {
        for (vezor_dev_t *d : devs_)
            if (d && d->handler)
                vezor_dev_close(d);
        LibTest::TearDown();
    }
    // A recording of an IMX570 camera whose product code picks the registry
    // row, with its own serial number (and so parameter id), 640 x 480.
    static vzt::ReplayRec rec(const std::string &code, uint32_t serial)
    {
        vzt::ReplayRec r;
        const uint64_t dev_id = (uint64_t)serial << 32 | 0x1234u;
        const uint8_t ver[8] = {1, 0, 230, 0, 0, 0, 0, 0};
        r.device = {vzt::prop_str("VZ_PRODUCT", "VZ-" + code + "-REPLAY"),
                    vzt::prop_int("VZ_DEV_ID", dev_id), vzt::prop_gen("VZ_DEV_VER", ver, 8)};
        const vezor_frame_info_t fi = vzt::replay_frame_info(kSize, 16, kW, kH);
        r.stream = {vzt::prop_int("VZ_FRAME_IMGW", kW),     vzt::prop_int("VZ_FRAME_IMGH", kH),
                    vzt::prop_int("VZ_FRAME_FMT", 16),      vzt::prop_int("VZ_FRAME_FPS", 30),
                    vzt::prop_int("VZ_FRAME_MOD_FREQ", k120), vzt::prop_int("VZ_FRAME_MOD_FREQ1", 0),
                    vzt::prop_int("VZ_CONF_INTG1_US", 500), vzt::prop_int("VZ_CONF_INTG2_US", 0),
                    vzt::prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
        for (uint32_t i = 0; i < 4; i++)
            r.frames.push_back(vzt::replay_frame(i, kSize));
        return r;
    }
    vezor_dev_t *open(const vzt::ReplayRec &r, const std::string &name)
    {
        EXPECT_TRUE(vzt::write_replay(dir_.file(name), r));
        vezor_dev_t *d = vezor_dev_open_by_uri(("file://" + dir_.file(name)).c_str());
        EXPECT_NE(d, nullptr);
        if (d)
            devs_.push_back(d);
        return d;
    }
    void close(vezor_dev_t *d)
    {
        vezor_dev_close(d);
        for (vezor_dev_t *&k : devs_)
            if (k == d)
                k = nullptr;
    }
    // Writes the file a device of this recording finds at open (a lens file
    // or its calibration, named by the device), before it is opened for the
    // test.
    void install(const vzt::ReplayRec &r, const std::string &name, bool lens, const vzt::Buf &b)
    {
        vezor_dev_t *d = open(r, name);
        ASSERT_NE(d, nullptr);
        char path[512];
        if (lens)
            ASSERT_NE(vezor_lens_param_filename(d, path, sizeof path, true, true), nullptr);
        else
            ASSERT_NE(vz_priv_get_param_absolute_name(d, path, sizeof path), nullptr);
        close(d);
        vzt::write_bytes(path, b);
    }
    bool set(vezor_dev_t *d, vezor_dev_param_e id, const void *v, uint8_t len)
    {
        vezor_param_item_t it;
        std::memset(static_cast<void *>(&it), 0, sizeof it);
        it.param_id = id;
        it.param_val_len = len;
        std::memcpy(&it.param_val, v, len);
        return vezor_param_batch_set(d, &it, 1);
    }
    bool set_roi(vezor_dev_t *d, const vezor_param_roi_t &roi)
    {
        return set(d, PARAM_ROI, &roi, sizeof roi);
    }
    bool filter(vezor_dev_t *d, vezor_filter_id_e id, bool on, uint32_t raw = 0)
    {
        vezor_filter_args_u a;
        a.raw = raw;
        return (on ? vezor_filter_enable(d, id, &a, 0) : vezor_filter_disable(d, id)) == 0;
    }

    std::vector<vezor_dev_t *> devs_;
};

// Two cameras on two rows of the driver, each with its own lens file: every
// lens read gives the device's own lens, never the other's (the driver's
// lens record, which each read refreshes from the device's lens model, is
// one for both).
TEST_F(ImxState, LensParametersOfTwoDevicesStayTheirOwn)
{
    const vzt::ReplayRec r[2] = {rec("Q570V4", 0x1001), rec("Q1", 0x2002)};
    const float cx[2] = {300.5f, 340.25f}, fx[2] = {1300.0f, 1450.5f};
    for (int k = 0; k < 2; k++) {
        vzt::LensModel m;
        m.cx = cx[k];
        m.cy = 250.0f;
        m.fx = m.fy = fx[k];
        m.w = kW;
        m.h = kH;
        m.grad.assign((size_t)kW * kH, 1.0f);
        m.reflect.assign((size_t)kW * kH, 0.0f);
        install(r[k], "lens" + std::to_string(k) + ".oni", true, vzt::lens_model_bytes(m));
    }
    vezor_dev_t *d[2] = {open(r[0], "a.oni"), open(r[1], "b.oni")};
    ASSERT_TRUE(d[0] && d[1]);
    ASSERT_EQ(vezor_drv_find(d[0]), &vezor_drv_table[k_row_q570]);
    ASSERT_EQ(vezor_drv_find(d[1]), &vezor_drv_table[k_row_q1]);
    constexpr int k_reads = 20000;
    int wrong[2] = {0, 0};
    auto reader = [&](int k) {
        return [&, k] {
            for (int i = 0; i < k_reads; i++) {
                vezor_len_param_t l;
                if (!vezor_lens_param_get(d[k], &l, 0) || l.cx != cx[k] || l.fx != fx[k])
                    wrong[k]++;
            }
        };
    };
    vzt::run_together({reader(0), reader(1)});
    EXPECT_EQ(wrong[0], 0) << "of " << k_reads;
    EXPECT_EQ(wrong[1], 0) << "of " << k_reads;
}

// The same with the lens of each camera's calibration file: the second
// device's open replaces the driver's shared record, but the first keeps
// reporting its own camera's lens.
TEST_F(ImxState, CalibrationFileLensesOfTwoDevicesStayTheirOwn)
{
    const vzt::ReplayRec r[2] = {rec("Q570V4", 0x1001), rec("Q1", 0x2002)};
    const double cx[2] = {300.5, 340.25}, fx[2] = {1300.0, 1450.5};
    for (int k = 0; k < 2; k++)
        install(r[k], "calib" + std::to_string(k) + ".oni", false,
                vzt::imx_calib_file({k120}, 1700000001, cx[k], fx[k]));
    vezor_dev_t *d[2] = {open(r[0], "a.oni"), open(r[1], "b.oni")};
    ASSERT_TRUE(d[0] && d[1]);
    for (int k = 0; k < 2; k++) {
        vezor_len_param_t l;
        ASSERT_TRUE(vezor_lens_param_get(d[k], &l, 0)) << k;
        EXPECT_EQ(l.cx, (float)cx[k]) << k;
        EXPECT_EQ(l.fx, (float)fx[k]) << k;
    }
}

// The use-case table is one for every device of the driver: one device's
// listing marks its calibrated rows while another device copies its current
// row out, and a third thread switches that device's use case.
TEST_F(ImxState, UseCasesOfTwoDevicesAndTheirSwitch)
{
    const vzt::ReplayRec ra = rec("Q570V4", 0x1001), rb = rec("Q1", 0x2002);
    install(ra, "calib.oni", false, vzt::imx_calib_file({k120, k40}));
    vezor_dev_t *a = open(ra, "a.oni"), *b = open(rb, "b.oni");
    ASSERT_TRUE(a && b);
    constexpr int k_calls = 400;
    std::atomic<int> bad{0};
    vzt::run_together({
        [&] {
            for (int i = 0; i < k_calls; i++) {
                vezor_use_case_info_t l[3];
                if (vezor_use_case_list(a, l, 3) != 3 || !l[0].is_calibrated ||
                    !l[1].is_calibrated)
                    bad++;
            }
        },
        [&] {
            for (int i = 0; i < k_calls; i++) {
                vezor_use_case_info_t u;
                if (vezor_get_cur_use_case(b, &u) != 0 || u.mod_freqs[0] != k120)
                    bad++;
            }
        },
        [&] {
            for (int i = 0; i < k_calls / 4; i++)
                if (vezor_use_case_set_uid(b, i % 3) != 0)
                    bad++;
        },
    });
    EXPECT_EQ(bad.load(), 0);
    // The device's current use case is the one its last switch chose.
    const uint32_t second[3] = {0, k40, k20};
    vezor_use_case_info_t u;
    ASSERT_EQ(vezor_get_cur_use_case(b, &u), 0);
    EXPECT_EQ(u.mod_freqs[1], second[(k_calls / 4 - 1) % 3]);
}

// Frequency changes on one thread, the switches they read (pixel
// calibration, which asks whether the mounted tables match, and the depth
// filter, whose mode decides the presets) on another.
TEST_F(ImxState, FrequencyChangesBesideFilterSwitches)
{
    const vzt::ReplayRec r = rec("Q570V4", 0x1001);
    install(r, "calib.oni", false, vzt::imx_calib_file({k120, k40}));
    vezor_dev_t *d = open(r, "a.oni");
    ASSERT_NE(d, nullptr);
    constexpr int k_rounds = 60;
    std::atomic<int> bad{0};
    vzt::run_together({
        [&] {
            const uint32_t pair[2] = {k120, k40};
            for (int i = 0; i < k_rounds; i++) {
                const bool ok = i & 1 ? set(d, PARAM_DUAL_MOD_FREQ, pair, sizeof pair)
                                      : set(d, PARAM_MOD_FREQ, &k120, sizeof k120);
                bad += ok ? 0 : 1;
            }
        },
        [&] {
            for (int i = 0; i < k_rounds; i++) {
                switch (i % 4) {
                case 0: filter(d, VEZOR_FILTER_ID_PIXEL_CALIB, true); break;
                case 1: bad += filter(d, VEZOR_FILTER_ID_DEPTH_FILTER, true, 0x30F0) ? 0 : 1; break;
                case 2: bad += filter(d, VEZOR_FILTER_ID_PIXEL_CALIB, false) ? 0 : 1; break;
                default: bad += filter(d, VEZOR_FILTER_ID_DEPTH_FILTER, false) ? 0 : 1; break;
                }
            }
        },
    });
    EXPECT_EQ(bad.load(), 0);
    // Both frequencies are calibrated: the last change left a mount.
    EXPECT_TRUE(imx_priv(&vezor_drv_table[k_row_q570])->calib_mounted);
}

// Two threads change the ROI of one device, each between a binned full
// image and a window of its own: the working size, the lens map and the
// tables cut to the window are set by one change at a time, so the device
// ends with the lens map of the working size the last change set.
TEST_F(ImxState, RoiChangesBesideEachOther)
{
    const vzt::ReplayRec r = rec("Q570V4", 0x1001);
    install(r, "calib.oni", false, vzt::imx_calib_file({k120}));
    vezor_dev_t *d = open(r, "a.oni");
    ASSERT_NE(d, nullptr);
    const vezor_param_roi_t rois[2][2] = {
        {{0, 479, 0, 639, 1, 0}, {16, 63, 8, 71, 4, 0}},
        {{0, 479, 0, 639, 2, 0}, {0, 23, 0, 31, 4, 0}},
    };
    constexpr int k_rounds = 60;
    std::atomic<int> bad{0};
    auto changer = [&](int k) {
        return [&, k] {
            for (int i = 0; i < k_rounds; i++)
                bad += set_roi(d, rois[k][i & 1]) ? 0 : 1;
        };
    };
    vzt::run_together({changer(0), changer(1)});
    EXPECT_EQ(bad.load(), 0);
    // Last, a binned image: its size, and its lens.
    ASSERT_TRUE(set_roi(d, rois[0][0]));
    const imx_priv_t *pv = imx_priv(&vezor_drv_table[k_row_q570]);
    EXPECT_EQ(pv->work_w, kW / 2);
    EXPECT_EQ(pv->work_h, kH / 2);
    EXPECT_EQ(pv->roi_row, 0);
    EXPECT_EQ(pv->roi_col, 0);
}

} // namespace
