// Public colour maps: the eight output layouts (byte order and fill byte)
// against the palette table, the pixel count a destination allows, the
// equalisation switch, and IR images worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "algo/vz_cmap.h"
#include "vezor.h"

namespace {

// Each test runs between vezor_init and vezor_uninit, so a palette selected in one test starts
// from a fresh library in the next.
class Cmap : public testing::Test {
protected:
    void SetUp() override { vezor_init(""); }
    void TearDown() override { vezor_uninit(); }
};

// Palette entry k as 8-bit red, green, blue.
void entry(int pal, int k, int rgb[3])
{
    // Palette components are fractions that are scaled to 0 .. 255 and rounded to nearest; the
    // checks allow a difference of 1 for rounding inside the library.
    for (int c = 0; c < 3; c++)
        rgb[c] = (int)std::lround(vz_cmap_palettes[pal][k][c] * 255.0);
}

TEST_F(Cmap, LayoutsByteOrderAndFill)
{
    // A row gives the pixel size in bytes, the byte position of red, green and blue inside one
    // pixel, and the fill value expected at the position left over.
    struct Row {
        int line;
        vezor_cmap_outfmt_e fmt;
        int bytes, r, g, b, fill; // byte positions; fill -1: none
    } rows[] = {
        {__LINE__, VEZOR_CMAP_OUTFMT_RGB, 3, 0, 1, 2, -1},
        {__LINE__, VEZOR_CMAP_OUTFMT_RGBA, 4, 0, 1, 2, 255},
        {__LINE__, VEZOR_CMAP_OUTFMT_BGR, 3, 2, 1, 0, -1},
        {__LINE__, VEZOR_CMAP_OUTFMT_BGRA, 4, 2, 0, 1, 255}, // green first
        {__LINE__, VEZOR_CMAP_OUTFMT_RGB32, 4, 0, 1, 2, 0},
        {__LINE__, VEZOR_CMAP_OUTFMT_BGR32, 4, 2, 0, 1, 0}, // green first
        {__LINE__, VEZOR_CMAP_OUTFMT_ARGB, 4, 1, 2, 3, 255},
        {__LINE__, VEZOR_CMAP_OUTFMT_ABGR, 4, 3, 2, 1, 255},
    };
    // Value 100 over 0 .. 255 (and 1.0 over 0 .. 2.55) is palette entry 100;
    // 0 is at the minimum: black.
    const uint16_t su[2] = {100, 0};
    const float sf[2] = {1.0f, 0.0f};
    const vezor_cmap_cfg_t cfg = {VEZOR_CMAP_VIRIDIS, 0};
    int want[3];
    entry(VEZOR_CMAP_VIRIDIS, 100, want);
    for (const Row &r : rows) {
        for (bool f32 : {false, true}) {
            SCOPED_TRACE(testing::Message() << "line " << r.line << (f32 ? " f32" : " u16"));
            // Two pixels plus three 0xEE guard bytes, while only 2 * bytes is passed as the
            // destination size; for RGBA that is 11 bytes allocated and 8 allowed.
            std::vector<uint8_t> dst(2 * r.bytes + 3, 0xEE);
            // Both source types must give the same layout: 1.0 over 0 .. 2.55 sits at the same
            // fraction of its range as 100 over 0 .. 255.
            int n = f32 ? vezor_cmap_dist_f32_to_RGB(dst.data(), 2 * r.bytes, sf, 2, r.fmt, 0.0f, 2.55f, &cfg)
                        : vezor_cmap_dist_u16_to_RGB(dst.data(), 2 * r.bytes, su, 2, r.fmt, 0, 255, &cfg);
            ASSERT_EQ(n, 2);
            const int pos[3] = {r.r, r.g, r.b};
            for (int c = 0; c < 3; c++) {
                EXPECT_NEAR(dst[pos[c]], want[c], 1) << "channel " << c;
                // The second sample is at the range minimum, so the three colour bytes of the
                // pixel starting at offset bytes must all be zero.
                EXPECT_EQ(dst[r.bytes + pos[c]], 0) << "black, channel " << c;
            }
            if (r.fill >= 0) {
                // The positions 0 to 3 add up to 6, so in a 4-byte pixel the fill sits at 6 minus
                // the three colour positions; ARGB has 1 + 2 + 3, which leaves 0. Only the 4-byte
                // rows give a fill of 0 or more.
                int f = 6 - r.r - r.g - r.b; // the one position left
                EXPECT_EQ(dst[f], r.fill);
                EXPECT_EQ(dst[r.bytes + f], r.fill);
            }
            for (size_t i = 2 * r.bytes; i < dst.size(); i++)
                EXPECT_EQ(dst[i], 0xEE) << "byte " << i << " past the destination";
        }
    }
}

TEST_F(Cmap, PixelCountArgumentsAndPaletteSelection)
{
    const uint16_t src[5] = {10, 20, 30, 40, 50};
    std::vector<uint8_t> dst(16, 0xEE);
    // 10 bytes hold three whole RGB pixels in 9 bytes, and a fourth would need bytes 9 to 11, so 3
    // is returned and byte 9 keeps its guard value.
    EXPECT_EQ(vezor_cmap_dist_u16_to_RGB(dst.data(), 10, src, 5, VEZOR_CMAP_OUTFMT_RGB, 0, 60, nullptr), 3);
    EXPECT_EQ(dst[9], 0xEE) << "a pixel that does not fit whole is not written";
    std::fill(dst.begin(), dst.end(), 0xEE);
    // The 16 bytes would fit four RGBA pixels, but there are only two samples, so the smaller
    // limit, 2, is returned and the third pixel at byte 8 is not written.
    EXPECT_EQ(vezor_cmap_dist_u16_to_RGB(dst.data(), 16, src, 2, VEZOR_CMAP_OUTFMT_RGBA, 0, 60, nullptr), 2);
    EXPECT_EQ(dst[8], 0xEE) << "count limits too";
    // Format 8 is one past the eight layouts of the first test. It gives -22, as does a null
    // source or destination, while a negative destination size gives 0 pixels.
    EXPECT_EQ(vezor_cmap_dist_u16_to_RGB(dst.data(), 16, src, 5, (vezor_cmap_outfmt_e)8, 0, 60, nullptr), -22);
    EXPECT_EQ(vezor_cmap_dist_u16_to_RGB(nullptr, 16, src, 5, VEZOR_CMAP_OUTFMT_RGB, 0, 60, nullptr), -22);
    EXPECT_EQ(vezor_cmap_dist_f32_to_RGB(dst.data(), 16, nullptr, 5, VEZOR_CMAP_OUTFMT_RGB, 0, 1, nullptr), -22);
    EXPECT_EQ(vezor_cmap_dist_u16_to_RGB(dst.data(), -4, src, 5, VEZOR_CMAP_OUTFMT_RGB, 0, 60, nullptr), 0);

    // An unknown palette number makes set return false, and a known one makes it return true,
    // after which get reports it.
    ASSERT_FALSE(vezor_cmap_palette_set((vezor_cmap_palette_e)64));
    ASSERT_TRUE(vezor_cmap_palette_set(VEZOR_CMAP_HOT));
    EXPECT_EQ(vezor_cmap_palette_get(), VEZOR_CMAP_HOT);
    // Without a configuration: the selected palette. With one: its own, and
    // the selection stays.
    const uint16_t top = 60;
    uint8_t px[3];
    int want[3];
    // The sample equals the range maximum 60, so it maps to the last entry, 255, of whichever
    // palette applies.
    vezor_cmap_dist_u16_to_RGB(px, 3, &top, 1, VEZOR_CMAP_OUTFMT_RGB, 0, 60, nullptr);
    entry(VEZOR_CMAP_HOT, 255, want);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(px[c], want[c], 1);
    const vezor_cmap_cfg_t jet = {VEZOR_CMAP_JET, 0};
    vezor_cmap_dist_u16_to_RGB(px, 3, &top, 1, VEZOR_CMAP_OUTFMT_RGB, 0, 60, &jet);
    entry(VEZOR_CMAP_JET, 255, want);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(px[c], want[c], 1);
    EXPECT_EQ(vezor_cmap_palette_get(), VEZOR_CMAP_HOT);
    // A configuration naming no palette maps with the selected one.
    const vezor_cmap_cfg_t bad = {(vezor_cmap_palette_e)99, 0};
    vezor_cmap_dist_u16_to_RGB(px, 3, &top, 1, VEZOR_CMAP_OUTFMT_RGB, 0, 60, &bad);
    entry(VEZOR_CMAP_HOT, 255, want);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(px[c], want[c], 1);
}

TEST_F(Cmap, EqualisationOnlyForOne)
{
    // Most values crowd the bottom of the range: equalisation spreads them.
    std::vector<uint16_t> u(400);
    std::vector<float> f(400);
    for (size_t i = 0; i < u.size(); i++) {
        u[i] = (uint16_t)(1 + i % 40 + (i % 50 == 0 ? 900 : 0));
        // The float samples are the same values divided by 1000 and mapped over 0 .. 1, so both
        // paths see the same distribution.
        f[i] = u[i] / 1000.0f;
    }
    auto map = [&](bool f32, uint8_t histeq) {
        std::vector<uint8_t> out(u.size() * 3);
        const vezor_cmap_cfg_t cfg = {VEZOR_CMAP_JET, histeq};
        int n = f32 ? vezor_cmap_dist_f32_to_RGB(out.data(), (int)out.size(), f.data(), (int)f.size(),
                                                 VEZOR_CMAP_OUTFMT_RGB, 0.0f, 1.0f, &cfg)
                    : vezor_cmap_dist_u16_to_RGB(out.data(), (int)out.size(), u.data(), (int)u.size(),
                                                 VEZOR_CMAP_OUTFMT_RGB, 0, 1000, &cfg);
        EXPECT_EQ(n, (int)u.size());
        return out;
    };
    for (bool f32 : {false, true}) {
        SCOPED_TRACE(f32 ? "f32" : "u16");
        // Only the value 1 turns equalisation on: 2 gives exactly the output of 0, while 1 changes
        // it.
        EXPECT_EQ(map(f32, 2), map(f32, 0));
        EXPECT_NE(map(f32, 1), map(f32, 0));
    }
}

TEST_F(Cmap, IrImages)
{
    struct Row {
        int line;
        const char *label;
        std::vector<uint16_t> src;
        int balance, dst_size;
        // The bytes after want in dst, which is sized src.size() + 2, must keep their 0xEE guards.
        std::vector<uint8_t> want; // then 0xEE guards
    } rows[] = {
        // d = 640 - (0 - 640) = 1280; 640 x 128 / 1280 = 64.
        {__LINE__, "640s at balance 0", {640, 640, 640}, 0, 3, {64, 64, 64}},
        // Mean 200 of the samples below 32768; d = 200.
        {__LINE__, "bright samples out of the mean", {100, 300, 40000}, 640, 3, {64, 192, 255}},
        // Mean 5 not above 700 - 640: d = 1.
        {__LINE__, "mean below the balance", {10, 1}, 700, 2, {255, 128}},
        {__LINE__, "nothing below 32768", {32768, 65535}, 0, 2, {255, 255}},
        {__LINE__, "destination shorter than count", {640, 640, 640}, 0, 2, {64, 64}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        std::vector<uint8_t> dst(r.src.size() + 2, 0xEE);
        // The return value is the sample count even when dst_size is shorter: the last row returns
        // 3 but writes only 2 bytes.
        EXPECT_EQ(vezor_cmap_gray_u16_to_IR(dst.data(), r.dst_size, r.src.data(), (int)r.src.size(), r.balance),
                  (int)r.src.size());
        std::vector<uint8_t> want = r.want;
        // The expected bytes are padded with guards to dst's length, so one comparison checks both
        // the pixels written and the bytes past dst_size.
        want.resize(dst.size(), 0xEE);
        EXPECT_EQ(dst, want);
    }
    // Floats: integer parts -300, 2, 640, mean 114, d = 114; -300 x 128 /
    // 114 = -336 keeps its low byte, 176.
    const float fs[3] = {-300.7f, 2.9f, 640.0f};
    uint8_t out[3];
    // With d = 114, 2.9 is cut to 2, and 2 x 128 / 114 truncates to 2; 640 gives 718, which is
    // written as 255.
    EXPECT_EQ(vezor_cmap_gray_f32_to_IR(out, 3, fs, 3, 640), 3);
    EXPECT_EQ(out[0], 176);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 255);
    // A zero count with a null source returns 0, while a null destination with three samples
    // returns -22.
    EXPECT_EQ(vezor_cmap_gray_u16_to_IR(out, 3, nullptr, 0, 0), 0) << "nothing to do";
    EXPECT_EQ(vezor_cmap_gray_f32_to_IR(nullptr, 3, fs, 3, 0), -22);
}

} // namespace
