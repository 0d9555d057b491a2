// Numeric fitting routines against independent references: numpy's lstsq /
// polyfit and scipy's Mahalanobis distance (computed once by
// scripts/calib_numeric_ref.py and committed as numbers), hand-worked cases,
// known slopes with gross outliers, and the lookup-table printers' goldens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

#include "calib/vz_math.h"
#include "vz_test_util.h"

#include "../data/calib/numeric_ref.inc"

namespace {

using vzt::stdout_of;

// Float results of a double computation: a few float ulps of the larger of
// the value and the scale of the data.
void expect_close(const float *got, const double *want, int k, double scale, int line)
{
    for (int j = 0; j < k; j++)
        EXPECT_NEAR(got[j], want[j], 2e-6 * std::max(std::fabs(want[j]), scale))
            << "coef " << j << ", row at line " << line;
}

TEST(MathLinearLSR, HandWorkedAndEmptyCases)
{
    const float xf[] = {1, 2, 3}, yf[] = {2, 4, 6};
    const uint16_t xu[] = {1, 2, 3}, yu[] = {5, 5, 5};
    float s, o, r;

    vz_math_linear_LSR_f32(xf, yf, 3, &s, &o, &r);
    EXPECT_EQ(s, 2.0f);
    EXPECT_EQ(o, 0.0f);
    EXPECT_EQ(r, 1.0f);

    // Constant y: slope 0, offset 5, r = 1 - 0/0.
    vz_math_linear_LSR_u16(xu, yu, 3, &s, &o, &r);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(o, 5.0f);
    EXPECT_TRUE(std::isnan(r));

    for (int n : {0, -1}) {
        s = o = r = 7.0f;
        vz_math_linear_LSR_f32(xf, yf, n, &s, &o, &r);
        EXPECT_TRUE(std::isnan(s) && std::isnan(o) && std::isnan(r)) << n;
        s = o = r = 7.0f;
        vz_math_linear_LSR_u16(xu, yu, n, &s, &o, &r);
        EXPECT_TRUE(std::isnan(s) && std::isnan(o) && std::isnan(r)) << n;
    }
}

TEST(MathLinearLSR, MatchesNumpyPolyfit)
{
    const int n = (int)(sizeof kLine_x / sizeof kLine_x[0]);
    float s, o, r;
    vz_math_linear_LSR_f32(kLine_x, kLine_y, n, &s, &o, &r);
    EXPECT_NEAR(s, kLine_slope, 1e-5);
    EXPECT_NEAR(o, kLine_offset, 1e-4);
    EXPECT_NEAR(r, kLine_r, 1e-5);

    // 16-bit x up to 60000: the integer sums need 64 bits, the determinants
    // their wrap-around reading.
    vz_math_linear_LSR_u16(kLineU_x, kLineU_y, n, &s, &o, &r);
    EXPECT_NEAR(s, kLineU_slope, 1e-6);
    EXPECT_NEAR(o, kLineU_offset, 1e-3);
    EXPECT_NEAR(r, kLineU_r, 1e-4); // r is summed in float
}

TEST(MathFit, MultipleAndPolynomialMatchNumpy)
{
    const int nf = (int)(sizeof kMlf_y / sizeof kMlf_y[0]);
    const int nu = (int)(sizeof kMlu_y / sizeof kMlu_y[0]);
    const int np = (int)(sizeof kPoly_y / sizeof kPoly_y[0]);
    struct Row {
        int line;
        int k;
        const double *want;
        double want_r;
        double scale;
        void (*run)(float *coef, float *r);
    } rows[] = {
        {__LINE__, 4, kMlf_c_plain, kMlf_r_plain, 1.0,
         [](float *c, float *r) { vz_math_multiple_linear_fit_f32(kMlf_x, kMlf_y, nullptr, nf, c, 4, r); }},
        {__LINE__, 4, kMlf_c_weighted, kMlf_r_weighted, 1.0,
         [](float *c, float *r) { vz_math_multiple_linear_fit_f32(kMlf_x, kMlf_y, kMlf_w, nf, c, 4, r); }},
        {__LINE__, 3, kMlu_c_plain, kMlu_r_plain, 10.0,
         [](float *c, float *r) { vz_math_multiple_linear_fit_u16(kMlu_x, kMlu_y, nullptr, nu, c, 3, r); }},
        {__LINE__, 3, kMlu_c_weighted, kMlu_r_weighted, 10.0,
         [](float *c, float *r) { vz_math_multiple_linear_fit_u16(kMlu_x, kMlu_y, kMlu_w, nu, c, 3, r); }},
        {__LINE__, 4, kPoly_c_plain, kPoly_r_plain, 1.0,
         [](float *c, float *r) { vz_math_polynomial_LSR_u16(kPoly_x, kPoly_y, nullptr, np, c, 4, r); }},
        {__LINE__, 4, kPoly_c_weighted, kPoly_r_weighted, 1.0,
         [](float *c, float *r) { vz_math_polynomial_LSR_u16(kPoly_x, kPoly_y, kPoly_w, np, c, 4, r); }},
        // Four samples, four coefficients: the cubic through them, r = 1.
        {__LINE__, 4, kPoly4_c, 1.0, 10.0,
         [](float *c, float *r) { vz_math_polynomial_LSR_u16(kPoly4_x, kPoly4_y, nullptr, 4, c, 4, r); }},
    };
    for (auto &row : rows) {
        float coef[8], r = -9.0f;
        std::fill(coef, coef + 8, -99.0f);
        row.run(coef, &r);
        expect_close(coef, row.want, row.k, row.scale, row.line);
        EXPECT_NEAR(r, row.want_r, 1e-5) << "line " << row.line;
        EXPECT_EQ(coef[row.k], -99.0f) << "wrote past coef[k-1], line " << row.line;
        // r is optional.
        float again[8];
        row.run(again, nullptr);
        EXPECT_EQ(again[0], coef[0]) << "line " << row.line;
    }
}

// Weights enter the normal equations as a vector: a weighted fit of 65535
// samples needs a few megabytes, never the 65535 x 65535 diagonal matrix
// (34 GB). Run in a child whose address space is capped 256 MB above what
// it maps (no cap under the sanitizers: there the fit only has to be right).
// Exact data: y = 2 + 3 x1 + 2 x2 at any weights.
void weighted_fit_of_65535()
{
    const int32_t n = 65535;
    std::vector<uint16_t> x(2 * (size_t)n), y(n);
    std::vector<float> w(n);
    for (int32_t i = 0; i < n; i++) {
        x[i] = (uint16_t)(i % 1000);
        x[n + i] = (uint16_t)(i / 100);
        y[i] = (uint16_t)(2 + 3 * x[i] + 2 * x[n + i]);
        w[i] = 1.0f + (float)(i % 7);
    }
    vzt::cap_address_space(256u << 20);
    float c[3] = {0, 0, 0}, r = 0;
    vz_math_multiple_linear_fit_u16(x.data(), y.data(), w.data(), n, c, 3, &r);
    const bool ok = std::fabs(c[0] - 2.0f) < 1e-3f && std::fabs(c[1] - 3.0f) < 1e-5f &&
                    std::fabs(c[2] - 2.0f) < 1e-5f && std::fabs(r - 1.0f) < 1e-6f;
    if (!ok)
        std::fprintf(stderr, "coef %g %g %g r %g\n", c[0], c[1], c[2], r);
    std::exit(ok ? 0 : 1);
}

TEST(MathFitDeathTest, WeightedFitOf65535SamplesInMegabytes)
{
    EXPECT_EXIT(weighted_fit_of_65535(), ::testing::ExitedWithCode(0), "");
}

TEST(MathFit, RefusedArgumentsWriteNothing)
{
    const float x[] = {1, 2, 3, 4}, y[] = {1, 2, 3, 5};
    const uint16_t xu[] = {1, 2, 3, 4}, yu[] = {1, 2, 3, 5};
    struct Row {
        int line;
        void (*run)(const float *x, const float *y, const uint16_t *xu, const uint16_t *yu,
                    float *coef, float *r);
    } rows[] = {
        {__LINE__, [](const float *x, const float *y, const uint16_t *, const uint16_t *, float *c,
                      float *r) { vz_math_multiple_linear_fit_f32(x, y, nullptr, 4, c, 1, r); }},
        {__LINE__, [](const float *, const float *y, const uint16_t *, const uint16_t *, float *c,
                      float *r) { vz_math_multiple_linear_fit_f32(nullptr, y, nullptr, 4, c, 2, r); }},
        {__LINE__, [](const float *x, const float *y, const uint16_t *, const uint16_t *, float *c,
                      float *r) { vz_math_multiple_linear_fit_f32(x, y, nullptr, 0, c, 2, r); }},
        {__LINE__, [](const float *, const float *, const uint16_t *xu, const uint16_t *yu, float *c,
                      float *r) { vz_math_multiple_linear_fit_u16(xu, yu, nullptr, 4, c, 1, r); }},
        {__LINE__, [](const float *, const float *, const uint16_t *xu, const uint16_t *, float *c,
                      float *r) { vz_math_polynomial_LSR_u16(xu, nullptr, nullptr, 4, c, 2, r); }},
        {__LINE__, [](const float *, const float *, const uint16_t *xu, const uint16_t *yu, float *c,
                      float *r) { vz_math_polynomial_LSR_u16(xu, yu, nullptr, 4, c, 0, r); }},
    };
    for (auto &row : rows) {
        float coef[4] = {-7, -7, -7, -7}, r = -7;
        row.run(x, y, xu, yu, coef, &r);
        for (float c : coef)
            EXPECT_EQ(c, -7.0f) << "line " << row.line;
        EXPECT_EQ(r, -7.0f) << "line " << row.line;
    }

    float coef[3] = {-7, -7, -7}, r = -7;
    int32_t cnt = 5;
    std::string out = stdout_of([&] {
        vz_math_multiple_linear_fit_outlier_remove_f32(x, y, nullptr, 1, coef, 2, &r, nullptr, &cnt,
                                                       0.1f, 3, 0.99f);
    });
    EXPECT_EQ(out, " vz_math_multiple_linear_fit_outlier_remove_f32 parameter error\n");
    EXPECT_EQ(coef[0], -7.0f);
    EXPECT_EQ(cnt, 5);
}

// Two identical regressors (and too few samples) make the normal equations
// singular; LDLT still gives finite coefficients that reproduce the data.
TEST(MathFit, SingularSystemGivesFiniteCoefficients)
{
    std::vector<float> x, y;
    for (int i = 0; i < 10; i++)
        x.push_back((float)i);
    x.insert(x.end(), x.begin(), x.end()); // regressor 2 = regressor 1
    for (int i = 0; i < 10; i++)
        y.push_back(3.0f + 4.0f * (float)i);
    float c[3], r;
    vz_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, 10, c, 3, &r);
    for (float v : c)
        EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(c[0], 3.0f, 1e-4);
    EXPECT_NEAR(c[1] + c[2], 4.0f, 1e-4);
    EXPECT_NEAR(r, 1.0f, 1e-6);

