// EPC frame information: the temperature median and plausibility rules,
// frame sizes and formats, and the interference check on clean and
// disturbed frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drv/vz_epc.h"
#include "epc_fixture.h"
#include "log_capture.h"
#include "scene_synth.h"

namespace {

using namespace vzt::synth;

vz_frame_desc_t desc_of(uint32_t size, uint16_t fmt, uint16_t w, uint16_t h, int16_t tcb, int16_t tib)
{
    vz_frame_desc_t d;
    std::memset(&d, 0, sizeof d);
    d.frame_size = size;
    d.frame_format = fmt;
    d.frame_idx = 5;
    d.fmt.lo.width = w;
    d.fmt.lo.height = h;
    d.fmt.lo.cb_temp = tcb;
    d.fmt.lo.ib_temp = tib;
    d.fmt.lo.cap_time = 13 | (45 << 5) | (30 << 11) | (1000u << 17); // 13:45:30, 64000 us
    return d;
}

TEST(EpcFrameInfo, SizesAndFormats)
{
    struct {
        int line;
        const char *label;
        uint32_t out_mode, size;
        uint16_t fmt, w, h;
        bool ok;
        uint32_t want_w, want_h;
        uint8_t depth;
    } rows[] = {
        {__LINE__, "full frame, 4 DCS", EPC_OUT_MODE_ROI, 614400, 2, 320, 240, true, 320, 240, 8},
        {__LINE__, "default size", EPC_OUT_MODE_ROI, 153600, 4, 0, 0, true, 320, 240, 2},
        {__LINE__, "binned default size", EPC_OUT_MODE_BINNED, 19200, 4, 0, 0, true, 160, 60, 2},
        {__LINE__, "not a multiple", EPC_OUT_MODE_ROI, 153601, 2, 320, 240, false, 0, 0, 0},
        {__LINE__, "calibration data frame", EPC_OUT_MODE_ROI, 1001, 171, 320, 240, true, 320, 240, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::LogCapture log;
        vzt::EpcRow row(12000000, r.out_mode);
        const vz_frame_desc_t d = desc_of(r.size, r.fmt, r.w, r.h, 350, 360);
        vezor_frame_info_t info;
        EXPECT_EQ(epc_frame_get_info(&row.drv, &info, &d, nullptr, 0), r.ok);
        if (!r.ok) {
            EXPECT_TRUE(log.has("Wrong frame size 153601,2 (320,240)"));
            continue;
        }
        EXPECT_EQ(info.width, r.want_w);
        EXPECT_EQ(info.height, r.want_h);
        EXPECT_EQ(info.depth, r.depth);
        EXPECT_EQ(info.frame_size, r.size);
        EXPECT_EQ(info.frame_idx, 5);
        EXPECT_EQ(info.temp0, 350);
        EXPECT_EQ(info.temp1, 360);
        EXPECT_EQ(info.rx_ts % 86400, 13u * 3600 + 45 * 60 + 30);
        EXPECT_EQ(info.rx_us, 64000u);
    }
}

TEST(EpcFrameInfo, TemperatureRules)
{
    vzt::EpcRow row;
    vezor_frame_info_t info;
    {
        // An implausible illumination-board reading: camera board - 10
        // degrees, reported once while it lasts.
        vzt::LogCapture log;
        const vz_frame_desc_t d = desc_of(614400, 2, 320, 240, 350, 1000);
        ASSERT_TRUE(epc_frame_get_info(&row.drv, &info, &d, nullptr, 0));
        EXPECT_EQ(info.temp1, 250);
        EXPECT_TRUE(log.has("wrong IB temp 1000 detected"));
    }
    {
        vzt::LogCapture log;
        const vz_frame_desc_t d = desc_of(614400, 2, 320, 240, 350, 1000);
        ASSERT_TRUE(epc_frame_get_info(&row.drv, &info, &d, nullptr, 0));
        EXPECT_EQ(info.temp1, 250);
        EXPECT_FALSE(log.has("wrong IB temp"));
    }
    // Seven frames fill the history; a jump of more than 10 degrees is then
    // replaced by the median.
    for (int i = 0; i < 7; i++) {
        const vz_frame_desc_t d = desc_of(614400, 2, 320, 240, 400, 380);
        ASSERT_TRUE(epc_frame_get_info(&row.drv, &info, &d, nullptr, 0));
    }
    vzt::LogCapture log;
    const vz_frame_desc_t jump = desc_of(614400, 2, 320, 240, 560, 385);
    ASSERT_TRUE(epc_frame_get_info(&row.drv, &info, &jump, nullptr, 0));
    EXPECT_EQ(info.temp0, 400);
    EXPECT_EQ(info.temp1, 385);
    EXPECT_TRUE(log.has("cb temp jump: Tcb in hdr=560, Tcb filterd=400"));
    // A capture stop empties the history: the next jump is taken as read.
    epc_on_cap_state(&row.drv, 0);
    ASSERT_TRUE(epc_frame_get_info(&row.drv, &info, &jump, nullptr, 0));
    EXPECT_EQ(info.temp0, 560);
    // A camera board near the coldest value the field carries: the board
    // ten degrees below it stays the coldest value, never a hot one.
    for (int16_t cb : {(int16_t)-32700, (int16_t)-32768}) {
        vzt::EpcRow cold;
        const vz_frame_desc_t d = desc_of(614400, 2, 320, 240, cb, 1000);
        ASSERT_TRUE(epc_frame_get_info(&cold.drv, &info, &d, nullptr, 0));
        EXPECT_EQ(info.temp0, cb);
        EXPECT_EQ(info.temp1, INT16_MIN) << cb;
    }
}

TEST(EpcFrameInfo, InterferenceCheck)
{
    vzt::EpcRow row;
    row.p->f_en_sync_delay = 1;
    // A clean frame: every pair adds up to twice the background.
    const EpcFrame clean = epc_frame(Scene::plane(32, 8, 1500.0, 800.0), CameraError{}, EpcLayout{}, Capture{});
    EXPECT_TRUE(_epc_feature_sync_delay(&row.drv, &clean.info, clean.raw.data(), clean.size()));
    // Another camera's light lifts DCS0 and DCS1: the frame is rejected (the
    // delay is sent, here to no device), then passed within the same second.
    EpcFrame hit = clean;
    for (size_t i = 0; i < 2 * 256; i++)
        hit.raw[i] = (uint16_t)std::min(4095, hit.raw[i] + 300);
    vzt::LogCapture log;
    std::vector<uint16_t> out(256);
    EXPECT_EQ(epc_frame_decode(&row.drv, out.data(), 512, 1, hit.raw.data(), hit.size(), &hit.info), -1);
    // (Should a new second begin in between, the second call passes.)
    const bool again = _epc_feature_sync_delay(&row.drv, &hit.info, hit.raw.data(), hit.size());
    EXPECT_TRUE(again || _epc_feature_sync_delay(&row.drv, &hit.info, hit.raw.data(), hit.size()));
    // Frames of fewer than four planes are not checked.
    EXPECT_TRUE(_epc_feature_sync_delay(&row.drv, &hit.info, hit.raw.data(), hit.size() / 2));
}

} // namespace
