// The EPC driver behind the real core with parameter calls on one thread
// while another decodes, as an application (or a replay's recorded
// parameters) does: switching the minimum-amplitude filter, changing the
// frequency under point clouds, and remounts under decodes. The sanitizers
// see no use after free and no race; every decode and point cloud
// succeeds.
//
// Each side runs a fixed number of rounds; the side that changes things
// starts once the other has begun and keeps going until it has finished,
// so the two overlap whatever the machine's load.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/vz_dev_priv.h"
#include "core/vz_drv_call.h"
#include "epc_dev_fixture.h"
#include "vzt_sync.h"

namespace {

using namespace vzt::synth;
using vzt::EpcDrv;
using vzt::k12;
using vzt::k24;
using vzt::k_param_file;

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;
constexpr int kRounds = 30;

class EpcMt : public EpcDrv {
protected:
    // A frame of the synthesizer's camera at 12 MHz and its information as
    // the driver fills it.
    void make_frame(const CameraError &e, double mm = 2400.0)
    {
        Capture c;
        c.freq = k12;
        c.tcb = e.ref_cb;
        c.tib = e.ref_ib;
        frame_ = epc_frame(Scene::plane(kW, kH, mm, 1000.0, 0.5, 0.5), e, EpcLayout{}, c);
        vezor_drv_t *rw = row();
        info_ = vezor_frame_info_t{};
        ASSERT_TRUE(rw->ops->frame_get_info(rw, &info_, &frame_.desc, frame_.bytes(), frame_.size()));
    }
    int decode(std::vector<uint16_t> &out)
    {
        return vezor_frame_get_dist_u16(&d_, out.data(), (int)out.size(), frame_.bytes(),
                                        (int)frame_.size(), &info_);
    }
    bool filter(vezor_filter_id_e id, bool on, uint32_t arg = 0)
    {
        vezor_filter_args_u a;
        std::memcpy(&a, &arg, sizeof a);
        return (on ? vezor_filter_enable(&d_, id, &a, 0) : vezor_filter_disable(&d_, id)) == 0;
    }
    bool freq(uint32_t f)
    {
        vezor_param_item_t it = item(PARAM_MOD_FREQ, sizeof(uint32_t) * 2);
        it.param_val.mod_freq = f;
        return set_param(it);
    }
    // Runs work() kRounds times on this thread and change(round) on another
    // from the first round until the last; the count of failed work rounds.
    template <class W, class C> int overlap(W work, C change)
    {
        std::atomic<bool> started{false}, done{false};
        std::thread other([&] {
            vzt::spin_until([&] { return started.load(); }, "the first work round");
            for (uint32_t i = 0; !done.load(); i++)
                change(i);
        });
        int failed = 0;
        for (int r = 0; r < kRounds; r++) {
            started = true;
            failed += work() ? 0 : 1;
        }
        done = true;
        other.join();
        return failed;
    }

    EpcFrame frame_;
    vezor_frame_info_t info_{};
};

TEST_F(EpcMt, MinimumAmplitudeFilterSwitchedUnderRunningDecodes)
{
    // The filter with hysteresis (the defaults) keeps per-pixel state while
    // the decoder walks the image; switching it off must not take that
    // state away under the decoder.
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    make_frame(CameraError{});
    std::vector<uint16_t> out(kN);
    const int failed = overlap([&] { return decode(out) == (int)kN; },
                               [&](uint32_t i) {
                                   if (i & 1)
                                       filter(VEZOR_FILTER_ID_AMP, false);
                                   else
                                       filter(VEZOR_FILTER_ID_AMP, true, 30);
                               });
    EXPECT_EQ(failed, 0);
}

TEST_F(EpcMt, PointCloudsWhileTheFrequencyChanges)
{
    // The lens model comes from the calibration file (no lens file): the
    // point cloud reads its per-pixel plane while frequency changes remount
    // the calibration.
    vzt::LensModel lm;
    lm.w = kW;
    lm.h = kH;
    lm.cx = 160.5f;
    lm.cy = 119.5f;
    lm.fx = lm.fy = 210.0f;
    lm.grad.assign(2 * (size_t)kN, 0.25f);
    vzt::CalibFileBuilder b;
    b.block(3, epc_drnu_block(CameraError{}, k12, 8, 4))
        .block(3, epc_drnu_block(CameraError{}, k24, 8, 4))
        .framed(vzt::lens_model_bytes(lm)); // a lens model carries its own block head
    b.write(in_prefix(k_param_file));
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    ASSERT_TRUE(priv()->calib_mounted);
    ASSERT_NE(epc_len_bin_param_get(row()), nullptr);
    std::vector<float> dist(kN, 1.5f), pcl(3 * (size_t)kN);
    const int failed = overlap(
        [&] {
            return vezor_frame_get_pcl(&d_, pcl.data(), (int)pcl.size(), dist.data(),
                                       (int)dist.size(), kW, kH, nullptr) == (int)kN;
        },
        [&](uint32_t i) { freq(i & 1 ? k12 : k24); });
    EXPECT_EQ(failed, 0);
    // The model is still the file's after all those remounts.
    const vezor_param_len_bin_t *m = epc_len_bin_param_get(row());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->img_w, kW);
    EXPECT_FLOAT_EQ(m->cx, 160.5f);
}

