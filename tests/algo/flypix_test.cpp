// Fly-pixel, box and hole-filling filters against OpenCV: Sobel and
// filter2D gradients, ring-shaped correlations and ring-shaped dilations,
// all with replicated borders; hand-worked cases for the rest.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

#include "algo/vz_cpu.h"
#include "algo/vz_flypix.h"
#include "log_capture.h"

namespace {

typedef std::vector<uint16_t> img_t;

// Depth-like images: smooth ramps with steps, holes and wild values.
img_t scene(int w, int h, uint32_t seed, int maxv = 65535)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, maxv), pick(0, 9);
    img_t v((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int p = pick(rng);
            int base = (x < w / 2 ? 900 : 9000) + 7 * y + 3 * x;
            v[(size_t)y * w + x] = (uint16_t)(p == 0 ? 0 : p == 1 ? any(rng) : base + pick(rng));
        }
    return v;
}

cv::Mat as_f64(img_t &img, int w, int h)
{
    cv::Mat m;
    cv::Mat(h, w, CV_16U, img.data()).convertTo(m, CV_64F);
    return m;
}

const struct {
    int line, w, h;
} k_sizes[] = {
    {__LINE__, 2, 2}, {__LINE__, 3, 5}, {__LINE__, 7, 3}, {__LINE__, 17, 6}, {__LINE__, 29, 11},
    {__LINE__, 531, 4}, // more than one column chunk
};

