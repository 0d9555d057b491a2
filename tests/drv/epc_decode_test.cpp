// EPC frame decode: refusals of bad formats, modes, sizes and hostile frame
// information; the gray cache; the minimum-amplitude filter with and
// without hysteresis; the helpers' published values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "drv/vz_epc.h"
#include "epc_fixture.h"
#include "log_capture.h"
#include "scene_synth.h"

namespace {

using namespace vzt::synth;

int decode(vzt::EpcRow &row, std::vector<uint16_t> &out, uint32_t mode, const EpcFrame &f,
           const vezor_frame_info_t &info)
{
    return epc_frame_decode(&row.drv, out.data(), (uint32_t)out.size() * 2, mode, f.raw.data(),
                            f.size(), &info);
}

TEST(EpcDecode, RefusesWhatItCannotDecode)
{
    const EpcFrame f = epc_frame(Scene::plane(320, 240, 1000.0), CameraError{}, EpcLayout{}, Capture{});
    struct {
        int line;
        const char *label;
        uint32_t format, width, height, mode, dst_px, src_len;
    } rows[] = {
        {__LINE__, "format 0", 0, 320, 240, 1, 76800, f.size()},
        {__LINE__, "format 3", 3, 320, 240, 1, 76800, f.size()},
        {__LINE__, "format 8", 8, 320, 240, 0, 76800, f.size()},
        {__LINE__, "gray frames", FRAME_FMT_GRAY, 320, 240, 2, 76800, f.size()},
        {__LINE__, "calibration data frame", 171, 320, 240, 1, 76800, f.size()},
        {__LINE__, "format 300 (low byte 44)", 300, 320, 240, 1, 76800, f.size()},
        {__LINE__, "mode 3", 2, 320, 240, 3, 76800, f.size()},
        {__LINE__, "destination one pixel short", 2, 320, 240, 1, 76799, f.size()},
        {__LINE__, "source one byte short", 2, 320, 240, 1, 76800, f.size() - 1},
        {__LINE__, "huge size", 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 76800, f.size()},
        {__LINE__, "size wrapping 32 bits", 2, 0x10000u, 0x10000u, 1, 76800, f.size()},
        {__LINE__, "zero width", 2, 0, 240, 1, 76800, f.size()},
        {__LINE__, "odd height", 2, 320, 239, 1, 76800, f.size()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::LogCapture log;
        vzt::EpcRow row;
        vezor_frame_info_t info = f.info;
        info.frame_format = (uint16_t)r.format;
        info.width = r.width;
        info.height = r.height;
        std::vector<uint16_t> out(r.dst_px, 0xBEEF);
        EXPECT_EQ(epc_frame_decode(&row.drv, out.data(), r.dst_px * 2, r.mode, f.raw.data(),
                                   r.src_len, &info),
                  -1);
        EXPECT_EQ(out, std::vector<uint16_t>(r.dst_px, 0xBEEF)); // nothing written
        EXPECT_EQ(row.p->gray_hash, UINT32_MAX);                 // nothing cached
        if (r.format == 171) {
            EXPECT_TRUE(log.has("Calibration data frame,size:614400"));
        }
    }
}

TEST(EpcDecode, NoRangeNoDistances)
{
    // Without a modulation frequency the range is 0 and every distance
    // would read 0: distances are refused, gray images still decode.
    const EpcFrame f = epc_frame(Scene::plane(320, 240, 1000.0), CameraError{}, EpcLayout{}, Capture{});
    vzt::LogCapture log;
    vzt::EpcRow row(0);
    std::vector<uint16_t> out(76800, 0xBEEF);
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(epc_frame_decode(&row.drv, out.data(), 76800 * 2, mode, f.raw.data(), f.size(),
                                   &f.info),
                  -1);
        EXPECT_EQ(out, std::vector<uint16_t>(76800, 0xBEEF));
    }
    EXPECT_TRUE(log.has("no modulation frequency"));
    EXPECT_EQ(epc_frame_decode(&row.drv, out.data(), 76800 * 2, 2, f.raw.data(), f.size(), &f.info),
              76800 * 2);
}

TEST(EpcDecode, KernelRefusalsFailTheDecode)
{
    // A per-pixel kernel that refuses the width writes nothing, and the
    // decode reports the failure instead of an image.
    vzt::LogCapture log;
    vzt::EpcRow row;
    const EpcFrame f = epc_frame(Scene::plane(162, 8, 1000.0), CameraError{}, EpcLayout{}, Capture{});
    std::vector<uint16_t> dist(162 * 8, 0xBEEF);
    std::vector<uint32_t> amp(162 * 8, 7);
    // No calibration mounted: the per-pixel kernel refuses.
    EXPECT_FALSE(epc_calc_dist_calib_drnu(&row.drv, dist.data(), amp.data(), f.raw.data(), 162, 8, 4));
    // Unknown codes: 3 DCS, 4 DCS with row pairs, methods above 3.
    for (uint32_t code : {3u, 0x104u, 0x404u, 0x201u}) {
        EXPECT_FALSE(epc_calc_dist_nocalib(&row.drv, dist.data(), amp.data(), f.raw.data(), 162, 8, code)) << code;
        EXPECT_FALSE(epc_calc_gray(&row.drv, dist.data(), f.raw.data(), 162, 8, code)) << code;
    }
    // Row pairs need at least two pairs.
    EXPECT_FALSE(epc_calc_dist_nocalib(&row.drv, dist.data(), amp.data(), f.raw.data(), 162, 2, 0x102));
    // Gray needs a multiple of 4 pixels.
    EXPECT_FALSE(epc_calc_gray(&row.drv, dist.data(), f.raw.data(), 161, 2, 4));
    EXPECT_EQ(dist, std::vector<uint16_t>(162 * 8, 0xBEEF));
    EXPECT_EQ(amp, std::vector<uint32_t>(162 * 8, 7));
}

TEST(EpcDecode, PerPixelKernelRefusesOddWidths)
{
    vzt::TempDir dir;
    CameraError e;
    for (uint16_t fmt : {FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1, FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2}) {
        SCOPED_TRACE(fmt);
        vzt::CalibFileBuilder b;
        b.block(3, epc_drnu_block(e, 12000000, 162, 8));
        b.write(dir.file("c.bin"));
        vzt::EpcRow row;
        ASSERT_EQ(row.mount(dir.file("c.bin")), 1);
        row.p->f_en_pix_calib = 1;
        EpcLayout l;
        l.format = fmt;
        const EpcFrame f = epc_frame(Scene::plane(162, 8, 1000.0), e, l, Capture{});
        vzt::LogCapture log;
        std::vector<uint16_t> out(162 * 8, 0xBEEF);
        EXPECT_EQ(decode(row, out, 1, f, f.info), -1);
        EXPECT_EQ(out, std::vector<uint16_t>(162 * 8, 0xBEEF));
        if (fmt == FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1)
            EXPECT_TRUE(log.has("[_calc_dist_calib_drnu_lut_2dcs_mbr]image size 162x8 not support"));
        else
            EXPECT_TRUE(log.has("[_calc_dist_calib_drnu_lut_4dcs_mbr]width 162 not support"));
    }
}

TEST(EpcDecode, TableOfAnotherSizeFallsBackToTheGlobalModel)
{
    vzt::TempDir dir;
    CameraError e;
    e.goffset = 50.0;
    vzt::CalibFileBuilder b;
    b.block(3, epc_drnu_block(e, 12000000, 320, 240));
    b.write(dir.file("c.bin"));
    vzt::EpcRow row;
    ASSERT_EQ(row.mount(dir.file("c.bin")), 1);
    row.p->f_en_pix_calib = 1;
    row.p->temp_cb = e.ref_cb;
    row.p->temp_ib = e.ref_ib;
    // A frame smaller than the table (its ROI unknown to the calibration).
    const Scene s = Scene::plane(160, 120, 1500.0);
    const EpcFrame f = epc_frame(s, e, EpcLayout{}, Capture{});
    vzt::LogCapture log;
    std::vector<uint16_t> out(160 * 120);
    ASSERT_EQ(decode(row, out, 1, f, f.info), 160 * 120 * 2);
    EXPECT_TRUE(log.has("does not fit the 160x120 frame"));
    EXPECT_NEAR(out[60 * 160 + 80], 1500.0, 5.0);
}

TEST(EpcDecode, GrayCacheServesTheFrameJustDecoded)
{
    const Scene s = Scene::plane(320, 240, 2000.0, 1000.0, 2.0, 1.0);
    EpcFrame f = epc_frame(s, CameraError{}, EpcLayout{}, Capture{});
    vzt::EpcRow row;
    std::vector<uint16_t> dist(76800), fresh(76800), cached(76800);
    // The gray kernel on a frame never decoded before.
    vezor_frame_info_t other = f.info;
    other.frame_idx++;
    ASSERT_EQ(decode(row, fresh, 2, f, other), 153600);
    for (size_t i = 0; i < fresh.size(); i++)
        ASSERT_NEAR(fresh[i], 1000.0, 1000.0 * 0.07) << i; // root approximated within 7 %
    ASSERT_EQ(decode(row, dist, 1, f, f.info), 153600);
    // The same information record: the amplitudes of the distance decode,
    // not the samples, which are now gone.
    std::vector<uint16_t> raw = f.raw;
    std::fill(f.raw.begin(), f.raw.end(), 0);
    {
        vzt::LogCapture log;
        ASSERT_EQ(decode(row, cached, 2, f, f.info), 153600);
        EXPECT_EQ(cached, fresh);
    }
    // Any byte of the record changed: the kernel runs (on the zeroed samples).
    for (size_t at : {size_t(6), size_t(57), size_t(99)}) {
        vezor_frame_info_t changed = f.info;
        reinterpret_cast<uint8_t *>(&changed)[at] ^= 1;
        ASSERT_EQ(decode(row, cached, 2, f, changed), 153600) << at; // index or reserved bytes
        EXPECT_EQ(cached, std::vector<uint16_t>(76800, 0)) << at;
    }
    // A failed distance decode leaves nothing cached.
    f.raw = raw;
    ASSERT_EQ(decode(row, dist, 1, f, f.info), 153600);
    vezor_frame_info_t bad = f.info;
    bad.frame_format = 8;
    EXPECT_EQ(decode(row, dist, 1, f, bad), -1);
    std::fill(f.raw.begin(), f.raw.end(), 0);
    ASSERT_EQ(decode(row, cached, 2, f, f.info), 153600);
    EXPECT_EQ(cached, fresh);
    ASSERT_EQ(row.p->gray_hash, epc_frame_info_hash(&f.info));
}

TEST(EpcDecode, GrayIsTheSceneAmplitudeInImageOrder)
{
    // Amplitudes a factor of two and more apart by image row, so a row out
    // of place is seen. With the HDR merge on and nothing saturated, raw
    // rows 4m + 2 and 4m + 3 take the first exposure's rows 4m and 4m + 1.
    struct {
        int line;
        const char *label;
        bool binned, hdr;
    } rows[] = {
        {__LINE__, "sensor order, sorted", false, false},
        {__LINE__, "binned: image order already", true, false},
        {__LINE__, "HDR merged, then sorted", false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::EpcRow row(12000000, r.binned ? EPC_OUT_MODE_BINNED : EPC_OUT_MODE_ROI);
        const uint32_t w = row.p->width, h = row.p->height;
        Scene s = Scene::plane(w, h, 2000.0);
        s.amp.resize((size_t)w * h);
        for (size_t i = 0; i < s.amp.size(); i++)
            s.amp[i] = 300.0 * (1 << (i / w % 3));
        EpcLayout l;
        l.binned = r.binned;
        l.hdr = r.hdr;
        if (r.hdr) {
            row.p->f_en_hdr = 1;
            row.p->f_param_hdr_intg = 100;
        }
        const EpcFrame f = epc_frame(s, CameraError{}, l, Capture{});
        std::vector<uint32_t> image_of_raw(h);
        for (uint32_t y = 0; y < h; y++)
            image_of_raw[r.binned ? y : epc_raw_row(y, h)] = y;
        std::vector<uint16_t> gray((size_t)w * h);
        ASSERT_EQ(decode(row, gray, 2, f, f.info), (int)(2 * w * h));
        for (uint32_t y = 0; y < h; y++) {
            const uint32_t raw = r.binned ? y : epc_raw_row(y, h);
            const uint32_t from = r.hdr && (raw & 3) >= 2 ? image_of_raw[raw - 2] : y;
            const double want = s.amplitude((size_t)from * w);
            for (uint32_t x = 0; x < w; x += 7)
                ASSERT_NEAR(gray[(size_t)y * w + x], want, want * 0.07) << x << "," << y;
        }
    }
}

TEST(EpcDecode, MinimumAmplitudeWithoutHysteresis)
{
    // One pixel of amplitude value 870 (I = 59, Q = 0) under a threshold of
    // 900 is cleared and filled from its neighbours; a pixel of amplitude 0
    // stays 0.
    EpcFrame f = epc_frame(Scene::plane(32, 8, 3000.0, 1000.0), CameraError{}, EpcLayout{}, Capture{});
    const size_t n = 256, weak = 3 * 32 + 10, dead = 5 * 32 + 20; // raw positions
    const uint16_t s[4] = {2000, 2000, 2059, 2000};
    for (int k = 0; k < 4; k++)
        f.raw[k * n + weak] = s[k];
    f.raw[dead] = 4095;
    vzt::EpcRow row;
    row.p->f_en_hysteresis = 0;
    std::vector<uint16_t> out(n);
    ASSERT_EQ(decode(row, out, 1, f, f.info), 512);
    // Raw rows 3 and 5 are image rows h/2 + 1 and h/2 + 2.
    const size_t wi = (size_t)(8 / 2 + 1) * 32 + 10, di = (size_t)(8 / 2 + 2) * 32 + 20;
    EXPECT_NEAR(out[wi], 3000.0, 5.0); // filled
    EXPECT_EQ(out[di], 0);
    // Without the filter the weak pixel keeps its own (meaningless) distance.
    row.p->f_en_minamp = 0;
    ASSERT_EQ(decode(row, out, 1, f, f.info), 512);
    EXPECT_GT(std::fabs(out[wi] - 3000.0), 100.0);
}

TEST(EpcDecode, MinimumAmplitudeHysteresisOverFrames)
{
    // Threshold 100 (amplitude value 10000), hysteresis 50 (2500): a pixel
    // turns on at 10000 or more, off below 7500, and keeps its state in
    // between. A 12 x 12 block, so that its centre is not refilled.
    const double on = std::sqrt(12000.0), band = std::sqrt(8750.0), off = std::sqrt(5000.0);
    struct {
        double a;
        bool shown;
    } seq[] = {{band, false}, {on, true}, {band, true}, {off, false}, {band, false}, {on, true}};
    vzt::EpcRow row;
    row.p->f_param_min_amp = 100;
    row.p->f_param_hysteresis = 50;
    Capture c;
    for (const auto &q : seq) {
        Scene s = Scene::plane(40, 40, 2500.0, 900.0);
        s.amp.assign(s.dist_mm.size(), 900.0);
        for (uint32_t y = 14; y < 26; y++)
            for (uint32_t x = 14; x < 26; x++)
                s.amp[y * 40 + x] = q.a;
        const EpcFrame f = epc_frame(s, CameraError{}, EpcLayout{}, c);
        c.frame_idx++;
        std::vector<uint16_t> out(1600);
        ASSERT_EQ(decode(row, out, 1, f, f.info), 3200);
        EXPECT_EQ(out[20 * 40 + 20] != 0, q.shown) << "amplitude value " << q.a * q.a;
        EXPECT_NE(out[2 * 40 + 2], 0); // outside the block always on
    }
}

TEST(EpcDecode, RowOrderAndHash)
{
    // 4 x 6: raw rows 0..5 are image rows 2, 3, 1, 4, 0, 5.
    std::vector<uint16_t> raw(24), img(24), back(24);
    for (size_t i = 0; i < 24; i++)
        raw[i] = (uint16_t)(i / 4);
    epc_sort_rows_u16(img.data(), raw.data(), 4, 6);
    const uint16_t want[6] = {4, 2, 0, 1, 3, 5};
    for (size_t y = 0; y < 6; y++)
        EXPECT_EQ(img[y * 4 + 3], want[y]) << y;
    epc_unsort_rows_u16(back.data(), img.data(), 4, 6);
    EXPECT_EQ(back, raw);
    std::vector<uint32_t> r32(raw.begin(), raw.end()), i32(24);
    epc_sort_rows_u32(i32.data(), r32.data(), 4, 6);
    EXPECT_EQ(std::vector<uint32_t>(img.begin(), img.end()), i32);

    vezor_frame_info_t info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(epc_frame_info_hash(&info), 0u);
    // Words 1, 2 and 3, the rest 0: c = 6 and s = 1 + 3 + 6 + 6 x 47 = 292.
    uint16_t w[50] = {1, 2, 3};
    std::memcpy(&info, w, sizeof w);
    EXPECT_EQ(epc_frame_info_hash(&info), 6u | (292u << 16));
}

TEST(EpcDecode, HdrMergeRules)
{
    // One block of four rows, width 1: rows 0-1 exposure A, 2-3 exposure B.
    struct {
        int line;
        const char *label;
        uint32_t a, b;
        bool take_a;
    } rows[] = {
        {__LINE__, "A stronger", 500, 400, true},
        {__LINE__, "B stronger", 400, 500, false},
        {__LINE__, "A at its limit", 3999999, 10, true},
        {__LINE__, "A beyond its limit", 4000000, 10, false},
        {__LINE__, "B saturated, A valid", 10, 4000001, true},
        {__LINE__, "B saturated, A invalid", 0, 4000001, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        uint32_t amp[5] = {r.a, r.a, r.b, r.b, 77};
        uint16_t img[5] = {1, 1, 2, 2, 9};
        epc_hdr_merge(amp, img, 1, 5); // the fifth row is no whole block: untouched
        const uint16_t v = r.take_a ? 1 : 2;
        EXPECT_EQ(img[0], v);
        EXPECT_EQ(img[3], v);
        EXPECT_EQ(amp[1], r.take_a ? r.a : r.b);
        EXPECT_EQ(img[4], 9);
        EXPECT_EQ(amp[4], 77u);
    }
}

} // namespace
