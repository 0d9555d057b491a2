// Point clouds: a synthetic plane at a known depth comes back flat in both
// modes and from both sample types; the six output variants; the scalar and
// SSE4.1 paths bit for bit over widths that do not fill a vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "algo/vz_pcl.h"
#include "algo/vz_pcl_px.h"

namespace {

const float kLens[4] = {157.3f, 122.1f, 210.8f, 204.8f}; // cx, cy, fx, fy: about 75 x 60 degrees
const int W = 320, H = 240;

// Distance to the plane z = Z along each pixel's ray (ray mode), or Z
// itself (dist_is_z), in metres.
std::vector<float> plane(float Z, bool ray)
{
    std::vector<float> d((size_t)W * H);
    for (int v = 0; v < H; v++)
        for (int u = 0; u < W; u++) {
            const double a = (u - kLens[0]) / kLens[2], b = (v - kLens[1]) / kLens[3];
            d[(size_t)v * W + u] = (float)(ray ? Z * std::sqrt(a * a + b * b + 1) : Z);
        }
    return d;
}

TEST(Pcl, PlaneComesBackFlat)
{
    const float Z = 1.5f;
    for (int ray = 0; ray <= 1; ray++) {
        for (int u16 = 0; u16 <= 1; u16++) {
            SCOPED_TRACE(testing::Message() << "ray " << ray << " u16 " << u16);
            std::vector<float> d = plane(Z, ray), pcl((size_t)W * H * 3);
            std::vector<uint16_t> mm(d.size());
            for (size_t i = 0; i < d.size(); i++)
                mm[i] = (uint16_t)std::lround(d[i] * 1000);
            const int r = u16 ? vz_pcl_get_xyzd_u16(pcl.data(), mm.data(), nullptr, W, H, kLens, nullptr, 0, !ray)
                              : vz_pcl_get_xyzd_f32(pcl.data(), d.data(), nullptr, W, H, kLens, nullptr, 0, !ray);
            ASSERT_EQ(r, 0);
            const double tol = u16 ? 1e-3 : 2e-6; // millimetre samples
            double worst_z = 0, worst_xy = 0;
            for (int v = 0; v < H; v++)
                for (int u = 0; u < W; u++) {
                    const float *p = &pcl[((size_t)v * W + u) * 3];
                    worst_z = std::fmax(worst_z, std::fabs(p[2] - Z));
                    worst_xy = std::fmax(worst_xy, std::fabs(p[0] - Z * (u - kLens[0]) / kLens[2]));
                    worst_xy = std::fmax(worst_xy, std::fabs(p[1] - Z * (v - kLens[1]) / kLens[3]));
                }
            EXPECT_LT(worst_z, tol);
            EXPECT_LT(worst_xy, tol * 2);
        }
    }
}

TEST(Pcl, Variants)
{
    // One row of 5 pixels; the principal point is pixel 2 of row 0.
    const float lens[4] = {2, 0, 100, 100};
    const float dist[5] = {1, 60, 2, std::nanf(""), 1};
    const float t[5] = {0, 0, 0, 0, 0.5f};
    const uint32_t fourth[5] = {0xDEADBEEF, 1, 2, 0x7FC00001, 4};
    struct Row {
        int line;
        uint8_t z_only, dist_is_z;
        bool with_fourth;
        int fpp;
    };
    const Row rows[] = {{__LINE__, 0, 0, false, 3}, {__LINE__, 0, 0, true, 4}, {__LINE__, 1, 0, true, 1},
                        {__LINE__, 0, 1, false, 3}, {__LINE__, 0, 1, true, 4}, {__LINE__, 1, 1, false, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<float> pcl(5 * r.fpp + 1, -7.0f);
        ASSERT_EQ(vz_pcl_get_xyzd_f32(pcl.data(), dist, t, 5, 1, lens, r.with_fourth ? fourth : nullptr,
                                      r.z_only, r.dist_is_z),
                  0);
        auto P = [&](int i, int k) { return pcl[(size_t)i * r.fpp + k]; };
        const int z = r.fpp == 1 ? 0 : 2;
        // principal point at 2 m: (0, 0, 2) in both modes
        EXPECT_EQ(P(2, z), 2.0f);
        if (r.fpp > 1) {
            EXPECT_EQ(P(2, 0), 0.0f);
            EXPECT_EQ(P(2, 1), 0.0f);
        }
        // 60 m and NaN are no measurement
        for (int i : {1, 3}) {
            EXPECT_EQ(P(i, z), 0.0f);
            if (r.fpp > 1) {
                EXPECT_EQ(P(i, 0), 0.0f);
            }
        }
        // d = 1, t = 0.5: z = d t + d in dist_is_z mode
        if (r.dist_is_z)
            EXPECT_EQ(P(4, z), 1.5f);
        else // on the ray of u - cx = 2 px at f = 100 px, plus d t
            EXPECT_NEAR(P(4, z), 0.5 + 1 / std::sqrt(1 + 0.02 * 0.02), 4e-7);
        if (r.fpp == 4)
            for (int i = 0; i < 5; i++) {
                uint32_t bits;
                memcpy(&bits, &pcl[(size_t)i * 4 + 3], 4);
                EXPECT_EQ(bits, fourth[i]);
            }
        EXPECT_EQ(pcl[5 * r.fpp], -7.0f); // nothing past the last point
    }

    float out[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    EXPECT_EQ(vz_pcl_get_xyzd_f32(nullptr, dist, t, 5, 1, lens, nullptr, 0, 0), -22);
    EXPECT_EQ(vz_pcl_get_xyzd_f32(out, nullptr, t, 5, 1, lens, nullptr, 0, 0), -22);
    EXPECT_EQ(vz_pcl_get_xyzd_u16(out, nullptr, t, 5, 1, lens, nullptr, 0, 0), -22);
    EXPECT_EQ(vz_pcl_get_xyzd_f32(out, dist, t, 5, 1, nullptr, nullptr, 0, 0), -22);
    EXPECT_EQ(vz_pcl_get_xyzd_f32(out, dist, t, 5, 0, lens, nullptr, 0, 0), 0);
    EXPECT_EQ(vz_pcl_get_xyzd_f32(out, dist, t, 0, 1, lens, nullptr, 0, 0), 0);
    EXPECT_EQ(out[0], -7.0f);

    // 16-bit samples: 60000 mm and beyond are cut.
    const uint16_t mm[3] = {59999, 60000, 65535};
    float z[3];
    ASSERT_EQ(vz_pcl_get_xyzd_u16(z, mm, nullptr, 3, 1, lens, nullptr, 1, 1), 0);
    EXPECT_EQ(z[0], 59.999f);
    EXPECT_EQ(z[1], 0.0f);
    EXPECT_EQ(z[2], 0.0f);
}

TEST(Pcl, ScalarAndSseAgree)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dd(-1, 70), tt(-0.1f, 0.1f);
    for (int w = 1; w <= 17; w++) {
        for (int h = 1; h <= 3; h++) {
            const size_t n = (size_t)w * h;
            std::vector<float> d(n), t(n);
            std::vector<uint16_t> mm(n);
            std::vector<uint32_t> f(n);
            for (size_t i = 0; i < n; i++) {
                d[i] = rng() % 7 == 0 ? std::nanf("") : dd(rng);
                t[i] = tt(rng);
                mm[i] = (uint16_t)rng();
                f[i] = rng();
            }
            for (int var = 0; var < 12; var++) {
                const uint8_t z_only = var & 1, dist_is_z = (var >> 1) & 1;
                const bool with_t = var & 4, with_f = var & 8, u16 = (var % 3) == 0;
                SCOPED_TRACE(testing::Message() << "w " << w << " h " << h << " var " << var);
                std::vector<float> a(n * 4 + 1, -3.0f), b(n * 4 + 1, -3.0f);
                for (int path = 1; path <= 2; path++) {
                    vz_pcl_force_path(path);
                    float *o = path == 1 ? a.data() : b.data();
                    const float *tp = with_t ? t.data() : nullptr;
                    const uint32_t *fp = with_f ? f.data() : nullptr;
                    ASSERT_EQ(u16 ? vz_pcl_get_xyzd_u16(o, mm.data(), tp, w, h, kLens, fp, z_only, dist_is_z)
                                  : vz_pcl_get_xyzd_f32(o, d.data(), tp, w, h, kLens, fp, z_only, dist_is_z),
                              0);
                }
                vz_pcl_force_path(0);
                ASSERT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
            }
        }
    }
    // A null correction is an all-zero one.
    std::vector<float> d = plane(2.0f, true), z0(d.size()), a(d.size() * 3), b(d.size() * 3);
    vz_pcl_get_xyzd_f32(a.data(), d.data(), nullptr, W, H, kLens, nullptr, 0, 0);
    vz_pcl_get_xyzd_f32(b.data(), d.data(), z0.data(), W, H, kLens, nullptr, 0, 0);
    EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

} // namespace
