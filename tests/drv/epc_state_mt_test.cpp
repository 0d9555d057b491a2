// EPC driver state under calls from several threads, through the public
// functions on the real core and registry: ROI changes beside frequency
// changes and decodes, the bilateral filter set up by two threads at once,
// and the driver's lens model, which one device's open replaces while
// another device reads it. Every call succeeds, the state ends as the last
// call left it, and the sanitizers see no race.
//
// The threads start together and each runs a fixed number of calls, so
// they overlap whatever the machine's load.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "epc_dev_fixture.h"

namespace {

using namespace vzt::synth;
using vzt::k12;
using vzt::k24;

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;

// Errors only from here on: a log line is a lock two threads share, and
// would order the calls the sanitizer is to judge.
void quiet_log() { vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_ERROR, LOG_LEVEL_NONE); }

class EpcState : public vzt::EpcDrv {
protected:
    // A 4-DCS frame of a plane at 2.4 m, 12 MHz, and its information.
    void make_frame()
    {
        Capture c;
        c.freq = k12;
        frame_ = epc_frame(Scene::plane(kW, kH, 2400.0, 1000.0, 0.5, 0.5), CameraError{},
                           EpcLayout{}, c);
        vezor_drv_t *rw = row();
        ASSERT_TRUE(rw->ops->frame_get_info(rw, &info_, &frame_.desc, frame_.bytes(), frame_.size()));
    }
    bool decode(std::vector<uint16_t> &out)
    {
        return vezor_frame_get_dist_u16(&d_, out.data(), (int)out.size(), frame_.bytes(),
                                        (int)frame_.size(), &info_) == (int)out.size();
    }
    bool freq(uint32_t f)
    {
        vezor_param_item_t it = item(PARAM_MOD_FREQ, sizeof(uint32_t));
        it.param_val.mod_freq = f;
        return set_param(it);
    }
    bool bilateral(uint8_t strength)
    {
        vezor_filter_args_u a;
        a.raw = 0;
        a.depth_filter_mode = 0xF0;
        a.depth_filter_strength = strength;
        return vezor_filter_enable(&d_, VEZOR_FILTER_ID_DEPTH_FILTER, &a, 0) == 0;
    }

    EpcFrame frame_;
    vezor_frame_info_t info_{};
};

// One thread switches the binning (the frame size the driver keeps, the
// calibration cut and the lens map follow it); another changes the
// frequency, which rebuilds the lens map for that frame size, and decodes.
TEST_F(EpcState, RoiChangesBesideFrequencyChangesAndDecodes)
{
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    make_frame();
    quiet_log();
    constexpr int k_rounds = 300;
    std::atomic<int> bad{0};
    std::vector<uint16_t> out(kN);
    vzt::run_together({
        [&] {
            for (int i = 0; i < k_rounds; i++)
                bad += set_roi((uint8_t)(i & 1)) ? 0 : 1;
        },
        [&] {
            for (int i = 0; i < k_rounds; i++)
                bad += (i & 1 ? decode(out) : freq(i & 2 ? k24 : k12)) ? 0 : 1;
        },
    });
    EXPECT_EQ(bad.load(), 0);
    // The last ROI change asked for binning 1: a quarter of the frame, and
    // the lens map of that size.
    EXPECT_EQ(priv()->width, kW / 2);
    EXPECT_EQ(priv()->height, kH / 2);
}

// Two threads set the bilateral filter up with strengths of their own while
// a third decodes with it: the context the decodes use is always whole, and
// in the end it is the one of the settings the last call left.
TEST_F(EpcState, BilateralFilterSetUpByTwoThreads)
{
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    make_frame();
    quiet_log();
    constexpr int k_rounds = 200;
    std::atomic<int> bad{0};
    std::vector<uint16_t> out(kN);
    auto setter = [&](uint8_t strength) {
        return [&, strength] {
            for (int i = 0; i < k_rounds; i++)
                bad += bilateral(strength) ? 0 : 1;
        };
    };
    vzt::run_together({setter(20), setter(90), [&] {
                  for (int i = 0; i < k_rounds / 4; i++)
                      bad += decode(out) ? 0 : 1;
              }});
    EXPECT_EQ(bad.load(), 0);
    const epc_priv_t *p = priv();
    EXPECT_TRUE(p->bpf_sigma_spatial == 0.02f || p->bpf_sigma_spatial == 0.09f);
    EXPECT_EQ(p->bpf_ctx.sigma_spatial, p->bpf_sigma_spatial);
}

