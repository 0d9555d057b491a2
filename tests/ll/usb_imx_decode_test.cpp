// IMX570 decoding end to end, through the public calls only: the scene
// synthesizer's raw frames streamed by the emulated camera (IMX570
// personality) come back from vezor_frame_get_dist_u16 at the scene's
// distances and from vezor_frame_get_gray_u16 at its amplitudes, within
// budgets of physics and quantisation: single frequency with the
// calibration that undoes the camera's error, HDR, four DCS planes with
// invalid samples, dual frequency beyond one range (calibrated) and beyond
// three ranges of the first frequency; and the same capture recorded by the
// library, with its calibration embedded, replays to the same distances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "calib_file_builder.h"
#include "core/vz_priv.h"
#include "emucam_fixture.h"
#include "emucam_imx.h"
#include "imx_budget.h"
#include "scene_imx.h"
#include "vezor.h"
#include "vzt_lib_fixture.h"

namespace {

using namespace vzt::synth;

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000;
constexpr uint32_t k_w = 640, k_h = 480, k_n = k_w * k_h, k_meta = 64;
constexpr int16_t k_cb = 300, k_ib = 320; // the calibration's temperatures
constexpr uint8_t k_fps = 30;             // and frame rate (the camera's)

// Per-pixel offsets (up to 30 mm): beyond one range only offsets of the
// folded distance are physical, so both frequencies have offsets only.
CameraError camera_error(uint32_t seed)
{
    CameraError e;
    e.randomise(k_w, k_h, 0.0, 30.0, seed);
    e.ref_cb = k_cb;
    e.ref_ib = k_ib;
    e.ref_fps = k_fps;
    return e;
}

// The camera's calibration file: tables undoing e120 and e40.
vzt::Buf calib_file(const CameraError &e120, const CameraError &e40)
{
    vzt::CalibFileBuilder b;
    b.data_ver = 220; // stored as the camera reads it (not mirrored)
    b.img_w = k_w, b.img_h = k_h;
    b.cx = 320, b.cy = 240, b.fx = 500, b.fy = 500;
    b.block(3, imx_drnu_table_block(e40, k40, k_w, k_h, k_cb, k_ib, k_fps));
    b.block(3, imx_drnu_table_block(e120, k120, k_w, k_h, k_cb, k_ib, k_fps));
    return b.build();
}

emucam::Frame cam_frame(uint16_t fmt, const std::vector<uint8_t> &raw)
{
    emucam::Frame f = emucam::imx_frame(fmt, k_w, k_h, k_cb, k_ib, {}, 0);
    f.data = raw;
    f.meta = k_meta;
    return f;
}

struct Shot {
    const char *what;
    uint16_t fmt;
    std::vector<uint8_t> raw;
    Scene scene;
    // Budget of pixel i (mm); pixels with a negative budget must read 0.
    std::function<double(size_t)> budget;
};

class UsbImxDecode : public vzt::UsbLibTest {
protected:
    UsbImxDecode() : UsbLibTest(LOG_LEVEL_DEBUG, "") {}
    void SetUp() override
    {
        vzt::UsbLibTest::SetUp();
        cam_ = &add_camera({}, std::make_unique<emucam::ImxCamera>());
    }
    // Opens the camera with its calibration file in place.
    void open(const vzt::Buf &calib)
    {
        // The file's name holds the device id: open once to learn it.
        ASSERT_EQ(vezor_dev_list(&dev_, 1), 1);
        ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
        char name[256];
        ASSERT_NE(vz_priv_get_param_absolute_name(&dev_, name, sizeof name), nullptr);
        param_path_ = name;
        vezor_dev_close(&dev_);
        vzt::write_bytes(param_path_, calib);
        ASSERT_EQ(vezor_dev_list(&dev_, 1), 1);
        ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
        cur_ = &dev_;
    }
    bool set_freq(uint32_t f0, uint32_t f1)
    {
        vezor_param_item_t it;
        std::memset(static_cast<void *>(&it), 0, sizeof it);
        it.param_id = PARAM_DUAL_MOD_FREQ;
        it.param_val_len = 8;
        emucam::wr32(it.param_val.raw, f0);
        emucam::wr32(it.param_val.raw + 4, f1);
        return vezor_param_batch_set(cur_, &it, 1);
    }
    // The next frame of the capture, decoded to distance and gray.
    void next(std::vector<uint16_t> &dist, std::vector<uint16_t> &gray, uint16_t *fmt = nullptr)
    {
        vezor_frame_t fr; // the frame itself lies at the start of buf_
        std::memset(&fr, 0, sizeof fr);
        ASSERT_EQ(vezor_cap_get_frames(cur_, 1, buf_.data(), (uint32_t)buf_.size(), &fr), 1);
        const vezor_frame_info_t &info = fr.frame_info;
        if (fmt)
            *fmt = info.frame_format;
        dist.assign(k_n, 0xBEEF);
        gray.assign(k_n, 0xBEEF);
        const int len = (int)info.frame_size;
        ASSERT_EQ(vezor_frame_get_dist_u16(cur_, dist.data(), (int)k_n, buf_.data(), len, &info),
                  (int)k_n);
        ASSERT_EQ(vezor_frame_get_gray_u16(cur_, gray.data(), (int)k_n, buf_.data(), len, &info),
                  (int)k_n);
    }
    // The images of a shot against its scene.
    static void check(const Shot &s, const std::vector<uint16_t> &dist,
                      const std::vector<uint16_t> &gray, const char *how)
    {
        double worst = 0, worst_err = 0;
        size_t holes_wrong = 0, gray_wrong = 0;
        for (size_t i = 0; i < k_n; i++) {
            const double b = s.budget(i), a = s.scene.amplitude(i);
            if (b < 0) {
                holes_wrong += dist[i] != 0 || gray[i] != 0;
                continue;
            }
            const double e = std::fabs(dist[i] - s.scene.dist_mm[i]);
            worst = std::max(worst, e / b);
            worst_err = std::max(worst_err, e);
            gray_wrong += std::fabs(gray[i] - a) > 0.07 * a + 1; // the fast root: within 7 %
        }
        std::printf("[ budget ] %-10s %-40s max |err| %.3f mm, max err/budget %.3f\n", how,
                    s.what, worst_err, worst);
        EXPECT_LE(worst, 1.0) << how << " " << s.what;
        EXPECT_EQ(holes_wrong, 0u) << how << " holes " << s.what;
        EXPECT_EQ(gray_wrong, 0u) << how << " gray " << s.what;
    }

