// Lens undistortion map against OpenCV: the new camera matrix against
// getOptimalNewCameraMatrix (alpha 1), the source coordinates against
// initUndistortRectifyMap, and the nearest-neighbour look-up against
// cv::remap; then the map's own contract (refusals, in place, short
// destinations).
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include "algo/vz_lens.h"
#include "algo/vz_lens_model.h"
#include "algo/vz_matrix.h"

namespace {

struct Model {
    const char *name;
    double cx, cy, fx, fy; // for 640 x 480
    int n_dcoef;           // 0: counted from the coefficients
    double k[8];
};

// One with p1 = 0 and k3 set (count inferred), one strong barrel lens, one
// with all eight rational coefficients.
const Model kModels[] = {
    {"tele, p1 0, n inferred", 335.591, 256.24, 1378.12, 1377.11, 0,
     {0.079031, 3.44739, 0, -0.00588696, -33.6074, 0, 0, 0}},
    {"wide barrel", 314.524, 244.166, 421.566, 409.634, 5,
     {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954, 0, 0, 0}},
    {"rational 8", 322.5, 236.25, 500, 505, 8, {0.1, -0.05, 0.001, -0.0005, 0.01, 0.05, -0.01, 0.005}},
};

vz_calib_len_param_t param_of(const Model &m, int w, int h)
{
    vz_calib_len_param_t p{};
    const double s = w / 640.0;
    p.cx = m.cx * s;
    p.cy = m.cy * (h / 480.0);
    p.fx = m.fx * s;
    p.fy = m.fy * (h / 480.0);
    for (int i = 0; i < 8; i++)
        p.dcoef[i] = m.k[i];
    p.n_dcoef = (uint32_t)m.n_dcoef;
    p.img_w = (uint32_t)w;
    p.img_h = (uint32_t)h;
    return p;
}

cv::Mat camera_of(const vz_calib_len_param_t &p)
{
    return (cv::Mat_<double>(3, 3) << p.fx, 0, p.cx, 0, p.fy, p.cy, 0, 0, 1);
}

cv::Mat coefs_of(const vz_calib_len_param_t &p)
{
    cv::Mat d(1, 8, CV_64F);
    for (int i = 0; i < 8; i++)
        d.at<double>(i) = p.dcoef[i];
    return d;
}

struct Map {
    vz_calib_len_map_t m{};
    ~Map() { vz_calib_len_uninit_map(&m); }
};

class LensVsOpenCV : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(LensVsOpenCV, CameraMatrixSourcesAndLookUp)
{
    const Model &model = kModels[std::get<0>(GetParam())];
    const int w = std::get<1>(GetParam()) ? 640 : 8, h = w == 640 ? 480 : 6;
    SCOPED_TRACE(testing::Message() << model.name << " " << w << "x" << h);
    const vz_calib_len_param_t p = param_of(model, w, h);
    const cv::Mat A = camera_of(p), D = coefs_of(p);
    const cv::Size size(w, h);

    // New camera matrix.
    const int n = vz_lens_coef_count(&p);
    double K[9];
    int32_t roi[4];
    vz_lens_new_camera(&p, n, w, h, K, roi);
    const cv::Mat Kcv = cv::getOptimalNewCameraMatrix(A, D, size, 1.0, size, nullptr, false);
    const int at[4] = {0, 2, 4, 5};
    for (int i : at)
        EXPECT_NEAR(K[i], Kcv.at<double>(i / 3, i % 3), 1e-4 * std::fabs(Kcv.at<double>(i / 3, i % 3)))
            << "K[" << i << "]";

    // Source coordinates through the library's own inverse.
    double Ki[9];
    vz_mat3_inverse(K, Ki);
    const cv::Mat Kmine = (cv::Mat_<double>(3, 3) << K[0], K[1], K[2], K[3], K[4], K[5], K[6], K[7], K[8]);
    cv::Mat mx, my;
    cv::initUndistortRectifyMap(A, D, cv::noArray(), Kmine, size, CV_32FC1, mx, my);
    std::vector<float> rx(w), ry(w);
    double worst = 0;
    for (int i = 0; i < h; i++) {
        vz_lens_source_row(&p, n, Ki, i, w, rx.data(), ry.data());
        for (int j = 0; j < w; j++) {
            worst = std::fmax(worst, std::fabs(rx[j] - mx.at<float>(i, j)));
            worst = std::fmax(worst, std::fabs(ry[j] - my.at<float>(i, j)));
        }
    }
    EXPECT_LT(worst, 1e-4);