    // Two samples, four coefficients.
    const uint16_t xu[] = {2, 5}, yu[] = {10, 40};
    float cp[4];
    vz_math_polynomial_LSR_u16(xu, yu, nullptr, 2, cp, 4, &r);
    for (float v : cp)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(MathMahalanobis, MatchesScipy)
{
    struct Row {
        int line;
        const float *x, *y;
        const double *d;
        int n, k;
    } rows[] = {
        {__LINE__, kMaha2v_x, kMaha2v_y, kMaha2v_d, 19, 1},
        {__LINE__, kMaha4v_x, kMaha4v_y, kMaha4v_d, 40, 3},
    };
    for (auto &row : rows) {
        std::vector<float> d(row.n + 1, -1.0f);
        vz_mach_maha_dist_vec2avg_f32(row.x, row.y, row.n, row.k, d.data());
        for (int i = 0; i < row.n; i++)
            EXPECT_NEAR(d[i], row.d[i], 1e-5 * std::max(1.0, row.d[i])) << i << ", line " << row.line;
        EXPECT_EQ(d[row.n], -1.0f);
    }
}

// y = 2 + 3*x1 - 1.5*x2 with small noise and gross outliers at known
// positions.
struct OutlierData {
    std::vector<float> x, y;
    std::vector<int32_t> bad;
    int n;
};

OutlierData outlier_data(int n, std::vector<int32_t> bad, float noise = 0.05f)
{
    OutlierData d{{}, {}, bad, n};
    d.x.resize(2 * (size_t)n);
    d.y.resize((size_t)n);
    uint32_t s = 12345;
    auto rnd = [&s] { // LCG in [-1, 1)
        s = s * 1664525u + 1013904223u;
        return (float)(s >> 8) / 8388608.0f - 1.0f;
    };
    for (int i = 0; i < n; i++) {
        d.x[i] = 10.0f * rnd() + 20.0f;
        d.x[n + i] = 5.0f * rnd();
        d.y[i] = 2.0f + 3.0f * d.x[i] - 1.5f * d.x[n + i] + noise * rnd();
    }
    for (size_t j = 0; j < bad.size(); j++)
        d.y[bad[j]] += (j % 2 ? -1.0f : 1.0f) * 80.0f;
    return d;
}

TEST(MathOutlierFit, RecoversKnownSlopesFromGrossOutliers)
{
    OutlierData d = outlier_data(60, {7, 23, 41});
    float c[3], r;
    int32_t idx[16], cnt = 16;
    vz_math_multiple_linear_fit_outlier_remove_f32(d.x.data(), d.y.data(), nullptr, d.n, c, 3, &r,
                                                   idx, &cnt, 0.05f, 8, 0.9999f);
    EXPECT_NEAR(c[0], 2.0f, 0.05f);
    EXPECT_NEAR(c[1], 3.0f, 0.005f);
    EXPECT_NEAR(c[2], -1.5f, 0.005f);
    EXPECT_GE(r, 0.9999f);
    ASSERT_GE(cnt, 3);
    ASSERT_LE(cnt, 16);
    for (int32_t b : d.bad)
        EXPECT_NE(std::find(idx, idx + cnt, b), idx + cnt) << "outlier " << b << " not reported";

    // The same data through the plain fit is far off: the removal mattered.
    float cp[3];
    vz_math_multiple_linear_fit_f32(d.x.data(), d.y.data(), nullptr, d.n, cp, 3, nullptr);
    EXPECT_GT(std::fabs(cp[1] - 3.0f), 0.02f);

    // A smaller capacity receives the first reported numbers only, and the
    // full count.
    int32_t small[2] = {-1, -1}, small_cnt = 1;
    vz_math_multiple_linear_fit_outlier_remove_f32(d.x.data(), d.y.data(), nullptr, d.n, c, 3, &r,
                                                   small, &small_cnt, 0.05f, 8, 0.9999f);
    EXPECT_EQ(small_cnt, cnt);
    EXPECT_EQ(small[0], idx[0]);
    EXPECT_EQ(small[1], -1);
}

// With max_iter 2 and r short of the target, the reported list is exactly
// the first pass: n_rm = max(1, trunc(n * remove_ratio)) samples.
TEST(MathOutlierFit, RemovesNrmSamplesPerPass)
{
    struct Row {
        int line;
        int n;
        float ratio;
        int32_t want;
    } rows[] = {
        {__LINE__, 19, 0.05f, 1}, // 0.95 truncates to 0, raised to 1
        {__LINE__, 19, 0.20f, 3}, // 3.8
        {__LINE__, 40, 0.10f, 4},
        {__LINE__, 40, -1.0f, 1},
    };
    for (auto &row : rows) {
        OutlierData d = outlier_data(row.n, {1, 5, 9, 13}, 2.0f);
        float c[3], r;
        int32_t idx[40], cnt = 40;
        vz_math_multiple_linear_fit_outlier_remove_f32(d.x.data(), d.y.data(), nullptr, d.n, c, 3,
                                                       &r, idx, &cnt, row.ratio, 2, 1.5f);
        EXPECT_EQ(cnt, row.want) << "line " << row.line;
    }
}

// The endings in which the returned fit is the plain fit of all samples and
// nothing is reported: one iteration only, and a second fit whose r drops.
TEST(MathOutlierFit, EndingsThatKeepTheFirstFit)
{
    // A far point exactly on the line: it has the largest distance, and
    // removing it lowers SStot more than SSres, so r drops.
    std::vector<float> x, y;
    for (int i = 0; i < 12; i++) {
        x.push_back((float)i);
        y.push_back(2.0f * (float)i + ((i % 2) ? 1.5f : -1.5f));
    }
    x.push_back(100.0f);
    y.push_back(200.0f);
    const int n = (int)x.size();
    float plain[2], plain_r;
    vz_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, n, plain, 2, &plain_r);

