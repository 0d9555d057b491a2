// Sample-type conversions and the shared float-to-integer and size helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/vz_conv.h"
#include "base/vz_util.h"

namespace {

// Non-finite inputs: the table expects them to give 0x80000000 as u32 and 0 in the narrower types.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(Conv, FloatToIntegerTable)
{
    // A case holds one float source, a scale that is multiplied in before truncation, and the
    // expected result in each of the three integer widths.
    struct {
        int line;
        float src, scale;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
    } cases[] = {
        {__LINE__, 3.9f, 1.0f, 3, 3, 3},
        {__LINE__, -3.9f, 1.0f, 0xFD, 0xFFFD, 0xFFFFFFFDu},           // toward zero, low bits kept
        {__LINE__, 65541.0f, 1.0f, 5, 5, 65541},                       // 2^16 + 5
        {__LINE__, 1.5f, 1000.0f, 0xDC, 1500, 1500},                   // scale applied first
        {__LINE__, 3221225472.0f, 1.0f, 0, 0, 3221225472u},            // 2^31 + 2^30: full unsigned range
        {__LINE__, 2147483648.0f, 1.0f, 0, 0, 0x80000000u},            // exactly 2^31
        {__LINE__, 4294967296.0f, 1.0f, 0, 0, 0x80000000u},            // 2^32: x86 integer indefinite
        {__LINE__, kNaN, 1.0f, 0, 0, 0x80000000u},
        {__LINE__, kInf, 1.0f, 0, 0, 0x80000000u},
        {__LINE__, -kInf, 1.0f, 0, 0, 0x80000000u},
        {__LINE__, -2147483904.0f, 1.0f, 0, 0, 0x80000000u},           // below int32
    };
    for (const auto &c : cases) {
        uint8_t a;
        uint16_t b;
        uint32_t d;
        // All three widths truncate toward zero and keep the low bits. For example, 1.5 x 1000 =
        // 1500 = 0x5DC is stored as 0xDC in a byte, and -3.9 becomes -3, which is 0xFD in a byte.
        vz_conv_f32_u8(&a, &c.src, 1, c.scale);
        vz_conv_f32_u16(&b, &c.src, 1, c.scale);
        vz_conv_f32_u32(&d, &c.src, 1, c.scale);
        EXPECT_EQ(a, c.u8) << "line " << c.line;
        EXPECT_EQ(b, c.u16) << "line " << c.line;
        EXPECT_EQ(d, c.u32) << "line " << c.line;
    }
}

TEST(Conv, IntegerSources)
{
    const uint16_t s16[] = {0, 1, 0x1234, 0xFFFF};
    uint8_t u8[4];
    // Here the last argument is a right shift: 0x1234 >> 4 is 0x123, whose low byte 0x23 is kept,
    // and 0xFFFF >> 4 is 0xFFF, stored as 0xFF.
    vz_conv_u16_u8(u8, s16, 4, 4);
    EXPECT_EQ(u8[2], 0x23);
    EXPECT_EQ(u8[3], 0xFF);
    vz_conv_u16_u8(u8, s16, 4, 36); // low five bits of the shift count: 4
    EXPECT_EQ(u8[2], 0x23);

    uint32_t u32[4];
    // For u16 to u32 the last argument is a multiplier: 0xFFFF x 0xFFFF = 0xFFFE0001, which still
    // fits in 32 bits.
    vz_conv_u16_u32(u32, s16, 4, 0xFFFF);
    EXPECT_EQ(u32[3], 0xFFFE0001u);

    float f[4];
    vz_conv_u16_f32(f, s16, 4, 0.001f);
    // This is compared exactly with the same single-precision product, so the conversion must
    // multiply in float; 0x1234 is 4660.
    EXPECT_EQ(f[2], 4660.0f * 0.001f);

    const uint32_t w[] = {0x00010002u, 0xFFFFFFFFu, 16777217u};
    float g[3];
    vz_conv_u32_f32(g, w, 3, 1.0f);
    EXPECT_EQ(g[0], 65538.0f);
    EXPECT_EQ(g[1], 4294967296.0f);  // rounded in single precision
    EXPECT_EQ(g[2], 16777216.0f);    // 2^24 + 1 is not a float
    // With count 1 only the first element is converted: 65538 x 0.5 = 32769.
    vz_conv_u32_f32(g, w, 1, 0.5f);
    EXPECT_EQ(g[0], 32769.0f);

    // Counts of 0 or less touch nothing.
    uint8_t guard = 0xAA;
    vz_conv_u16_u8(&guard, s16, 0, 0);
    vz_conv_u16_u8(&guard, s16, -1, 0);
    EXPECT_EQ(guard, 0xAA);
}

TEST(Util, RoundingAndTruncationHelpers)
{
    // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
    EXPECT_EQ(vz_f2i_round(2.5f), 2);
    EXPECT_EQ(vz_f2i_round(3.5f), 4);
    EXPECT_EQ(vz_f2i_round(-2.5f), -2);
    EXPECT_EQ(vz_f2i_round(kNaN), INT32_MIN);
    // Truncation cuts in-range values toward zero, and 2^31, which is past INT32_MAX, gives
    // INT32_MIN, as does rounding 1e300.
    EXPECT_EQ(vz_d2i_trunc(-2147483648.9), INT32_MIN);
    EXPECT_EQ(vz_d2i_trunc(2147483647.9), INT32_MAX);
    EXPECT_EQ(vz_d2i_trunc(2147483648.0), INT32_MIN);
    EXPECT_EQ(vz_d2i_round(1e300), INT32_MIN);
}

TEST(Util, ImageSizesAreChecked)
{
    size_t n = 0;
    // On success n receives the product of the first four arguments: 640 x 480 x 4 x 2 = 2457600
    // bytes.
    EXPECT_TRUE(vz_img_bytes(640, 480, 4, 2, UINT64_MAX, &n));
    EXPECT_EQ(n, 640u * 480u * 4u * 2u);
    EXPECT_FALSE(vz_img_bytes(0, 480, 1, 2, UINT64_MAX, &n));
    EXPECT_FALSE(vz_img_bytes(640, -1, 1, 2, UINT64_MAX, &n));
    EXPECT_FALSE(vz_img_bytes(INT64_MAX, 3, 1, 1, UINT64_MAX, &n));       // overflow
    // 2^22 x 2^22 x 2^22 x 8 is 2^69, past 64 bits, so this product must be rejected rather than
    // wrapped.
    EXPECT_FALSE(vz_img_bytes(1 << 22, 1 << 22, 1 << 22, 8, UINT64_MAX, &n));
    // The bound is inclusive: 100 x 100 x 1 x 2 = 20000 bytes is refused with 19999 and accepted
    // with 20000.
    EXPECT_FALSE(vz_img_bytes(100, 100, 1, 2, 19999, &n));                 // over the caller's bound
    EXPECT_TRUE(vz_img_bytes(100, 100, 1, 2, 20000, &n));
}

TEST(Util, LittleEndianAccess)
{
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    // The first byte is the least significant, so 01 02 reads as 0x0201, and a read at the odd
    // offset b + 1 works as well.
    EXPECT_EQ(vz_rd_u16le(b), 0x0201);
    EXPECT_EQ(vz_rd_u32le(b + 1), 0x05040302u);
    EXPECT_EQ(vz_rd_u64le(b), 0x8807060504030201ull);
    // The bytes 07 88 form 0x8807, whose top bit makes the int16 value negative.
    EXPECT_EQ(vz_rd_s16le(b + 6), static_cast<int16_t>(0x8807));
    uint8_t o[8] = {};
    // Written at o + 1, the low byte 0xD4 comes first and the high byte 0xA1 lands at o[4].
    vz_wr_u32le(o + 1, 0xA1B2C3D4u);
    EXPECT_EQ(o[1], 0xD4);
    EXPECT_EQ(o[4], 0xA1);
    vz_wr_f32le(o, 1.0f); // IEEE 754: 0x3F800000
    EXPECT_EQ(vz_rd_u32le(o), 0x3F800000u);
    EXPECT_EQ(vz_rd_f32le(o), 1.0f);
}

} // namespace