    // Look-up against cv::remap (nearest) of an image holding each pixel's
    // own index. Documented differences: .5 ties round up here (OpenCV:
    // to even), and sources in (-1.5, -0.5] are row or column 0 here
    // (OpenCV: outside). Coordinates within 1e-4 of a tie may fall either way.
    Map map;
    ASSERT_EQ(vz_calib_len_init_map(&map.m, &p), w * h);
    cv::Mat idx(size, CV_32FC1), out;
    for (int i = 0; i < w * h; i++)
        idx.at<float>(i / w, i % w) = (float)i;
    cv::remap(idx, out, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(-1));
    auto tie = [](float c) { return std::fabs(c - std::floor(c) - 0.5f) < 1e-4f; };
    auto low_edge = [](float c) { return c > -1.5f && c <= -0.5f; };
    int differ = 0;
    for (int i = 0; i < w * h; i++) {
        const float want = out.at<float>(i / w, i % w);
        const uint32_t got = map.m.index_map[i];
        const float gotf = got == VZ_LEN_MAP_NONE ? -1.0f : (float)got;
        if (gotf == want)
            continue;
        differ++;
        const float sx = mx.at<float>(i / w, i % w), sy = my.at<float>(i / w, i % w);
        EXPECT_TRUE(tie(sx) || tie(sy) || low_edge(sx) || low_edge(sy))
            << "pixel " << i << " source (" << sx << ", " << sy << ") got " << gotf << " want " << want;
    }
    EXPECT_LT(differ, w * h / 50 + 2);
    RecordProperty("differing_pixels", differ);
}

INSTANTIATE_TEST_SUITE_P(Models, LensVsOpenCV,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(0, 1)));

TEST(LensMap, NoDistortionAt8x6)
{
    vz_calib_len_param_t p{};
    p.cx = 3.5;
    p.cy = 2.5;
    p.fx = 10;
    p.fy = 10;
    p.img_w = 8;
    p.img_h = 6;
    Map map;
    ASSERT_EQ(vz_calib_len_init_map(&map.m, &p), 48);
    const uint32_t N = VZ_LEN_MAP_NONE;
    // output column j reads source column j*8/7 rounded; row i reads i*6/5
    const uint32_t row0[8] = {0, 1, 2, 3, 5, 6, 7, N};
    const int src_row[6] = {0, 1, 2, 4, 5, -1};
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 8; j++) {
            const uint32_t want = (src_row[i] < 0 || row0[j] == N) ? N : src_row[i] * 8 + row0[j];
            EXPECT_EQ(map.m.index_map[i * 8 + j], want) << i << "," << j;
        }
    EXPECT_EQ(map.m.roi_x, 0);
    EXPECT_EQ(map.m.roi_y, 0);
    EXPECT_EQ(map.m.roi_w, 7);
    EXPECT_EQ(map.m.roi_h, 5);
    EXPECT_EQ(map.m.count, 48u);
}

TEST(LensMap, CoefficientCountReachesTheLastNonZero)
{
    // k1, k2, p1 = 0, p2, k3: all five count, as with n_dcoef 5.
    vz_calib_len_param_t p = param_of(kModels[0], 64, 48);
    EXPECT_EQ(vz_lens_coef_count(&p), 5);
    Map inferred, given;
    ASSERT_EQ(vz_calib_len_init_map(&inferred.m, &p), 64 * 48);
    p.n_dcoef = 5;
    ASSERT_EQ(vz_calib_len_init_map(&given.m, &p), 64 * 48);
    EXPECT_EQ(0, memcmp(inferred.m.index_map, given.m.index_map, 64 * 48 * 4));
    vz_calib_len_param_t z{};
    EXPECT_EQ(vz_lens_coef_count(&z), 0);
    z.n_dcoef = 40;
    EXPECT_EQ(vz_lens_coef_count(&z), 16);
}

