// Decoded images of replayed TI frames: millimetres against the physics of
// the TI phase word, the float forms against the 16-bit ones, the size
// edges of the getters, and the decoded images reaching the recording's
// depth and IR streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "record/vz_oni.h"
#include "vzt_lib_fixture.h"

namespace {

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH, kSize = kN * 4;

// The scene: pixel phase and gray words, 12 bits each.
uint16_t phase_of(uint32_t x, uint32_t y) { return (uint16_t)((x * 13 + y * 7) % 4096); }
uint16_t gray_of(uint32_t x, uint32_t y) { return (uint16_t)((x * 3 + y * 11 + 5) % 4096); }

// TI pixel: gray word then phase word, little endian; the top nibbles carry
// flags the decode must drop.
std::vector<uint8_t> ti_frame()
{
    std::vector<uint8_t> f(kSize);
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++) {
            uint8_t *px = &f[(y * kW + x) * 4];
            uint16_t g = gray_of(x, y) | 0xA000, ph = phase_of(x, y) | 0x5000;
            px[0] = (uint8_t)g, px[1] = (uint8_t)(g >> 8);
            px[2] = (uint8_t)ph, px[3] = (uint8_t)(ph >> 8);
        }
    return f;
}

// One full phase turn is the unambiguous range c / (2 f) at 48 MHz.
double phase_to_mm(uint16_t phase)
{
    const double c = 299792458.0, f = 48e6;
    return phase / 4096.0 * c / (2 * f) * 1000.0;
}

