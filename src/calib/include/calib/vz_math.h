/*
 * Fitting and statistics routines of the calibration code: straight-line
 * least squares, weighted multiple linear and polynomial fits through the
 * normal equations, squared Mahalanobis distances, the multiple linear fit
 * that drops outliers, a small median, and the printers of the phase
 * kernels' lookup tables.
 *
 * Plain functions over caller-owned arrays. They compute in double, keep no
 * state, hand results back through pointers (r and the outlier outputs may
 * be null) and never let an exception out. Numeric trouble (a singular
 * system, a constant y) is not reported: the values come back as they are
 * and the callers check what they use.
 */
#ifndef VZ_MATH_H
#define VZ_MATH_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* y ~ slope*x + offset over n samples; r = 1 - SSres/SStot when r is given.
 * n < 1 gives NaN for all three. */
VZ_API void vz_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int32_t n, float *slope,
                                   float *offset, float *r);
VZ_API void vz_math_linear_LSR_f32(const float *x, const float *y, int32_t n, float *slope,
                                   float *offset, float *r);

/*
 * Weighted multiple linear fit y ~ coef[0] + sum_j coef[j]*x_j, j = 1..k-1.
 * x holds the k-1 regressors one after the other, n samples each
 * (x[(j-1)*n + i]); w holds n weights or is null (all 1). Without x, y or
 * coef, with k < 2 or n < 1 nothing is written.
 */
VZ_API void vz_math_multiple_linear_fit_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                            int32_t n, float *coef, int32_t k, float *r);
VZ_API void vz_math_multiple_linear_fit_f32(const float *x, const float *y, const float *w,
                                            int32_t n, float *coef, int32_t k, float *r);

/* y ~ sum_j coef[j]*x^j, j = 0..k-1. Nothing is written for k < 1 or n < 1. */
VZ_API void vz_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                       int32_t n, float *coef, int32_t k, float *r);

/*
 * Multiple linear fit that drops, per iteration, the max(1, n*remove_ratio)
 * samples farthest (Mahalanobis) from the mean, until r reaches r_target, r
 * drops, max_iter iterations ran or no sample is left. *outlier_cnt is the
 * capacity of outlier_idx on entry and the number of samples the returned
 * fit left out on return; outlier_idx receives their sample numbers in the
 * order of removal. When no fit exists to hand back (max_iter < 1, or the
 * working memory cannot be had) coef receives NaN.
 */
VZ_API void vz_math_multiple_linear_fit_outlier_remove_f32(const float *x, const float *y,
                                                           const float *w, int32_t n, float *coef,
                                                           int32_t k, float *r,
                                                           int32_t *outlier_idx,
                                                           int32_t *outlier_cnt, float remove_ratio,
                                                           int32_t max_iter, float r_target);

/* dist[i]: squared Mahalanobis distance of sample (x_1..x_k, y)_i to the
 * mean sample; x holds k variables one after the other, n samples each. */
VZ_API void vz_mach_maha_dist_vec2avg_f32(const float *x, const float *y, int32_t n, int32_t k,
                                          float *dist);

/* The (cnt/2 + 1)-th smallest of cnt values: the median for odd cnt, the
 * upper middle value for even cnt; 0 for cnt 0. */
VZ_API int16_t vz_math_get_median_i16(const int16_t *v, uint8_t cnt);

/* Print the arctangent / sine lookup table of n entries on standard output
 * as a C table declaration. */
VZ_API void vz_math_lut_print_arctan2(int32_t n);
VZ_API void vz_math_lut_print_sinf(int32_t n);

#ifdef __cplusplus
}
#endif

#endif
