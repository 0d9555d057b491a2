// Gaussian filters: the binomial against an OpenCV correlation, the
// recursive Gaussian against a double-precision transliteration of the
// recursion and the shape of its impulse response, and the vector paths
// against the scalar ones to the bit.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "algo/vz_cpu.h"
#include "algo/vz_gauss.h"
#include "base/vz_conv.h"
#include "log_capture.h"
#include "test_images.h"
#include "vzalgo.h"

namespace {

using vzt::random_u16;

// Young - van Vliet recursion in double precision with the coefficients
// from the published formulas, horizontal then vertical, replicated edges.
std::vector<double> iir_ref(const std::vector<float> &src, int w, int h, double sigma)
{
    // From sigma 2.5 up q comes from the linear fit, below it from the square-root one. For any
    // sigma under 2.5 the square root's argument stays above 0.32, so it is never negative.
    double q = sigma >= 2.5 ? 0.98711 * sigma - 0.9633
                            : 3.97156 - 4.14554 * std::sqrt(1 - 0.26891 * sigma);
    double b0 = 1.57825 + 2.44413 * q + 1.4281 * q * q + 0.422205 * q * q * q;
    double b1 = (2.44413 * q + 2.85619 * q * q + 1.26661 * q * q * q) / b0;
    double b2 = -(1.4281 * q * q + 1.26661 * q * q * q) / b0;
    double b3 = 0.422205 * q * q * q / b0;
    // B is one minus the feedback weights, so B + b1 + b2 + b3 = 1. That gives each pass a gain of
    // one for a constant line.
    double B = 1 - (b1 + b2 + b3);
    auto line = [&](std::vector<double> &v) {
        const int n = (int)v.size();
        // Each buffer holds three extra slots of history: f ahead of the first sample, o after the
        // last.
        std::vector<double> f(n + 3), o(n + 3);
        // Seeding the history with v[0] replicates the left edge. A constant line then yields that
        // constant at every f, because the weights sum to 1.
        f[0] = f[1] = f[2] = v[0];
        // Causal pass: f[i + 3] is the output for sample i, built from the input and the three
        // preceding outputs.
        for (int i = 0; i < n; i++)
            f[i + 3] = B * v[i] + b1 * f[i + 2] + b2 * f[i + 1] + b3 * f[i];
        // The backward pass starts from the last causal output, f[n + 2] (sample n - 1), repeated
        // three times to replicate the right edge.
        o[n] = o[n + 1] = o[n + 2] = f[n + 2];
        // Anticausal pass: it reads the causal result f[i + 3] of sample i and the three outputs
        // already computed to its right.
        for (int i = n - 1; i >= 0; i--)
            o[i] = B * f[i + 3] + b1 * o[i + 1] + b2 * o[i + 2] + b3 * o[i + 3];
        for (int i = 0; i < n; i++)
            v[i] = o[i];
    };
    // The image is copied into doubles, so both directions run in double precision and src is left
    // as it was.
    std::vector<double> img(src.begin(), src.end());
    for (int y = 0; y < h; y++) {
        std::vector<double> r(img.begin() + (size_t)y * w, img.begin() + (size_t)(y + 1) * w);
        line(r);
        std::copy(r.begin(), r.end(), img.begin() + (size_t)y * w);
    }
    // Columns are gathered with stride w into a contiguous vector, because line() only works on
    // contiguous data.
    for (int x = 0; x < w; x++) {
        std::vector<double> c(h);
        for (int y = 0; y < h; y++)
            c[y] = img[(size_t)y * w + x];
        line(c);
        for (int y = 0; y < h; y++)
            img[(size_t)y * w + x] = c[y];
    }
    return img;
}

TEST(Gauss, BinomialEqualsClampedCorrelationShiftedByFour)
{
    // Each row's own line number serves both as the trace label and as the seed for random_u16.
    struct {
        int line, w, h, lo, hi;
    } rows[] = {
        {__LINE__, 2, 2, 0, 65535},   {__LINE__, 3, 2, 0, 65535}, {__LINE__, 2, 7, 0, 65535},
        {__LINE__, 17, 5, 0, 65535},  {__LINE__, 25, 3, 60000, 65535},
        {__LINE__, 641, 31, 0, 65535}, {__LINE__, 9, 9, 0, 3},
    };
    // The binomial weights sum to 16, so shifting the correlation right by 4 divides by 16 with
    // truncation.
    cv::Mat k = (cv::Mat_<float>(3, 3) << 1, 2, 1, 2, 4, 2, 1, 2, 1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        auto src = random_u16(r.w, r.h, r.line, r.lo, r.hi);
        cv::Mat s(r.h, r.w, CV_16U, src.data()), f;
        // The largest sum, 16 * 65535 = 1048560, is below 2^24, so the CV_32F result holds every
        // sum exactly before the integer shift.
        cv::filter2D(s, f, CV_32F, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        std::vector<uint16_t> want(src.size());
        for (int y = 0; y < r.h; y++)
            for (int x = 0; x < r.w; x++)
                want[(size_t)y * r.w + x] = (uint16_t)((uint32_t)f.at<float>(y, x) >> 4);

        // dst is prefilled with 7, so any pixel the filter fails to write shows up as a mismatch.
        std::vector<uint16_t> dst(src.size(), 7);
        // The whole-image form reports the number of rows it filtered, which is h here.
        EXPECT_EQ(vz_gauss2d_u16_k3(dst.data(), src.data(), r.w, r.h), r.h);
        EXPECT_EQ(dst, want);
        std::fill(dst.begin(), dst.end(), 7);
        // The row-range form filters rows [0, h), so it must match the whole-image result.
        vz_gauss2d_u16_k3_rows_c(dst.data(), src.data(), r.w, r.h, 0, r.h);
        EXPECT_EQ(dst, want);
        if (vz_cpu_sse41()) {
            std::fill(dst.begin(), dst.end(), 7);
            vz_gauss2d_u16_k3_rows_sse41(dst.data(), src.data(), r.w, r.h, 0, r.h);
            EXPECT_EQ(dst, want);
        }
    }
}

TEST(Gauss, BinomialRefusesSmallOrNegativeSizes)
{
    std::vector<uint16_t> src(64, 100), dst(64, 7);
    vzt::LogCapture log;
    // Widths or heights below 2, zero sizes and negative sizes are all refused with -22.
    for (auto wh : {std::pair<int, int>{1, 5}, {5, 1}, {0, 0}, {-4, 8}, {8, -4}}) {
        EXPECT_EQ(vz_gauss2d_u16_k3(dst.data(), src.data(), wh.first, wh.second), -22);
    }
    EXPECT_EQ(vz_gauss2d_u16_k3(nullptr, src.data(), 8, 8), -22);
    // None of the refused calls wrote to dst.
    EXPECT_EQ(dst, std::vector<uint16_t>(64, 7));
    EXPECT_TRUE(log.has("[ERR][vz_gauss2d_u16_k3] wrong parameter:w/h=1/5\n"));
}

TEST(Gauss, RecursiveCoefficients)
{
    // Below 0.5 (and NaN) the fixed coefficients of sigma 0.5 apply; from
    // 0.5 the square-root formula, which differs in the seventh decimal.
    vz_gauss_coef_t fixed, c;
    vz_gauss_iir_coef(0.1f, &fixed);
    EXPECT_EQ(fixed.B, 0.840293169f);
    EXPECT_EQ(fixed.b1, 0.170402005f);
    EXPECT_EQ(fixed.b2, -0.0110350391f);
    EXPECT_EQ(fixed.b3, 0.000339835882f);
    // memcmp demands identical bits, so a NaN or negative sigma must not leak into any
    // coefficient.
    for (float s : {0.3f, -1.0f, NAN}) {
        vz_gauss_iir_coef(s, &c);
        EXPECT_EQ(std::memcmp(&c, &fixed, sizeof c), 0) << s;
    }
    vz_gauss_iir_coef(0.5f, &c);
    // EXPECT_FLOAT_EQ allows a few ULPs, while the EXPECT_NE that follows proves the bits really
    // differ from the fixed set.
    EXPECT_FLOAT_EQ(c.B, 0.840293288f);
    EXPECT_FLOAT_EQ(c.b1, 0.170401901f);
    EXPECT_NE(c.B, fixed.B);
    for (float s : {0.5f, 1.0f, 2.4999f, 2.5f, 3.0f, 10.0f, 50.0f}) {
        vz_gauss_iir_coef(s, &c);
        // Exact equality holds only if B is computed as this same float expression of the other
        // three.
        EXPECT_EQ(c.B, 1.0f - (c.b1 + c.b2 + c.b3)) << s;
    }
    // The linear formula for q takes over at 2.5 (q 1.5045 there, 1.5984 from
    // the square-root formula just below).
    vz_gauss_coef_t a;
    vz_gauss_iir_coef(2.4999f, &a);
    vz_gauss_iir_coef(2.5f, &c);
    // b1 jumps from about 1.508 to 1.456 across the switch.
    EXPECT_NEAR(a.b1, 1.5082, 1e-3);
    EXPECT_NEAR(c.b1, 1.4564, 1e-3);
}

TEST(Gauss, RecursiveEqualsDoublePrecisionRecursion)
{
    struct {
        int line, w, h;
        float sigma;
    } rows[] = {
        {__LINE__, 1, 1, 1.0f},  {__LINE__, 1, 9, 2.0f},   {__LINE__, 9, 1, 2.0f},
        {__LINE__, 5, 3, 0.7f},  {__LINE__, 33, 17, 3.0f}, {__LINE__, 64, 48, 1.0f},
        {__LINE__, 31, 45, 8.0f}, {__LINE__, 7, 6, 2.5f},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        // With inputs up to 10000, the tolerance below amounts to 0.1 in absolute terms.
        auto s16 = random_u16(r.w, r.h, r.line, 0, 10000);
        std::vector<float> src(s16.begin(), s16.end()), dst(src.size());
        auto want = iir_ref(src, r.w, r.h, r.sigma);
        // Runs the scalar path, and also the SSE4.1 path when vz_cpu_sse41() returns 1.
        for (int sse = 0; sse <= vz_cpu_sse41(); sse++) {
            vz_gauss2d_iir_f32_path(dst.data(), src.data(), r.w, r.h, r.sigma, sse);
            for (size_t i = 0; i < dst.size(); i++)
                ASSERT_NEAR(dst[i], want[i], 1e-5 * 10000) << i; // float rounding, values <= 10000
        }
    }
}

TEST(Gauss, ImpulseResponseSpreadFollowsSigma)
{
    // An odd size puts the impulse at the exact centre (c = 80), leaving 80 pixels on each side.
    // That is ten sigmas even at sigma 8, so almost no mass reaches the edges.
    const int n = 161, c = n / 2;
    double prev = 0;
    for (float sigma : {1.0f, 2.0f, 3.0f, 5.0f, 8.0f}) {
        std::vector<float> img((size_t)n * n, 0.0f);
        img[(size_t)c * n + c] = 1.0f;
        // Filters in place: dst and src are the same buffer.
        vz_gauss2d_iir_f32(img.data(), img.data(), n, n, sigma);
        double sum = 0, var = 0;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                double v = img[(size_t)y * n + x];
                sum += v;
                // Only the spread along x is measured, as the second moment about the centre
                // column.
                var += v * (x - c) * (x - c);
            }
        var /= sum;
        // The sum stays near 1 because every pass has unit gain.
        EXPECT_NEAR(sum, 1.0, 1e-3) << sigma;
        // The 1995 fit runs wide of the true Gaussian: by ~24% at sigma 1, ~10% from 5 up.
        EXPECT_GE(std::sqrt(var), sigma);
        EXPECT_LE(std::sqrt(var), 1.3 * sigma);
        EXPECT_GT(var, prev);
        prev = var;
    }
}

TEST(Gauss, Recursive16BitTruncatesTheFloatResult)
{
    const int w = 37, h = 23;
    auto src = random_u16(w, h, 5, 0, 65535);
    std::vector<float> f(src.begin(), src.end());
    vz_gauss2d_iir_f32(f.data(), f.data(), w, h, 2.0f);
    std::vector<uint16_t> want(src.size()), dst(src.size());
    for (size_t i = 0; i < f.size(); i++)
        want[i] = (uint16_t)(int32_t)f[i];
    vz_gauss2d_iir_u16(dst.data(), src.data(), w, h, 2.0f);
    EXPECT_EQ(dst, want);
    // Filtering in place must give the same result as the separate-buffer call above.
    vz_gauss2d_iir_u16(src.data(), src.data(), w, h, 2.0f); // in place
    EXPECT_EQ(src, want);

    // A constant stays constant, or one below it (truncation of a sum of 1 - eps).
    for (uint16_t v : {1, 1000, 65535}) {
        std::vector<uint16_t> k((size_t)w * h, v), o(k.size());
        vz_gauss2d_iir_u16(o.data(), k.data(), w, h, 3.0f);
        for (uint16_t x : o)
            ASSERT_TRUE(x == v || x == v - 1) << x;
    }
}

TEST(Gauss, VectorPathsEqualScalarToTheBit)
{
    if (!vz_cpu_sse41())
        GTEST_SKIP() << "no SSE4.1";
    // A fixed seed gives the same sigma sequence on every run.
    std::mt19937 rng(11);
    for (int w = 1; w <= 17; w++)
        for (int h : {1, 3, 4, 5, 9, 17, 35}) { // groups of 16 and 4 rows, and the rest
            auto s16 = random_u16(w, h, (uint32_t)(w * 100 + h));
            std::vector<float> src(s16.begin(), s16.end()), a(src.size()), b(src.size());
            float sigma = std::uniform_real_distribution<float>(0.3f, 6.0f)(rng);
            // Path 0 is scalar and path 1 is the vector path.
            vz_gauss2d_iir_f32_path(a.data(), src.data(), w, h, sigma, 0);
            vz_gauss2d_iir_f32_path(b.data(), src.data(), w, h, sigma, 1);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << w << "x" << h;
            // In place equals out of place.
            vz_gauss2d_iir_f32_path(src.data(), src.data(), w, h, sigma, 1);
            ASSERT_EQ(std::memcmp(a.data(), src.data(), a.size() * sizeof(float)), 0);

            std::vector<uint16_t> ua(s16.size()), ub(s16.size());
            vz_gauss2d_iir_u16_path(ua.data(), s16.data(), w, h, sigma, 0);
            vz_gauss2d_iir_u16_path(ub.data(), s16.data(), w, h, sigma, 1);
            ASSERT_EQ(ua, ub) << w << "x" << h;
        }
    // The conversions keep the x86 meaning for NaN and out-of-range values.
    const float odd[] = {NAN, INFINITY, -1.5f, 65535.9f, 65536.0f, 70000.0f, 3e9f, -3e9f, 0.99f};
    uint16_t a[9], b[9];
    // The scalar conversion is given a scale of 1.0 so values pass unchanged; the vector one takes
    // no scale.
    vz_conv_f32_u16(a, odd, 9, 1.0f);
    vz_conv_f32_u16_sse41(b, odd, 9);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(Gauss, PublicFormsCheckTheShapes)
{
    const int w = 64, h = 48;
    auto src = random_u16(w, h, 3);
    std::vector<uint16_t> dst(src.size(), 7), want(src.size());
    vz_gauss2d_iir_u16(want.data(), src.data(), w, h, 1.5f);
    vzt::LogCapture log;
    // The public form takes height before width for each image. Here dst gets w, h while src gets
    // h, w, so the shapes disagree and nothing is written.
    vzalgo_gauss2d_iir_u16(dst.data(), w, h, src.data(), h, w, 1.5f); // swapped
    EXPECT_EQ(dst, std::vector<uint16_t>(src.size(), 7));
    EXPECT_TRUE(log.has("[vzalgo_gauss2d_iir_u16]wrong parameter: src wxh = 64x48, dst wxh = 48x64\n"));
    vzalgo_gauss2d_iir_u16(dst.data(), h, w, src.data(), h, w, 1.5f);
    EXPECT_EQ(dst, want);

    std::vector<float> fs(src.begin(), src.end()), fd(fs.size(), -1.0f), fw(fs.size());
    vz_gauss2d_iir_f32(fw.data(), fs.data(), w, h, 1.5f);
    // A destination one row taller than the source is refused the same way.
    vzalgo_gauss2d_iir_f32(fd.data(), h + 1, w, fs.data(), h, w, 1.5f);
    EXPECT_EQ(fd, std::vector<float>(fs.size(), -1.0f));
    vzalgo_gauss2d_iir_f32(fd.data(), h, w, fs.data(), h, w, 1.5f);
    EXPECT_EQ(fd, fw);

    // Negative and zero sizes do nothing (and allocate nothing).
    vz_gauss2d_iir_u16(dst.data(), src.data(), -w, h, 1.0f);
    vz_gauss2d_iir_f32(fd.data(), fs.data(), 0, h, 1.0f);
    // w * h * sizeof(float) exceeds any allocatable size. Comparing fd with fw afterwards shows
    // nothing was written.
    vz_gauss2d_iir_f32(fd.data(), fs.data(), INT32_MAX, INT32_MAX, 1.0f); // bytes overflow
    EXPECT_EQ(dst, want);
    EXPECT_EQ(fd, fw);
}

} // namespace
