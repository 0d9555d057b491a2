// The phase kernels' tables and lookups against their published check values
// and the C library's trigonometry.
#include "drv/vz_tof_lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

TEST(TofLut, SineTableIsTheSixDecimalTextReadBack)
{
    const float *lut = vz_tof_sin_lut();
    int differ = 0;
    for (int i = 0; i < VZ_TOF_SIN_LUT_NUM; i++) {
        const double exact = std::sin(2.0 * M_PI * i / VZ_TOF_SIN_LUT_NUM);
        // Within half a unit of the sixth decimal of the exact sine, plus the
        // float narrowing before the text was written.
        ASSERT_NEAR(lut[i], exact, 0.5e-6 + 1e-7) << i;
        if (lut[i] != (float)(std::round(exact * 1e6) / 1e6))
            differ++;
    }
    // Narrowing to float before writing the text moves 76 entries off the
    // exactly rounded six-decimal sine.
    EXPECT_EQ(differ, 76);
    EXPECT_EQ(lut[0], 0.0f);
    EXPECT_EQ(lut[2048], 1.0f);
    EXPECT_EQ(lut[6144], -1.0f);
}

TEST(TofLut, ArctangentTablesSpanTheFirstOctant)
{
    const uint16_t *a16 = vz_tof_atan_lut();
    const uint32_t *a32 = vz_tof_atan_lut32();
    EXPECT_EQ(a16[0], 0);
    EXPECT_EQ(a16[4095], 4096); // 45 degrees is an eighth of 32768
    for (int i = 0; i < VZ_TOF_ATAN_LUT_NUM; i++) {
        ASSERT_EQ(a32[i], a16[i]) << i;
        ASSERT_NEAR(a16[i], std::atan(i / 4095.0) * 32768.0 / (2 * M_PI), 0.5) << i;
        if (i) {
            ASSERT_GE(a16[i], a16[i - 1]) << i;
        }
    }
}

TEST(TofLut, PhaseOfPairs)
{
    const uint16_t *lut = vz_tof_atan_lut();
    struct {
        int line;
        const char *label;
        int32_t x, y, b, want;
    } rows[] = {
        {__LINE__, "positive x axis", 1, 0, 16384, 16384},
        {__LINE__, "negative x axis", -1, 0, 16384, 0},
        {__LINE__, "positive y axis", 0, 1, 16384, 24576},
        {__LINE__, "negative y axis", 0, -1, 16384, 8192},
        {__LINE__, "diagonal", 1, 1, 16384, 20480},
        {__LINE__, "origin", 0, 0, 16384, 16384},
        {__LINE__, "base 24576, y 0, x < 0", -5, 0, 24576, 8192},
        {__LINE__, "base 24576, y 0, x >= 0", 5, 0, 24576, 24576},
        {__LINE__, "base 0, diagonal", 1, 1, 0, 4096},
    };
    for (const auto &r : rows)
        EXPECT_EQ(vz_tof_phase(lut, r.x, r.y, r.b), r.want) << "line " << r.line << ": " << r.label;

    // Every octant against atan2 over the 12-bit difference range: the table
    // rounds to half a unit and the integer index truncates by at most one
    // table step (under 1.3 units).
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-8190, 8190);
    for (int k = 0; k < 200000; k++) {
        const int x = d(rng), y = d(rng);
        if (!x && !y)
            continue;
        double want = std::atan2((double)y, (double)x) * 32768.0 / (2 * M_PI) + 16384.0;
        const int got = vz_tof_phase(lut, x, y, 16384);
        double diff = std::fmod(got - want + 3 * 16384.0, 32768.0) - 16384.0;
        ASSERT_LE(std::fabs(diff), 1.8) << x << "," << y;
    }
}

TEST(TofLut, SineLookupAndTruncatingDivision)
{
    const float *lut = vz_tof_sin_lut();
    for (double a = -40.0; a < 40.0; a += 0.0137) {
        // Nearest of 8192 entries: at most half a step (pi / 8192) off.
        ASSERT_NEAR(vz_tof_sin(lut, (float)a), std::sin((float)a), M_PI / 8192 + 1e-6) << a;
    }
    EXPECT_EQ(vz_tof_sin(lut, -(float)M_PI / 2), -1.0f);
    EXPECT_EQ(vz_tof_sin(lut, NAN), 0.0f);
    EXPECT_EQ(vz_tof_sin(lut, 1e30f), 0.0f);
    EXPECT_EQ(vz_tof_div32768(32767), 0);
    EXPECT_EQ(vz_tof_div32768(-32767), 0);
    EXPECT_EQ(vz_tof_div32768(-32768), -1);
    EXPECT_EQ(vz_tof_div32768(-65537), -2);
    EXPECT_EQ(vz_tof_div32768(65536), 2);
}
