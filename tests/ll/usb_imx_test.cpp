// The IMX570 driver core over real libusb and the emulated camera with the
// IMX570 personality (emucam_imx): the calibration fetched from the camera
// when the local file is missing or older, frames whose meta data carries
// the integration time, gray frames kept from the caller, use cases and
// HDR switching as the camera sees them, frequency and ROI changes
// remounting the calibration, and every filter id.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "calib_file_builder.h"
#include "calib_pkg_builder.h"
#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_imx.h"
#include "emucam_fixture.h"
#include "emucam_imx.h"
#include "vezor.h"

namespace {

using vzt::Buf;
using vzt::read_bytes;

constexpr uint32_t k120 = 120000000, k40 = 40000000;
constexpr int k_row = 7; // "Q570V4"

class UsbImx : public vzt::UsbLibTest {
protected:
    UsbImx() : UsbLibTest(LOG_LEVEL_TRACE, "prefix/") {}
    void SetUp() override
    {
        vzt::UsbLibTest::SetUp();
        cam_ = &add_camera({}, std::make_unique<emucam::ImxCamera>());
        cam([](emucam::Camera &c) { c.set_fps(20); });
    }
    std::string param_path()
    {
        char name[256];
        EXPECT_NE(vz_priv_get_param_absolute_name(&dev_, name, sizeof name), nullptr);
        return name;
    }
    // The camera's package: the file zipped, a frame of data-upload mode.
    using UsbLibTest::hold_package;
    void hold_package(const Buf &file, uint32_t ts, const std::string &param_path)
    {
        const std::string entry = param_path.substr(param_path.rfind('/') + 1);
        const Buf pkg = vzt::calib_package(vzt::py_zip(file, entry, dir_.path()), 1, ts);
        ASSERT_EQ(pkg.size(), 153600u);
        hold_package(pkg);
    }
    uint32_t cam_u32(uint8_t id, int word = 0)
    {
        return cam([&](emucam::Camera &c) {
            uint8_t len = 0, v[18] = {};
            c.param(id, &len, v);
            return emucam::rd32(v + 4 * word);
        });
    }
    bool filter(vezor_filter_id_e id, bool on, uint32_t raw = 0)
    {
        vezor_filter_args_u a;
        a.raw = raw;
        return (on ? vezor_filter_enable(&dev_, id, &a, 0) : vezor_filter_disable(&dev_, id)) == 0;
    }
    bool set_u32(vezor_dev_param_e id, uint32_t v0, uint32_t v1 = 0, uint8_t len = 4)
    {
        vezor_param_item_t it;
        std::memset(static_cast<void *>(&it), 0, sizeof it);
        it.param_id = id;
        it.param_val_len = len;
        emucam::wr32(it.param_val.raw, v0);
        emucam::wr32(it.param_val.raw + 4, v1);
        return vezor_param_batch_set(&dev_, &it, 1);
    }
    imx_priv_t *pv() { return imx_priv(&vezor_drv_table[k_row]); }
};

// No local file: the package comes from the camera and its calibration is
// mounted at the camera's frequency. A local file older than the camera's
// is replaced by the camera's; the camera's lens values are the lens.
TEST_F(UsbImx, CalibrationFetchedWhenMissingOrOlder)
{
    // Where the file belongs (asked of the camera without a package).
    open_listed();
    const std::string path = param_path();
    EXPECT_FALSE(pv()->calib_mounted);
    vezor_dev_close(&dev_);

    const Buf both = vzt::imx_calib_file({k120, k40}, 1700000500);
    hold_package(both, 1700000500, path);
    const float lens[9] = {330.5f, 250.25f, 510, 512, 0.125f, -0.25f, 0.001f, 0.002f, 0.5f};
    cam([&](emucam::Camera &c) { static_cast<emucam::ImxCamera &>(c).set_lens(lens); });
    open_listed();
    EXPECT_EQ(read_bytes(path), both);
    EXPECT_NE(log_text().find("---- Load calibration data from device OK"), std::string::npos);
    EXPECT_TRUE(pv()->calib_mounted);
    EXPECT_EQ(pv()->freq0, k120);
    EXPECT_TRUE(filter(VEZOR_FILTER_ID_PIXEL_CALIB, true));
    vezor_dev_info_t info;
    ASSERT_NE(vezor_dev_get_info(&dev_, &info), nullptr);
    ASSERT_EQ(info.calib.n_freq, 2u);
    EXPECT_EQ(info.calib.freq_list[1], k40);
    vz_calib_len_param_t l;
    ASSERT_TRUE(imx_drv_lens_param_get(&vezor_drv_table[k_row], &l, 320, 240, 0));
    EXPECT_DOUBLE_EQ(l.cx, 330.5 / 2);
    EXPECT_DOUBLE_EQ(l.fy, 256.0);
    EXPECT_DOUBLE_EQ(l.dcoef[4], 0.5);
    vezor_dev_close(&dev_);

    // The local file holds 40 MHz only and is older than the camera's copy.
    vzt::write_bytes(path, vzt::imx_calib_file({k40}, 1700000001));
    cam([&](emucam::Camera &c) {
        vzt::LE ci;
        ci.u8(1).u8(1).u32(5).u32(1700000500).u32(153600).u32(1000);
        c.set_param(8, ci.b.data(), 18);
    });
    open_listed();
    EXPECT_EQ(read_bytes(path), both);
    EXPECT_TRUE(pv()->calib_mounted);
    EXPECT_EQ(pv()->freq0, k120);
    EXPECT_NE(log_text().find("is not up-to-date (dev ts=1700000500)"), std::string::npos);
}

// Frames carry the sensor's meta data: the integration time it holds
// reaches the frame information and the driver; the temperatures of the
// headers become the frame's; a gray frame never reaches the caller.
TEST_F(UsbImx, MetaDataIntegrationTimeAndGrayFrames)
{
    open_listed();
    ASSERT_TRUE(vezor_cap_start(&dev_));
    std::vector<uint8_t> buf(1 << 20);
    const struct {
        uint32_t intg;
        uint16_t version;
        int16_t cb, ib;
    } want[] = {{750, 0x456, 305, 325}, {420, 0x528, 306, 326}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.intg);
        // One frame at a time behind a gray one: the request may see the
        // gray frame alone first, never return it.
        cam([&](emucam::Camera &c) {
            c.queue_frame(emucam::imx_frame(FRAME_FMT_GRAY, 640, 480, 310, 330, {}, 2000));
        });
        ASSERT_TRUE(cam_->wait_until([](emucam::Camera &c) { return c.stream_drained(); }, 60));
        cam([&](emucam::Camera &c) {
            c.queue_frame(
                emucam::imx_frame(16, 640, 480, w.cb, w.ib, emucam::imx_meta(600, w.intg, w.version), 4000));
        });
        vezor_frame_t fr;
        std::memset(&fr, 0, sizeof fr);
        ASSERT_EQ(vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), &fr), 1);
        EXPECT_EQ(fr.frame_info.frame_format, 16);
        EXPECT_EQ(fr.frame_info.meta_size, 600u);
        EXPECT_EQ(fr.frame_info.meta_intg, w.intg);
        EXPECT_EQ(fr.frame_info.temp0, w.cb);
        EXPECT_EQ(fr.frame_info.temp1, w.ib);
        EXPECT_EQ(pv()->intg_time, w.intg);
    }
    EXPECT_TRUE(vezor_cap_stop(&dev_));
    EXPECT_EQ(pv()->temp_hist_full, 0);
}

