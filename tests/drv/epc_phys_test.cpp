// EPC decoding against physics: scenes of known distance turned into raw
// frames by the scene synthesizer, decoded without calibration, must come
// back within the quantisation budget of the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "drv/vz_epc.h"
#include "epc_budget.h"
#include "epc_fixture.h"
#include "scene_synth.h"

namespace {

using namespace vzt::synth;

// Error budget (mm) of one decoded distance: see epc_budget.h.
const auto budget_mm = vzt::epc_budget_mm;

// Image-order distances of a decode.
std::vector<uint16_t> decode(vzt::EpcRow &row, const EpcFrame &f, uint32_t mode)
{
    std::vector<uint16_t> out((size_t)f.info.width * f.info.height, 0xBEEF);
    const int r = epc_frame_decode(&row.drv, out.data(), (uint32_t)(out.size() * 2), mode,
                                   f.raw.data(), f.size(), &f.info);
    EXPECT_EQ(r, (int)(out.size() * 2));
    return out;
}

struct Worst {
    double err = 0;
    size_t at = 0;
    void add(double e, size_t i)
    {
        if (std::fabs(e) > err) {
            err = std::fabs(e);
            at = i;
        }
    }
};

TEST(EpcPhysics, SynthesizerFollowsTheStatedConvention)
{
    // I = D2 - D0 and Q = D3 - D1 give the phase through atan2 + pi, and
    // (I^2 + Q^2) / 4 is A^2: checked with the C library, not the tables.
    const Scene s = Scene::plane(4, 2, 3210.0, 1500.0);
    Capture c;
    const EpcFrame f = epc_frame(s, CameraError{}, EpcLayout{}, c);
    const size_t n = 8;
    for (size_t i = 0; i < n; i++) {
        const double I = (double)f.raw[2 * n + i] - f.raw[i], Q = (double)f.raw[3 * n + i] - f.raw[n + i];
        const double d = (std::atan2(Q, I) + M_PI) / (2 * M_PI) * range_mm(c.freq);
        EXPECT_NEAR(d, 3210.0, 2.0) << i;
        EXPECT_NEAR((I * I + Q * Q) / 4, 1500.0 * 1500.0, 2 * 1500.0 * 1.5) << i;
    }
    EXPECT_EQ(f.info.frame_size, 4 * 2 * n);
    EXPECT_EQ(f.info.depth, 8);
}

TEST(EpcPhysics, UncalibratedPlanesAtTwelveAndTwentyFourMegahertz)
{
    struct {
        int line;
        const char *label;
        uint32_t freq;
        double amp;
        std::vector<double> dists;
    } rows[] = {
        {__LINE__, "12 MHz, amplitude 1000", 12000000, 1000, {300, 2500, 6245, 9000, 12200}},
        {__LINE__, "12 MHz, amplitude 1900", 12000000, 1900, {700, 4100, 11800}},
        {__LINE__, "24 MHz, amplitude 1000", 24000000, 1000, {250, 1800, 3100, 5900}},
        {__LINE__, "24 MHz, amplitude 300", 24000000, 300, {1000, 4000}},
    };
    for (const auto &r : rows) {
        for (double d : r.dists) {
            SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label << ", " << d << " mm");
            vzt::EpcRow row(r.freq);
            Capture c;
            c.freq = r.freq;
            // A gentle tilt so that pixels sample many phases around d.
            const Scene s = Scene::plane(320, 240, d, r.amp, 0.05, 0.03);
            const EpcFrame f = epc_frame(s, CameraError{}, EpcLayout{}, c);
            for (uint32_t mode : {0u, 1u}) {
                const std::vector<uint16_t> out = decode(row, f, mode);
                Worst w;
                for (size_t i = 0; i < out.size(); i++)
                    w.add(out[i] - s.dist_mm[i], i);
                const double b = budget_mm(r.freq, row.p->range_mm, r.amp, d + 30);
                EXPECT_LE(w.err, b) << "mode " << mode << " pixel " << w.at;
            }
        }
    }
}

TEST(EpcPhysics, EveryLayoutDecodesAPlane)
{
    struct {
        int line;
        const char *label;
        uint16_t format;
        bool sport;
        uint32_t freq;
        bool binned;
        double amp; // single-ended layouts: A of one sample
    } rows[] = {
        {__LINE__, "4 DCS", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, false, 12000000, false, 800},
        {__LINE__, "2 DCS row pairs", FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2, false, 12000000, false, 800},
        {__LINE__, "1 DCS row pairs", FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1, false, 20000000, false, 1200},
        {__LINE__, "phase frames", FRAME_FMT_PHASE, false, 12000000, false, 1200},
        {__LINE__, "sport, 10 MHz pair", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, true, 10000000, false, 1200},
        {__LINE__, "sport, 20 MHz pair", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, true, 20000000, false, 1200},
        {__LINE__, "sport, 30 MHz pair", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, true, 30000000, false, 1200},
        {__LINE__, "binned 4 DCS", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, false, 12000000, true, 800},
        {__LINE__, "binned 2 DCS row pairs", FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2, false, 12000000, true, 800},
        {__LINE__, "binned 1 DCS row pairs", FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1, false, 12000000, true, 1200},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::EpcRow row(r.freq, r.binned ? EPC_OUT_MODE_BINNED : EPC_OUT_MODE_ROI);
        row.p->f_en_sport = r.sport;
        const uint32_t w = r.binned ? 160 : 320, h = r.binned ? 60 : 240;
        Capture c;
        c.freq = r.freq;
        const double d = 0.37 * range_mm(r.freq);
        EpcLayout l;
        l.format = r.format;
        l.binned = r.binned;
        const Scene s = Scene::plane(w, h, d, r.amp);
        const EpcFrame f = epc_frame(s, CameraError{}, l, c);
        const std::vector<uint16_t> out = decode(row, f, 0);
        Worst wst;
        for (size_t i = 0; i < out.size(); i++)
            wst.add(out[i] - s.dist_mm[i], i);
        // A single-ended pair (length A) meets the same angle error as a
        // differential one of length 2A.
        const bool single = f.planes != 2 && (f.planes == 1 || r.sport);
        EXPECT_LE(wst.err, budget_mm(r.freq, row.p->range_mm, single ? r.amp / 2 : r.amp, d))
            << "pixel " << wst.at;
    }
}

