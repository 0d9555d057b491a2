// IMX570 frame decode against the physics: the scene synthesizer's raw
// frames of every layout decode to the scene's distances within budgets of
// quantisation (single and dual frequency, HDR, calibrated, invalid
// samples); the length table refuses short frames and images and writes
// nothing; the gray image follows the scene's amplitudes and is served from
// the amplitude cache only for the very frame decoded last; the filters run
// in their order; the hysteresis of the minimum amplitude carries over
// frames; the interference check drops a disturbed frame at most once a
// second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "algo/vz_bpf2d.h"
#include "algo/vz_flypix.h"
#include "algo/vz_median.h"
#include "base/vz_util.h"
#include "calib_file_builder.h"
#include "drv/vz_imx.h"
#include "imx_budget.h"
#include "imx_rig.h"
#include "log_capture.h"
#include "scene_imx.h"
#include "vz_test_util.h"

namespace {

using namespace vzt::synth;

constexpr uint32_t k120 = 120000000, k40 = 40000000, k20 = 20000000;
constexpr uint32_t k_meta = 64;
constexpr uint32_t k_w = 64, k_h = 48;
constexpr size_t k_n = (size_t)k_w * k_h;

// The driver state as init leaves it (the decode's share of it), plus what
// the decode allocates, released at the end.
struct DecodeRig {
    vzt::ImxRig rig;
    imx_priv_t *pv;
    explicit DecodeRig(uint32_t f0 = k120, uint32_t f1 = 0) : rig(f0, f1, k_w, k_h), pv(rig.pv)
    {
        pthread_mutex_init(&pv->bpf_mutex, nullptr);
        pv->f_param_hysteresis = 10;
        pv->f_param_bpf_sigma_spatial = 0.01f;
        pv->f_param_bpf_sigma_range = 0.02f;
        pv->f_param_bpf_range_min = 0;
        pv->f_param_bpf_range_max = 256;
    }
    ~DecodeRig()
    {
        vz_bpf2d_iir_uninit(&pv->bpf_ctx);
        imx_decode_release(pv);
        pthread_mutex_destroy(&pv->bpf_mutex);
    }
    int decode(std::vector<uint16_t> &out, uint32_t mode, const std::vector<uint8_t> &raw,
               const vezor_frame_info_t &info)
    {
        return imx_frame_decode(&rig.row, out.data(), (uint32_t)(out.size() * 2), mode,
                                raw.data(), (uint32_t)raw.size(), &info);
    }
};

vezor_frame_info_t info_of(uint16_t format, const std::vector<uint8_t> &raw, uint32_t w = k_w,
                           uint32_t h = k_h, uint32_t meta = k_meta, uint16_t idx = 1)
{
    return vzt::imx_info(format, raw.size(), w, h, meta, idx);
}

struct Result {
    double max_err = 0, max_ratio = 0;
};

// dist against the scene; budget(i) is pixel i's budget; pixels where skip(i)
// holds are not compared.
template <class B> Result compare(const std::vector<uint16_t> &dist, const Scene &s, B budget)
{
    Result r;
    for (size_t i = 0; i < dist.size(); i++) {
        const double e = std::fabs((double)dist[i] - s.dist_mm[i]);
        r.max_err = std::max(r.max_err, e);
        r.max_ratio = std::max(r.max_ratio, e / budget(i));
    }
    return r;
}

void report(const char *what, const Result &r)
{
    std::printf("[ budget ] %-44s max |err| %.3f mm, max err/budget %.3f\n", what, r.max_err,
                r.max_ratio);
}

Capture cap(uint32_t f)
{
    Capture c;
    c.freq = f;
    return c;
}

// ---- the length table ----

// Bytes each layout needs, from the layouts themselves: n pixels, meta bytes
// before every plane; DCS samples 2 bytes, packed values 1.5 bytes.
uint64_t needed(uint32_t f, uint64_t n, uint64_t m)
{
    switch (f & 0x7F) {
    case 2: return 4 * (2 * n + m);
    case 10: return 2 * n + m;
    case 13:
    case 14: return 2 * (2 * n + m);
    case 15:
    case 17: return 4 * (n * 3 / 2 + m);
    case 16: return 2 * (n * 3 / 2 + m);
    }
    return 0;
}

TEST(ImxDecode, LengthTable)
{
    struct {
        int line;
        const char *label;
        uint16_t format;
        bool decodes; // a kernel decodes the layout
        const char *short_msg;
    } rows[] = {
        {__LINE__, "four DCS", 2, true, "wrong data len: src="},
        {__LINE__, "four DCS, bit 7", 0x82, true, "wrong data len: src="},
        {__LINE__, "phase", 10, false, "wrong data len: src="},
        {__LINE__, "QI", 13, false, "wrong data len: src="},
        {__LINE__, "QI dual", 14, false, "wrong data len: src="},
        {__LINE__, "QI dual, bit 7", 0x8E, false, "wrong data len: src="},
        {__LINE__, "HDR", 15, true, "wrong data len: src="},
        {__LINE__, "QI shift", 16, true, "frame_size="},
        {__LINE__, "QI shift dual", 17, true, "wrong data len: src="},
        {__LINE__, "QI shift dual, bit 7", 0x91, true, "wrong data len: src="},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        DecodeRig d(k120, (r.format & 0x7F) == 17 ? k40 : 0);
        const uint64_t len = needed(r.format, k_n, k_meta);
        std::vector<uint8_t> raw(len, 0);
        const vezor_frame_info_t info = info_of(r.format, raw);
        for (uint32_t mode = 0; mode < 3; mode++) {
            std::vector<uint16_t> out(k_n, 0xBEEF);
            vzt::LogCapture log;
            const int got = d.decode(out, mode, raw, info);
            if (r.decodes) {
                EXPECT_EQ(got, (int)(2 * k_n)) << "mode " << mode;
            } else {
                // What no kernel decodes fails and writes nothing.
                EXPECT_EQ(got, -1) << "mode " << mode;
                EXPECT_EQ(out, std::vector<uint16_t>(k_n, 0xBEEF));
                EXPECT_TRUE(log.has("not supported")) << log.text();
            }
            EXPECT_FALSE(log.has("wrong data len")) << log.text();
        }
        // One byte short of the layout, one pixel short of the image.
        for (int which = 0; which < 2; which++) {
            std::vector<uint8_t> src(len - (which == 0 ? 1 : 0), 0);
            vezor_frame_info_t in = info;
            in.frame_size = (uint32_t)src.size();
            std::vector<uint16_t> out(k_n - (which == 1 ? 1 : 0), 0xBEEF);
            vzt::LogCapture log;
            EXPECT_EQ(d.decode(out, 1, src, in), -1) << "which " << which;
            EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 0xBEEF));
            EXPECT_TRUE(log.has("[imx_frame_decode]wrong data len: src=")) << log.text();
            EXPECT_TRUE(log.has(r.short_msg)) << log.text();
        }
        // The frame size in the information bounds the source too.
        vezor_frame_info_t in = info;
        in.frame_size = (uint32_t)len - 1;
        std::vector<uint16_t> out(k_n, 0xBEEF);
        EXPECT_EQ(d.decode(out, 1, raw, in), -1);
    }
}

