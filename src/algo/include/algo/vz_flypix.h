/*
 * Small-kernel clean-up filters for 16-bit depth images: fly-pixel removal
 * (3x3 and 5x5 gradients against a threshold growing with depth squared),
 * the 8-neighbour box mean, and hole filling (3x3, 5x5, distance
 * propagation). Neighbourhoods clamp into the image; dst and src are
 * distinct images. Re-entrant; no state between calls.
 */
#ifndef VZ_FLYPIX_H
#define VZ_FLYPIX_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clears d where (d*t*d)/1024 < (gx^2 + gy^2) >> 2 (3x3 Sobel gradients). */
VZ_API void vz_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int t);
/* Clears d where (t*d*d) >> 8 < (gx^2 + gy^2) >> 2 (5x5 two-column differences). */
VZ_API void vz_flypix_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int t);
/* Mean of the eight neighbours (centre excluded): h, or -22. */
VZ_API int vz_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h);
VZ_API int vz_box2d_u32_k3(uint32_t *dst, const uint32_t *src, int w, int h);
/* A hole (below 1 as a signed 16-bit value) takes the largest neighbour. With
 * in_place set, src is copied to dst and neighbours are read from dst as it
 * is written, in raster order. */
VZ_API void vz_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int in_place);
VZ_API int vz_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int in_place);
/* Holes take the value of the nearest filled pixel found by one forward pass. */
VZ_API void vz_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int w, int h);

/* ---- internal: per-pixel references (static, so each path keeps its own copy) ---- */

/* Clamped rows: r[j] is row y - k/2 + j; xs[i] column x - k/2 + i. */
static inline uint16_t vz_flypix_k5_px(const uint16_t *const r[5], const int xs[5], int64_t t)
{
    int64_t gx = 0, gy = 0;
    for (int j = 0; j < 5; j++)
        gx += (int64_t)r[j][xs[0]] + r[j][xs[1]] - r[j][xs[3]] - r[j][xs[4]];
    for (int i = 0; i < 5; i++)
        gy += (int64_t)r[0][xs[i]] + r[1][xs[i]] - r[3][xs[i]] - r[4][xs[i]];
    const int64_t d = r[2][xs[2]];
    const int64_t a = (t * d * d) >> 8;
    const int64_t e = (gx * gx + gy * gy) >> 2;
    return a < e ? 0 : (uint16_t)d;
}

static inline int vz_fhole_is_hole(uint16_t v) { return (int16_t)v < 1; }

/* k = 3 or 5; r and xs as above. */
static inline uint16_t vz_fhole_px(const uint16_t *const r[5], const int xs[5], int k)
{
    const uint16_t c = r[k / 2][xs[k / 2]];
    if (!vz_fhole_is_hole(c))
        return c;
    int16_t m = INT16_MIN;
    for (int j = 0; j < k; j++)
        for (int i = 0; i < k; i++) {
            int16_t v = (int16_t)r[j][xs[i]];
            if ((j != k / 2 || i != k / 2) && v > m)
                m = v;
        }
    return (uint16_t)m;
}

/* Clamped row pointers and columns of the k x k window of (x, y). */
static inline void vz_win_rows(const uint16_t *img, int w, int h, int y, int k,
                               const uint16_t *r[5])
{
    for (int j = 0; j < k; j++) {
        int yy = y - k / 2 + j;
        yy = yy < 0 ? 0 : (yy > h - 1 ? h - 1 : yy);
        r[j] = img + (size_t)yy * (size_t)w;
    }
}

static inline void vz_win_cols(int w, int x, int k, int xs[5])
{
    for (int i = 0; i < k; i++) {
        int xx = x - k / 2 + i;
        xs[i] = xx < 0 ? 0 : (xx > w - 1 ? w - 1 : xx);
    }
}

/* Rows y0 .. y1-1, scalar and vector; the vector forms read src only
 * (the in-place hole filling is scalar). */
void vz_flypix_u16_k5_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int t, int y0,
                             int y1);
void vz_flypix_u16_k5_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int t, int y0,
                                 int y1);
/* Hole filling with window k (3 or 5); 'img' is read, dst written. */
void vz_fhole_rows_c(uint16_t *dst, const uint16_t *img, int w, int h, int k, int y0, int y1);
void vz_fhole_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int k, int y0, int y1);

#ifdef __cplusplus
}
#endif

#endif