TEST_F(EpcMt, DecodesWhileTheCalibrationIsRemounted)
{
    // Per-pixel calibration at both frequencies: every decode chooses its
    // kernel and runs it against one mounted calibration, range and ROI,
    // whatever the other thread changes, so none fails half way; the
    // depth-filter switch flips meanwhile.
    CameraError e;
    e.randomise(kW, kH, 0.0, 20.0, 3);
    vzt::CalibFileBuilder b;
    b.block(3, epc_drnu_block(e, k12, kW, kH)).block(3, epc_drnu_block(e, k24, kW, kH));
    b.write(in_prefix(k_param_file));
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    ASSERT_TRUE(filter(VEZOR_FILTER_ID_PIXEL_CALIB, true));
    make_frame(e);
    std::vector<uint16_t> out(kN);
    const int failed = overlap([&] { return decode(out) == (int)kN; },
                               [&](uint32_t i) {
                                   switch (i % 4) {
                                   case 0:
                                       freq(k24);
                                       break;
                                   case 1:
                                       filter(VEZOR_FILTER_ID_DEPTH_FILTER, true, 0x14F0);
                                       break;
                                   case 2:
                                       freq(k12);
                                       break;
                                   default:
                                       filter(VEZOR_FILTER_ID_DEPTH_FILTER, false);
                                       break;
                                   }
                               });
    EXPECT_EQ(failed, 0);
}

// Frames arrive (their information carries the board temperatures) while
// another thread decodes with the temperature correction: the decode reads
// temperatures and frame rate the arrival writes, the sanitizers see no
// race, and every decode succeeds. The arrivals reach the driver through
// the core's dispatch, as a frame request's do.
TEST_F(EpcMt, DecodesWhileFramesArriveWithNewTemperatures)
{
    CameraError e;
    vzt::CalibFileBuilder b;
    b.block(3, epc_drnu_block(e, k12, kW, kH)).block(6, epc_temp_block(e, k12));
    b.write(in_prefix(k_param_file));
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    ASSERT_TRUE(filter(VEZOR_FILTER_ID_PIXEL_CALIB, true));
    make_frame(e);
    EpcFrame warm = frame_;
    Capture c;
    c.freq = k12;
    c.tcb = e.ref_cb + 150;
    c.tib = e.ref_ib + 150;
    warm = epc_frame(Scene::plane(kW, kH, 2400.0, 1000.0, 0.5, 0.5), e, EpcLayout{}, c);
    std::vector<uint16_t> out(kN);
    vezor_dev_priv_t *h = vz_dev_priv(&d_);
    const int failed = overlap([&] { return decode(out) == (int)kN; },
                               [&](uint32_t i) {
                                   const EpcFrame &f = i & 1 ? warm : frame_;
                                   vezor_frame_info_t fi{};
                                   vz_drv_frame_get_info(h, &fi, &f.desc, f.bytes(), f.size());
                                   if (i % 8 == 0)
                                       vz_drv_on_update_fps(h, 5 + i % 16);
                               });
    EXPECT_EQ(failed, 0);
}

// Two application threads decode different frames of one device at once:
// each gets its own frame's distances, as when it decodes alone. (The
// minimum-amplitude filter's hysteresis follows one frame sequence, so it
// is off here.)
TEST_F(EpcMt, TwoThreadsDecodingOneDeviceEachGetTheirOwnFrame)
{
    answer(PARAM_MOD_FREQ, k12);
    ASSERT_TRUE(open());
    ASSERT_TRUE(filter(VEZOR_FILTER_ID_AMP, false));
    std::vector<uint16_t> want_a(kN), want_b(kN), out_a(kN), out_b(kN);
    make_frame(CameraError{}, 2400.0);
    const EpcFrame frame_a = frame_;
    const vezor_frame_info_t info_a = info_;
    ASSERT_EQ(decode(want_a), (int)kN);
    make_frame(CameraError{}, 1300.0);
    ASSERT_EQ(decode(want_b), (int)kN);
    ASSERT_NE(want_a, want_b);
    std::atomic<int> wrong_b{0};
    const int failed = overlap(
        [&] {
            return vezor_frame_get_dist_u16(&d_, out_a.data(), (int)kN, frame_a.bytes(),
                                            (int)frame_a.size(), &info_a) == (int)kN &&
                   out_a == want_a;
        },
        [&](uint32_t) {
            if (decode(out_b) != (int)kN || out_b != want_b)
                wrong_b++;
        });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong_b.load(), 0);
}

} // namespace