class FrameGet : public vzt::LibTest {
protected:
    // Opens a recording of n TI frames; 'rec' names a recording to make of
    // the capture (with the depth and IR streams), or is empty.
    void open(uint32_t n, const std::string &rec = "")
    {
        vzt::ReplayRec r;
        r.device = {vzt::prop_str("VZ_PRODUCT", "VZ-K0-REPLAY"),
                    vzt::prop_int("VZ_DEV_ID", 0x500000001ull)};
        vezor_frame_info_t fi = vzt::replay_frame_info(kSize, 0, kW, kH);
        r.stream = {vzt::prop_int("VZ_FRAME_IMGW", kW), vzt::prop_int("VZ_FRAME_IMGH", kH),
                    vzt::prop_int("VZ_FRAME_FMT", 0), vzt::prop_int("VZ_FRAME_FPS", 100),
                    vzt::prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
        for (uint32_t i = 0; i < n; i++)
            r.frames.push_back(ti_frame());
        open_replay(r, "ti.oni");
        if (HasFatalFailure())
            return;
        rec_name_ = rec;
        vezor_cap_cfg_t cfg = vzt::cap_cfg(4, rec.empty() ? nullptr : &rec_name_);
        cfg.en_save_dist_u16 = cfg.en_save_gray_u16 = !rec.empty();
        ASSERT_TRUE(vezor_cap_config_set(dev_, &cfg));
        ASSERT_TRUE(vezor_cap_start(dev_));
    }
    // The next frame into raw_, its information into info_.
    void next()
    {
        raw_.assign(kSize + 64, 0);
        vezor_frame_t f;
        std::memset(&f, 0, sizeof f);
        ASSERT_EQ(vezor_cap_get_frames(dev_, 1, raw_.data(), (uint32_t)raw_.size(), &f), 1);
        info_ = f.frame_info;
        ASSERT_EQ(info_.width, kW);
        ASSERT_EQ(info_.height, kH);
        ASSERT_EQ(info_.frame_size, kSize);
        raw_.resize(kSize);
    }

    std::string rec_name_;
    std::vector<uint8_t> raw_;
    vezor_frame_info_t info_{};
};

TEST_F(FrameGet, DistanceAndGrayAgainstThePhysicsOfTheScene)
{
    open(1);
    next();
    const int len = (int)raw_.size();
    std::vector<uint16_t> mm(kN), gray(kN), phase(kN);
    std::vector<float> m(kN), mf(kN), g(kN), gf(kN);
    ASSERT_EQ(vezor_frame_get_dist_u16(dev_, mm.data(), kN, raw_.data(), len, &info_), (int)kN);
    ASSERT_EQ(vezor_frame_get_gray_u16(dev_, gray.data(), kN, raw_.data(), len, &info_), (int)kN);
    ASSERT_EQ(vezor_frame_get_dist_raw(dev_, phase.data(), kN, raw_.data(), len, &info_), (int)kN);
    ASSERT_EQ(vezor_frame_get_dist_f32(dev_, m.data(), kN, raw_.data(), len, &info_), (int)kN);
    ASSERT_EQ(vezor_frame_get_distance(dev_, mf.data(), kN, raw_.data(), len, &info_), (int)kN);
    ASSERT_EQ(vezor_frame_get_gray_f32(dev_, g.data(), kN, raw_.data(), len, &info_), (int)kN);
    ASSERT_EQ(vezor_frame_get_gray(dev_, gf.data(), kN, raw_.data(), len, &info_), (int)kN);
    int bad = 0;
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++) {
            const uint32_t i = y * kW + x;
            // The chip rounds its metres to single precision: half a
            // millimetre of rounding plus well under one of that.
            bool ok = std::fabs(mm[i] - phase_to_mm(phase_of(x, y))) <= 1.0 &&
                      phase[i] == phase_of(x, y) && gray[i] == gray_of(x, y) &&
                      m[i] == (float)mm[i] * 0.001f && mf[i] == m[i] &&
                      g[i] == (float)gray[i] && gf[i] == g[i];
            if (!ok && bad++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": mm " << mm[i] << " want "
                              << phase_to_mm(phase_of(x, y)) << ", m " << m[i] << ", gray "
                              << gray[i] << " / " << g[i];
        }
    EXPECT_EQ(bad, 0);
    EXPECT_FLOAT_EQ(m[kW * 10 + 5], 0.001f * mm[kW * 10 + 5]);
}

TEST_F(FrameGet, SizeEdgesAndClosedDevice)
{
    open(1);
    next();
    const int len = (int)raw_.size();
    std::vector<uint16_t> u(kN + 1, 0xBEEF);
    std::vector<float> f(kN + 1, -7.0f);
    struct Row {
        int line;
        const char *label;
        int dst_len, raw_len, want;
        const char *log;
    } rows[] = {
        {__LINE__, "one element short", (int)kN - 1, len, 0, "wrong dst_len: 76799 (wxh=320x240)"},
        {__LINE__, "exact", (int)kN, len, (int)kN, nullptr},
        {__LINE__, "raw one byte short", (int)kN, len - 1, 0, "raw frame length too small"},
        {__LINE__, "negative length", -1, len, 0, "wrong dst_len"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        EXPECT_EQ(vezor_frame_get_dist_u16(dev_, u.data(), r.dst_len, raw_.data(), r.raw_len, &info_),
                  r.want);
        EXPECT_EQ(vezor_frame_get_dist_f32(dev_, f.data(), r.dst_len, raw_.data(), r.raw_len, &info_),
                  r.want);
        if (r.log) {
            EXPECT_NE(log_text().find(r.log), std::string::npos) << r.log;
        }
    }
    // Nothing beyond the frame was touched, even by the float form's
    // decoding through the upper half of its array.
    EXPECT_EQ(u[kN], 0xBEEF);
    EXPECT_EQ(f[kN], -7.0f);
    // Without frame information the device's last frame is described.
    EXPECT_EQ(vezor_frame_get_gray_u16(dev_, u.data(), kN, raw_.data(), len, nullptr), (int)kN);

    vezor_dev_t copy = *dev_;
    vezor_dev_close(dev_);
    dev_ = nullptr;
    copy.handler = nullptr;
    EXPECT_EQ(vezor_frame_get_dist_u16(&copy, u.data(), kN, raw_.data(), len, &info_), -1);
    EXPECT_EQ(vezor_frame_get_gray(&copy, f.data(), kN, raw_.data(), len, &info_), -1);
    EXPECT_EQ(vezor_frame_get_dist_raw(nullptr, u.data(), kN, raw_.data(), len, &info_), -1);
}

TEST_F(FrameGet, DecodedImagesGoToTheDepthAndIrStreams)
{
    const std::string rec = dir_.file("decoded.oni");
    open(2, rec);
    std::vector<std::vector<uint16_t>> mm(2, std::vector<uint16_t>(kN)), gray = mm;
    for (int i = 0; i < 2; i++) {
        next();
        const int len = (int)raw_.size();
        ASSERT_EQ(vezor_frame_get_dist_u16(dev_, mm[i].data(), kN, raw_.data(), len, &info_), (int)kN);
        std::vector<float> g(kN);
        ASSERT_EQ(vezor_frame_get_gray_f32(dev_, g.data(), kN, raw_.data(), len, &info_), (int)kN);
        for (uint32_t k = 0; k < kN; k++)
            gray[i][k] = (uint16_t)g[k];
        // Raw distances are no depth image: not recorded.
        std::vector<uint16_t> ph(kN);
        ASSERT_EQ(vezor_frame_get_dist_raw(dev_, ph.data(), kN, raw_.data(), len, &info_), (int)kN);
    }
    ASSERT_TRUE(vezor_cap_stop(dev_));
    vezor_dev_close(dev_);
    dev_ = nullptr;

    struct {
        uint32_t node;
        std::vector<std::vector<uint16_t>> *want;
    } streams[] = {{ONI_NODE_DEPTH, &mm}, {ONI_NODE_IR, &gray}};
    for (auto &s : streams) {
        SCOPED_TRACE(s.node);
        oni_reader_t *r = oni_reader_open(rec.c_str(), nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        oni_istream_t *st = oni_reader_find_stream_by_type(r, s.node);
        ASSERT_NE(st, nullptr);
        for (int i = 0; i < 2; i++) {
            std::vector<uint16_t> got(kN + 8);
            ASSERT_EQ(oni_istream_get_frame(st, got.data(), (uint32_t)(got.size() * 2), nullptr,
                                            nullptr),
                      (int)(kN * 2));
            got.resize(kN);
            EXPECT_EQ(got, (*s.want)[i]) << "frame " << i;
        }
        std::vector<uint16_t> more(kN);
        EXPECT_EQ(oni_istream_get_frame(st, more.data(), kN * 2, nullptr, nullptr), 0)
            << "two frames only";
        oni_reader_close(r);
    }
}

} // namespace
