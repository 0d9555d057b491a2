// EPC sensor features on an opened camera: the "M3" rate boost's frame
// sequence and time stamps, and the automatic integration time's steps and
// limits (with the binned output mode's sample scaling).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "epc_dev_fixture.h"

namespace {

using vzt::EpcDrv;

// A raw frame of four quarters (the DCS sub-frames), quarter k of frame f
// filled with the byte 16 f + k.
std::vector<uint8_t> quarters(uint8_t f, uint32_t fs)
{
    std::vector<uint8_t> b(fs);
    for (uint32_t i = 0; i < fs; i++)
        b[i] = (uint8_t)(16 * f + i / (fs / 4));
    return b;
}

// The quarters a frame is made of, as "f.k" labels.
std::string composition(const std::vector<uint8_t> &b)
{
    std::string s;
    const size_t q = b.size() / 4;
    for (size_t k = 0; k < 4; k++)
        s += (k ? " " : "") + std::to_string(b[k * q] / 16) + "." + std::to_string(b[k * q] % 16);
    return s;
}

TEST_F(EpcDrv, RateBoostSlidesOverTheSubFrames)
{
    struct {
        int line;
        uint32_t fps, step_ms;
    } rates[] = {{__LINE__, 30, 7}, {__LINE__, 20, 11}};
    for (const auto &rt : rates) {
        SCOPED_TRACE(::testing::Message() << "line " << rt.line << ": " << rt.fps << " fps");
        reset_cam("VZ-M3-T");
        ASSERT_TRUE(open());
        vezor_param_item_t it = item(PARAM_FRAME_RATE, 4);
        it.param_val.frame_rate.fps = rt.fps;
        ASSERT_TRUE(set_param(it));
        vezor_drv_t *r = row();
        const uint32_t fs = 64;
        std::vector<std::string> got;
        std::vector<uint32_t> ms; // time stamps of the frames, ms past the first
        uint64_t t0 = 0;
        for (uint8_t f = 1; f <= 3; f++) {
            std::vector<uint8_t> buf = quarters(f, fs);
            buf.resize(fs + 8, 0xEE); // room beyond the frame stays untouched
            vezor_frame_info_t info = {};
            info.frame_size = fs;
            info.frame_format = FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4;
            info.rx_ts = 1000 + f;
            info.rx_us = 990000;
            ASSERT_EQ(r->ops->frame_raw_proc(r, buf.data(), (uint32_t)buf.size(), 1, &info), 0);
            if (f == 1)
                t0 = (uint64_t)info.rx_ts * 1000 + info.rx_us / 1000;
            got.push_back(composition({buf.begin(), buf.begin() + fs}));
            ms.push_back((uint32_t)((uint64_t)info.rx_ts * 1000 + info.rx_us / 1000 - t0));
            for (;;) {
                std::vector<uint8_t> extra(fs + 8, 0xEE);
                vezor_frame_info_t xi = {};
                const int k = r->ops->need_data(r, extra.data(), (uint32_t)extra.size(), 1, &xi);
                if (k == 0)
                    break;
                ASSERT_EQ(k, 1);
                EXPECT_EQ(extra[fs], 0xEE);
                got.push_back(composition({extra.begin(), extra.begin() + fs}));
                ms.push_back((uint32_t)((uint64_t)xi.rx_ts * 1000 + xi.rx_us / 1000 - t0));
            }
            EXPECT_EQ(buf[fs], 0xEE);
        }
        // Each raw frame after the first gives four: a window moving one
        // sub-frame at a time from the previous frame into the new one.
        const std::vector<std::string> want = {
            "1.0 1.1 1.2 1.3",                                                  // frame 1
            "2.0 1.1 1.2 1.3", "2.0 2.1 1.2 1.3", "2.0 2.1 2.2 1.3", "2.0 2.1 2.2 2.3", // frame 2
            "3.0 2.1 2.2 2.3", "3.0 3.1 2.2 2.3", "3.0 3.1 3.2 2.3", "3.0 3.1 3.2 3.3", // frame 3
        };
        EXPECT_EQ(got, want);
        // Produced frames follow the raw frame's stamp at a quarter period
        // less a millisecond (whole ms), carried over the second.
        const uint32_t s = rt.step_ms;
        const std::vector<uint32_t> want_ms = {0,    1000, 1000 + s, 1000 + 2 * s, 1000 + 3 * s,
                                               2000, 2000 + s, 2000 + 2 * s, 2000 + 3 * s};
        EXPECT_EQ(ms, want_ms);
        close();
    }
}

TEST_F(EpcDrv, RateBoostOffBelowTwentyFrames)
{
    reset_cam("VZ-M3-T");
    ASSERT_TRUE(open());
    vezor_param_item_t it = item(PARAM_FRAME_RATE, 4);
    it.param_val.frame_rate.fps = 15;
    ASSERT_TRUE(set_param(it));
    vezor_drv_t *r = row();
    std::vector<uint8_t> buf = quarters(1, 64);
    const std::vector<uint8_t> before = buf;
    vezor_frame_info_t info = {};
    info.frame_size = 64;
    info.frame_format = FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4;
    EXPECT_EQ(r->ops->frame_raw_proc(r, buf.data(), 64, 1, &info), 1);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(r->ops->need_data(r, buf.data(), 64, 1, &info), 0);
}

TEST_F(EpcDrv, AutomaticIntegrationTimeSteps)
{
    const uint32_t n = 76800;
    struct {
        int line;
        const char *label;
        const char *product;
        uint32_t bad, high, low; // counts of each kind; the rest mid-scale
        uint16_t ratio;
        int cur;  // integration time the device reports, -1 unreadable
        int want; // integration time set, -1 none
    } rows[] = {
        {__LINE__, "all mid-scale: longer", "VZ-M1-T", 0, 0, 0, 1, 500, 550},
        {__LINE__, "dark frame: no step", "VZ-M1-T", 0, 0, 600, 1, 500, -1},
        {__LINE__, "a few bright ones stop it", "VZ-M1-T", 0, 11, 0, 1, 500, -1},
        {__LINE__, "1 per mille bad, bright: shorter", "VZ-M1-T", 100, 600, 0, 1, 500, 490},
        {__LINE__, "half saturated: -500, floor 50", "VZ-M1-T", n / 2, 0, 0, 1, 500, 50},
        {__LINE__, "5% bad under a 6% target: longer", "VZ-M1-T", n / 20, 0, 0, 60, 500, 550},
        {__LINE__, "ceiling 1500", "VZ-M1-T", 0, 0, 0, 1, 1480, 1500},
        {__LINE__, "binned samples scaled", "VZ-M5-T", 0, 0, 0, 1, 500, 550},
        {__LINE__, "unreadable time: nothing set", "VZ-M1-T", 0, 0, 0, 1, -1, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        reset_cam(r.product);
        if (r.cur < 0)
            cam().fail_get_ids = {PARAM_INTG_TIME};
        else
            answer(PARAM_INTG_TIME, (uint32_t)r.cur);
        ASSERT_TRUE(open());
        vezor_filter_args_u a;
        a.raw = 0;
        a.sat_ratio = r.ratio;
        ASSERT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_AUTO_INTG, &a, 0), 0);
        const bool binned = priv()->out_mode == EPC_OUT_MODE_BINNED;
        std::vector<uint16_t> src(n, 2000);
        uint32_t i = 0;
        for (uint32_t k = 0; k < r.bad; k++)
            src[i++] = k & 1 ? 4095 : 0;
        for (uint32_t k = 0; k < r.high; k++)
            src[i++] = 3800;
        for (uint32_t k = 0; k < r.low; k++)
            src[i++] = 300;
        if (binned)
            for (uint16_t &v : src)
                v = (uint16_t)(v << 4);
        vezor_frame_info_t info = {};
        info.frame_size = n * 2;
        cam().sets.clear();
        usleep(2000); // the adjustments are at least a millisecond apart
        _feature_auto_intg(row(), &info, src.data(), n * 2);
        int set = -1;
        for (const auto &it : cam().sets)
            if (it.param_id == PARAM_INTG_TIME)
                set = it.param_val.intg.intg_us;
        EXPECT_EQ(set, r.want);
        if (r.want >= 0) {
            EXPECT_EQ(priv()->intg_time, (uint32_t)r.want); // the set reached the driver
        }
        close();
    }
    EXPECT_NE(log().find("get intg failed"), std::string::npos);
}

