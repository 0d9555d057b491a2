/*
 * Element-wise loops over n samples convert between 16-bit, 32-bit and float arrays.
 * Float-to-integer conversion truncates through vz_f2i_trunc, so NaN or out-of-range products give
 * INT32_MIN converted to the target type instead of undefined behaviour.
 */
#include "base/vz_conv.h"

#include "base/vz_util.h"

void vz_conv_u16_u8(uint8_t *dst, const uint16_t *src, int n, uint32_t shift)
{
    // Shifting a 32-bit value by 32 or more is undefined; the mask makes a shift of 35 act as 3.
    const uint32_t s = shift & 31u;
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(src[i]) >> s);
}

void vz_conv_u16_f32(float *dst, const uint16_t *src, int n, float scale)
{
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<float>(src[i]) * scale;
}

void vz_conv_u16_u32(uint32_t *dst, const uint16_t *src, int n, uint16_t mul)
{
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint32_t>(src[i]) * mul;
}

void vz_conv_f32_u8(uint8_t *dst, const float *src, int n, float scale)
{
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint8_t>(vz_f2i_trunc(src[i] * scale));
}

void vz_conv_f32_u16(uint16_t *dst, const float *src, int n, float scale)
{
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint16_t>(vz_f2i_trunc(src[i] * scale));
}

void vz_conv_f32_u32(uint32_t *dst, const float *src, int n, float scale)
{
    // Products from 2^31 up have no signed conversion: take 2^31 off, convert,
    // and put the top bit back, which spans the whole unsigned range.
    const float two31 = 2147483648.0f;
    for (int i = 0; i < n; i++) {
        float p = src[i] * scale;
        // Example: p = 3e9 gives 3e9 - 2^31 = 852516352, and setting the top bit restores
        // 3000000000.
        if (p >= two31)
            dst[i] = static_cast<uint32_t>(vz_f2i_trunc(p - two31)) | 0x80000000u;
        else
            dst[i] = static_cast<uint32_t>(vz_f2i_trunc(p));
    }
}

void vz_conv_u32_f32(float *dst, const uint32_t *src, int n, float scale)
{
    for (int i = 0; i < n; i++) {
        // Both 16-bit halves, and the high half times 65536, are exact floats, so only the final
        // add rounds.
        float v = static_cast<float>(src[i] >> 16) * 65536.0f + static_cast<float>(src[i] & 0xFFFFu);
        dst[i] = scale == 1.0f ? v : v * scale;
    }
}