    for (int max_iter : {1, 5}) {
        float c[2], r;
        int32_t idx[4], cnt = 4;
        vz_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, c, 2, &r,
                                                       idx, &cnt, 0.05f, max_iter, 0.99999f);
        EXPECT_NEAR(c[0], plain[0], 1e-5) << max_iter;
        EXPECT_NEAR(c[1], plain[1], 1e-6) << max_iter;
        EXPECT_FLOAT_EQ(r, plain_r) << max_iter;
        EXPECT_EQ(cnt, 0) << max_iter;
    }

    // Weights take part in every fit of the loop: one iteration returns the
    // weighted plain fit.
    std::vector<float> w(n);
    for (int i = 0; i < n; i++)
        w[i] = 0.25f + (float)(i % 4);
    float wplain[2], wplain_r, wc[2], wr;
    int32_t wcnt = 4;
    vz_math_multiple_linear_fit_f32(x.data(), y.data(), w.data(), n, wplain, 2, &wplain_r);
    vz_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), w.data(), n, wc, 2, &wr, nullptr,
                                                   &wcnt, 0.05f, 1, 0.99999f);
    EXPECT_GT(std::fabs(wplain[0] - plain[0]), 1e-3);
    EXPECT_NEAR(wc[0], wplain[0], 1e-5);
    EXPECT_NEAR(wc[1], wplain[1], 1e-6);
    EXPECT_FLOAT_EQ(wr, wplain_r);

    // No iteration at all: no fit to hand back.
    float c[2] = {1, 1}, r = 5;
    int32_t cnt = 4;
    vz_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, n, c, 2, &r, nullptr,
                                                   &cnt, 0.05f, 0, 0.9f);
    EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(cnt, 0);
}