// Recordings of EPC cameras replayed (no scripted transport): the driver's
// lens model is one for all its devices.
class EpcLensRecord : public vzt::LibTest {
protected:
    EpcLensRecord() : LibTest(LOG_LEVEL_ERROR, "prefix/") {}
    void SetUp() override
    {
        saved_ = epc_default_len_param;
        LibTest::SetUp();
    }
    void TearDown() override
    {
        for (vezor_dev_t *d : devs_)
            if (d && d->handler)
                vezor_dev_close(d);
        LibTest::TearDown();
        epc_default_len_param = saved_;
    }
    // A recording of a 320 x 240 camera whose product code picks the
    // registry row, with its own serial number (and so parameter id).
    static vzt::ReplayRec rec(const std::string &code, uint32_t serial)
    {
        vzt::ReplayRec r;
        r.device = {vzt::prop_str("VZ_PRODUCT", "VZ-" + code + "-REPLAY"),
                    vzt::prop_int("VZ_DEV_ID", (uint64_t)serial << 32 | 0x0234u)};
        const vezor_frame_info_t fi = vzt::replay_frame_info(4 * 2 * kN, 2, kW, kH);
        r.stream = {vzt::prop_int("VZ_FRAME_IMGW", kW), vzt::prop_int("VZ_FRAME_IMGH", kH),
                    vzt::prop_int("VZ_FRAME_FMT", 2),   vzt::prop_int("VZ_FRAME_FPS", 30),
                    vzt::prop_int("VZ_FRAME_MOD_FREQ", k12),
                    vzt::prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
        r.frames.push_back(vzt::replay_frame(0, 4 * 2 * kN));
        return r;
    }
    vezor_dev_t *open(const std::string &name)
    {
        return vezor_dev_open_by_uri(("file://" + dir_.file(name)).c_str());
    }

    std::vector<vezor_dev_t *> devs_;
    vz_calib_len_param_t saved_;
};

// Two cameras of the driver, each with its own text lens file: the second
// one's open replaces the driver's shared record, but the first keeps
// reporting its own camera's lens.
TEST_F(EpcLensRecord, TextLensFilesOfTwoDevicesStayTheirOwn)
{
    const char *code[2] = {"M1", "M2"};
    const char *text[2] = {"170.5 110.25 230 228 320 240", "150.75 130.5 260 255 320 240"};
    const float cx[2] = {170.5f, 150.75f}, fx[2] = {230.0f, 260.0f};
    vezor_dev_t *d[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; k++) {
        const std::string name = std::string(code[k]) + ".oni";
        ASSERT_TRUE(vzt::write_replay(dir_.file(name), rec(code[k], 0x1001u + (uint32_t)k)));
        vezor_dev_t *probe = open(name);
        ASSERT_NE(probe, nullptr);
        char path[512];
        ASSERT_NE(vezor_lens_param_filename(probe, path, sizeof path, false, true), nullptr);
        vezor_dev_close(probe);
        const std::string t = text[k];
        vzt::write_bytes(path, vzt::Buf(t.begin(), t.end()));
    }
    for (int k = 0; k < 2; k++) {
        d[k] = open(std::string(code[k]) + ".oni");
        ASSERT_NE(d[k], nullptr);
        devs_.push_back(d[k]);
    }
    for (int k = 0; k < 2; k++) {
        vezor_len_param_t l;
        ASSERT_TRUE(vezor_lens_param_get(d[k], &l, 0)) << k;
        EXPECT_EQ(l.cx, cx[k]) << k;
        EXPECT_EQ(l.fx, fx[k]) << k;
    }
}

// A camera whose lens file replaces the driver's lens model opens and
// closes on one thread while another camera of the driver, which has no
// lens file, reads its lens parameters: each read is one whole model, the
// built-in one or the file's.
TEST_F(EpcLensRecord, OneDevicesOpenBesideAnothersLensReads)
{
    ASSERT_TRUE(vzt::write_replay(dir_.file("a.oni"), rec("M1", 0x1001)));
    ASSERT_TRUE(vzt::write_replay(dir_.file("b.oni"), rec("M2", 0x2002)));
    vezor_dev_t *a = open("a.oni");
    ASSERT_NE(a, nullptr);
    char path[512];
    ASSERT_NE(vezor_lens_param_filename(a, path, sizeof path, true, true), nullptr);
    vezor_dev_close(a);
    vzt::LensModel m;
    m.cx = 170.5f, m.cy = 110.25f, m.fx = 230.0f, m.fy = 228.0f;
    m.w = kW, m.h = kH;
    m.grad.assign(kN, 1.0f);
    m.reflect.assign(kN, 0.0f);
    vzt::write_bytes(path, vzt::lens_model_bytes(m));
    const vz_calib_len_param_t builtin = epc_default_len_param;

    vezor_dev_t *b = open("b.oni");
    ASSERT_NE(b, nullptr);
    devs_.push_back(b);
    constexpr int k_opens = 20;
    std::atomic<bool> opening{true};
    std::atomic<int> failed_opens{0}, torn{0}, reads{0};
    vzt::run_together({
        [&] {
            for (int i = 0; i < k_opens; i++) {
                vezor_dev_t *d = open("a.oni");
                if (d)
                    vezor_dev_close(d);
                else
                    failed_opens++;
            }
            opening = false;
        },
        [&] {
            while (opening.load() || reads.load() < 100) {
                vezor_len_param_t l;
                if (!vezor_lens_param_get(b, &l, 0))
                    torn++;
                else if (!(l.cx == (float)builtin.cx && l.fx == (float)builtin.fx) &&
                         !(l.cx == m.cx && l.fx == m.fx))
                    torn++;
                reads++;
            }
        },
    });
    EXPECT_EQ(failed_opens.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load();
}

} // namespace
