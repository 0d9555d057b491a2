/*
 * libvezor: the algorithm entry points callable on their own.
 *
 * Images are bare row-major arrays without stride. Both functions take the
 * heights before the widths (the order of a two-dimensional array's shape)
 * and write nothing when the two shapes differ.
 */
#ifndef VZALGO_H
#define VZALGO_H

#include <stdint.h>

#ifndef VZ_API
#if defined(__GNUC__)
#define VZ_API __attribute__((visibility("default")))
#else
#define VZ_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Recursive (Young - van Vliet) Gaussian of a 16-bit image; dst may equal src. */
VZ_API void vzalgo_gauss2d_iir_u16(uint16_t *dst, int dst_h, int dst_w, const uint16_t *src,
                                   int src_h, int src_w, float sigma);

/* The same on a float image; dst may equal src. */
VZ_API void vzalgo_gauss2d_iir_f32(float *dst, int dst_h, int dst_w, const float *src, int src_h,
                                   int src_w, float sigma);

#ifdef __cplusplus
}
#endif

#endif