// Reaching r_target right after a removal pass: the returned fit left those
// samples out, and they are reported.
TEST(MathOutlierFit, TargetReachedReportsTheLastPass)
{
    OutlierData d = outlier_data(30, {17});
    float c[3], r;
    int32_t idx[4], cnt = 4;
    vz_math_multiple_linear_fit_outlier_remove_f32(d.x.data(), d.y.data(), nullptr, d.n, c, 3, &r,
                                                   idx, &cnt, 0.01f, 8, 0.999f);
    ASSERT_EQ(cnt, 1);
    EXPECT_EQ(idx[0], 17);
    EXPECT_GE(r, 0.999f);
}

// A constant regressor makes the covariance singular: distances are NaN or
// infinite, yet the ranking (NaN last) and removal stay in bounds and the
// loop ends.
TEST(MathOutlierFit, SingularCovarianceStaysInBounds)
{
    std::vector<float> x(2 * 20), y(20);
    for (int i = 0; i < 20; i++) {
        x[i] = (float)i;
        x[20 + i] = 4.0f;
        y[i] = (float)(i * i % 7);
    }
    float c[3], r;
    int32_t idx[20], cnt = 20;
    vz_math_multiple_linear_fit_outlier_remove_f32(x.data(), y.data(), nullptr, 20, c, 3, &r, idx,
                                                   &cnt, 0.5f, 10, 2.0f);
    EXPECT_GE(cnt, 0);
    EXPECT_LE(cnt, 20);
    for (int i = 0; i < cnt; i++)
        EXPECT_TRUE(idx[i] >= 0 && idx[i] < 20);
}