TEST(EpcPhysics, RowsComeBackInImageOrder)
{
    // Distance rising by 9 mm a row and 1 mm a column: a wrong row order
    // moves a row by at least 9 mm.
    for (bool binned : {false, true}) {
        SCOPED_TRACE(binned ? "binned output, image order" : "sensor row order");
        vzt::EpcRow row(12000000, binned ? EPC_OUT_MODE_BINNED : EPC_OUT_MODE_ROI);
        const uint32_t w = binned ? 160 : 320, h = binned ? 60 : 240;
        const Scene s = Scene::plane(w, h, 1500.0, 1000.0, 1.0, 9.0);
        EpcLayout l;
        l.binned = binned;
        const EpcFrame f = epc_frame(s, CameraError{}, l, Capture{});
        const std::vector<uint16_t> out = decode(row, f, 0);
        Worst wst;
        for (size_t i = 0; i < out.size(); i++)
            wst.add(out[i] - s.dist_mm[i], i);
        EXPECT_LE(wst.err, budget_mm(12000000, row.p->range_mm, 1000, 4000)) << "pixel " << wst.at;
    }
}

TEST(EpcPhysics, InvalidSamplesGiveTheInvalidCodes)
{
    // A 4-DCS pixel with any sample 0, 1, 4094 or 4095 (dark or saturated)
    // has amplitude 0 and the uncalibrated distance R / 2 plus the offset;
    // a row-pair pixel the marker 65500.
    struct {
        int line;
        const char *label;
        uint16_t format;
        uint16_t value;
        uint32_t plane;
        uint16_t want;
    } rows[] = {
        {__LINE__, "4 DCS, dark 0", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, 0, 0, 12491 / 2 + 7},
        {__LINE__, "4 DCS, dark 1", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, 1, 3, 12491 / 2 + 7},
        {__LINE__, "4 DCS, saturated 4094", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, 4094, 1, 12491 / 2 + 7},
        {__LINE__, "4 DCS, saturated 4095", FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4, 4095, 2, 12491 / 2 + 7},
        {__LINE__, "2 DCS pairs, saturated", FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2, 4095, 1, EPC_DIST_INVALID},
        {__LINE__, "2 DCS pairs, dark", FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2, 0, 0, EPC_DIST_INVALID},
        {__LINE__, "1 DCS pairs, saturated", FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1, 4095, 0, EPC_DIST_INVALID},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        vzt::EpcRow row;
        row.p->f_param_offset_mm = 7;
        EpcLayout l;
        l.format = r.format;
        EpcFrame f = epc_frame(Scene::plane(8, 8, 2000.0, 900.0), CameraError{}, l, Capture{});
        const size_t n = 64, px = 2 * 8 + 5; // raw row 2 (an x row of a pair)
        f.raw[r.plane * n + px] = r.value;
        std::vector<uint16_t> dist(n);
        std::vector<uint32_t> amp(n, 1);
        const uint32_t code = (f.planes == 4 ? 0 : 0x100) | (f.planes == 4 ? 4 : f.planes == 2 ? 2 : 1);
        ASSERT_TRUE(epc_calc_dist_nocalib(&row.drv, dist.data(), amp.data(), f.raw.data(), 8, 8, code));
        EXPECT_EQ(dist[px], r.want);
        EXPECT_EQ(amp[px], 0u);
        EXPECT_NE(amp[px + 1], 0u); // its neighbour is untouched
    }
}

TEST(EpcPhysics, HdrMergeTakesTheValidExposure)
{
    // Amplitude 2400 on a background of 2048 saturates the first exposure;
    // the second (a quarter of it) is valid: merged, every pixel is valid.
    const Scene s = Scene::plane(320, 240, 4000.0, 2400.0);
    EpcLayout l;
    l.hdr = true;
    const EpcFrame f = epc_frame(s, CameraError{}, l, Capture{});
    for (uint16_t intg : {100, EPC_HDR_INTG_NO_MERGE}) {
        SCOPED_TRACE(intg == 100 ? "merge" : "marker value: no merge");
        vzt::EpcRow row;
        row.p->f_en_hdr = 1;
        row.p->f_param_hdr_intg = intg;
        const std::vector<uint16_t> out = decode(row, f, 1);
        size_t zero = 0;
        Worst wst;
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i] == 0)
                zero++;
            else
                wst.add(out[i] - s.dist_mm[i], i);
        }
        if (intg == 100) {
            EXPECT_EQ(zero, 0u);
            EXPECT_LE(wst.err, budget_mm(12000000, row.p->range_mm, 600, 4000));
        } else {
            EXPECT_EQ(zero, out.size() / 2); // the saturated rows stay invalid
        }
    }
}

} // namespace
