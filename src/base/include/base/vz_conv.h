/* Element-wise conversions between sample types. n of 0 or less does nothing. */
#ifndef VZ_CONV_H
#define VZ_CONV_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shift is taken modulo 32, and only the low eight bits of the shifted value are stored. */
VZ_API void vz_conv_u16_u8(uint8_t *dst, const uint16_t *src, int n, uint32_t shift);
VZ_API void vz_conv_u16_f32(float *dst, const uint16_t *src, int n, float scale);
VZ_API void vz_conv_u16_u32(uint32_t *dst, const uint16_t *src, int n, uint16_t mul);
VZ_API void vz_conv_f32_u8(uint8_t *dst, const float *src, int n, float scale);
VZ_API void vz_conv_f32_u16(uint16_t *dst, const float *src, int n, float scale);
/* Products of 2^31 and above still convert, with their top bit set again after the signed
   conversion. */
VZ_API void vz_conv_f32_u32(uint32_t *dst, const float *src, int n, float scale);
/* The result is exact up to one final rounding to float, then scaled. */
VZ_API void vz_conv_u32_f32(float *dst, const uint32_t *src, int n, float scale);

#ifdef __cplusplus
}
#endif

#endif