    std::string param_path_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(8u << 20);
};

TEST_F(UsbImxDecode, StreamedAndReplayedFramesDecodeToTheScene)
{
    const CameraError e120 = camera_error(11), e40 = camera_error(12);
    open(calib_file(e120, e40));
    Capture c120;
    c120.freq = k120;
    c120.tcb = k_cb;
    c120.tib = k_ib;

    const Scene near = vzt::imx_tilted(k_w, k_h, 150, 1150, 300, 900);
    auto calibrated = [&](const Scene &s, double q) {
        return [&s, q](size_t i) {
            return vzt::imx_budget(k120, s.dist_mm[i], s.amplitude(i), q) * 1.01 + 1.0;
        };
    };
    // HDR: the first exposure four times the second, below the amplitude
    // the sensor counts as saturated (A^2 = 800000), so the first is used.
    const Scene hdr1 = vzt::imx_tilted(k_w, k_h, 150, 1150, 300, 880);
    Scene hdr2 = hdr1;
    for (double &a : hdr2.amp)
        a /= 4;
    std::vector<bool> bad(k_n, false);
    for (size_t i = 3; i < k_n; i += 11)
        bad[i] = true;
    const auto dcs_budget = [&](size_t i) {
        return bad[i] ? -1.0
                      : vzt::imx_budget(k120, near.dist_mm[i], near.amplitude(i), 1.42) * 1.01 + 1.0;
    };
    std::vector<Shot> single = {
        {"packed x/y, calibrated", 16, imx_frame_qi(near, e120, c120, k_meta), near,
         calibrated(near, 0.71)},
        {"HDR, calibrated", 15, imx_frame_hdr(hdr1, hdr2, e120, c120, k_meta), hdr1,
         calibrated(hdr1, 0.71)},
        {"four DCS, invalid samples", 2, imx_frame_dcs(near, e120, c120, k_meta, bad), near,
         dcs_budget},
    };

    // Streamed, and recorded on the way.
    std::string rec = dir_.file("imx.oni");
    vezor_cap_cfg_t cfg = vzt::cap_cfg(4, &rec);
    ASSERT_TRUE(vezor_cap_config_set(cur_, &cfg));
    ASSERT_TRUE(vezor_cap_start(cur_));
    std::vector<uint16_t> dist, gray;
    for (const Shot &s : single) {
        cam_->with([&](emucam::Camera &c) { c.queue_frame(cam_frame(s.fmt, s.raw)); });
        next(dist, gray);
        check(s, dist, gray, "streamed");
    }
    ASSERT_TRUE(vezor_cap_stop(cur_));
    cfg.en_save_replay = 0; // the recording holds the frames above
    ASSERT_TRUE(vezor_cap_config_set(cur_, &cfg));

    // Dual frequency: 120/40 MHz calibrated (beyond one range of 120 MHz),
    // 120/20 MHz without a calibration (beyond three ranges).
    const Scene far = vzt::imx_tilted(k_w, k_h, 300, 3500, 300, 900);
    const Scene farther = vzt::imx_tilted(k_w, k_h, 3800, 7300, 300, 900);
    Capture c40 = c120, c20 = c120;
    c40.freq = k40;
    c20.freq = k20;
    const CameraError none;
    struct {
        uint32_t f1;
        Shot shot;
    } pairs[] = {
        {k40,
         {"dual 120/40 MHz, calibrated", 17, imx_frame_dual(far, e40, e120, c40, k120, k_meta),
          far, [&](size_t i) {
              return vzt::imx_budget(k120, far.dist_mm[i], far.amplitude(i), 0.71) * 1.01 + 1.0;
          }}},
        {k20,
         {"dual 120/20 MHz beyond three ranges", 17,
          imx_frame_dual(farther, none, none, c20, k120, k_meta), farther, [&](size_t i) {
              return vzt::imx_budget(k20, farther.dist_mm[i], farther.amplitude(i), 0.71);
          }}},
    };
    for (auto &p : pairs) {
        ASSERT_TRUE(set_freq(k120, p.f1));
        ASSERT_TRUE(vezor_cap_start(cur_));
        cam_->with([&](emucam::Camera &c) { c.queue_frame(cam_frame(p.shot.fmt, p.shot.raw)); });
        next(dist, gray);
        // The gray image of a pair is the amplitude of the lower frequency's
        // planes, the same scene amplitudes here.
        check(p.shot, dist, gray, "streamed");
        ASSERT_TRUE(vezor_cap_stop(cur_));
    }
    vezor_dev_close(cur_);
    cur_ = nullptr;

    // The recording replays with the calibration it carries (the local
    // file is gone).
    ASSERT_EQ(std::remove(param_path_.c_str()), 0);
    cur_ = vezor_dev_open_by_uri(("file://" + rec).c_str());
    ASSERT_NE(cur_, nullptr);
    cfg = vzt::cap_cfg(4);
    ASSERT_TRUE(vezor_cap_config_set(cur_, &cfg));
    ASSERT_TRUE(vezor_cap_start(cur_));
    for (const Shot &s : single) {
        uint16_t fmt = 0;
        next(dist, gray, &fmt);
        EXPECT_EQ(fmt, s.fmt);
        check(s, dist, gray, "replayed");
    }
    vezor_dev_close(cur_);
    cur_ = nullptr;
}

} // namespace
