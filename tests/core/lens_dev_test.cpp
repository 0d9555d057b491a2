// Lens functions of a device on the scripted driver: file names, the
// driver's lens parameters (also at device open), and lens calibration of
// gray and distance images with the 2-D undistortion on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vz_lens.h"
#include "core/vz_priv.h"
#include "vzt_fake_dev_fixture.h"

namespace {

using Lens = vzt::FakeDevTest;

// File names from the path prefix: .bin or .txt, with or without the device's parameter id, cut to
// the buffer size, and refused for a one-byte buffer or a closed device.
TEST_F(Lens, FileNames)
{
    const std::string prefix = dir_.path() + "/";
    vezor_path_set(prefix.c_str());
    open();
    const std::string id = std::to_string(vz_priv_get_param_id(&d_));
    struct Row {
        int line;
        bool bin, with_id;
        std::string want;
    } rows[] = {
        {__LINE__, true, true, prefix + "lens_param_" + id + ".bin"},
        {__LINE__, true, false, prefix + "lens_param.bin"},
        {__LINE__, false, true, prefix + "lens_param_" + id + ".txt"},
        {__LINE__, false, false, prefix + "lens_param.txt"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        char buf[512];
        EXPECT_EQ(vezor_lens_param_filename(&d_, buf, sizeof buf, r.bin, r.with_id), buf);
        EXPECT_EQ(std::string(buf), r.want);
        // Size 10: at most 8 characters, then the terminator.
        char small[12];
        // Filled with X so a write at index 10, past the given size, shows.
        std::memset(small, 'X', sizeof small);
        ASSERT_EQ(vezor_lens_param_filename(&d_, small, 10, r.bin, r.with_id), small);
        EXPECT_EQ(std::string(small), r.want.substr(0, 8));
        EXPECT_EQ(small[10], 'X');
    }
    char buf[8];
    // A one-byte buffer is refused with nullptr.
    EXPECT_EQ(vezor_lens_param_filename(&d_, buf, 1, true, true), nullptr);
    vezor_dev_t closed = d_;
    closed.handler = nullptr;
    // So is a device without a handler.
    EXPECT_EQ(vezor_lens_param_filename(&closed, buf, sizeof buf, true, true), nullptr);
}

TEST_F(Lens, ParametersOfTheDriverAlsoAtOpen)
{
    vz_calib_len_param_t &m = drv().lens;
    // cx has more digits than a float holds; the comparison with (float) below shows the record
    // keeps the float value.
    m.cx = 159.123456789, m.cy = 118.5, m.fx = 210.25, m.fy = 211.75;
    for (int i = 0; i < 16; i++)
        m.dcoef[i] = i < 5 ? 0.01 * (i + 1) : 0;
    m.n_dcoef = 0x105; // only its low byte fits the record
    drv().lens_ok = true;
    open();
    // Open asks for the capability size, the last frame size until a frame came.
    ASSERT_FALSE(drv().lens_sizes.empty());
    // The 320 x 240 capability size, since no frame has come yet.
    EXPECT_EQ(drv().lens_sizes.back(), std::make_pair(320u, 240u));
    vezor_dev_info_t info;
    ASSERT_NE(vezor_dev_get_info(&d_, &info), nullptr);
    EXPECT_EQ(info.lens.cx, (float)159.123456789);
    EXPECT_EQ(info.lens.fy, 211.75f);
    EXPECT_EQ(info.lens.dcoef[4], (float)0.05);
    // The low byte 0x05 of 0x105.
    EXPECT_EQ(info.lens.n_dcoef, 5);

    vezor_len_param_t l;
    // Filled with 0x7F bytes so fields the call leaves alone are easy to tell from written ones.
    std::memset(&l, 0x7F, sizeof l);
    // The third argument 9 is accepted; the record matches the driver's lens and unused
    // coefficients read 0.
    ASSERT_TRUE(vezor_lens_param_get(&d_, &l, 9));
    EXPECT_EQ(l.cy, 118.5f);
    EXPECT_EQ(l.dcoef[0], (float)0.01);
    EXPECT_EQ(l.dcoef[15], 0.0f);

    drv().lens_ok = false;
    std::memset(&l, 0x7F, sizeof l);
    // A failed read still clears the record.
    EXPECT_FALSE(vezor_lens_param_get(&d_, &l, 0));
    EXPECT_EQ(l.cx, 0.0f) << "record cleared";
    // A null record is refused too, and logged.
    EXPECT_FALSE(vezor_lens_param_get(&d_, nullptr, 0));
    EXPECT_NE(log_text().find("Device handler Is NULL!"), std::string::npos);
}

// Distances along the rays to the plane z = z0 (in the unit of z0).
template <class T> std::vector<T> plane(int w, int h, const vezor_len_param_t &l, double z0)
{
    std::vector<T> d((size_t)w * h);
    for (int v = 0; v < h; v++)
        for (int u = 0; u < w; u++) {
            double a = (u - l.cx) / l.fx, b = (v - l.cy) / l.fy;
            double r = z0 * std::sqrt(1 + a * a + b * b);
            // Float keeps the exact distance; integer types round it to the nearest whole unit, so
            // a millimetre plane is off by up to half a millimetre.
            d[(size_t)v * w + u] = std::is_same<T, float>::value ? (T)r : (T)std::lround(r);
        }
    return d;
}

// Frame information with only width and height set; every other field zero.
vezor_frame_info_t info_of(uint32_t w, uint32_t h)
{
    vezor_frame_info_t fi;
    std::memset(&fi, 0, sizeof fi);
    fi.width = w, fi.height = h;
    return fi;
}

// Gray images: copied as they are with every switch off, remapped through the handle's map with
// 2-D undistortion on, and refused at a size the map does not cover.
TEST_F(Lens, GrayCopiedOrUndistorted)
{
    drv().build_lens_map = true; // a 320 x 240 map
    open();
    const int w = 320, h = 240, n = w * h;
    const vezor_frame_info_t fi = info_of(w, h);
    std::vector<uint16_t> src(n);
    for (int i = 0; i < n; i++)
        src[i] = (uint16_t)(i * 37 % 4000);

    lens_cfg(0, 0, 0);
    std::vector<uint16_t> same = src;
    // Same source and destination with undistortion off: nothing changes.
    EXPECT_TRUE(vezor_lens_calib_apply_gray_u16(&d_, same.data(), n, same.data(), n, &fi, nullptr));
    EXPECT_EQ(same, src) << "same buffer, nothing to do";
    std::vector<float> fs(n, 3.0f), fd(n, 0.0f);
    EXPECT_TRUE(vezor_lens_calib_apply_gray_f32(&d_, fd.data(), n, fs.data(), n, &fi, nullptr));
    EXPECT_EQ(fd, fs);

    // 2-D on: the handle's map, out of place or in place alike.
    lens_cfg(1, 0, 0);
    std::vector<uint16_t> want(n), out(n, 1);
    // The expected picture comes straight from the handle's undistortion of src.
    ASSERT_EQ(vz_calib_len_undistort_u16(vz_priv_get_len_calib_handle(&d_), want.data(), n,
                                         src.data(), w, h, 0),
              1u);
    ASSERT_NE(want, src) << "the map moves pixels";
    EXPECT_TRUE(vezor_lens_calib_apply_gray_u16(&d_, out.data(), n, src.data(), n, &fi, nullptr));
    EXPECT_EQ(out, want);
    same = src;
    // In place gives the same result as out of place.
    EXPECT_TRUE(vezor_lens_calib_apply_gray_u16(&d_, same.data(), n, same.data(), n, &fi, nullptr));
    EXPECT_EQ(same, want);

    // A frame size the map does not serve: refused, destination untouched.
    const vezor_frame_info_t half = info_of(160, 120);
    std::fill(out.begin(), out.end(), 7);
    EXPECT_FALSE(vezor_lens_calib_apply_gray_u16(&d_, out.data(), n, src.data(), n, &half, nullptr));
    // Destination untouched.
    EXPECT_EQ(out[0], 7);
}

// Ray distances to a plane become its constant depth: 1500 within 1 for millimetres, 1.5 within
// 1e-5 for floats; refusals leave the destination alone.
TEST_F(Lens, DistanceToDepth)
{
    const int w = 64, h = 48, n = w * h;
    vezor_len_param_t l;
    std::memset(&l, 0, sizeof l);
    l.cx = 31.5f, l.cy = 23.5f, l.fx = 60.0f, l.fy = 58.0f;
    open(); // the driver has no lens
    const vezor_frame_info_t fi = info_of(w, h);
    lens_cfg(0, 0, 0);

    // Input rounded to whole millimetres; the output, rounded again, may differ from 1500 by 1.
    std::vector<uint16_t> mm = plane<uint16_t>(w, h, l, 1500.0), out(n, 0);
    ASSERT_TRUE(vezor_lens_calib_apply_dist_u16(&d_, out.data(), n, mm.data(), n, &fi, &l));
    int bad = 0;
    for (int i = 0; i < n; i++)
        bad += std::abs((int)out[i] - 1500) > 1; // millimetre rounding of the input and output
    EXPECT_EQ(bad, 0);

    std::vector<float> m = plane<float>(w, h, l, 1.5), mo(n, 0.0f);
    ASSERT_TRUE(vezor_lens_calib_apply_dist_f32(&d_, mo.data(), n, m.data(), n, &fi, &l));
    bad = 0;
    for (int i = 0; i < n; i++)
        bad += std::fabs(mo[i] - 1.5f) > 1e-5f;
    EXPECT_EQ(bad, 0);
    // In place, distances that already are depths stay.
    lens_cfg(0, 0, 1);
    std::vector<float> z(n, 2.25f);
    ASSERT_TRUE(vezor_lens_calib_apply_dist_f32(&d_, z.data(), n, z.data(), n, &fi, &l));
    EXPECT_EQ(z, std::vector<float>(n, 2.25f));

    // No lens from the caller or the driver: false, destination as it was.
    std::fill(out.begin(), out.end(), 4321);
    // The driver has no lens either, so the call fails and leaves all 3072 values at 4321.
    EXPECT_FALSE(vezor_lens_calib_apply_dist_u16(&d_, out.data(), n, mm.data(), n, &fi, nullptr));
    EXPECT_EQ(out, std::vector<uint16_t>(n, 4321));
    EXPECT_NE(log_text().find("no lens parameter in driver"), std::string::npos);

    // Short buffers are refused with both lengths in the log, here 64·48 = 3072 against 3071;
    // missing frame information gives an argument error.
    struct Row {
        int line;
        const char *label;
        int dst_len, src_len;
        const vezor_frame_info_t *info;
        const char *log;
    } rows[] = {
        {__LINE__, "source one short", n, n - 1, &fi, "dst_len or src_len too small: dst_len=3072, src_len=3071"},
        {__LINE__, "destination one short", n - 1, n, &fi, "dst_len=3071, src_len=3072"},
        {__LINE__, "no frame information", n, n, nullptr, "lens_calib_apply argument error"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        EXPECT_FALSE(vezor_lens_calib_apply_dist_u16(&d_, out.data(), r.dst_len, mm.data(), r.src_len, r.info, &l));
        EXPECT_NE(log_text().find(r.log), std::string::npos);
    }
    // A null device is refused.
    EXPECT_FALSE(vezor_lens_calib_apply_gray_u16(nullptr, out.data(), n, mm.data(), n, &fi, &l));
}

// With 2-D on, distances are first turned into depths and then undistorted, so the output equals
// the undistorted depth built step by step.
TEST_F(Lens, DistanceThenUndistortion)
{
    drv().build_lens_map = true;
    open();
    const int w = 320, h = 240, n = w * h;
    vezor_len_param_t l;
    std::memset(&l, 0, sizeof l);
    l.cx = 159.5f, l.cy = 119.5f, l.fx = l.fy = 200.0f;
    const vezor_frame_info_t fi = info_of(w, h);
    std::vector<uint16_t> mm = plane<uint16_t>(w, h, l, 900.0);
    for (int i = 0; i < n; i += 7)
        mm[i] += (uint16_t)(i % 300); // texture, so that moved pixels show
    lens_cfg(0, 0, 0);
    std::vector<uint16_t> depth(n), want(n), out(n);
    ASSERT_TRUE(vezor_lens_calib_apply_dist_u16(&d_, depth.data(), n, mm.data(), n, &fi, &l));
    ASSERT_EQ(vz_calib_len_undistort_u16(vz_priv_get_len_calib_handle(&d_), want.data(), n,
                                         depth.data(), w, h, 0),
              1u);
    ASSERT_NE(want, depth) << "the map moves pixels";
    lens_cfg(1, 0, 0);
    ASSERT_TRUE(vezor_lens_calib_apply_dist_u16(&d_, out.data(), n, mm.data(), n, &fi, &l));
    EXPECT_EQ(out, want);
}

} // namespace
