// An IMX570 recording replayed: the driver opens on the recorded state (the
// recorded frequency pair, mounted, with both ranges), takes nothing for a
// value the recording does not hold (lens, device calibration), and follows
// frequencies recorded between frames, the pair included, before the next
// frame is handed out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_imx.h"
#include "emucam_imx.h"
#include "imx_rig.h"
#include "vzt_lib_fixture.h"

namespace {

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000;
constexpr uint32_t kSize = 4096;

class ImxReplay : public vzt::LibTest {
protected:
    ImxReplay() : LibTest(LOG_LEVEL_TRACE, "prefix/") {}
    vzt::ReplayRec rec(uint32_t f0, uint32_t f1)
    {
        vzt::ReplayRec r;
        const uint64_t dev_id = (5ull << 32) | 0x12345678u;
        const uint8_t ver[8] = {1, 0, 230, 0, 0, 0, 0, 0};
        r.device = {vzt::prop_str("VZ_PRODUCT", "VZ-Q570V4-REPLAY"), vzt::prop_int("VZ_DEV_ID", dev_id),
                    vzt::prop_gen("VZ_DEV_VER", ver, 8)};
        const vezor_frame_info_t fi = vzt::replay_frame_info(kSize, 17, 32, 64);
        r.stream = {vzt::prop_int("VZ_FRAME_IMGW", 32),        vzt::prop_int("VZ_FRAME_IMGH", 64),
                    vzt::prop_int("VZ_FRAME_FMT", 17),         vzt::prop_int("VZ_FRAME_FPS", 30),
                    vzt::prop_int("VZ_FRAME_MOD_FREQ", f0),    vzt::prop_int("VZ_FRAME_MOD_FREQ1", f1),
                    vzt::prop_int("VZ_CONF_INTG1_US", 500),    vzt::prop_int("VZ_CONF_INTG2_US", 0),
                    vzt::prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
        for (uint32_t i = 0; i < 4; i++)
            r.frames.push_back(vzt::replay_frame(i, kSize));
        return r;
    }
    imx_priv_t *pv() { return imx_priv(&vezor_drv_table[7]); }
};

TEST_F(ImxReplay, OpensOnTheRecordedPairAndFollowsRecordedChanges)
{
    // Where this device's calibration lives, then the calibration itself.
    vzt::ReplayRec r = rec(k120, k40);
    open_replay(r);
    char name[256];
    ASSERT_NE(vz_priv_get_param_absolute_name(dev_, name, sizeof name), nullptr);
    vezor_dev_close(dev_);
    dev_ = nullptr;
    vzt::write_bytes(name, vzt::imx_calib_file({k120, k40}));

    // Between the frames: a single frequency, then the pair it starts.
    r.between = {{2, vzt::prop_int("VZ_FRAME_MOD_FREQ", k120)},
                 {2, vzt::prop_int("VZ_FRAME_MOD_FREQ1", k20)}};
    open_replay(r);
    imx_priv_t *p = pv();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->freq0, k120);
    EXPECT_EQ(p->freq1, k40);
    EXPECT_TRUE(p->dual_freq);
    EXPECT_TRUE(p->calib_mounted);
    EXPECT_EQ(p->unamb_range0, vzt::imx_drv_range(k120));
    EXPECT_EQ(p->unamb_range1, vzt::imx_drv_range(k40));
    // Nothing recorded, nothing taken: no lens from the device.
    EXPECT_FALSE(p->dev_lens_valid);
    EXPECT_NE(vzt::read_file(dir_.file("log.txt")).find("No valid calib data on dev, use local cache!"),
              std::string::npos);

    ASSERT_TRUE(vezor_cap_start(dev_));
    std::vector<uint8_t> buf(kSize);
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        vezor_frame_t f;
        std::memset(&f, 0, sizeof f);
        ASSERT_EQ(vezor_cap_get_frames(dev_, 1, buf.data(), (uint32_t)buf.size(), &f), 1);
        EXPECT_EQ(f.frame_info.width, 32u);
        EXPECT_EQ(f.frame_info.height, 64u);
    }
    // The third frame came after the recorded change: the pair 120/20 MHz,
    // its ranges set, nothing mounted for 20 MHz.
    EXPECT_EQ(p->freq0, k120);
    EXPECT_EQ(p->freq1, k20);
    EXPECT_TRUE(p->dual_freq);
    EXPECT_EQ(p->unamb_range0, vzt::imx_drv_range(k120));
    EXPECT_EQ(p->unamb_range1, vzt::imx_drv_range(k20));
    EXPECT_FALSE(p->calib_mounted);
    EXPECT_TRUE(vezor_cap_stop(dev_));
}

// The calibration under the longest path prefix the library keeps (255
// characters; the file's whole name is longer than 255) is found and
// mounted, not refused for the length of its name.
TEST_F(ImxReplay, CalibrationInALongPathPrefix)
{
    std::string prefix = dir_.path() + "/";
    while (prefix.size() < 254)
        prefix += "p";
    prefix += "/";
    ASSERT_EQ(prefix.size(), 255u);
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    vezor_path_set(prefix.c_str());
    const vzt::ReplayRec r = rec(k120, k40);
    open_replay(r);
    char name[512];
    ASSERT_NE(vz_priv_get_param_absolute_name(dev_, name, sizeof name), nullptr);
    ASSERT_GT(std::strlen(name), 255u);
    vezor_dev_close(dev_);
    dev_ = nullptr;
    vzt::write_bytes(name, vzt::imx_calib_file({k120, k40}));

    open_replay(r);
    imx_priv_t *p = pv();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->calib_mounted);
    EXPECT_EQ(p->freq0, k120);
    EXPECT_EQ(p->freq1, k40);
}

// A recording may carry any frequency. One below 35 Hz, whose unambiguous
// range has no 32-bit value, is refused (ERR), alone or as the second of a
// pair, and the setting in force stays.
TEST_F(ImxReplay, FrequencyWithoutARangeIsRefused)
{
    open_replay(rec(16, 0), "single16.oni");
    imx_priv_t *p = pv();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->freq0, 0u);
    EXPECT_EQ(p->unamb_range, 0u);
    EXPECT_NE(log_text().find("MOD_FREQ [16, 0] HZ refused"), std::string::npos);
    vezor_dev_close(dev_);
    dev_ = nullptr;

    vzt::ReplayRec r = rec(k120, 0);
    r.between = {{2, vzt::prop_int("VZ_FRAME_MOD_FREQ1", 16)}};
    open_replay(r, "pair16.oni");
    p = pv();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(vezor_cap_start(dev_));
    std::vector<uint8_t> buf(kSize);
    for (uint32_t i = 0; i < 3; i++) {
        vezor_frame_t f;
        std::memset(&f, 0, sizeof f);
        ASSERT_EQ(vezor_cap_get_frames(dev_, 1, buf.data(), (uint32_t)buf.size(), &f), 1) << i;
    }
    EXPECT_NE(log_text().find("MOD_FREQ [120000000, 16] HZ refused"), std::string::npos);
    EXPECT_EQ(p->freq0, k120);
    EXPECT_EQ(p->freq1, 0u);
    EXPECT_FALSE(p->dual_freq);
    EXPECT_EQ(p->unamb_range, vzt::imx_drv_range(k120));
    EXPECT_EQ(p->unamb_range1, 0u);
    EXPECT_TRUE(vezor_cap_stop(dev_));
}

} // namespace
