/*
 * Gaussian smoothing of depth images: the fixed 3x3 binomial for 16-bit
 * images and the recursive Gaussian of Young and van Vliet (1995) for float
 * and 16-bit images. Re-entrant; no state between calls.
 */
#ifndef VZ_GAUSS_H
#define VZ_GAUSS_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 2 1 / 2 4 2 / 1 2 1 with clamped borders, >> 4. dst and src distinct.
 * Result: h, or -22 for a null image or a size below 2x2. */
VZ_API int vz_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h);

/* Recursive Gaussian; dst may equal src. A size of 0 does nothing. */
VZ_API void vz_gauss2d_iir_f32(float *dst, const float *src, int w, int h, float sigma);
VZ_API void vz_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int w, int h, float sigma);

/* ---- internal: both paths of the hot loops, so tests can hold them side by side ---- */

/* Recursion coefficients B, b1, b2, b3 for sigma. */
typedef struct {
    float B, b1, b2, b3;
} vz_gauss_coef_t;
void vz_gauss_iir_coef(float sigma, vz_gauss_coef_t *c);

/* One output of the binomial from the rows above (t), at (m) and below (b)
 * and the clamped columns; static so each path keeps its own copy. */
static inline uint16_t vz_gauss_k3_px(const uint16_t *t, const uint16_t *m, const uint16_t *b,
                                      int xl, int x, int xr)
{
    uint32_t s = (uint32_t)t[xl] + 2u * t[x] + t[xr];
    s += 2u * ((uint32_t)m[xl] + 2u * m[x] + m[xr]);
    s += (uint32_t)b[xl] + 2u * b[x] + b[xr];
    return (uint16_t)(s >> 4);
}

/* Rows y0 .. y1-1 of the binomial (all columns); src rows are clamped into 0 .. h-1. */
void vz_gauss2d_u16_k3_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1);
void vz_gauss2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                  int y1);

/* Horizontal recursion of 'n' rows (n <= 4) read from src, written to dst
 * (row stride w). 'buf' holds w floats. */
void vz_gauss_iir_rows_c(float *dst, const float *src, int w, int n, const vz_gauss_coef_t *c,
                         float *buf);
/* Four (sixteen) rows at once in vector lanes; buf holds w * 4 (w * 16) floats. */
void vz_gauss_iir_rows4_sse41(float *dst, const float *src, int w, const vz_gauss_coef_t *c,
                              float *buf);
void vz_gauss_iir_rows16_sse41(float *dst, const float *src, int w, const vz_gauss_coef_t *c,
                               float *buf);
/* Vertical recursion of the whole image in place; 'row' holds w floats. */
void vz_gauss_iir_cols_c(float *img, int w, int h, const vz_gauss_coef_t *c, float *row);
void vz_gauss_iir_cols_sse41(float *img, int w, int h, const vz_gauss_coef_t *c, float *row);
/* The 16-bit conversions of the recursive filter (scale 1, truncation). */
void vz_conv_u16_f32_sse41(float *dst, const uint16_t *src, size_t n);
void vz_conv_f32_u16_sse41(uint16_t *dst, const float *src, size_t n);

/* Whole filter with the scalar (sse = 0) or the vector path (sse = 1). */
void vz_gauss2d_iir_f32_path(float *dst, const float *src, int w, int h, float sigma, int sse);
void vz_gauss2d_iir_u16_path(uint16_t *dst, const uint16_t *src, int w, int h, float sigma, int sse);

#ifdef __cplusplus
}
#endif

#endif
