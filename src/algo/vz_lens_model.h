/*
 * Pieces of the lens undistortion map shared by the map builder and its
 * tests: the coefficient count, the new camera matrix and one row of source
 * coordinates. Internal to the library.
 */
#ifndef VZ_LENS_MODEL_H
#define VZ_LENS_MODEL_H

#include <stdint.h>

#include "algo/vz_lens.h"

#ifdef __cplusplus
extern "C" {
#endif

/* n_dcoef, or with n_dcoef 0 the index of the last non-zero coefficient
 * plus one (0 when all are 0). Never above 16. */
int vz_lens_coef_count(const vz_calib_len_param_t *p);

/* Camera matrix A of p (row-major). */
void vz_lens_camera_matrix(const vz_calib_len_param_t *p, double A[9]);

/* New camera matrix (row-major) keeping the whole undistorted view of a
 * w x h image, and the valid-pixel rectangle under it. */
void vz_lens_new_camera(const vz_calib_len_param_t *p, int n, int w, int h, double K[9],
                        int32_t roi[4]);

/* Source coordinates of output row i (w pixels) for the inverse Ki of the
 * new camera matrix (row-major). */
void vz_lens_source_row(const vz_calib_len_param_t *p, int n, const double Ki[9], int i, int w,
                        float *map_x, float *map_y);

#ifdef __cplusplus
}
#endif

#endif
