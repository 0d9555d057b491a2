// An EPC recording replayed whose modulation frequency has no unambiguous
// range that fits the driver's millimetres (below 35 Hz, 149896216576 / f
// passes 2^32): the frequency is refused with an ERROR line and the
// driver keeps a state it can decode with, at open and between frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drv/vz_drv_registry.h"
#include "drv/vz_epc.h"
#include "epc_budget.h"
#include "replay_rec.h"
#include "vzt_lib_fixture.h"

namespace {

constexpr uint32_t k12 = 12000000;
constexpr uint32_t kW = 8, kH = 64, kSize = kW * kH * 8; // four planes

class EpcReplay : public vzt::LibTest {
protected:
    EpcReplay() : LibTest(LOG_LEVEL_DEBUG, "prefix/") {}
    vzt::ReplayRec rec(uint64_t f0, uint64_t f1 = 0)
    {
        vzt::ReplayRec r;
        const uint8_t ver[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        r.device = {vzt::prop_str("VZ_PRODUCT", "VZ-M1-REPLAY"),
                    vzt::prop_int("VZ_DEV_ID", (5ull << 32) | 0x12345678u),
                    vzt::prop_gen("VZ_DEV_VER", ver, 8)};
        const vezor_frame_info_t fi = vzt::replay_frame_info(kSize, 2, kW, kH);
        r.stream = {vzt::prop_int("VZ_FRAME_IMGW", kW),        vzt::prop_int("VZ_FRAME_IMGH", kH),
                    vzt::prop_int("VZ_FRAME_FMT", 2),          vzt::prop_int("VZ_FRAME_FPS", 30),
                    vzt::prop_int("VZ_FRAME_MOD_FREQ", f0),    vzt::prop_int("VZ_FRAME_MOD_FREQ1", f1),
                    vzt::prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
        for (uint32_t i = 0; i < 4; i++)
            r.frames.push_back(vzt::replay_frame(i, kSize));
        return r;
    }
    epc_priv_t *priv() { return epc_priv_of(vezor_drv_find(dev_)); }
    // Fetches three frames: the recorded changes before the third are in
    // effect once it is handed out.
    void fetch_three()
    {
        ASSERT_TRUE(vezor_cap_start(dev_));
        std::vector<uint8_t> buf(kSize);
        for (uint32_t i = 0; i < 3; i++) {
            vezor_frame_t f;
            std::memset(&f, 0, sizeof f);
            ASSERT_EQ(vezor_cap_get_frames(dev_, 1, buf.data(), (uint32_t)buf.size(), &f), 1) << i;
        }
        EXPECT_TRUE(vezor_cap_stop(dev_));
    }
    bool refused_in_log(uint32_t f)
    {
        return log_text().find("[ERR][epc_event_freq_change]MOD_FREQ " + std::to_string(f) +
                               " HZ refused") != std::string::npos;
    }
};

TEST_F(EpcReplay, FrequencyWithoutAFittingRangeIsRefused)
{
    struct {
        int line;
        const char *label;
        uint32_t at_open, between;
    } rows[] = {
        {__LINE__, "16 Hz between frames", k12, 16},
        {__LINE__, "34 Hz between frames", k12, 34},
        {__LINE__, "16 Hz in the recording's own state", 16, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::ReplayRec rc = rec(r.at_open);
        if (r.between)
            rc.between = {{2, vzt::prop_int("VZ_FRAME_MOD_FREQ", r.between)}};
        open_replay(rc, "cap" + std::to_string(r.line) + ".oni");
        epc_priv_t *p = priv();
        ASSERT_NE(p, nullptr);
        fetch_three();
        // The frequency it had (or, with nothing usable recorded, the
        // default), with the range of that frequency.
        EXPECT_EQ(p->mod_freq, k12);
        EXPECT_EQ(p->range_mm, vzt::epc_range_mm(k12));
        EXPECT_TRUE(refused_in_log(r.between ? r.between : r.at_open)) << log_text();
        vezor_dev_close(dev_);
        dev_ = nullptr;
    }
    // 35 Hz is the lowest whose range fits: taken.
    vzt::ReplayRec rc = rec(k12);
    rc.between = {{2, vzt::prop_int("VZ_FRAME_MOD_FREQ", 35)}};
    open_replay(rc, "cap35.oni");
    epc_priv_t *p = priv();
    ASSERT_NE(p, nullptr);
    fetch_three();
    EXPECT_EQ(p->mod_freq, 35u);
    EXPECT_EQ(p->range_mm, vzt::epc_range_mm(35));
    EXPECT_GT(p->range_mm, 4000000000u);
}

} // namespace