// Use cases and HDR as the camera sees them: rate and format per use case,
// the HDR format while HDR is on, the use case's format after.
TEST_F(UsbImx, UseCasesAndHdr)
{
    open_listed();
    ASSERT_EQ(vezor_use_case_set_uid(&dev_, 2), 0);
    EXPECT_EQ(cam_u32(PARAM_FRAME_FORMAT), 17u);
    EXPECT_EQ(cam_u32(PARAM_DUAL_MOD_FREQ, 1), 20000000u);
    ASSERT_EQ(vezor_use_case_set_uid(&dev_, 0), 0);
    EXPECT_EQ(cam_u32(PARAM_FRAME_FORMAT), 16u);
    EXPECT_EQ(cam_u32(PARAM_FRAME_RATE), 30u);
    ASSERT_TRUE(filter(VEZOR_FILTER_ID_HDR, true, 400u | 200u << 16));
    EXPECT_EQ(cam_u32(PARAM_FRAME_FORMAT), 15u);
    EXPECT_EQ(cam_u32(PARAM_HDR_INTG_TIME) & 0xFFFF, 200u);
    EXPECT_EQ(cam_u32(PARAM_INTG_TIME) & 0xFFFF, 400u);
    ASSERT_EQ(vezor_use_case_set_uid(&dev_, 0), 0);
    EXPECT_EQ(cam_u32(PARAM_FRAME_FORMAT), 15u);
    ASSERT_TRUE(filter(VEZOR_FILTER_ID_HDR, false));
    EXPECT_EQ(cam_u32(PARAM_FRAME_FORMAT), 16u);
    EXPECT_EQ(cam_u32(PARAM_HDR_INTG_TIME), 0u);
}