TEST(MathMedian, PicksTheUpperMiddle)
{
    struct Row {
        int line;
        std::vector<int16_t> v;
        int16_t want;
    } rows[] = {
        {__LINE__, {50, -3, 7, 7, 1200, -32768, 9}, 7},       // 7 values: 4th smallest
        {__LINE__, {6, 1, 5, 2, 4, 3}, 4},                    // even count: upper middle
        {__LINE__, {-321}, -321},
        {__LINE__, {32767, 32767, 32767}, 32767},             // the start value itself
        {__LINE__, {-5, -5, 3, -5, 3}, -5},
        {__LINE__, {}, 0},
    };
    for (auto &row : rows)
        EXPECT_EQ(vz_math_get_median_i16(row.v.data(), (uint8_t)row.v.size()), row.want)
            << "line " << row.line;
    std::vector<int16_t> big(255);
    for (int i = 0; i < 255; i++)
        big[i] = (int16_t)((i * 97) % 255 - 100);
    EXPECT_EQ(vz_math_get_median_i16(big.data(), 255), 27); // 128th smallest of -100..154
}

TEST(MathLutPrint, MatchesGoldens)
{
    struct Row {
        int line;
        void (*print)(int32_t);
        int32_t n;
        const char *golden;
    } rows[] = {
        {__LINE__, vz_math_lut_print_arctan2, 20, "lut_atan2_20.txt"},
        {__LINE__, vz_math_lut_print_arctan2, 4096, "lut_atan2_4096.txt"},
        {__LINE__, vz_math_lut_print_sinf, 20, "lut_sin_20.txt"},
        {__LINE__, vz_math_lut_print_sinf, 4096, "lut_sin_4096.txt"},
    };
    for (auto &row : rows) {
        std::string want = vzt::read_file(std::string(VZ_TEST_DATA_DIR "/calib/") + row.golden);
        ASSERT_FALSE(want.empty()) << row.golden;
        EXPECT_EQ(stdout_of([&] { row.print(row.n); }), want) << "line " << row.line;
    }
    EXPECT_EQ(stdout_of([] { vz_math_lut_print_arctan2(0); }),
              "#define ARCTAN2_LUT_NUM 0\nconst uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n};\n");
}

} // namespace