TEST(ImxDecode, RefusesWhatItCannotDecode)
{
    const std::vector<uint8_t> raw(needed(2, k_n, k_meta), 0);
    struct {
        int line;
        const char *label;
        uint16_t format;
        uint32_t w, h, mode;
        bool logs;
    } rows[] = {
        {__LINE__, "format 0", 0, k_w, k_h, 1, false},
        {__LINE__, "format 8", 8, k_w, k_h, 1, false},
        {__LINE__, "format 3", 3, k_w, k_h, 1, false},
        {__LINE__, "gray frame format", FRAME_FMT_GRAY, k_w, k_h, 2, false},
        {__LINE__, "calibration data frame (low bits 43)", 171, k_w, k_h, 1, false},
        {__LINE__, "mode 3", 2, k_w, k_h, 3, false},
        {__LINE__, "zero width", 2, 0, k_h, 1, true},
        {__LINE__, "zero height", 2, k_w, 0, 2, true},
        {__LINE__, "w h not a multiple of 4", 2, 7, 9, 1, true},
        {__LINE__, "w h wrapping 32 bits", 2, 0x10000u, 0x10000u, 1, true},
        {__LINE__, "huge", 16, 0xFFFFFFFCu, 0xFFFFFFFCu, 0, true},
        {__LINE__, "2 w h beyond the int result", 16, 0x8000u, 0x8000u, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        DecodeRig d;
        vezor_frame_info_t info = info_of(r.format, raw, r.w, r.h);
        std::vector<uint16_t> out(k_n, 0xBEEF);
        vzt::LogCapture log;
        EXPECT_EQ(d.decode(out, r.mode, raw, info), -1);
        EXPECT_EQ(out, std::vector<uint16_t>(k_n, 0xBEEF));
        EXPECT_EQ(log.has_error(), r.logs) << log.text();
        EXPECT_EQ(d.pv->amp_cache, nullptr) << "nothing cached";
    }
    DecodeRig d;
    std::vector<uint16_t> out(k_n);
    const vezor_frame_info_t info = info_of(2, raw);
    EXPECT_EQ(imx_frame_decode(nullptr, out.data(), 2 * k_n, 1, raw.data(), raw.size(), &info), -1);
    EXPECT_EQ(imx_frame_decode(&d.rig.row, nullptr, 2 * k_n, 1, raw.data(), raw.size(), &info),
              -1);
    EXPECT_EQ(imx_frame_decode(&d.rig.row, out.data(), 2 * k_n, 1, nullptr, raw.size(), &info),
              -1);
    EXPECT_EQ(imx_frame_decode(&d.rig.row, out.data(), 2 * k_n, 1, raw.data(), raw.size(), nullptr),
              -1);
}

// ---- every layout against the scene ----

TEST(ImxDecode, EveryLayoutDecodesToTheScene)
{
    const Scene s = vzt::imx_tilted(k_w, k_h, 150, 1150, 150, 900);
    const CameraError e;
    auto b = [&](double q) {
        return [&, q](size_t i) { return vzt::imx_budget(k120, s.dist_mm[i], s.amplitude(i), q); };
    };
    struct {
        int line;
        const char *what;
        uint16_t format;
        std::vector<uint8_t> raw;
        double q;
    } rows[] = {
        {__LINE__, "four DCS (2)", 2, imx_frame_dcs(s, e, cap(k120), k_meta), 1.42},
        {__LINE__, "four DCS, bit 7 (0x82)", 0x82, imx_frame_dcs(s, e, cap(k120), k_meta), 1.42},
        {__LINE__, "packed x/y (16)", 16, imx_frame_qi(s, e, cap(k120), k_meta), 0.71},
        {__LINE__, "HDR, equal exposures (15)", 15, imx_frame_hdr(s, s, e, cap(k120), k_meta),
         0.71},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.what);
        for (uint32_t mode = 0; mode < 2; mode++) {
            DecodeRig d;
            std::vector<uint16_t> dist(k_n);
            ASSERT_EQ(d.decode(dist, mode, r.raw, info_of(r.format, r.raw)), (int)(2 * k_n));
            const Result res = compare(dist, s, b(r.q));
            report((std::string(r.what) + (mode ? ", distance" : ", raw")).c_str(), res);
            EXPECT_LE(res.max_ratio, 1.0) << "mode " << mode;
        }
    }
}