TEST(FlyPix, ThreeByThreeMatchesSobelEnergy)
{
    for (const auto &s : k_sizes)
        for (int t : {32, 31, 0, 1, -3, 100000}) {
            SCOPED_TRACE(testing::Message() << s.line << " t=" << t);
            img_t src = scene(s.w, s.h, s.line), dst(src.size(), 7);
            cv::Mat f = as_f64(src, s.w, s.h), gx, gy;
            cv::Sobel(f, gx, CV_64F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
            cv::Sobel(f, gy, CV_64F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
            img_t want(src.size());
            for (int y = 0; y < s.h; y++)
                for (int x = 0; x < s.w; x++) {
                    int64_t d = src[(size_t)y * s.w + x];
                    int64_t a = (d * t * d) / 1024;
                    int64_t gxi = (int64_t)gx.at<double>(y, x), gyi = (int64_t)gy.at<double>(y, x);
                    int64_t e = (gxi * gxi + gyi * gyi) / 4;
                    want[(size_t)y * s.w + x] = a < e ? 0 : (uint16_t)d;
                }
            vz_flypix_u16_k3(dst.data(), src.data(), s.w, s.h, t);
            EXPECT_EQ(dst, want);
        }
}

TEST(FlyPix, FiveByFiveMatchesFilter2DEnergy)
{
    cv::Mat kx = (cv::Mat_<double>(1, 5) << 1, 1, 0, -1, -1);
    kx = cv::repeat(kx, 5, 1);
    cv::Mat ky = kx.t();
    for (const auto &s : k_sizes)
        for (int t : {32, 20, 0, 1, -3, 2147483647}) {
            SCOPED_TRACE(testing::Message() << s.line << " t=" << t);
            img_t src = scene(s.w + 9, s.h, s.line); // widths past the vector groups
            const int w = s.w + 9, h = s.h;
            cv::Mat f = as_f64(src, w, h), gx, gy;
            cv::filter2D(f, gx, CV_64F, kx, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            cv::filter2D(f, gy, CV_64F, ky, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            img_t want(src.size());
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    int64_t d = src[(size_t)y * w + x];
                    int64_t a = ((int64_t)t * d * d) >> 8;
                    int64_t gxi = (int64_t)gx.at<double>(y, x), gyi = (int64_t)gy.at<double>(y, x);
                    int64_t e = (gxi * gxi + gyi * gyi) >> 2;
                    want[(size_t)y * w + x] = a < e ? 0 : (uint16_t)d;
                }
            img_t dst(src.size(), 7);
            vz_flypix_u16_k5(dst.data(), src.data(), w, h, t);
            EXPECT_EQ(dst, want);
            vz_flypix_u16_k5_rows_c(dst.data(), src.data(), w, h, t, 0, h);
            EXPECT_EQ(dst, want) << "scalar";
        }
}

TEST(FlyPix, HandWorkedScenes)
{
    // A flat plane keeps every pixel, also beyond 8191 mm where a 32-bit
    // depth term would wrap negative and clear it.
    for (uint16_t v : {1000, 9000, 65535}) {
        img_t flat(9 * 9, v), a(flat.size()), b(flat.size());
        vz_flypix_u16_k3(a.data(), flat.data(), 9, 9, 32);
        vz_flypix_u16_k5(b.data(), flat.data(), 9, 9, 32);
        EXPECT_EQ(a, flat) << v;
        EXPECT_EQ(b, flat) << v;
    }
    // One pixel of 3000 in a plane of 1000 at t = 32: its own gradient is 0,
    // so it stays; its eight neighbours see the step and are cleared.
    img_t src(5 * 5, 1000), dst(src.size());
    src[2 * 5 + 2] = 3000;
    vz_flypix_u16_k3(dst.data(), src.data(), 5, 5, 32);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) {
            bool ring = std::abs(x - 2) <= 1 && std::abs(y - 2) <= 1 && !(x == 2 && y == 2);
            EXPECT_EQ(dst[y * 5 + x], ring ? 0 : src[y * 5 + x]) << x << "," << y;
        }
}

TEST(Box, EqualsRingCorrelationOverEight)
{
    cv::Mat ring = cv::Mat::ones(3, 3, CV_64F);
    ring.at<double>(1, 1) = 0;
    for (const auto &s : k_sizes) {
        SCOPED_TRACE(s.line);
        img_t src = scene(s.w, s.h, s.line), dst(src.size(), 7), want(src.size());
        cv::Mat f = as_f64(src, s.w, s.h), sum;
        cv::filter2D(f, sum, CV_64F, ring, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        for (size_t i = 0; i < want.size(); i++)
            want[i] = (uint16_t)((int64_t)sum.at<double>((int)(i / s.w), (int)(i % s.w)) >> 3);
        EXPECT_EQ(vz_box2d_u16_k3(dst.data(), src.data(), s.w, s.h), s.h);
        EXPECT_EQ(dst, want);

        std::vector<uint32_t> s32(src.size()), d32(src.size());
        std::mt19937 rng(s.line);
        for (auto &v : s32)
            v = rng() >> 3; // below 2^29: the eight-sample sum stays exact
        cv::Mat f32(s.h, s.w, CV_64F);
        for (size_t i = 0; i < s32.size(); i++)
            f32.at<double>((int)(i / s.w), (int)(i % s.w)) = s32[i];
        cv::filter2D(f32, sum, CV_64F, ring, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        EXPECT_EQ(vz_box2d_u32_k3(d32.data(), s32.data(), s.w, s.h), s.h);
        for (size_t i = 0; i < d32.size(); i++)
            ASSERT_EQ(d32[i], (uint32_t)((int64_t)sum.at<double>((int)(i / s.w), (int)(i % s.w)) >> 3));
    }
}

// Largest neighbour as a signed value via a ring-shaped dilation of the
// image read as int16, taken only where the centre is a hole.
img_t fill_ref(img_t src, int w, int h, int k)
{
    cv::Mat ring = cv::Mat::ones(k, k, CV_8U), mx;
    ring.at<uint8_t>(k / 2, k / 2) = 0;
    cv::Mat s(h, w, CV_16S, src.data());
    cv::dilate(s, mx, ring, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    img_t out(src.size());
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (int16_t)src[i] < 1 ? (uint16_t)mx.at<int16_t>((int)(i / w), (int)(i % w)) : src[i];
    return out;
}

TEST(HoleFill, EqualsRingDilationWhereHoles)
{
    for (const auto &s : k_sizes)
        for (int extra : {0, 9}) {
            const int w = s.w + extra, h = s.h;
            SCOPED_TRACE(testing::Message() << s.line << " w=" << w);
            img_t src = scene(w, h, s.line + extra);
            img_t d3(src.size(), 7), d5(src.size(), 7), c(src.size());
            vz_fhole_u16_k3(d3.data(), src.data(), w, h, 0);
            EXPECT_EQ(d3, fill_ref(src, w, h, 3));
            EXPECT_EQ(vz_fhole_u16_k5(d5.data(), src.data(), w, h, 0), h);
            EXPECT_EQ(d5, fill_ref(src, w, h, 5));
            vz_fhole_rows_c(c.data(), src.data(), w, h, 5, 0, h);
            EXPECT_EQ(c, d5) << "scalar";
        }
    // Values of 32768 and up rank below every depth.
    img_t src = {1000, 1200, 65300, 1000, 0, 65300, 1000, 1000, 1000}, dst(9);
    vz_fhole_u16_k3(dst.data(), src.data(), 3, 3, 0);
    EXPECT_EQ(dst[4], 1200);
}

// Bands of 64 rows with scattered holes, one patch of holes and none, in the
// order that makes the filler change its way of working between bands; the
// last band is cut short.
TEST(HoleFill, BandsOfScatteredAndPatchyHoles)
{
    const int w = 45, h = 211;
    img_t src = scene(w, h, 11);
    for (int y = 64; y < 192; y++)
        for (int x = 0; x < w; x++) {
            uint16_t &v = src[(size_t)y * w + x];
            const bool patch = y >= 70 && y < 76 && x >= 30 && x < 37;
            v = patch ? (uint16_t)(x & 1 ? 0 : 40000) : (uint16_t)(2000 + 5 * x + y);
        }
    for (int k : {3, 5}) {
        img_t d(src.size(), 7);
        if (k == 3)
            vz_fhole_u16_k3(d.data(), src.data(), w, h, 0);
        else
            vz_fhole_u16_k5(d.data(), src.data(), w, h, 0);
        EXPECT_EQ(d, fill_ref(src, w, h, k)) << "k" << k;
    }
}

TEST(HoleFill, InPlaceFeedsLaterRows)
{
    // Only the top row is valid: copied, each row fills from the one above;
    // out of place only the second row reaches a value.
    const int w = 3, h = 4;
    img_t src(w * h, 0);
    src[0] = src[1] = src[2] = 5;
    img_t a(src.size(), 7), b(src.size(), 7);
    vz_fhole_u16_k3(a.data(), src.data(), w, h, 1);
    EXPECT_EQ(a, img_t(w * h, 5));
    vz_fhole_u16_k3(b.data(), src.data(), w, h, 0);
    EXPECT_EQ(b, (img_t{5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0}));
    img_t c = src;
    EXPECT_EQ(vz_fhole_u16_k5(c.data(), c.data(), w, h, 1), h); // same buffer
    EXPECT_EQ(c, img_t(w * h, 5));
}

TEST(HoleFill, DistancePropagation)
{
    // The top-left pixel sees only holes when visited and keeps its own value.
    img_t src = {0, 0, 5, 0, 0, 5}, dst(6, 7);
    vz_fhole_u16_edt3(dst.data(), src.data(), 3, 2);
    EXPECT_EQ(dst, (img_t{0, 5, 5, 5, 5, 5}));
    // The 7 spreads along the pass; (2,1) and (3,1) lie one diagonal step
    // from the 9 but farther from the 7, so they take the 9 (worked by hand).
    img_t s2 = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, d2(12);
    vz_fhole_u16_edt3(d2.data(), s2.data(), 4, 3);
    EXPECT_EQ(d2, (img_t{7, 7, 7, 7, 7, 7, 9, 9, 7, 7, 9, 9}));
}

TEST(Filters, RefusedSizesWriteNothing)
{
    img_t src(64, 0), dst(64, 7);
    std::vector<uint32_t> s32(64, 0), d32(64, 7);
    for (auto wh : {std::pair<int, int>{1, 8}, {8, 1}, {0, 0}, {-8, 8}}) {
        const int w = wh.first, h = wh.second;
        vzt::LogCapture log;
        vz_flypix_u16_k3(dst.data(), src.data(), w, h, 32);
        vz_flypix_u16_k5(dst.data(), src.data(), w, h, 32);
        EXPECT_EQ(vz_box2d_u16_k3(dst.data(), src.data(), w, h), -22);
        EXPECT_EQ(vz_box2d_u32_k3(d32.data(), s32.data(), w, h), -22);
        vz_fhole_u16_k3(dst.data(), src.data(), w, h, 1);
        EXPECT_EQ(vz_fhole_u16_k5(dst.data(), src.data(), w, h, 1), -22);
        vz_fhole_u16_edt3(dst.data(), src.data(), w, h);
        EXPECT_EQ(dst, img_t(64, 7));
        EXPECT_EQ(d32, std::vector<uint32_t>(64, 7));
        char line[64];
        std::snprintf(line, sizeof line, "[vz_fhole_u16_edt3] wrong parameter:w/h=%d/%d\n", w, h);
        EXPECT_TRUE(log.has(line)) << log.text();
        EXPECT_FALSE(log.has("vz_flypix_u16_k5")); // silent by design
    }
}

TEST(Filters, VectorPathsEqualScalarToTheBit)
{
    if (!vz_cpu_sse41())
        GTEST_SKIP() << "no SSE4.1";
    for (int w = 2; w <= 27; w++)
        for (int h = 2; h <= 6; h++) {
            img_t src = scene(w, h, (uint32_t)(w * 64 + h)), a(src.size()), b(src.size());
            for (int t : {32, 0, -1, 7}) {
                vz_flypix_u16_k5_rows_c(a.data(), src.data(), w, h, t, 0, h);
                vz_flypix_u16_k5_rows_sse41(b.data(), src.data(), w, h, t, 0, h);
                ASSERT_EQ(a, b) << "fly " << w << "x" << h << " t" << t;
            }
            // Rows with many holes and rows with one hole take different vector forms.
            img_t sparse(src.size(), 1500);
            for (int y = 0; y < h; y++)
                sparse[(size_t)y * w + (y * 7) % w] = (uint16_t)(y & 1 ? 0 : 40000);
            for (const img_t *in : {&src, &sparse})
                for (int k : {3, 5}) {
                    vz_fhole_rows_c(a.data(), in->data(), w, h, k, 0, h);
                    vz_fhole_rows_sse41(b.data(), in->data(), w, h, k, 0, h);
                    ASSERT_EQ(a, b) << "hole k" << k << " " << w << "x" << h;
                }
        }
}

} // namespace
