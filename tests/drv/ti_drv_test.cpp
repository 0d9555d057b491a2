// The TI OP8241 driver through its operations table: frame information and
// the decode into 16-bit phase, millimetres and gray.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "drv/vz_drv_registry.h"

namespace {

constexpr double k_c = 299792458.0; // m/s
constexpr double k_fmod = 48e6;     // the phase word's modulation frequency, Hz

// Packs each pair as one 4-byte little-endian pixel: gray low then high byte, then phase low then
// high byte; {0x0ABC, 0x0123} gives BC 0A 23 01.
std::vector<uint8_t> pixels(const std::vector<std::pair<uint16_t, uint16_t>> &gray_phase)
{
    std::vector<uint8_t> b;
    for (auto gp : gray_phase) {
        b.push_back((uint8_t)gp.first);
        b.push_back((uint8_t)(gp.first >> 8));
        b.push_back((uint8_t)gp.second);
        b.push_back((uint8_t)(gp.second >> 8));
    }
    return b;
}

// Calls the driver's decode on a bare TI row with no private data and a 320 x 240 frame; the
// result is the count of destination bytes written, 2 per pixel. src_len must not exceed
// src.size().
int decode(std::vector<uint16_t> &dst, uint32_t dst_bytes, uint32_t mode,
           const std::vector<uint8_t> &src, uint32_t src_len)
{
    vezor_drv_t row = {"TI", "K0", &ti_drv_ops, nullptr, nullptr};
    vezor_frame_info_t info = {};
    info.width = 320;
    info.height = 240;
    // An exact-size heap copy, so reading one byte past src_len is caught.
    std::vector<uint8_t> exact(src.begin(), src.begin() + src_len);
    // An empty copy has no storage to point at, so for src_len 0 the caller's own buffer is
    // passed.
    const uint8_t *p = src_len ? exact.data() : src.data();
    return ti_drv_ops.frame_decode(&row, dst.data(), dst_bytes, mode, p, src_len, &info);
}

TEST(TiDriver, DecodesPhaseDistanceAndGrayAsSixteenBitValues)
{
    // Only the low 12 bits of each word count. Distance scales the phase by the range c / (2 x 48
    // MHz) = 3.1228381 m: 0x0FFF gives 4095 / 4096 of it, 3.1220756 m, so 3122 mm, and 0x0800
    // gives 1.5614 m, so 1561. Raw distance and gray are the masked words.
    struct {
        int line;
        uint16_t gray, phase;
        uint32_t mode;
        uint16_t want;
    } rows[] = {
        {__LINE__, 0x0000, 0xF000, VZ_FRAME_FMT_DISTANCE, 0},    // upper 4 bits ignored
        {__LINE__, 0x0000, 0x0FFF, VZ_FRAME_FMT_DISTANCE, 3122}, // 3.1220756 m
        {__LINE__, 0x0000, 0x0800, VZ_FRAME_FMT_DISTANCE, 1561}, // half the range
        {__LINE__, 0x0000, 0xFFFF, VZ_FRAME_FMT_RAW_DIST, 0x0FFF},
        {__LINE__, 0x0000, 0x1234, VZ_FRAME_FMT_RAW_DIST, 0x0234},
        {__LINE__, 0xF123, 0x0FFF, VZ_FRAME_FMT_GRAY, 0x0123},
        {__LINE__, 0x0FFF, 0x0000, VZ_FRAME_FMT_GRAY, 0x0FFF},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<uint16_t> dst(2, 0xEEEE);
        auto src = pixels({{r.gray, r.phase}});
        // One 4-byte pixel yields 2 bytes, and dst[1] keeps its fill, so exactly one value is
        // written.
        EXPECT_EQ(decode(dst, 4, r.mode, src, 4), 2);
        EXPECT_EQ(dst[0], r.want);
        EXPECT_EQ(dst[1], 0xEEEE);
    }
}

TEST(TiDriver, DistanceFollowsTheModulationRangeForEveryPhase)
{
    // All 4096 12-bit phases go into one frame: 16384 source bytes decode into 8192 destination
    // bytes.
    std::vector<std::pair<uint16_t, uint16_t>> gp;
    for (uint16_t ph = 0; ph < 4096; ph++)
        gp.push_back({0, ph});
    auto src = pixels(gp);
    std::vector<uint16_t> dst(4096);
    ASSERT_EQ(decode(dst, 8192, VZ_FRAME_FMT_DISTANCE, src, (uint32_t)src.size()), 8192);
    for (int ph = 0; ph < 4096; ph++) {
        // For example, ph 2048 gives 0.5 x 3.1228381 m = 1561.42 mm.
        double mm = ph / 4096.0 * k_c / (2 * k_fmod) * 1000.0;
        // The driver rounds the single-precision metre value: within half a
        // millimetre of the exact one, plus the float's own error.
        EXPECT_NEAR(dst[ph], mm, 0.5 + 1e-3) << ph;
    }
}

TEST(TiDriver, WritesNoMoreThanTheDestinationOrTheWholeSourcePixels)
{
    std::vector<std::pair<uint16_t, uint16_t>> gp(100, {0x0ABC, 0x0123});
    auto src = pixels(gp);
    // The count is the smaller of the destination's whole values and the source's whole 4-byte
    // pixels, in bytes: 41 bytes hold 20 values, so 40; 1 byte holds none; 6 source bytes hold one
    // pixel, so 2.
    struct {
        int line;
        uint32_t dst_bytes, src_len, mode;
        int want;
    } rows[] = {
        {__LINE__, 40, 400, VZ_FRAME_FMT_DISTANCE, 40}, // 20 values at most
        {__LINE__, 41, 400, VZ_FRAME_FMT_GRAY, 40},
        {__LINE__, 1, 400, VZ_FRAME_FMT_GRAY, 0},
        {__LINE__, 200, 0, VZ_FRAME_FMT_DISTANCE, 0},
        {__LINE__, 200, 6, VZ_FRAME_FMT_RAW_DIST, 2}, // a trailing half pixel is not read
        {__LINE__, 200, 3, VZ_FRAME_FMT_RAW_DIST, 0},
        {__LINE__, 200, 400, VZ_FRAME_FMT_PCLOUD, 0}, // unknown modes write nothing
        {__LINE__, 200, 400, 99, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<uint16_t> dst(100, 0xEEEE);
        EXPECT_EQ(decode(dst, r.dst_bytes, r.mode, src, r.src_len), r.want);
        // Exactly the first want / 2 values change, and every later one keeps 0xEEEE.
        for (size_t i = 0; i < dst.size(); i++)
            EXPECT_EQ(dst[i] != 0xEEEE, (int)i < r.want / 2) << i;
    }
}

// Size, format and index come from the descriptor, while width, height and depth are fixed at 320,
// 240 and 4; the 0x5A fill shows which fields are left alone.
TEST(TiDriver, FrameInfoIsTheFixedSensorFrame)
{
    vezor_drv_t row = {"TI", "K0", &ti_drv_ops, nullptr, nullptr};
    vz_frame_desc_t desc = {};
    desc.frame_size = 307200;
    desc.frame_format = 11;
    desc.frame_idx = 77;
    vezor_frame_info_t info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(ti_drv_ops.frame_get_info(&row, &info, &desc, nullptr, 0));
    EXPECT_EQ(info.frame_size, 307200u);
    EXPECT_EQ(info.frame_format, 11);
    EXPECT_EQ(info.frame_idx, 77);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.depth, 4);
    EXPECT_EQ(info.temp0, 0x5A5A); // the rest is left as it was
    EXPECT_EQ(info.meta_size, 0x5A5A5A5Au);
}

TEST(TiDriver, ConstantOperationsAndEmptySlots)
{
    vezor_drv_t row = {"TI", "K0", &ti_drv_ops, nullptr, nullptr};
    vezor_dev_t dev = {};
    // init records the device in the row and allocates no private data.
    EXPECT_TRUE(ti_drv_ops.init(&row, &dev));
    EXPECT_EQ(row.dev, &dev);
    EXPECT_EQ(row.priv, nullptr);
    // calib_load and reserved0 return their third argument, use_case_list reports no use cases
    // even for a null list, and reserved1 returns 1.
    EXPECT_EQ(ti_drv_ops.calib_load(&row, 0, 0, 2), 0);
    EXPECT_EQ(ti_drv_ops.calib_load(&row, 0, 7, 2), 7);
    EXPECT_EQ(ti_drv_ops.use_case_list(&row, nullptr, 3), 0);
    EXPECT_EQ(ti_drv_ops.reserved0(&row, 1, 9), 9);
    EXPECT_EQ(ti_drv_ops.reserved1(&row), 1);
    // These seven slots are left null in the table.
    for (auto slot : {(void *)ti_drv_ops.need_data, (void *)ti_drv_ops.frame_raw_proc,
                      (void *)ti_drv_ops.lens_param_get, (void *)ti_drv_ops.calib_freq_list_get,
                      (void *)ti_drv_ops.use_case_get_cur, (void *)ti_drv_ops.filter_enable,
                      (void *)ti_drv_ops.on_update_fps})
        EXPECT_EQ(slot, nullptr);
    ti_drv_ops.uninit(&row);
}

} // namespace
