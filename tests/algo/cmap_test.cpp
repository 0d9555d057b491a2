// Colour maps: palettes against matplotlib's published values, the computed
// table and vz_cmap_get_color, histogram equalisation worked by hand, and
// the scalar, SSE4.1 and look-up-table paths of the mapping compared bit
// for bit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algo/vz_cmap.h"
#include "algo/vz_cmap_px.h"
#include "vz_test_util.h"

namespace {

// Owns one colour-map context for a test: it is initialised with an n-entry computed table (30000
// unless given) and released in the destructor, so it is released even when an ASSERT leaves the
// test early.
struct Ctx {
    vz_cmap_ctx_t c{};
    explicit Ctx(int n = 30000) { vz_cmap_init(&c, n); }
    ~Ctx() { vz_cmap_uninit(&c); }
};

// Packs red into bits 0-7, green into 8-15 and blue into 16-23, the layout the computed table and
// vz_cmap_get_color are compared against; pack(0, 0, 127) is 0x7F0000.
uint32_t pack(int r, int g, int b)
{
    return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16);
}

// ---- palettes ----

TEST(CmapPalette, SampledRowsMatchMatplotlib)
{
    // Each row keeps its own __LINE__ so SCOPED_TRACE names the failing row.
    struct Row {
        int line;
        int pal;
        int entry;
        float r, g, b;
    };
    const Row rows[] = {
        {__LINE__, VEZOR_CMAP_JET, 0, 0, 0, 0.5f},
        {__LINE__, VEZOR_CMAP_JET, 128, 0.490196f, 1, 0.477546f},
        {__LINE__, VEZOR_CMAP_JET, 255, 0.5f, 0, 0},
        {__LINE__, VEZOR_CMAP_VIRIDIS, 0, 0.267004f, 0.004874f, 0.329415f},
        {__LINE__, VEZOR_CMAP_VIRIDIS, 128, 0.127568f, 0.566949f, 0.550556f},
        {__LINE__, VEZOR_CMAP_VIRIDIS, 255, 0.993248f, 0.906157f, 0.143936f},
        {__LINE__, VEZOR_CMAP_COOLWARM, 0, 0.229806f, 0.298718f, 0.753683f},
        {__LINE__, VEZOR_CMAP_COOLWARM, 128, 0.867428f, 0.864377f, 0.862602f},
        {__LINE__, VEZOR_CMAP_COOLWARM, 255, 0.705673f, 0.015556f, 0.150233f},
        {__LINE__, VEZOR_CMAP_NIPY_SPECTRAL, 0, 0, 0, 0},
        {__LINE__, VEZOR_CMAP_NIPY_SPECTRAL, 128, 0, 0.738531f, 0},
        {__LINE__, VEZOR_CMAP_NIPY_SPECTRAL, 255, 0.8f, 0.8f, 0.8f},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        // A palette entry is three floats, red, green and blue, each in 0..1, and each palette has
        // 256 entries, indexed 0 to 255.
        const float *e = vz_cmap_palettes[r.pal][r.entry];
        EXPECT_NEAR(e[0], r.r, 6e-7);
        EXPECT_NEAR(e[1], r.g, 6e-7);
        EXPECT_NEAR(e[2], r.b, 6e-7);
    }
    // Gray must be the plain ramp i/255 on all three channels, e.g. entry 51 is 0.2.
    for (int i = 0; i < 256; i++) {
        for (int ch = 0; ch < 3; ch++) {
            EXPECT_NEAR(vz_cmap_palettes[VEZOR_CMAP_GRAY][i][ch], i / 255.0, 1e-7) << i;
            // palette 0 is jet reversed
            EXPECT_EQ(vz_cmap_palettes[VEZOR_CMAP_EPC][i][ch],
                      vz_cmap_palettes[VEZOR_CMAP_JET][255 - i][ch]);
        }
    }
}