// The step taken inside a decode: the decode sets the new time through the
// public parameter call while the core holds the device's state lock for
// reading, and the driver hears of the change once the decode has returned
// (not inside it, where its notification would wait for the decode).
TEST_F(EpcDrv, AutomaticIntegrationTimeStepInsideADecode)
{
    const uint32_t w = 320, h = 240, n = w * h;
    answer(PARAM_MOD_FREQ, vzt::k12);
    answer(PARAM_INTG_TIME, 500);
    ASSERT_TRUE(open());
    vezor_filter_args_u a;
    a.raw = 0;
    a.sat_ratio = 1;
    ASSERT_EQ(vezor_filter_enable(&d_, VEZOR_FILTER_ID_AUTO_INTG, &a, 0), 0);
    // Four DCS planes of mid-scale samples: longer by 50 us.
    const std::vector<uint16_t> src(4 * (size_t)n, 2000);
    vezor_frame_info_t info = {};
    info.width = w;
    info.height = h;
    info.frame_size = 8 * n;
    info.frame_format = FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4;
    std::vector<uint16_t> dist(n);
    cam().sets.clear();
    usleep(2000); // the adjustments are at least a millisecond apart
    ASSERT_EQ(vezor_frame_get_dist_u16(&d_, dist.data(), (int)n,
                                       reinterpret_cast<const uint8_t *>(src.data()),
                                       (int)(8 * n), &info),
              (int)n);
    int set = -1;
    for (const auto &it : cam().sets)
        if (it.param_id == PARAM_INTG_TIME)
            set = it.param_val.intg.intg_us;
    EXPECT_EQ(set, 550);
    EXPECT_EQ(priv()->intg_time, 550u);
}

} // namespace
