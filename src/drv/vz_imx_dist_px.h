/*
 * Per-pixel meaning of the IMX570 distance kernels, shared by the scalar
 * kernels and the SSE4.1 path (whose results must equal these to the bit).
 *
 * Angle units: 32768 = one turn. Gains: 32768 = 1.0.
 */
#ifndef VZ_IMX_DIST_PX_H
#define VZ_IMX_DIST_PX_H

#include <stddef.h>
#include <stdint.h>

#include "base/vz_util.h"
#include "vz_tof_lut.h"

/* Corrections of one frequency slot, fixed for a frame. */
typedef struct imx_slot {
    int32_t range;     /* R, mm (> 0) */
    int64_t gain;      /* G */
    int32_t ofs;       /* O, phase units, reduced modulo 32768 (|O| < 32768) */
    const float *tbl;  /* per-pixel plane 0 (scale); plane 1 at tbl + n; null: none */
    size_t n;
    int wig;           /* apply the cyclic-error model */
    float amp, omega, pha, wofs;
    int wrap;          /* fold the result once into 0 .. R */
} imx_slot_t;

#ifdef __cplusplus

/* atan2(y, x) in 0 .. 32768 plus half a turn: 16384 .. 49152. |x|, |y| at
 * most 4096. */
static inline int32_t imx_px_angle(const uint32_t *atan_lut, int32_t x, int32_t y)
{
    if (y == 0)
        return x < 0 ? 32768 : 16384;
    int32_t base = 0;
    if (y < 0) {
        x = -x;
        y = -y;
        base = 16384;
    }
    int32_t u, t;
    if (x < 1) {
        base += 8192;
        u = -x;
        t = y;
    } else {
        u = y;
        t = x;
    }
    if (u >= t) {
        base += 4096;
        const int32_t nu = u - t;
        t = t + u;
        u = nu;
    }
    return base + (int32_t)atan_lut[(u * 4096) / t] + 16384;
}

/* (x^2 + y^2) >> 2 */
static inline uint32_t imx_px_amp(int32_t x, int32_t y)
{
    return (uint32_t)(x * x + y * y) >> 2;
}

/* Raw distance of angle a: folded into one turn, the gain and offset
 * applied, folded again and scaled by the range. The gain scales the phase
 * of 0 .. 32767 that the calibrations were fitted on; applied to the
 * unfolded angle it would move half of the turn by a full turn times
 * (gain - 1), a jump at half the range. */
static inline int32_t imx_px_dist(int32_t a, const imx_slot_t *s)
{
    int64_t p = ((int64_t)(a & 32767) * s->gain) / 32768 + s->ofs;
    p %= 32768;
    if (p < 0)
        p += 32768;
    return (int32_t)((p * s->range) >> 15);
}

/* Distance of angle a at pixel i with the slot's table, cyclic error and
 * range wrap. */
static inline int32_t imx_px_dist_corr(const float *sin_lut, int32_t a, const imx_slot_t *s,
                                       size_t i)
{
    int32_t d = imx_px_dist(a, s);
    if (s->tbl || s->wig) {
        float d1 = (float)d;
        if (s->tbl)
            d1 = d1 * s->tbl[i] + s->tbl[s->n + i];
        if (s->wig) {
            const float sn = vz_tof_sin(sin_lut, s->omega * d1 + s->pha);
            d = vz_f2i_trunc(s->amp * sn + s->wofs + d1);
        } else {
            d = vz_f2i_trunc(d1);
        }
    }
    if (s->wrap) {
        if (d < 0)
            d += s->range;
        else if (d > s->range)
            d -= s->range;
    }
    return d;
}

/* A distance into the 16-bit image: values outside 0 .. 65535 saturate. */
static inline uint16_t imx_px_u16(int32_t d)
{
    return (uint16_t)(d < 0 ? 0 : d > 65535 ? 65535 : d);
}

