// Median filters: 3x3 and 5x5 against OpenCV's medianBlur (replicated
// border), other odd sizes against a plain sort of the clamped window, the
// 25-input network proved on every 0/1 input, and the vector paths against
// the scalar ones.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "algo/vz_cpu.h"
#include "algo/vz_median.h"
#include "log_capture.h"
#include "test_images.h"

namespace {

typedef std::vector<uint16_t> img_t;

using vzt::random_u16;

// Builds the reference median by brute force. For each pixel it gathers the k x k window, clamping
// coordinates into the image so edge samples repeat. It then takes the middle element of the
// window. For k = 3 the window holds nine samples, and index 4 is the fifth smallest.
img_t median_ref(const img_t &src, int w, int h, int k)
{
    img_t out(src.size());
    std::vector<uint16_t> win;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            win.clear();
            for (int j = -k / 2; j <= k / 2; j++)
                for (int i = -k / 2; i <= k / 2; i++) {
                    // Clamping, rather than skipping, keeps every window at k*k samples near the
                    // edges, so the middle index always picks from the same count.
                    int yy = std::clamp(y + j, 0, h - 1), xx = std::clamp(x + i, 0, w - 1);
                    win.push_back(src[(size_t)yy * w + xx]);
                }
            // nth_element only has to place the middle slot correctly; the other samples stay
            // unordered.
            std::nth_element(win.begin(), win.begin() + win.size() / 2, win.end());
            out[(size_t)y * w + x] = win[win.size() / 2];
        }
    return out;
}

struct Case {
    int line, w, h, lo, hi; // sample range: narrow ranges are tie-heavy
};

// Some images are smaller than the 3x3 and 5x5 windows (2x3, 3x2, 2x2), and the lo/hi pairs 0..3,
// 0..2 and 1000..1003 make most windows full of ties.
const Case k_cases[] = {
    {__LINE__, 2, 3, 0, 65535},  {__LINE__, 3, 2, 0, 65535}, {__LINE__, 2, 2, 0, 3},
    {__LINE__, 17, 5, 0, 65535}, {__LINE__, 19, 7, 0, 2},    {__LINE__, 33, 9, 1000, 1003},
    {__LINE__, 641, 13, 0, 65535},
};

TEST(Median, NetworksEqualOpenCvMedianBlur)
{
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.line);
        // The case's source line doubles as the random seed, so each case draws its own
        // reproducible image.
        img_t src = random_u16(c.w, c.h, c.line, c.lo, c.hi);
        for (int k : {3, 5}) {
            // This Mat wraps src's buffer without copying it.
            cv::Mat s(c.h, c.w, CV_16U, src.data()), ref;
            // medianBlur replicates the border; pad by hand so tiny images work too.
            cv::Mat pad;
            // Padding by k on every side is more than the k/2 the window needs. Reading back at
            // offset (k, k) then gives replicated-border results even when the image is smaller
            // than the kernel.
            cv::copyMakeBorder(s, pad, k, k, k, k, cv::BORDER_REPLICATE);
            cv::medianBlur(pad, ref, k);
            img_t want((size_t)c.w * c.h);
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < c.w; x++)
                    want[(size_t)y * c.w + x] = ref.at<uint16_t>(y + k, x + k);

            // Prefilling with 7 makes any pixel the filter fails to write show up as a mismatch.
            img_t dst(src.size(), 7);
            vz_median2d_u16(dst.data(), src.data(), c.w, c.h, k);
            EXPECT_EQ(dst, want) << "k" << k;
            img_t sc(src.size(), 7);
            // Calling the scalar row routines directly over rows 0 to h checks the plain path
            // against OpenCV on its own, whatever path vz_median2d_u16 takes.
            if (k == 3)
                vz_median2d_u16_k3_rows_c(sc.data(), src.data(), c.w, c.h, 0, c.h);
            else
                vz_median2d_u16_k5_rows_c(sc.data(), src.data(), c.w, c.h, 0, c.h);
            EXPECT_EQ(sc, want) << "scalar k" << k;
        }
    }
}

TEST(Median, RunningMedianEqualsSortedWindow)
{
    // Kernels of 7 and above are checked against median_ref. The ranges 0..1 and 5..8 make most
    // windows full of ties.
    struct {
        int line, w, h, k, lo, hi;
    } rows[] = {
        {__LINE__, 4, 4, 7, 0, 65535},   {__LINE__, 4, 5, 7, 0, 1},
        {__LINE__, 23, 11, 7, 0, 65535}, {__LINE__, 16, 17, 9, 5, 8},
        {__LINE__, 30, 9, 11, 0, 65535}, {__LINE__, 13, 40, 15, 0, 100},
        {__LINE__, 8, 8, 3, 0, 65535},   // ksize 3 and 5 take the networks
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        img_t src = random_u16(r.w, r.h, r.line, r.lo, r.hi), dst(src.size(), 7);
        vz_median2d_u16(dst.data(), src.data(), r.w, r.h, r.k);
        EXPECT_EQ(dst, median_ref(src, r.w, r.h, r.k));
    }
    // A constant image is unchanged; an outlier vanishes.
    img_t flat(20 * 20, 1000), out(flat.size());
    // The single 65535 is one sample of 49 in any 7x7 window, far above the 25th smallest, so
    // every output stays 1000.
    flat[10 * 20 + 10] = 65535;
    vz_median2d_u16(out.data(), flat.data(), 20, 20, 7);
    EXPECT_EQ(out, img_t(flat.size(), 1000));
}