TEST(ImxDecode, HdrTakesTheUnsaturatedExposure)
{
    Scene s1 = vzt::imx_tilted(k_w, k_h, 200, 1100, 100, 100), s2 = s1;
    for (size_t i = 0; i < k_n; i++) {
        const bool sat = i < k_n / 2; // upper half: the first exposure clips
        s1.amp[i] = sat ? 1400.0 : 700.0;
        s2.amp[i] = sat ? 350.0 : 175.0;
    }
    const auto raw = imx_frame_hdr(s1, s2, CameraError{}, cap(k120), k_meta);
    DecodeRig d;
    std::vector<uint16_t> dist(k_n), gray(k_n);
    const vezor_frame_info_t info = info_of(15, raw);
    ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
    const Result r = compare(dist, s1, [&](size_t i) {
        return vzt::imx_budget(k120, s1.dist_mm[i], i < k_n / 2 ? 350.0 : 700.0, 0.71);
    });
    report("HDR, first exposure saturated above", r);
    EXPECT_LE(r.max_ratio, 1.0);
    // The gray image, decoded afresh, is the amplitude of the exposure used:
    // the fast root is within 7 % of the true one.
    vezor_frame_info_t other = info;
    other.frame_idx++;
    ASSERT_EQ(d.decode(gray, 2, raw, other), (int)(2 * k_n));
    for (size_t i = 0; i < k_n; i++)
        ASSERT_NEAR(gray[i], i < k_n / 2 ? 350.0 : 700.0, 0.07 * (i < k_n / 2 ? 350 : 700)) << i;
}

