// Point clouds of a device: a plane at a known depth seen through a pinhole
// lens (the caller's or the driver's), the driver's per-pixel correction
// model used at its own size or every second pixel, and the fourth channel
// (distance, its palette colour, or the gray image's colour).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vz_cmap.h"
#include "calib/vz_param.h"
#include "calib_file_builder.h"
#include "vzt_fake_dev_fixture.h"

namespace {

// Fixture on the fake device; each test sets the fake driver's lens or per-pixel model before
// open(), then takes point clouds from d_.
class Pcl : public vzt::FakeDevTest {
protected:
    // Changes only the second lens-calibration switch, keeping the first set and the third
    // cleared; the per-pixel model test flips it to get the same point cloud with and without the
    // model's correction.
    void lens_3d(bool on) { lens_cfg(1, on, 0); }
};

// Builds a pinhole lens from its centre and focal lengths alone.
vezor_len_param_t lens_of(float cx, float cy, float fx, float fy)
{
    vezor_len_param_t l;
    // Zeroing first leaves the distortion coefficients and every other field at zero, so the
    // points follow the plain pinhole model that pinhole_misses checks.
    std::memset(&l, 0, sizeof l);
    l.cx = cx, l.cy = cy, l.fx = fx, l.fy = fy;
    return l;
}

// Distances along the viewing rays to the plane z = z0.
std::vector<float> plane(int w, int h, const vezor_len_param_t &l, double z0)
{
    std::vector<float> d((size_t)w * h);
    for (int v = 0; v < h; v++)
        for (int u = 0; u < w; u++) {
            double a = (u - l.cx) / l.fx, b = (v - l.cy) / l.fy;
            // Stored row-major, one distance per pixel; a pixel one focal length right of the
            // centre has a = 1, b = 0 and lies z0·√2 ≈ 1.414·z0 along its ray, while the centre
            // pixel lies exactly z0 away.
            d[(size_t)v * w + u] = (float)(z0 * std::sqrt(1 + a * a + b * b));
        }
    return d;
}

// Points against the pinhole model: (u - cx) z / fx, (v - cy) z / fy, z.
int pinhole_misses(const std::vector<float> &pcl, int per, int w, int h,
                   const vezor_len_param_t &l, double z0)
{
    // Counts every pixel more than 2e-5 off the pinhole point in any coordinate but reports only
    // the first three, so a wholly wrong cloud does not flood the log.
    int bad = 0;
    for (int v = 0; v < h; v++)
        for (int u = 0; u < w; u++) {
            // per is the number of floats per point (3 for xyz, 4 with a fourth channel); only the
            // first three are compared.
            const float *p = &pcl[((size_t)v * w + u) * per];
            double x = (u - l.cx) * z0 / l.fx, y = (v - l.cy) * z0 / l.fy;
            if (std::fabs(p[0] - x) > 2e-5 || std::fabs(p[1] - y) > 2e-5 ||
                std::fabs(p[2] - z0) > 2e-5)
                if (bad++ < 3)
                    ADD_FAILURE() << "pixel " << u << "," << v << ": " << p[0] << " " << p[1]
                                  << " " << p[2];
        }
    return bad;
}

// The same plane becomes points three ways: through the caller's lens, through the driver's lens
// with the same values, and from depths instead of ray distances; each time every point must land
// on z = 1.7.
TEST_F(Pcl, PlaneThroughTheCallersOrTheDriversLens)
{
    const int w = 40, h = 30;
    const vezor_len_param_t l = lens_of(19.5f, 14.5f, 50.0f, 45.0f);
    // The driver's lens equals l, so the nullptr call below must give the same points as the call
    // with l.
    vzt::fake_drv().lens_ok = true;
    vzt::fake_drv().lens.cx = l.cx, vzt::fake_drv().lens.cy = l.cy;
    vzt::fake_drv().lens.fx = l.fx, vzt::fake_drv().lens.fy = l.fy;
    open();
    const std::vector<float> d = plane(w, h, l, 1.7);
    // Filled with -1 so a point left unwritten fails the comparison.
    std::vector<float> pcl(w * h * 3, -1.0f);
    // A successful call returns the point count, here 40·30 = 1200.
    ASSERT_EQ(vezor_frame_get_pcl(&d_, pcl.data(), w * h * 3, d.data(), w * h, w, h, &l), w * h);
    EXPECT_EQ(pinhole_misses(pcl, 3, w, h, l, 1.7), 0);

    // Cleared so the only recorded request is the one this call makes.
    vzt::fake_drv().lens_sizes.clear();
    std::fill(pcl.begin(), pcl.end(), -1.0f);
    ASSERT_EQ(vezor_frame_get_pcl(&d_, pcl.data(), w * h * 3, d.data(), w * h, w, h, nullptr), w * h);
    EXPECT_EQ(pinhole_misses(pcl, 3, w, h, l, 1.7), 0);
    // Without a lens from the caller the driver is asked exactly once, and at the distance image's
    // size.
    ASSERT_EQ(vzt::fake_drv().lens_sizes.size(), 1u);
    EXPECT_EQ(vzt::fake_drv().lens_sizes[0], std::make_pair(40u, 30u)) << "lens for the image size";

    // Distances that already are depths.
    lens_cfg(1, 1, 1);
    std::vector<float> z(w * h, 1.7f);
    // The constant 1.7 gives the pinhole points only if each value is taken as z as it is, not
    // shortened along its ray.
    ASSERT_EQ(vezor_frame_get_pcl(&d_, pcl.data(), w * h * 3, z.data(), w * h, w, h, &l), w * h);
    EXPECT_EQ(pinhole_misses(pcl, 3, w, h, l, 1.7), 0);
}

// Each refused call returns 0 and writes nothing; two of them also leave a known log line.
TEST_F(Pcl, Refusals)
{
    const int w = 16, h = 8;
    const vezor_len_param_t l = lens_of(7.5f, 3.5f, 20.0f, 20.0f);
    open(); // the driver has no lens
    // The output has one float spare and is filled with 9 so any write shows in pcl[0].
    std::vector<float> d(w * h, 1.0f), pcl(w * h * 4 + 1, 9.0f);
    // The numbers in the first message follow from 16·8 = 128 points: three floats each makes 384,
    // one short 383.
    struct Row {
        int line;
        const char *label;
        int pcl_len, dist_len;
        const vezor_len_param_t *lens;
        const char *log;
    } rows[] = {
        {__LINE__, "output one float short", w * h * 3 - 1, w * h, &l,
         "Pcl output buffer too small: only 383 floats, needs 128 x 3 floats"},
        {__LINE__, "distance image one short", w * h * 3, w * h - 1, &l, nullptr},
        {__LINE__, "no lens anywhere", w * h * 3, w * h, nullptr,
         "Cannot generate PCL: no lens parameter in driver."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        EXPECT_EQ(vezor_frame_get_pcl(&d_, pcl.data(), r.pcl_len, d.data(), r.dist_len, w, h, r.lens), 0);
        if (r.log) {
            EXPECT_NE(log_text().find(r.log), std::string::npos);
        }
        EXPECT_EQ(pcl[0], 9.0f) << "nothing written";
    }
    // The xyzd variant needs four floats per point, 512 here, so 511 is refused.
    EXPECT_EQ(vezor_frame_get_pcl_xyzd(&d_, pcl.data(), w * h * 4 - 1, d.data(), w * h, w, h, false,
                                       0, 1, &l),
              0);
    // A null device is refused as well.
    EXPECT_EQ(vezor_frame_get_pcl(nullptr, pcl.data(), w * h * 3, d.data(), w * h, w, h, &l), 0);
}

// Checks which model pixel each image pixel takes: the model at its own 640 x 480 size, every
// second pixel and row at exactly half size, and no correction at any other size.
TEST_F(Pcl, PerPixelModelAtItsSizeOrEverySecondPixel)
{
    // A 640 x 480 model whose value names its own pixel.
    vzt::LensModel m;
    m.w = 640, m.h = 480;
    for (uint32_t y = 0; y < m.h; y++)
        for (uint32_t x = 0; x < m.w; x++)
            m.grad.push_back(0.001f * (float)(x % 11) + 0.0001f * (float)(y % 13));
    const vzt::Buf bytes = vzt::lens_model_bytes(m);
    // The driver gets a pointer into bytes, which stays alive for the whole test.
    vzt::fake_drv().lens_bin = reinterpret_cast<const vezor_param_len_bin_t *>(bytes.data());
    open();
    const vezor_len_param_t l = lens_of(100.0f, 80.0f, 150.0f, 150.0f);
    struct Row {
        int line;
        const char *label;
        int w, h, step; // step 0: the model is not used
    } rows[] = {
        {__LINE__, "model size", 640, 480, 1},
        {__LINE__, "half size: every second pixel and row", 320, 240, 2},
        {__LINE__, "not a whole fraction", 300, 200, 0},
        {__LINE__, "larger than the model", 1280, 480, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        const int n = r.w * r.h;
        // Every distance is 2.0, so the correction shows in z as 2.0 times the model value.
        std::vector<float> d(n, 2.0f), with(n * 3), without(n * 3);
        // The same call with the model switch on and then off; the two clouds may differ only by
        // the model's contribution.
        lens_3d(true);
        ASSERT_EQ(vezor_frame_get_pcl(&d_, with.data(), n * 3, d.data(), n, r.w, r.h, &l), n);
        lens_3d(false);
        ASSERT_EQ(vezor_frame_get_pcl(&d_, without.data(), n * 3, d.data(), n, r.w, r.h, &l), n);
        int bad = 0;
        for (int y = 0; y < r.h; y++)
            for (int x = 0; x < r.w; x++) {
                const size_t i = ((size_t)y * r.w + x) * 3;
                // Expected model value: at step 2, pixel (3, 1) of the 320 x 240 image reads index
                // 2·640 + 6 = 1286, the model's pixel (6, 2); step 0 expects no change at all.
                const float t = r.step ? m.grad[(size_t)y * r.step * 640 + (size_t)x * r.step] : 0;
                // z gains distance x correction; x and y stay.
                if (std::fabs(with[i + 2] - without[i + 2] - 2.0f * t) > 1e-6f ||
                    with[i] != without[i] || with[i + 1] != without[i + 1])
                    bad++;
            }
        EXPECT_EQ(bad, 0);
    }
}

// One channel of a packed RGB32 colour carried as a float value.
int channel(float f, int c) { return (int)(((uint32_t)f >> (8 * c)) & 0xFF); }

// A single row of 254 pixels, one per distance k / 100 for k = 1 .. 254.
TEST_F(Pcl, FourthChannelDistanceOrColour)
{
    const int w = 254, h = 1;
    const vezor_len_param_t l = lens_of(127.0f, 0.0f, 300.0f, 300.0f);
    open();
    // Selects the palette the colour check below compares against.
    ASSERT_TRUE(vezor_cmap_palette_set(VEZOR_CMAP_JET));
    // Distance k / 100 over 0 .. 2.55 sits on palette entry k.
    std::vector<float> d(w);
    for (int k = 1; k <= w; k++)
        d[k - 1] = (float)k / 100.0f;
    std::vector<float> pcl(w * 4);
    // With false the fourth channel carries the distance itself.
    ASSERT_EQ(vezor_frame_get_pcl_xyzd(&d_, pcl.data(), w * 4, d.data(), w, w, h, false, 0.0f, 2.55f, &l),
              w);
    for (int i = 0; i < w; i++)
        EXPECT_EQ(pcl[i * 4 + 3], d[i]) << i;
    // With true it carries the palette colour over the range 0 .. 2.55, so distance 0.37 maps to
    // entry 37.
    ASSERT_EQ(vezor_frame_get_pcl_xyzd(&d_, pcl.data(), w * 4, d.data(), w, w, h, true, 0.0f, 2.55f, &l),
              w);
    int bad = 0;
    for (int k = 1; k <= w; k++)
        for (int c = 0; c < 3; c++) {
            // Palette channels are fractions; times 255 and rounded they give the expected byte,
            // with one step of tolerance for rounding.
            int want = (int)std::lround(vz_cmap_palettes[VEZOR_CMAP_JET][k][c] * 255.0);
            if (std::abs(channel(pcl[(k - 1) * 4 + 3], c) - want) > 1 && bad++ < 5)
                ADD_FAILURE() << "entry " << k << " channel " << c << ": "
                              << channel(pcl[(k - 1) * 4 + 3], c) << " want " << want;
        }
    EXPECT_EQ(bad, 0);
}

// Fourth channel from a gray image: balances outside ±1024 and a short gray image are refused, and
// balance 1024 maps gray 0 .. 40 onto black .. white, clamping beyond.
TEST_F(Pcl, GrayChannelAndItsBalanceLimits)
{
    const int w = 5, h = 1;
    const vezor_len_param_t l = lens_of(2.0f, 0.0f, 100.0f, 100.0f);
    open();
    // Gray 1000 and -3 lie above and below that range; pcl starts at 7 so unwritten output shows.
    std::vector<float> d(w, 1.0f), gray = {0.0f, 20.0f, 40.0f, 1000.0f, -3.0f}, pcl(w * 4, 7.0f);
    // 1025 and -1025 are each one past the accepted limit, and the log names the value.
    for (int16_t b : {(int16_t)1025, (int16_t)-1025}) {
        EXPECT_EQ(vezor_frame_get_pcl_xyzi(&d_, pcl.data(), w * 4, d.data(), w, gray.data(), w, w, h,
                                           b, &l),
                  0);
        EXPECT_NE(log_text().find("wrong ir_balance value: " + std::to_string(b)), std::string::npos);
    }
    EXPECT_EQ(vezor_frame_get_pcl_xyzi(&d_, pcl.data(), w * 4, d.data(), w, gray.data(), w - 1, w, h,
                                       0, &l),
              0)
        << "gray image one short";
    // The refusals wrote nothing.
    EXPECT_EQ(pcl[3], 7.0f);
    // Balance 1024: gray 0 .. 40 runs black to white.
    ASSERT_EQ(vezor_frame_get_pcl_xyzi(&d_, pcl.data(), w * 4, d.data(), w, gray.data(), w, w, h,
                                       1024, &l),
              w);
    EXPECT_EQ(pcl[0 * 4 + 3], 0.0f);
    // 16777215 is 0xFFFFFF, all three channels at 255.
    EXPECT_EQ(pcl[2 * 4 + 3], 16777215.0f) << "white";
    EXPECT_EQ(pcl[3 * 4 + 3], 16777215.0f) << "beyond the range";
    EXPECT_EQ(pcl[4 * 4 + 3], 0.0f) << "below the range";
    // Gray 20 is half of 40, so each channel sits near 127.5.
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(channel(pcl[1 * 4 + 3], c), 127.5, 1.0) << "half way";
}

} // namespace