/* Plane k of a raw frame: every plane follows its own copy of the meta data. */
static inline const uint8_t *imx_px_plane(const uint8_t *src, uint32_t meta, size_t plane_bytes,
                                          int k)
{
    return src + (size_t)(k + 1) * meta + (size_t)k * plane_bytes;
}

/* Bytes of one packed plane of n values: three 16-bit words per four. */
static inline size_t imx_px_packed_bytes(size_t n)
{
    return (6 * n) / 4;
}

/* Signed 11-bit value (bits 4..14) of a big-endian DCS sample; bit 15 marks
 * it invalid and sets *invalid. */
static inline int32_t imx_px_dcs(const uint8_t *p, bool *invalid)
{
    const uint32_t s = vz_rd_u16be(p);
    *invalid = *invalid || (s & 0x8000);
    const int32_t v = (int32_t)((s >> 4) & 0x7FF);
    return v >= 1024 ? v - 2048 : v;
}

/* The four DCS planes of a frame of n pixels. */
static inline void imx_px_dcs_planes(const uint8_t *src, uint32_t meta, size_t n,
                                     const uint8_t *d[4])
{
    for (int k = 0; k < 4; k++)
        d[k] = imx_px_plane(src, meta, 2 * n, k);
}

/* The four samples of pixel i into v; false when one is marked invalid. */
static inline bool imx_px_dcs4(const uint8_t *const d[4], size_t i, int32_t v[4])
{
    bool bad = false;
    for (int k = 0; k < 4; k++)
        v[k] = imx_px_dcs(d[k] + 2 * i, &bad);
    return !bad;
}

/* x = D2 - D0, y = D3 - D1 of pixel i; both 0 when a sample is invalid. */
static inline void imx_px_dcs_xy(const uint8_t *const d[4], size_t i, int32_t *x, int32_t *y)
{
    int32_t v[4];
    const bool ok = imx_px_dcs4(d, i, v);
    *x = ok ? v[2] - v[0] : 0;
    *y = ok ? v[3] - v[1] : 0;
}

/* Four signed 12-bit values from three little-endian 16-bit words. */
static inline void imx_px_unpack4(const uint8_t *p, int32_t v[4])
{
    const uint64_t g = (uint64_t)vz_rd_u16le(p) | ((uint64_t)vz_rd_u16le(p + 2) << 16) |
                       ((uint64_t)vz_rd_u16le(p + 4) << 32);
    for (int k = 0; k < 4; k++) {
        const int32_t u = (int32_t)((g >> (12 * k)) & 0xFFF);
        v[k] = u >= 2048 ? u - 4096 : u;
    }
}

/* a + b wrapped to 32 bits, as the vector path adds. */
static inline int32_t imx_px_add_wrap(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

/* Dual-frequency choice: slot 0 extended by up to two of its ranges toward
 * slot 1; slot 1 where that does not reach or slot 0 is too weak. The sums
 * wrap in 32 bits: only distances near 2^31, from a broken table, get there,
 * and such a pixel has no meaning to keep, only a defined result. */
static inline void imx_px_unwrap(int32_t d0, uint32_t a0, int32_t d1, uint32_t a1, int32_t r0,
                                 int32_t *d, uint32_t *a)
{
    const int32_t half = r0 / 2;
    if (imx_px_add_wrap(d0, half) < d1)
        d0 = imx_px_add_wrap(d0, r0);
    if (imx_px_add_wrap(d0, half) < d1)
        d0 = imx_px_add_wrap(d0, r0);
    if (imx_px_add_wrap(d0, half) < d1 || a0 <= 100) {
        *d = d1;
        *a = a1;
    } else {
        *d = d0;
        *a = a0;
    }
}

/* HDR: the exposure with the larger amplitude, a saturated one (above
 * 800000) counting as 32. True: the first exposure. */
static inline bool imx_px_hdr_first(uint32_t a1, uint32_t a2)
{
    const uint32_t c1 = a1 > 800000 ? 32 : a1;
    const uint32_t c2 = a2 > 800000 ? 32 : a2;
    return c1 > c2;
}

#endif

#endif