TEST(ImxDecode, DualFrequencyBeyondOneAndThreeRanges)
{
    struct {
        int line;
        uint16_t format;
        uint32_t f1;
        double d0, d1;
        bool swapped; // planes written with the 120 MHz pair first
    } rows[] = {
        {__LINE__, 17, k40, 100, 3600, false},   // beyond one range of 120 MHz
        {__LINE__, 17, k20, 100, 3650, false},   // 120/20, slot 0 extended
        {__LINE__, 17, k20, 3800, 7300, false},  // beyond three ranges: the 20 MHz distance
        {__LINE__, 0x91, k40, 100, 3600, true},  // bit 7: the pairs change places
        {__LINE__, 0x91, k20, 3800, 7300, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line);
        DecodeRig d(k120, r.f1);
        const Scene s = vzt::imx_tilted(k_w, k_h, r.d0, r.d1, 300, 900);
        const CameraError e;
        const auto raw = r.swapped ? imx_frame_dual(s, e, e, cap(k120), r.f1, k_meta)
                                   : imx_frame_dual(s, e, e, cap(r.f1), k120, k_meta);
        std::vector<uint16_t> dist(k_n);
        ASSERT_EQ(d.decode(dist, 1, raw, info_of(r.format, raw)), (int)(2 * k_n));
        const Result res = compare(dist, s, [&](size_t i) {
            const double t = s.dist_mm[i];
            return vzt::imx_budget(t > 3 * range_mm(k120) ? r.f1 : k120, t, s.amplitude(i), 0.71);
        });
        char what[64];
        std::snprintf(what, sizeof what, "dual 0x%x 120/%u MHz, %.0f..%.0f mm", r.format,
                      r.f1 / 1000000, r.d0, r.d1);
        report(what, res);
        EXPECT_LE(res.max_ratio, 1.0);
    }
}

TEST(ImxDecode, InvalidSamplesBecomeHoles)
{
    const Scene s = vzt::imx_tilted(k_w, k_h, 300, 1000, 400, 800);
    std::vector<bool> bad(k_n, false);
    for (size_t i = 0; i < k_n; i += 7)
        bad[i] = true;
    const auto raw = imx_frame_dcs(s, CameraError{}, cap(k120), k_meta, bad);
    DecodeRig d;
    std::vector<uint16_t> dist(k_n), gray(k_n);
    const vezor_frame_info_t info = info_of(2, raw);
    ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
    vezor_frame_info_t other = info;
    other.frame_idx = 9;
    ASSERT_EQ(d.decode(gray, 2, raw, other), (int)(2 * k_n));
    for (size_t i = 0; i < k_n; i++) {
        if (bad[i]) {
            EXPECT_EQ(dist[i], 0) << i;
            EXPECT_EQ(gray[i], 0) << i;
        } else {
            EXPECT_LE(std::fabs(dist[i] - s.dist_mm[i]),
                      vzt::imx_budget(k120, s.dist_mm[i], s.amplitude(i), 1.42))
                << i;
            EXPECT_NEAR(gray[i], s.amplitude(i), 0.07 * s.amplitude(i) + 1) << i;
        }
    }
}

