// IMX570 decode from several threads on one device while the bilateral
// context is rebuilt: every image equals the one decoded alone (the
// context, the amplitude cache and the work buffers change hands only under
// the decode's lock), and the sanitizers see no race. A raw decode of a
// frequency pair while the pair changes sees one setting, never a mix of
// the two. Calls that change the driver's state, and the decodes beside
// them, go through the core's dispatch, which holds the device's state lock
// as it does for an application's calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "algo/vz_bpf2d.h"
#include "calib_file_builder.h"
#include "core/vz_dev_priv.h"
#include "core/vz_drv_call.h"
#include "drv/vz_drv_registry.h"
#include "drv/vz_imx.h"
#include "imx_budget.h"
#include "imx_rig.h"
#include "scene_imx.h"
#include "vz_test_util.h"

namespace {

using namespace vzt::synth;

constexpr uint32_t k_w = 64, k_h = 48, k_n = k_w * k_h, k_meta = 32;

// A rig with the lock the decode takes and a device handle for the core's
// dispatch to reach it through; the decode's state released at the end.
struct MtRig : vzt::ImxRig {
    vezor_dev_priv_t handle;
    MtRig(uint32_t f0, uint32_t f1) : vzt::ImxRig(f0, f1, k_w, k_h)
    {
        pthread_mutex_init(&pv->bpf_mutex, nullptr);
        row.ops = &imx_drv_ops;
        handle.drv = &row;
    }
    ~MtRig()
    {
        vz_bpf2d_iir_uninit(&pv->bpf_ctx);
        imx_decode_release(pv);
        pthread_mutex_destroy(&pv->bpf_mutex);
    }
    int decode(std::vector<uint16_t> &out, uint32_t mode, const std::vector<uint8_t> &raw,
               const vezor_frame_info_t &info)
    {
        return vz_drv_frame_decode(&handle, out.data(), (uint32_t)(2 * out.size()), mode,
                                   raw.data(), (uint32_t)raw.size(), &info);
    }
    void bilateral_settings()
    {
        pv->f_param_bpf_sigma_spatial = 0.05f;
        pv->f_param_bpf_sigma_range = 0.05f;
        pv->f_param_bpf_range_max = 1024;
    }
};

// A packed single-frequency frame at 120 MHz of a tilted plane, as camera e
// sees it with capture c (whose frequency it sets), and its information.
struct QiFrame {
    std::vector<uint8_t> raw;
    vezor_frame_info_t info;
};

QiFrame tilted_qi(const CameraError &e, Capture c)
{
    c.freq = 120000000;
    const Scene s = vzt::imx_tilted(k_w, k_h, 300, 1100, 100, 800);
    QiFrame f;
    f.raw = imx_frame_qi(s, e, c, k_meta);
    f.info = vzt::imx_info(FRAME_FMT_QI_SHIFT_LOSSLESS, f.raw.size(), k_w, k_h, k_meta);
    return f;
}

// Decodes the frame 200 times on this thread while change(i), i = 0, 1,
// ..., runs on another until the last decode; the count of failed decodes.
template <class Change>
int failed_decodes_while(MtRig &rig, const std::vector<uint8_t> &raw,
                         const vezor_frame_info_t &info, Change change)
{
    constexpr int k_decodes = 200;
    std::atomic<int> decoded{0};
    std::thread other([&] {
        for (uint32_t i = 0; decoded.load() < k_decodes; i++)
            change(i);
    });
    int failed = 0;
    std::vector<uint16_t> d(k_n);
    for (int i = 0; i < k_decodes; i++) {
        if (rig.decode(d, 1, raw, info) != (int)(2 * k_n))
            failed++;
        decoded++;
    }
    other.join();
    return failed;
}

TEST(ImxDecodeMt, ConcurrentDecodesAndBilateralRebuilds)
{
    MtRig rig(120000000, 0);
    imx_priv_t *pv = rig.pv;
    rig.bilateral_settings();
    pv->f_en_median = pv->f_en_bpf2d_iir = pv->f_en_fill_hole = pv->f_en_flyfilter = 1;
    pv->f_param_flyfilter_th = 20;
    pv->f_en_amp = 1;
    pv->f_param_min_amp = 12;

    Capture c;
    c.noise = 5.0;
    const QiFrame f = tilted_qi(CameraError{}, c);
    const std::vector<uint8_t> &raw = f.raw;
    const vezor_frame_info_t &info = f.info;

    auto decode = [&](std::vector<uint16_t> &out, uint32_t mode, uint16_t idx) {
        vezor_frame_info_t in = info;
        in.frame_idx = idx;
        return rig.decode(out, mode, raw, in);
    };
    std::vector<uint16_t> want_dist(k_n), want_gray(k_n);
    ASSERT_EQ(decode(want_dist, 1, 0), (int)(2 * k_n));
    ASSERT_EQ(decode(want_gray, 2, 0), (int)(2 * k_n));

    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    auto worker = [&](uint16_t first) {
        std::vector<uint16_t> d(k_n), g(k_n);
        for (uint16_t i = 0; i < 60; i++) {
            const uint16_t idx = (uint16_t)(first + 2 * i);
            if (decode(d, 1, idx) != (int)(2 * k_n) || d != want_dist)
                bad++;
            if (decode(g, 2, idx) != (int)(2 * k_n) || g != want_gray)
                bad++;
        }
    };
    std::thread reload([&] {
        while (!stop.load())
            _imx_filter_bpf_reload_parameter(&rig.row, true);
    });
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    stop = true;
    reload.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ImxDecodeMt, FiltersSwitchedUnderRunningDecodes)
{
    // Filter calls on one thread set the switches and settings (bilateral
    // strength, minimum amplitude, fly-pixel threshold, offset and scale)
    // that the decodes of another read: the sanitizers see no race, and
    // every decode succeeds.
    MtRig rig(120000000, 0);
    rig.bilateral_settings();
    Capture c;
    c.noise = 5.0;
    const QiFrame f = tilted_qi(CameraError{}, c);
    const std::vector<uint8_t> &raw = f.raw;
    const vezor_frame_info_t &info = f.info;
    const int failed = failed_decodes_while(rig, raw, info, [&](uint32_t i) {
        vezor_filter_args_u a;
        std::memset(&a, 0, sizeof a);
        switch (i % 8) {
        case 0:
            a.depth_filter_mode = 240;
            a.depth_filter_strength = (uint8_t)(40 + i % 100);
            vz_drv_filter_enable(&rig.handle, VEZOR_FILTER_ID_DEPTH_FILTER, &a);
            break;
        case 1: vz_drv_filter_disable(&rig.handle, VEZOR_FILTER_ID_DEPTH_FILTER); break;
        case 2:
            a.min_amp = (uint16_t)(5 + i % 20);
            vz_drv_filter_enable(&rig.handle, VEZOR_FILTER_ID_AMP, &a);
            break;
        case 3: vz_drv_filter_disable(&rig.handle, VEZOR_FILTER_ID_AMP); break;
        case 4:
            a.fly_noise_threshold = (uint8_t)(i % 32);
            vz_drv_filter_enable(&rig.handle, VEZOR_FILTER_ID_FLYNOISE, &a);
            break;
        case 5: vz_drv_filter_disable(&rig.handle, VEZOR_FILTER_ID_FLYNOISE); break;
        case 6:
            a.offset_mm = (int16_t)(i % 50);
            a.scale_x1000 = (int16_t)(990 + i % 20);
            vz_drv_filter_enable(&rig.handle, VEZOR_FILTER_ID_OFFSET, &a);
            break;
        default: vz_drv_filter_disable(&rig.handle, VEZOR_FILTER_ID_OFFSET); break;
        }
    });
    EXPECT_EQ(failed, 0);
}

TEST(ImxDecodeMt, RoiResizeAndBilateralRebuildsSeeWholeSizes)
{
    // One thread moves the ROI between two sizes, another rebuilds the
    // bilateral context from the working size as a decode does (under the
    // state lock held shared): every context is built for one of the two
    // sizes, never the width of one with the height of the other.
    MtRig rig(120000000, 0);
    imx_priv_t *pv = rig.pv;
    rig.bilateral_settings();
    const vezor_param_roi_t rois[2] = {{0, 39, 0, 19, 4, 0}, {0, 9, 0, 29, 4, 0}};
    constexpr int k_changes = 2000;
    std::atomic<int> done{0}, mixed{0};
    std::thread resizer([&] {
        for (int i = 0; i < k_changes; i++)
            vz_drv_on_update_roi(&rig.handle, &rois[i & 1]);
        done = 1;
    });
    while (!done.load()) {
        pthread_rwlock_rdlock(&rig.handle.state_lock);
        _imx_filter_bpf_reload_parameter(&rig.row, true);
        pthread_rwlock_unlock(&rig.handle.state_lock);
        pthread_mutex_lock(&pv->bpf_mutex);
        const uint32_t w = pv->bpf_ctx.w, h = pv->bpf_ctx.h;
        pthread_mutex_unlock(&pv->bpf_mutex);
        if (!(w == 20 && h == 40) && !(w == 30 && h == 10) && !(w == k_w && h == k_h))
            mixed++;
    }
    resizer.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(pv->work_w, 30u);
    EXPECT_EQ(pv->work_h, 10u);
}

TEST(ImxDecodeMt, DecodesWhileFramesArriveWithNewTemperatures)
{
    // The per-pixel decode's temperature correction reads the board
    // temperatures the frame request writes, and the frame rate and
    // integration time the parameter calls write: the sanitizers see no
    // race, and every decode succeeds.
    MtRig rig(120000000, 0);
    imx_priv_t *pv = rig.pv;
    CameraError e;
    e.ref_cb = 300;
    e.ref_ib = 320;
    e.ref_fps = 10;
    vzt::CalibFileBuilder b;
    b.block(3, imx_drnu_table_block(e, 120000000, k_w, k_h, e.ref_cb, e.ref_ib, e.ref_fps));
    vzt::TempDir dir;
    const std::string path = dir.file("vezor_param_1.bin");
    b.write(path);
    rig.set_file(path);
    ASSERT_EQ(rig.mount(), 1);
    pv->f_en_pix_calib = 1;

    Capture c;
    c.tcb = e.ref_cb;
    c.tib = e.ref_ib;
    const QiFrame f = tilted_qi(e, c);
    const std::vector<uint8_t> &raw = f.raw;
    const vezor_frame_info_t &info = f.info;

    const int failed = failed_decodes_while(rig, raw, info, [&](uint32_t i) {
        vz_frame_desc_t d{};
        d.frame_format = FRAME_FMT_QI_SHIFT_LOSSLESS;
        d.frame_size = (uint32_t)raw.size();
        d.fmt.lo.width = k_w;
        d.fmt.lo.height = k_h;
        d.fmt.lo.cb_temp = (int16_t)(i & 1 ? 300 : 450);
        d.fmt.lo.ib_temp = (int16_t)(i & 1 ? 320 : 470);
        d.ext = k_meta;
        vezor_frame_info_t fi;
        vz_drv_frame_get_info(&rig.handle, &fi, &d, nullptr, 0);
        if (i % 8 == 0) {
            vz_drv_on_update_fps(&rig.handle, 5 + i % 16);
            vz_drv_on_update_intg_time(&rig.handle, 400 + i % 400, 0);
        }
    });
    EXPECT_EQ(failed, 0);
}

TEST(ImxDecodeMt, RawPairDecodeSeesOneFrequencySetting)
{
    MtRig rig(120000000, 40000000);
    const uint32_t set_a[2] = {120000000, 40000000}, set_b[2] = {100000000, 20000000};

    Capture c;
    c.freq = 40000000;
    const Scene s = vzt::imx_tilted(k_w, k_h, 300, 3400, 300, 900);
    const std::vector<uint8_t> raw = imx_frame_dual(s, CameraError{}, CameraError{}, c,
                                                    120000000, k_meta);
    const vezor_frame_info_t info =
        vzt::imx_info(FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ, raw.size(), k_w, k_h, k_meta);
    auto decode = [&](std::vector<uint16_t> &out) { return rig.decode(out, 0, raw, info); };
    // The frame read with each setting alone.
    std::vector<uint16_t> want_a(k_n), want_b(k_n);
    imx_event_freq_change(&rig.row, set_b[0], set_b[1]);
    ASSERT_EQ(decode(want_b), (int)(2 * k_n));
    imx_event_freq_change(&rig.row, set_a[0], set_a[1]);
    ASSERT_EQ(decode(want_a), (int)(2 * k_n));
    ASSERT_NE(want_a, want_b);

    constexpr int k_decodes = 20000;
    std::atomic<int> decoded{0}, mixed{0};
    std::thread switcher([&] {
        for (int i = 0; decoded.load() < k_decodes; i++) {
            const uint32_t *f = (i & 1) ? set_a : set_b;
            vz_drv_on_update_mod_freq(&rig.handle, f[0], f[1]);
        }
    });
    std::vector<uint16_t> d(k_n);
    for (int i = 0; i < k_decodes; i++) {
        if (decode(d) != (int)(2 * k_n) || (d != want_a && d != want_b))
            mixed++;
        decoded++;
    }
    switcher.join();
    EXPECT_EQ(mixed.load(), 0) << "of " << k_decodes;
}

} // namespace
