/*
 * Constant tables of the time-of-flight phase kernels, shared by the EPC and
 * IMX570 drivers, with the phase and sine lookups built on them.
 *
 * Phase units: 32768 units are one period (2 pi); phases lie in 0 .. 32767.
 *
 *  vz_tof_sin_lut()    8192 floats: entry i = sin(2 pi i / 8192) computed in
 *                      double, narrowed to float, written with six decimals
 *                      ("%f") and that text read back as a float. This is the
 *                      table the calibration tools print; it differs from the
 *                      exactly rounded six-decimal sine in 76 entries.
 *  vz_tof_atan_lut()   4096 u16: entry i = atan2(i, 4095) x 32768 / (2 pi)
 *                      rounded to nearest, so 0 .. 4096 for 0 .. 45 degrees;
 *                      and one more, at 4096, equal to the last (45 degrees
 *                      too), for vector folds whose index reaches it.
 *  vz_tof_atan_lut32() the same 4096 values as u32.
 *
 * The tables are built once, on the first call of any of the three getters
 * (thread-safe), and never change afterwards; keep the pointer for a frame.
 */
#ifndef VZ_TOF_LUT_H
#define VZ_TOF_LUT_H

#include <stdint.h>

#include "vezor.h"

#define VZ_TOF_SIN_LUT_NUM 8192
#define VZ_TOF_ATAN_LUT_NUM 4096
/* 32768 phase units per period. */
#define VZ_TOF_PHASE_PERIOD 32768

#ifdef __cplusplus
extern "C" {
#endif

const float *vz_tof_sin_lut(void);
const uint16_t *vz_tof_atan_lut(void);
const uint32_t *vz_tof_atan_lut32(void);

/* Key of a frame information record for the drivers' gray caches: the 50
 * little-endian 16-bit words w_i summed (u) and the running sums summed (v),
 * both in 32 bits; (u mod 65535) | ((v + v / 65535) << 16). 0 for null. */
uint32_t vz_tof_info_hash(const vezor_frame_info_t *info);

#ifdef __cplusplus
}

/*
 * Phase of the pair (x, y) with base b, in 0 .. 32767: atan2(y, x) + b - pi
 * for the base 16384 (so phase(x, y) = atan2(y, x) + pi), folded by octant
 * and looked up in the arctangent table after one integer division.
 * |x| and |y| must stay below 2^19 so that y << 12 fits 32 bits; 12-bit sample
 * differences (and sums of two) always do. With y = 0 the result is b when
 * x >= 0, else b + 16384, both modulo 32768.
 */
static inline int32_t vz_tof_phase(const uint16_t *atan_lut, int32_t x, int32_t y, int32_t b)
{
    if (y == 0)
        return x >= 0 ? (b & 32767) : ((b + 16384) & 32767);
    int32_t o = 0;
    if (y < 0) {
        x = -x;
        y = -y;
        o = 16384;
    }
    if (x <= 0) {
        const int32_t t = x;
        x = y;
        y = -t;
        o += 8192;
    }
    if (x <= y) {
        const int32_t t = x;
        x = t + y;
        y = y - t;
        o += 4096;
    }
    return (o + b + (int32_t)atan_lut[(y << 12) / x]) & 32767;
}

/* Sine of a (radians) from the sine table: index = integer part of
 * (|a| x 8192 / (2 pi) + 0.5) modulo 8192 (in double precision), negated
 * for a < 0. NaN and values far outside any calibration read entry 0. */
static inline float vz_tof_sin(const float *sin_lut, float a)
{
    const double m = (double)(a < 0.0f ? -a : a) * 1303.7972938088067 + 0.5;
    const uint64_t idx = m < 4.0e18 ? (uint64_t)m : 0; // NaN and huge values: entry 0
    const float s = sin_lut[idx & (VZ_TOF_SIN_LUT_NUM - 1)];
    return a < 0.0f ? -s : s;
}

/* Square root of an amplitude value approximated from the float's bit
 * pattern (exponent halved): within about 6 % of the true root, exact at even
 * powers of two; the gray value of the drivers. */
static inline uint16_t vz_tof_fast_sqrt(uint32_t amp)
{
    const float f = (float)amp;
    uint32_t b;
    __builtin_memcpy(&b, &f, 4);
    const int32_t h = (int32_t)(b - 0x00800000u) >> 1;
    const uint32_t r = (uint32_t)h + 0x20000000u;
    float g;
    __builtin_memcpy(&g, &r, 4);
    return (uint16_t)g; // at most sqrt(2^32) x 1.07 < 65536
}

/* v / 32768 rounded toward zero. */
static inline int64_t vz_tof_div32768(int64_t v)
{
    return (v < 0 ? v + 32767 : v) >> 15;
}
#endif

#endif