TEST(ImxDecode, CalibratedDistanceUsesTheMountedTable)
{
    vzt::TempDir dir;
    CameraError e;
    e.randomise(k_w, k_h, 0.01, 30.0, 5);
    e.ref_cb = 300;
    e.ref_ib = 320;
    e.ref_fps = 10;
    vzt::CalibFileBuilder b;
    b.block(3, imx_drnu_table_block(e, k120, k_w, k_h, e.ref_cb, e.ref_ib, e.ref_fps));
    const std::string file = dir.file("vezor_param_1.bin");
    b.write(file);
    DecodeRig d;
    d.rig.set_file(file);
    ASSERT_EQ(d.rig.mount(), 1);
    d.pv->temp_cb = e.ref_cb;
    d.pv->temp_ib = e.ref_ib;
    d.pv->fps = 10;
    d.pv->intg_time = 800;
    Capture c = cap(k120);
    c.tcb = e.ref_cb;
    c.tib = e.ref_ib;
    const Scene s = vzt::imx_tilted(k_w, k_h, 150, 1150, 300, 900);
    const auto raw = imx_frame_qi(s, e, c, k_meta);
    const vezor_frame_info_t info = info_of(16, raw);
    std::vector<uint16_t> dist(k_n);
    auto calib_budget = [&](size_t i) {
        return vzt::imx_budget(k120, s.dist_mm[i], s.amplitude(i), 0.71) * 1.01 + 1.0;
    };
    // Per-pixel calibration off: the camera error stays; on: it is removed.
    ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
    EXPECT_GT(compare(dist, s, calib_budget).max_err, 20.0);
    d.pv->f_en_pix_calib = 1;
    ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
    const Result r = compare(dist, s, calib_budget);
    report("calibrated packed x/y through the decode", r);
    EXPECT_LE(r.max_ratio, 1.0);
    // Raw distances never use the calibration.
    ASSERT_EQ(d.decode(dist, 0, raw, info), (int)(2 * k_n));
    EXPECT_GT(compare(dist, s, calib_budget).max_err, 20.0);
}

// ---- gray and its cache ----

TEST(ImxDecode, GrayFollowsTheAmplitudeInEveryLayout)
{
    const Scene s = vzt::imx_tilted(k_w, k_h, 300, 1000, 100, 1000);
    const CameraError e;
    struct {
        int line;
        uint16_t format;
        uint32_t f1;
        std::vector<uint8_t> raw;
    } rows[] = {
        {__LINE__, 2, 0, imx_frame_dcs(s, e, cap(k120), k_meta)},
        {__LINE__, 16, 0, imx_frame_qi(s, e, cap(k120), k_meta)},
        {__LINE__, 15, 0, imx_frame_hdr(s, s, e, cap(k120), k_meta)},
        {__LINE__, 17, k40, imx_frame_dual(s, e, e, cap(k40), k120, k_meta)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line);
        DecodeRig d(k120, r.f1);
        std::vector<uint16_t> gray(k_n);
        ASSERT_EQ(d.decode(gray, 2, r.raw, info_of(r.format, r.raw)), (int)(2 * k_n));
        for (size_t i = 0; i < k_n; i++)
            ASSERT_NEAR(gray[i], s.amplitude(i), 0.07 * s.amplitude(i) + 1) << i;
    }
}