// Frequency and ROI changes with a local calibration of 120 and 40 MHz:
// each remounts for what is set now.
TEST_F(UsbImx, FrequencyAndRoiRemount)
{
    open_listed();
    vzt::write_bytes(param_path(), vzt::imx_calib_file({k120, k40}));
    vezor_dev_close(&dev_);
    open_listed();
    EXPECT_TRUE(pv()->calib_mounted);
    ASSERT_TRUE(set_u32(PARAM_MOD_FREQ, k40));
    EXPECT_EQ(cam_u32(PARAM_DUAL_MOD_FREQ), k40); // the camera keeps both in step
    EXPECT_EQ(pv()->freq0, k40);
    EXPECT_TRUE(filter(VEZOR_FILTER_ID_PIXEL_CALIB, true));
    ASSERT_TRUE(set_u32(PARAM_MOD_FREQ, 60000000));
    EXPECT_FALSE(pv()->calib_mounted);
    EXPECT_FALSE(filter(VEZOR_FILTER_ID_PIXEL_CALIB, true));
    ASSERT_TRUE(set_u32(PARAM_DUAL_MOD_FREQ, k120, k40, 8));
    EXPECT_TRUE(pv()->calib_mounted);
    EXPECT_TRUE(pv()->dual_freq);
    vezor_param_item_t it;
    std::memset(static_cast<void *>(&it), 0, sizeof it);
    it.param_id = PARAM_ROI;
    it.param_val_len = sizeof(vezor_param_roi_t);
    it.param_val.roi = {0, 479, 0, 639, VZ_BINNING_4X4, 0};
    ASSERT_TRUE(vezor_param_batch_set(&dev_, &it, 1));
    EXPECT_EQ(pv()->work_w, 160);
    EXPECT_EQ(pv()->work_h, 120);
    EXPECT_TRUE(pv()->calib_mounted);
    EXPECT_EQ(pv()->calc_model->tbl_w[1], 160u); // the pair's second table too
    EXPECT_TRUE(filter(VEZOR_FILTER_ID_PIXEL_CALIB, true));
}

// Every filter id over USB: what the driver accepts both ways.
TEST_F(UsbImx, FilterIds)
{
    open_listed();
    const bool on[15] = {true, false, true, false, true, true, true, true,
                         true, true, false, false, false, true, true};
    const bool off[15] = {true, true, true, false, true, true, true, true,
                          true, true, false, true, true, true, true};
    for (int id = 0; id < 15; id++) {
        SCOPED_TRACE(id);
        // PIXEL_CALIB needs a mounted calibration, which this camera lacks.
        EXPECT_EQ(filter((vezor_filter_id_e)id, true, id == 8 ? 400u | 200u << 16 : 5), on[id]);
        EXPECT_EQ(filter((vezor_filter_id_e)id, false), off[id]);
        if (id == VEZOR_FILTER_ID_AUTO_INTG) { // switched off on the camera too
            EXPECT_EQ(cam_u32(PARAM_INTG_TIME) & 0xFFFF, 65534u);
        }
    }
    EXPECT_FALSE(filter((vezor_filter_id_e)15, true));
}

} // namespace