TEST(Median, TwoByTwoExample)
{
    // The window of (0, 0) is 1 1 2 / 1 1 2 / 3 3 4.
    const img_t src = {1, 2, 3, 4}, want = {2, 2, 3, 3};
    // For k = 5, the clamped window of (0, 0) holds nine 1s, six 2s, six 3s and four 4s. The 13th
    // smallest is therefore 2, as it is for k = 3.
    for (int k : {3, 5}) {
        img_t dst(4, 0);
        vz_median2d_u16(dst.data(), src.data(), 2, 2, k);
        EXPECT_EQ(dst, want) << k;
    }
}

TEST(Median, RefusedSizesLeaveDstUntouched)
{
    struct {
        int line, w, h, k;
        const char *msg;
    } rows[] = {
        {__LINE__, 1, 1, 3, "[vz_median2d_u16_k3] wrong parameter:w/h=1/1\n"},
        {__LINE__, 5, 1, 5, "[vz_median2d_u16_k5] wrong parameter:w/h=5/1\n"},
        {__LINE__, 3, 3, 7, "[vz_median2d_u16] wrong parameter:w/h/kernel=3/3/7\n"},
        {__LINE__, 8, 8, 4, "kernel=8/8/4"},
        {__LINE__, 8, 8, 1, "kernel=8/8/1"},
        {__LINE__, 8, 8, 0, "kernel=8/8/0"},
        {__LINE__, 8, 8, -7, "kernel=8/8/-7"},
        {__LINE__, -8, 8, 7, "kernel=-8/8/7"},
        {__LINE__, 1 << 30, 1 << 30, 7, "kernel=1073741824/1073741824/7"},
    };
    // A refused call must leave dst at all 7s and log text containing msg. The later rows match
    // only the message's tail.
    img_t src(64, 100);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        vzt::LogCapture log;
        img_t dst(64, 7);
        vz_median2d_u16(dst.data(), src.data(), r.w, r.h, r.k);
        EXPECT_EQ(dst, img_t(64, 7));
        EXPECT_TRUE(log.has(r.msg)) << log.text();
    }
}

// A compare-exchange network commutes with every threshold, so slot 12
// holding the 13th smallest for all 2^25 inputs of 0 and 1 proves it for all.
TEST(Median, NetworkOf25SelectsTheMedianOfEveryBinaryInput)
{
    uint64_t bad = 0;
    // The test is bit-sliced. Bit k of p[i] is bit i of base+k, so one pass through the network
    // evaluates 64 consecutive inputs of the 2^25.
    for (uint64_t base = 0; base < (1ull << 25); base += 64) {
        uint64_t p[25];
        for (int i = 0; i < 25; i++) {
            uint64_t m = 0;
            for (int k = 0; k < 64; k++)
                m |= (((base + k) >> i) & 1) << k;
            p[i] = m;
        }
// On 0/1 lanes, AND is the minimum and OR the maximum, so this compare-exchange sorts slots a and
// b in all 64 lanes at once.
#define S(a, b)                                 \
    {                                           \
        uint64_t lo = p[a] & p[b], hi = p[a] | p[b]; \
        p[a] = lo;                              \
        p[b] = hi;                              \
    }
        VZ_MED25_NET(S)
#undef S
        for (int k = 0; k < 64; k++) {
            // The 13th smallest of 25 bits is 1 exactly when at least 13 bits are 1. For example,
            // 12 ones leave 13 zeros, so slot 12 must hold 0.
            const uint64_t want = __builtin_popcountll(base + k) >= 13;
            bad += ((p[12] >> k) & 1) != want;
        }
    }
    EXPECT_EQ(bad, 0u);
}

TEST(Median, VectorPathsEqualScalarToTheBit)
{
    // The SSE4.1 row routines are only called on CPUs that report SSE4.1.
    if (!vz_cpu_sse41())
        GTEST_SKIP() << "no SSE4.1";
    for (int w = 2; w <= 27; w++)
        for (int h = 2; h <= 6; h++) {
            for (int range : {65535, 2}) {
                // Since h stays below 64, the seed w*64+h differs for every size. Range 2 draws
                // only 0 to 2, which makes ties common.
                img_t src = random_u16(w, h, (uint32_t)(w * 64 + h), 0, range);
                img_t a(src.size()), b(src.size());
                vz_median2d_u16_k3_rows_c(a.data(), src.data(), w, h, 0, h);
                vz_median2d_u16_k3_rows_sse41(b.data(), src.data(), w, h, 0, h);
                ASSERT_EQ(a, b) << "k3 " << w << "x" << h;
                vz_median2d_u16_k5_rows_c(a.data(), src.data(), w, h, 0, h);
                vz_median2d_u16_k5_rows_sse41(b.data(), src.data(), w, h, 0, h);
                ASSERT_EQ(a, b) << "k5 " << w << "x" << h;
            }
        }
}

} // namespace