TEST(ImxDecode, GrayCacheServesOnlyTheFrameJustDecoded)
{
    const Scene s = vzt::imx_tilted(k_w, k_h, 300, 1000, 200, 800);
    const auto raw = imx_frame_qi(s, CameraError{}, cap(k120), k_meta);
    const std::vector<uint8_t> dark(raw.size(), 0); // amplitude 0 everywhere
    const vezor_frame_info_t info = info_of(16, raw);
    std::vector<uint16_t> dist(k_n), gray(k_n);
    const std::vector<uint16_t> zeros(k_n, 0);
    auto lit = [&](const std::vector<uint16_t> &g) {
        for (size_t i = 0; i < k_n; i++)
            if (std::fabs(g[i] - s.amplitude(i)) > 0.07 * s.amplitude(i) + 1)
                return false;
        return true;
    };
    {
        // Distance, then gray of the same information: the cache answers
        // (the dark source is not read).
        DecodeRig d;
        ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
        vzt::LogCapture log;
        ASSERT_EQ(d.decode(gray, 2, dark, info), (int)(2 * k_n));
        EXPECT_TRUE(log.has("use confid hash to calc gray")) << log.text();
        EXPECT_TRUE(lit(gray));
        // Information that differs in a single byte decodes the source.
        for (size_t byte : {6u, 20u, 40u, 99u}) {
            vezor_frame_info_t other = info;
            reinterpret_cast<uint8_t *>(&other)[byte] ^= 1;
            vzt::LogCapture log2;
            ASSERT_EQ(d.decode(gray, 2, dark, other), (int)(2 * k_n)) << byte;
            EXPECT_EQ(gray, zeros) << "byte " << byte;
            EXPECT_FALSE(log2.has("use confid hash")) << byte;
        }
        // A failed distance decode leaves the cache as it was.
        std::vector<uint16_t> small(k_n - 1);
        ASSERT_EQ(d.decode(small, 1, dark, info), -1);
        ASSERT_EQ(d.decode(gray, 2, dark, info), (int)(2 * k_n));
        EXPECT_TRUE(lit(gray));
    }
    {
        // A raw decode invalidates the cache.
        DecodeRig d;
        ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
        ASSERT_EQ(d.decode(dist, 0, raw, info), (int)(2 * k_n));
        ASSERT_EQ(d.decode(gray, 2, dark, info), (int)(2 * k_n));
        EXPECT_EQ(gray, zeros);
    }
    {
        // A new distance decode of another frame replaces it.
        DecodeRig d;
        vezor_frame_info_t next = info;
        next.frame_idx = 2;
        ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * k_n));
        ASSERT_EQ(d.decode(dist, 1, dark, next), (int)(2 * k_n));
        ASSERT_EQ(d.decode(gray, 2, raw, next), (int)(2 * k_n));
        EXPECT_EQ(gray, zeros);
        ASSERT_EQ(d.decode(gray, 2, dark, info), (int)(2 * k_n));
        EXPECT_EQ(gray, zeros);
    }
}

// ---- filters ----

// A scene whose (x, y) samples are exactly the given pairs, at 120 MHz:
// pixel i at the phase of (x, y) with amplitude |(x, y)| / 2.
Scene exact_xy(const std::vector<std::pair<int, int>> &xy, uint32_t w, uint32_t h)
{
    Scene s = Scene::plane(w, h, 0, 0);
    s.amp.resize(xy.size());
    s.bg = 0;
    for (size_t i = 0; i < xy.size(); i++) {
        const double x = xy[i].first, y = xy[i].second;
        // x = -2A cos(phi), y = -2A sin(phi)
        double phi = std::atan2(-y, -x);
        if (phi < 0)
            phi += 2 * M_PI;
        s.amp[i] = std::sqrt(x * x + y * y) / 2;
        s.dist_mm[i] = phi / (2 * M_PI) * range_mm(k120);
    }
    return s;
}