TEST(LensMap, RefusesBadModels)
{
    struct Row {
        int line;
        double fx, fy;
        uint32_t w, h;
    };
    const Row rows[] = {{__LINE__, 0, 100, 64, 48},     {__LINE__, 100, 0, 64, 48},
                        {__LINE__, NAN, 100, 64, 48},   {__LINE__, 100, 100, 1, 48},
                        {__LINE__, 100, 100, 64, 1},    {__LINE__, 100, 100, 0, 0},
                        {__LINE__, 100, 100, 70000, 70000}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        vz_calib_len_param_t p{};
        p.fx = r.fx;
        p.fy = r.fy;
        p.cx = p.cy = 1;
        p.img_w = r.w;
        p.img_h = r.h;
        Map map;
        EXPECT_EQ(vz_calib_len_init_map(&map.m, &p), -22);
        EXPECT_EQ(map.m.initialised, 0);
        EXPECT_EQ(map.m.index_map, nullptr);
    }
    EXPECT_EQ(vz_calib_len_init_map(nullptr, nullptr), -22);
}

template <typename T>
void undistort_contract(uint32_t (*fn)(const vz_calib_len_map_t *, T *, int, const T *, uint32_t,
                                       uint32_t, T))
{
    const int w = 64, h = 48, n = w * h;
    std::vector<T> src(n), a(n), b;
    for (int i = 0; i < n; i++)
        src[i] = (T)(i % 1000 + 1);
    const T invalid = (T)7;

    // Not built, or released: refused, nothing written.
    Map map;
    std::fill(a.begin(), a.end(), (T)3);
    EXPECT_EQ(fn(&map.m, a.data(), n, src.data(), w, h, invalid), 0u);
    EXPECT_EQ(a[0], (T)3);

    vz_calib_len_param_t p = param_of(kModels[1], w, h);
    ASSERT_EQ(vz_calib_len_init_map(&map.m, &p), n);
    ASSERT_EQ(fn(&map.m, a.data(), n, src.data(), w, h, invalid), 1u);
    for (int i = 0; i < n; i++) {
        const uint32_t s = map.m.index_map[i];
        ASSERT_EQ(a[i], s == VZ_LEN_MAP_NONE ? invalid : src[s]) << i;
    }
    // In place gives the same.
    b = src;
    ASSERT_EQ(fn(&map.m, b.data(), n, b.data(), w, h, invalid), 1u);
    EXPECT_EQ(a, b);
    // A short destination gets its first dst_len pixels only.
    std::vector<T> c(n, (T)3);
    ASSERT_EQ(fn(&map.m, c.data(), 100, src.data(), w, h, invalid), 1u);
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + 100, a.begin()));
    EXPECT_EQ(c[100], (T)3);
    ASSERT_EQ(fn(&map.m, c.data(), 0, src.data(), w, h, invalid), 1u);
    // Size mismatch: refused, untouched.
    std::fill(c.begin(), c.end(), (T)3);
    EXPECT_EQ(fn(&map.m, c.data(), n, src.data(), h, w, invalid), 0u);
    EXPECT_EQ(fn(&map.m, nullptr, n, src.data(), w, h, invalid), 0u);
    EXPECT_EQ(c[0], (T)3);

    vz_calib_len_uninit_map(&map.m);
    vz_calib_len_uninit_map(&map.m); // a second release does nothing
    EXPECT_EQ(fn(&map.m, c.data(), n, src.data(), w, h, invalid), 0u);
    EXPECT_EQ(c[0], (T)3);

    // Update builds a map for a new size over an existing one.
    vz_calib_len_param_t q = param_of(kModels[2], 32, 24);
    ASSERT_EQ(vz_calib_len_init_map(&map.m, &p), n);
    ASSERT_EQ(vz_calib_len_update_map(&map.m, &q), 32 * 24);
    EXPECT_EQ(map.m.w, 32u);
    EXPECT_EQ(map.m.h, 24u);
}

TEST(LensMap, UndistortContractF32)
{
    undistort_contract<float>(vz_calib_len_undistort_f32);
}

TEST(LensMap, UndistortContractU16)
{
    undistort_contract<uint16_t>(vz_calib_len_undistort_u16);
}

} // namespace