// Runs the generator script with --stdout and requires its output to equal the checked-in palette
// source byte for byte.
TEST(CmapPalette, DataFileRegeneratesFromScript)
{
    const std::string script = std::string(VZ_SOURCE_DIR) + "/scripts/gen_palettes.py";
    const std::string data = std::string(VZ_SOURCE_DIR) + "/src/algo/vz_cmap_palettes.cpp";
    // A failing import makes system return nonzero, and the test is skipped rather than failed.
    if (system("/usr/bin/python3 -c 'import matplotlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with matplotlib";
    FILE *p = popen(("/usr/bin/python3 " + script + " --stdout").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    // The pipe is drained in 64 KiB chunks until fread returns 0.
    char buf[65536];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, k);
    // pclose returns the script's exit status, so a script that fails stops the test before the
    // comparison.
    ASSERT_EQ(pclose(p), 0);
    // EXPECT_TRUE on == reports only the hint, not both full texts, when they differ.
    EXPECT_TRUE(out == vzt::read_file(data)) << "regenerate with scripts/gen_palettes.py";
}

// ---- context ----

TEST(CmapCtx, ComputedTableRunsBlueToRed)
{
    // With the default 30000 entries, the rows below sit at eighths of the table, 3750 entries
    // apart.
    Ctx ctx;
    ASSERT_NE(ctx.c.table, nullptr);
    struct Row {
        int entry;
        uint32_t rgb;
    };
    const Row rows[] = {{0, pack(0, 0, 127)},        {3750, pack(0, 0, 255)},
                        {7500, pack(0, 127, 255)},   {15000, pack(127, 255, 127)},
                        {22500, pack(255, 170, 0)},  {29999, pack(191, 0, 0)}};
    for (const Row &r : rows)
        EXPECT_EQ(ctx.c.table[r.entry], r.rgb) << r.entry;
    // A fresh context maps the range 0..4000 and starts on palette 0.
    EXPECT_EQ(ctx.c.range_min, 0.0f);
    EXPECT_EQ(ctx.c.range_max, 4000.0f);
    EXPECT_EQ(vz_cmap_get_palette(&ctx.c), 0u);
}

TEST(CmapCtx, GetColor)
{
    Ctx ctx;
    struct Row {
        int line;
        uint32_t palette;
        int value;
        uint32_t rgb;
    };
    // Worked with n = 30000: value 4000 gives 30000 - 30000 = entry 0, 2000 gives 30000 - 15000 =
    // entry 15000, and 1000 gives 30000 - 7500 = entry 22500, matching the computed-table rows of
    // the previous test.
    const Row rows[] = {
        {__LINE__, 0, 65300, 0},
        {__LINE__, 0, 65400, 0x8000FF},
        {__LINE__, 7, 65500, 0xFF0EA9},
        {__LINE__, 0, 0, 0},     // at the range's bottom
        {__LINE__, 0, 4001, 0},  // above its top
        {__LINE__, 0, -5, 0},
        // palette 0 reads the computed table backwards: n - trunc(d * n / 4000)
        {__LINE__, 0, 4000, pack(0, 0, 127)},
        {__LINE__, 0, 2000, pack(127, 255, 127)},
        {__LINE__, 0, 1000, pack(255, 170, 0)},
        // gray: 1000 is position 63.75, 0.75 of the way from 63 to 64
        {__LINE__, VEZOR_CMAP_GRAY, 1000, pack(64, 64, 64)},
        {__LINE__, VEZOR_CMAP_GRAY, 4000, pack(255, 255, 255)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        // vz_cmap_set_palette returns 1 when it accepts the palette.
        ASSERT_EQ(vz_cmap_set_palette(&ctx.c, r.palette), 1u);
        EXPECT_EQ(vz_cmap_get_color(&ctx.c, r.value), r.rgb);
    }
}

// Palette 63 is accepted and 64 refused with 0, and a refused call leaves the earlier palette in
// place.
TEST(CmapCtx, PaletteAndRangeSettings)
{
    Ctx ctx;
    EXPECT_EQ(vz_cmap_set_palette(&ctx.c, 63), 1u);
    EXPECT_EQ(vz_cmap_set_palette(&ctx.c, 64), 0u);
    EXPECT_EQ(vz_cmap_get_palette(&ctx.c), 63u);

    vz_cmap_set_range(&ctx.c, 3000, 1000); // order does not matter
    EXPECT_EQ(ctx.c.range_min, 1000.0f);
    EXPECT_EQ(ctx.c.range_max, 3000.0f);
    vz_cmap_set_range(&ctx.c, 500, 500); // no width: the range stays
    EXPECT_EQ(ctx.c.range_min, 1000.0f);
    EXPECT_EQ(ctx.c.range_max, 3000.0f);
    // With the range now 1000..3000, 3001 lies above the top and gives 0, while 2999 lies inside
    // and gives a colour.
    EXPECT_EQ(vz_cmap_get_color(&ctx.c, 3001), 0u);
    EXPECT_NE(vz_cmap_get_color(&ctx.c, 2999), 0u);

    // A NaN or infinite range must not send the look-up outside the tables.
    vz_cmap_set_range(&ctx.c, 0, std::numeric_limits<float>::infinity());
    // Palette 0 reads the computed table and palette 5 a 256-entry palette; 1 << 30 lies far
    // beyond any u16 value. No colour is checked, only that the calls return.
    for (uint32_t pal : {0u, 5u})
        for (int v : {1, 2000, 1 << 30}) {
            vz_cmap_set_palette(&ctx.c, pal);
            (void)vz_cmap_get_color(&ctx.c, v);
        }
    // A NaN lower bound with an upper bound of 10.
    vz_cmap_set_range(&ctx.c, std::nanf(""), 10);
    (void)vz_cmap_get_color(&ctx.c, 5);

    // Released and built again.
    vz_cmap_uninit(&ctx.c);
    // vz_cmap_uninit clears the table pointer, a null context is accepted, and a second init with
    // a 100-entry table resets the palette to 0.
    EXPECT_EQ(ctx.c.table, nullptr);
    vz_cmap_uninit(nullptr);
    vz_cmap_init(&ctx.c, 100);
    EXPECT_EQ(vz_cmap_get_palette(&ctx.c), 0u);
}

// ---- histogram equalisation ----

TEST(CmapHisteq, U16WorkedByHand)
{
    // min 0, max 8, 4 bins: step 2; samples 0, 8 and 9 are out of range.
    const uint16_t src[8] = {1, 2, 3, 5, 0, 8, 9, 6};
    struct Row {
        int line;
        // With oorz 1 the three out-of-range samples come out 0 and are left out of the counts, so
        // the total is 5; with oorz 0 they are counted in the end bins, so the total is 8.
        uint8_t oorz;
        uint16_t want[8];
    };
    const Row rows[] = {
        // counts 1 2 1 1 (+1 below, +2 above): table 8*cum/5 = 1 4 6 8
        {__LINE__, 1, {2, 4, 5, 7, 0, 0, 0, 8}},
        // all counted: counts 2 2 1 3, table 8*cum/8 = 2 4 5 8
        {__LINE__, 0, {3, 4, 4, 6, 2, 8, 8, 8}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        uint16_t dst[8];
        ASSERT_EQ(vz_cmap_histeq_u16(dst, src, 8, 0, 8, 4, r.oorz), 0);
        EXPECT_EQ(std::vector<uint16_t>(dst, dst + 8), std::vector<uint16_t>(r.want, r.want + 8));
        // in place gives the same
        uint16_t io[8];
        memcpy(io, src, sizeof io);
        ASSERT_EQ(vz_cmap_histeq_u16(io, io, 8, 0, 8, 4, r.oorz), 0);
        EXPECT_EQ(memcmp(io, dst, sizeof io), 0);
    }
}

TEST(CmapHisteq, U16WideProductsAndManyBins)
{
    // 70000 equal samples: range * cum = 65535 * 70000 needs 64 bits.
    std::vector<uint16_t> src(70000, 100), dst(70000);
    // All 70000 samples fall into one bin, whose cumulative count equals the total, so every
    // output reaches max 65535.
    ASSERT_EQ(vz_cmap_histeq_u16(dst.data(), src.data(), 70000, 0, 65535, 256, 1), 0);
    EXPECT_EQ(dst[0], 65535);
    EXPECT_EQ(dst[69999], 65535);

    // One bin per value: the above-range bin is number 65536; the sample
    // there must come out 0, not be taken for bin 0.
    const uint16_t s2[2] = {65535, 1};
    uint16_t d2[2] = {7, 7};
    ASSERT_EQ(vz_cmap_histeq_u16(d2, s2, 2, 0, 65535, 65535, 1), 0);
    EXPECT_EQ(d2[0], 0);
    EXPECT_EQ(d2[1], 65535);
}

// Large images are equalised per value class; the per-sample reference
// must give the same values.
TEST(CmapHisteq, U16PerClassEqualsPerSample)
{
    // A fixed seed makes each run draw the same samples.
    std::mt19937 rng(9);
    struct Row {
        int line;
        uint16_t min, max;
        int nbins;
    };
    // The rows cover a common range, a narrow one with 7 bins, one bin per value, zero width, an
    // inverted range, and 1000 bins over only five values.
    const Row rows[] = {{__LINE__, 0, 4000, 256},   {__LINE__, 300, 1200, 7},  {__LINE__, 0, 65535, 65535},
                        {__LINE__, 1000, 1000, 256}, {__LINE__, 3000, 100, 256}, {__LINE__, 5, 9, 1000}};
    for (const Row &r : rows)
        for (uint8_t oorz : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "line " << r.line << " oorz " << (int)oorz);
            const int n = 140000;
            std::vector<uint16_t> src(n), ref(n), got(n);
            for (int i = 0; i < n; i++)
                src[i] = (uint16_t)(rng() % 3 ? r.min + (int)(rng() % 5000) - 200 : rng());
            // Path 1 gives the per-sample result; path 0 returns to the default choice for the
            // call being checked.
            vz_cmap_force_path(1);
            ASSERT_EQ(vz_cmap_histeq_u16(ref.data(), src.data(), n, r.min, r.max, r.nbins, oorz), 0);
            vz_cmap_force_path(0);
            ASSERT_EQ(vz_cmap_histeq_u16(got.data(), src.data(), n, r.min, r.max, r.nbins, oorz), 0);
            EXPECT_TRUE(ref == got);
        }
}

TEST(CmapHisteq, F32WorkedByHand)
{
    // min 0, max 4, 2 bins of width 2; 5 is above the range.
    const float src[4] = {0.5f, 1.0f, 3.0f, 5.0f};
    float dst[4];
    ASSERT_EQ(vz_cmap_histeq_f32(dst, src, 4, 0, 4, 2, 1), 0);
    // t0 is about 2.6658 and t1 about 3.9987: bin 0 holds 0.5 and 1.0 (cum 2), bin 1 adds 3.0 (cum
    // 3), and 5.0 is left out of the total.
    const double t0 = 2 * 4 / 3.001, t1 = 3 * 4 / 3.001; // cum * range / (total + 0.001)
    EXPECT_NEAR(dst[0], t0 + 0.5 * (t1 - t0) * 0.5, 1e-5);
    EXPECT_NEAR(dst[1], t0 + 1.0 * (t1 - t0) * 0.5, 1e-5);
    EXPECT_NEAR(dst[2], t1, 1e-5);
    EXPECT_EQ(dst[3], 0.0f);
}

TEST(CmapHisteq, BadArgumentsAndDegenerateRanges)
{
    uint16_t u[4] = {1, 2, 3, 4};
    float f[5] = {1, 2, std::nanf(""), -std::numeric_limits<float>::infinity(), 3};
    // Null buffers, zero bins, 0xFFFFFFFF bins and one bin past VZ_CMAP_HISTEQ_MAX_BINS are each
    // refused with -22.
    EXPECT_EQ(vz_cmap_histeq_u16(nullptr, u, 4, 0, 8, 4, 1), -22);
    EXPECT_EQ(vz_cmap_histeq_u16(u, nullptr, 4, 0, 8, 4, 1), -22);
    EXPECT_EQ(vz_cmap_histeq_u16(u, u, 4, 0, 8, 0, 1), -22);
    EXPECT_EQ(vz_cmap_histeq_f32(f, f, 4, 0, 8, 0, 1), -22);
    EXPECT_EQ(vz_cmap_histeq_f32(f, f, 4, 0, 8, 0xFFFFFFFFu, 1), -22);
    EXPECT_EQ(vz_cmap_histeq_f32(f, f, 4, 0, 8, VZ_CMAP_HISTEQ_MAX_BINS + 1, 1), -22);

    // No width, inverted, infinite: defined results, nothing out of bounds.
    for (uint8_t oorz : {0, 1}) {
        uint16_t d[4];
        // Zero width (2, 2) and inverted (3, 1) ranges must still return 0.
        EXPECT_EQ(vz_cmap_histeq_u16(d, u, 4, 2, 2, 4, oorz), 0);
        EXPECT_EQ(vz_cmap_histeq_u16(d, u, 4, 3, 1, 4, oorz), 0);
        float g[5];
        for (float lo : {2.0f, 3.0f}) {
            // lo 2 gives zero width and lo 3 an inverted range; even with NaN and -inf among the
            // samples, no output may be NaN.
            EXPECT_EQ(vz_cmap_histeq_f32(g, f, 5, lo, 2, 4, oorz), 0);
            for (float v : g)
                EXPECT_FALSE(std::isnan(v));
        }
        EXPECT_EQ(vz_cmap_histeq_f32(g, f, 5, -std::numeric_limits<float>::infinity(), 2, 4, oorz), 0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address space capped in the child: the bin table cannot be had.
void histeq_without_memory()
{
    struct rlimit rl;
    // Caps the child's address space at 32 MiB.
    rl.rlim_cur = rl.rlim_max = 32u << 20;
    setrlimit(RLIMIT_AS, &rl);
    float src[4] = {1, 1, 1, 1}, dst[4];
    // With the maximum bin count the bin table cannot be allocated under the cap.
    vz_cmap_histeq_f32(dst, src, 4, 0, 2, VZ_CMAP_HISTEQ_MAX_BINS, 1);
}

TEST(CmapHisteqDeathTest, AllocationFailureExitsWithMinus3)
{
    // An exit code of -3 is reported modulo 256, as 253.
    EXPECT_EXIT(histeq_without_memory(), ::testing::ExitedWithCode(256 - 3), "");
}
#endif

// ---- mapping ----

// Round half up of a double-precision blend: an outside statement of
// "interpolate, times 255, + 0.5, truncate".
int blend(const float (*p)[3], int k, double frac, int ch)
{
    // frac 1 at k = 254 gives entry 255 exactly; a product of 127.5 becomes floor(128.0) = 128.
    return (int)std::floor((p[k][ch] * (1 - frac) + p[k + 1][ch] * frac) * 255.0 + 0.5);
}

TEST(CmapMap, U16Values)
{
    Ctx ctx;
    const float(*jet)[3] = vz_cmap_palettes[VEZOR_CMAP_JET];
    ASSERT_EQ(vz_cmap_set_palette(&ctx.c, VEZOR_CMAP_JET), 1u);
    // 0 sits at the range's bottom and maps to black; 4000 maps to the last entry; 2000 lands
    // halfway between entries 127 and 128; 65535, above the top, is clamped to the last entry
    // here, unlike vz_cmap_get_color, which returns 0 above the top.
    const uint16_t src[4] = {0, 4000, 2000, 65535};
    // BGRA-like layout: blue first, fill byte untouched.
    uint8_t out[16];
    memset(out, 0xAB, sizeof out);
    // Red is written at offset 2, green at 1 and blue at 0, with a stride of 4; the final 0 asks
    // for no equalisation.
    ASSERT_EQ(vz_cmap_u16_to_rgb(&ctx.c, src, 4, out + 2, out + 1, out, 4, 0, 4000, 0), 0);
    const int want[4][3] = {
        {0, 0, 0},
        {blend(jet, 254, 1, 0), blend(jet, 254, 1, 1), blend(jet, 254, 1, 2)},
        {blend(jet, 127, 0.5, 0), blend(jet, 127, 0.5, 1), blend(jet, 127, 0.5, 2)},
        {blend(jet, 254, 1, 0), blend(jet, 254, 1, 1), blend(jet, 254, 1, 2)},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // Only the halfway sample may differ by one step, since the blend lands near a rounding
        // edge there.
        EXPECT_NEAR(out[4 * i + 2], want[i][0], i == 2 ? 1 : 0);
        EXPECT_NEAR(out[4 * i + 1], want[i][1], i == 2 ? 1 : 0);
        EXPECT_NEAR(out[4 * i + 0], want[i][2], i == 2 ? 1 : 0);
        EXPECT_EQ(out[4 * i + 3], 0xAB);
    }
    EXPECT_EQ(out[4 + 2], 128); // jet's last entry is red 0.5: 127.5 rounds up

    // A null context, a null channel pointer, null source data or a null palette each return -22.
    EXPECT_EQ(vz_cmap_u16_to_rgb(nullptr, src, 4, out, out, out, 3, 0, 1, 0), -22);
    EXPECT_EQ(vz_cmap_u16_to_rgb(&ctx.c, src, 4, out, nullptr, out, 3, 0, 1, 0), -22);
    EXPECT_EQ(vz_cmap_f32_map_rgb(nullptr, 4, out, out, out, 3, 0, 1, jet), -22);
    EXPECT_EQ(vz_cmap_f32_map_rgb((const float *)src, 1, out, out, out, 3, 0, 1, nullptr), -22);
}

// When all values are equal, their bin's cumulative count equals the total, so equalisation sends
// them to the range's top, the colour that 4000 gets without it.
TEST(CmapMap, HisteqOfEqualValuesGivesTheTopEntry)
{
    Ctx ctx;
    std::vector<uint16_t> src(64, 2000);
    std::vector<uint8_t> eq(64 * 3), top(3);
    const uint16_t v4000 = 4000;
    ASSERT_EQ(vz_cmap_u16_to_rgb(&ctx.c, src.data(), 64, &eq[0], &eq[1], &eq[2], 3, 0, 4000, 1), 0);
    ASSERT_EQ(vz_cmap_u16_to_rgb(&ctx.c, &v4000, 1, &top[0], &top[1], &top[2], 3, 0, 4000, 0), 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(0, memcmp(&eq[3 * i], top.data(), 3)) << i;

    // The float table stops short of max by the 0.001 in its divisor:
    // 64 * 4 / 64.001.
    std::vector<float> fsrc(64, 2.0f);
    // 256 / 64.001 is about 3.99994, just under the top of 4.
    const float feq = (float)(64 * 4 / 64.001);
    ASSERT_EQ(vz_cmap_f32_to_rgb(&ctx.c, fsrc.data(), 64, &eq[0], &eq[1], &eq[2], 3, 0, 4, 1), 0);
    ASSERT_EQ(vz_cmap_f32_to_rgb(&ctx.c, &feq, 1, &top[0], &top[1], &top[2], 3, 0, 4, 0), 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(0, memcmp(&eq[3 * i], top.data(), 3)) << i;
}

// Every path on the same input; bytes compared whole, fill bytes included.
TEST(CmapMap, PathsAgreeBitForBit)
{
    std::mt19937 rng(5);
    const float inf = std::numeric_limits<float>::infinity();
    struct Range {
        int line;
        float min, max;
    };
    // Ranges include one of width 1, zero width, an inverted range, fractional bounds, and
    // infinite ends.
    const Range ranges[] = {{__LINE__, 0, 4000},   {__LINE__, 500, 501}, {__LINE__, 0, 65535},
                            {__LINE__, 1000, 1000}, {__LINE__, 3000, 100}, {__LINE__, 0.25f, 3.5f},
                            {__LINE__, -inf, 10},   {__LINE__, 0, inf}};
    // Sizes 1 to 17 cover every short remainder after whole vector groups, and 4099 covers a long
    // run with a remainder.
    std::vector<int> sizes;
    for (int n = 1; n <= 17; n++)
        sizes.push_back(n);
    sizes.push_back(4099);
    for (const Range &r : ranges) {
        for (int n : sizes) {
            for (int pal : {0, 7, 61}) {
                SCOPED_TRACE(testing::Message() << "line " << r.line << " n " << n << " pal " << pal);
                const float(*p)[3] = vz_cmap_palettes[pal];
                std::vector<uint16_t> u(n);
                std::vector<float> f(n);
                // Float samples reach 2 beyond each end of the range; an infinite end is replaced
                // by -10 or 5000.
                std::uniform_real_distribution<float> fd(r.min == -inf ? -10 : r.min - 2,
                                                         r.max == inf ? 5000 : r.max + 2);
                // The bounds are clamped into the u16 range and truncated: -inf becomes 0, inf
                // 65535, 0.25 becomes 0 and 3.5 becomes 3.
                const uint16_t umin = (uint16_t)std::fmax(0, std::fmin(r.min, 65535));
                const uint16_t umax = (uint16_t)std::fmax(0, std::fmin(r.max, 65535));
                // Samples near the range's start, counted from its clamped
                // form: -inf (or any negative start) has no integer value.
                for (int i = 0; i < n; i++) {
                    // One sample in four takes any value (rng() truncated to 16 bits); the rest
                    // lie within 4100 of umin.
                    u[i] = (uint16_t)(rng() % 4 == 0 ? rng() : (uint32_t)umin + rng() % 4100);
                    // About one float in nine is NaN.
                    f[i] = rng() % 9 == 0 ? std::nanf("") : fd(rng);
                }
                // Both buffers start filled with 0x5A, and the whole vectors are compared, so a
                // path that writes byte 2 of a pixel or past the last pixel also fails.
                std::vector<uint8_t> ref(4 * n + 4), got(4 * n + 4);
                // Path 1 fills ref; paths 2 and 3 fill got and must equal it.
                for (int path = 1; path <= 3; path++) {
                    std::vector<uint8_t> &o = path == 1 ? ref : got;
                    std::fill(o.begin(), o.end(), 0x5A);
                    vz_cmap_force_path(path);
                    // Red goes at offset 1, green at 0 and blue at 3, with a stride of 4; the
                    // palette is passed directly, without a context.
                    ASSERT_EQ(vz_cmap_f32_map_rgb(f.data(), n, &o[1], &o[0], &o[3], 4, r.min, r.max, p), 0);
                    if (path > 1) {
                        EXPECT_EQ(ref, got) << "f32 path " << path;
                    }
                }
                for (int path = 1; path <= 3; path++) {
                    std::vector<uint8_t> &o = path == 1 ? ref : got;
                    std::fill(o.begin(), o.end(), 0x5A);
                    vz_cmap_force_path(path);
                    // Each path gets a fresh context, built with a table size of 0.
                    vz_cmap_ctx_t ctx{};
                    vz_cmap_init(&ctx, 0);
                    vz_cmap_set_palette(&ctx, pal);
                    // RGB for even n, BGR for odd n
                    const int r0 = n % 2 ? 2 : 0;
                    ASSERT_EQ(vz_cmap_u16_to_rgb(&ctx, u.data(), n, &o[r0], &o[1], &o[2 - r0], 3, umin, umax, 0), 0);
                    vz_cmap_uninit(&ctx);
                    if (path > 1) {
                        EXPECT_EQ(ref, got) << "u16 path " << path;
                    }
                }
                // Path 0 returns to the default choice, so the tests that follow run unforced.
                vz_cmap_force_path(0);
            }
        }
    }
}

} // namespace