TEST(ImxDecode, MinimumAmplitudeWithHysteresisOverFrames)
{
    // Amplitude values (x^2 + y^2) >> 2 of four pixels frame by frame, with
    // minimum 10 (T = 100) and hysteresis 5 (H = 25): at or above T on,
    // below T - H (or 0) off, between: as before.
    struct Px {
        int x, y;
    };
    const Px a100{20, 0}, a99{19, 6}, a81{18, 0}, a90{19, 0}, a64{16, 0}, a0{0, 0};
    struct {
        int line;
        Px p[4];
        bool on[4];
    } frames[] = {
        {__LINE__, {a100, a81, a99, a100}, {true, false, false, true}},
        {__LINE__, {a81, a81, a90, a0}, {true, false, false, false}},
        {__LINE__, {a90, a100, a64, a90}, {true, true, false, false}},
        {__LINE__, {a64, a90, a81, a100}, {false, true, false, true}},
    };
    const uint32_t w = 4, h = 4; // the four pixels repeated in each row
    DecodeRig d;
    d.pv->f_en_amp = 1;
    d.pv->f_param_min_amp = 10;
    d.pv->f_en_hysteresis = 1;
    d.pv->f_param_hysteresis = 5;
    DecodeRig plain;
    plain.pv->f_en_amp = 1;
    plain.pv->f_param_min_amp = 10;
    uint16_t idx = 1;
    for (auto &f : frames) {
        SCOPED_TRACE(::testing::Message() << "line " << f.line);
        std::vector<std::pair<int, int>> xy;
        for (uint32_t i = 0; i < w * h; i++)
            xy.push_back({f.p[i % 4].x, f.p[i % 4].y});
        const auto raw = imx_frame_qi(exact_xy(xy, w, h), CameraError{}, cap(k120), k_meta);
        const vezor_frame_info_t info = info_of(16, raw, w, h, k_meta, idx++);
        std::vector<uint16_t> dist(w * h), dist_plain(w * h);
        ASSERT_EQ(d.decode(dist, 1, raw, info), (int)(2 * w * h));
        ASSERT_EQ(plain.decode(dist_plain, 1, raw, info), (int)(2 * w * h));
        for (uint32_t i = 0; i < w * h; i++) {
            EXPECT_EQ(dist[i] != 0, f.on[i % 4]) << "pixel " << i;
            // Without hysteresis only T decides.
            const Px p = f.p[i % 4];
            EXPECT_EQ(dist_plain[i] != 0, ((p.x * p.x + p.y * p.y) >> 2) >= 100) << "pixel " << i;
        }
    }
}

TEST(ImxDecode, FiltersRunInTheirOrder)
{
    // A step edge (fly pixels between the two planes), holes (invalid
    // samples), weak pixels and noise, so that each stage changes the image and no two
    // stages commute.
    Scene s = vzt::imx_tilted(k_w, k_h, 400, 500, 150, 600);
    for (uint32_t y = 0; y < k_h; y++)
        for (uint32_t x = k_w / 2; x < k_w; x++)
            s.dist_mm[(size_t)y * k_w + x] += 300;
    std::vector<bool> bad(k_n, false);
    for (size_t i = 5; i < k_n; i += 13)
        bad[i] = true;
    for (size_t i = 9; i < k_n; i += 17)
        s.amp[i] = 5.0; // weak: below the minimum amplitude, not a hole
    Capture c = cap(k120);
    c.noise = 6.0;
    c.seed = 3;
    const auto raw = imx_frame_dcs(s, CameraError{}, c, k_meta, bad);
    const vezor_frame_info_t info = info_of(2, raw);

    DecodeRig d;
    std::vector<uint16_t> plain(k_n), got(k_n);
    // Without calibration the raw distances are what the chain starts from.
    ASSERT_EQ(d.decode(plain, 0, raw, info), (int)(2 * k_n));
    std::vector<uint32_t> amp(d.pv->amp_cache, d.pv->amp_cache + k_n);

    d.pv->f_en_median = d.pv->f_en_bpf2d_iir = d.pv->f_en_flyfilter = d.pv->f_en_fill_hole = 1;
    d.pv->f_param_flyfilter_th = 20;
    d.pv->f_en_amp = 1;
    d.pv->f_param_min_amp = 12;
    d.pv->f_param_bpf_sigma_spatial = 0.05f;
    d.pv->f_param_bpf_sigma_range = 0.05f;
    d.pv->f_param_bpf_range_max = 1024;
    ASSERT_EQ(d.decode(got, 1, raw, info), (int)(2 * k_n));

    // The same stages by hand, in the order median, bilateral, fly-pixel,
    // minimum amplitude, hole filling, amplitude mask.
    vz_bpf2d_iir_ctx_t ctx;
    ASSERT_EQ(vz_bpf2d_iir_init(&ctx, k_w, k_h, 0.05f, 0.05f, 0, 1024), 1);
    using Img = std::vector<uint16_t>;
    using Amp = std::vector<uint32_t>;
    using Ctx = vz_bpf2d_iir_ctx_t;
    using Stage = void (*)(Img &, Ctx *, const Amp &);
    auto median = [](Img &v, Ctx *, const Amp &) {
        std::vector<uint16_t> o(v.size());
        vz_median2d_u16(o.data(), v.data(), k_w, k_h, 3);
        v = o;
    };
    auto bilateral = [](Img &v, Ctx *cx, const Amp &) {
        std::vector<uint16_t> o(v.size());
        vz_bpf2d_iir(cx, o.data(), v.data(), k_w, k_h);
        v = o;
    };
    auto fly = [](Img &v, Ctx *, const Amp &) {
        std::vector<uint16_t> o(v.size());
        vz_flypix_u16_k5(o.data(), v.data(), k_w, k_h, 32 - 20);
        v = o;
    };
    auto minamp = [](Img &v, Ctx *, const Amp &a) {
        for (size_t i = 0; i < v.size(); i++)
            if (a[i] < 144)
                v[i] = 0;
    };
    auto hole = [](Img &v, Ctx *, const Amp &) {
        std::vector<uint16_t> o(v.size());
        vz_fhole_u16_k3(o.data(), v.data(), k_w, k_h, 0);
        v = o;
    };
    auto mask = [](Img &v, Ctx *, const Amp &a) {
        for (size_t i = 0; i < v.size(); i++)
            if (a[i] == 0)
                v[i] = 0;
    };
    auto run = [&](std::vector<Stage> order) {
        std::vector<uint16_t> v = plain;
        for (Stage st : order)
            st(v, &ctx, amp);
        return v;
    };
    const std::vector<Stage> order = {median, bilateral, fly, minamp, hole, mask};
    EXPECT_EQ(got, run(order));
    // Each neighbouring pair swapped gives another image, so the comparison
    // above sees the order.
    for (size_t k = 0; k + 1 < order.size(); k++) {
        std::vector<Stage> o = order;
        std::swap(o[k], o[k + 1]);
        EXPECT_NE(got, run(o)) << "stages " << k << " and " << k + 1;
    }
    vz_bpf2d_iir_uninit(&ctx);
}

// ---- interference ----

TEST(ImxDecode, InterferenceDropsADisturbedFrameOncePerSecond)
{
    const Scene clean = vzt::imx_tilted(k_w, k_h, 300, 1000, 300, 900);
    Scene lit = clean;
    lit.bg = 200; // another camera's light on every sample: pair sums 2 B
    const auto ok = imx_frame_dcs(clean, CameraError{}, cap(k120), k_meta);
    const auto bad = imx_frame_dcs(lit, CameraError{}, cap(k120), k_meta);
    DecodeRig d;
    d.pv->f_en_sync_delay = 1;
    d.pv->f_param_sync_delay = 0;
    std::vector<uint16_t> out(k_n);
    ASSERT_EQ(d.decode(out, 1, ok, info_of(2, ok)), (int)(2 * k_n));

    // Wait for a fresh second of the monotonic clock, so that the first
    // drop and the retry fall into one second.
    const int64_t s0 = vz_mono_us() / 1000000;
    while (vz_mono_us() / 1000000 == s0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        vzt::LogCapture log;
        std::vector<uint16_t> o2(k_n, 0xBEEF);
        const int64_t t0 = vz_mono_us() / 1000000;
        EXPECT_EQ(d.decode(o2, 1, bad, info_of(2, bad)), -1);
        EXPECT_EQ(o2, std::vector<uint16_t>(k_n, 0xBEEF));
        EXPECT_TRUE(log.has("set sync delay")) << "a sync delay was sent: " << log.text();
        if (vz_mono_us() / 1000000 == t0) {
            // Within the same second the disturbed frame decodes.
            EXPECT_EQ(d.decode(out, 1, bad, info_of(2, bad)), (int)(2 * k_n));
        }
    }
    // A second later it is dropped again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_EQ(d.decode(out, 1, bad, info_of(2, bad)), -1);
    // Switched off, nothing is checked.
    d.pv->f_en_sync_delay = 0;
    EXPECT_EQ(d.decode(out, 1, bad, info_of(2, bad)), (int)(2 * k_n));
    // Packed layouts carry no samples to check: they decode.
    d.pv->f_en_sync_delay = 1;
    const auto qi = imx_frame_qi(lit, CameraError{}, cap(k120), k_meta);
    EXPECT_EQ(d.decode(out, 1, qi, info_of(16, qi)), (int)(2 * k_n));
}

} // namespace
