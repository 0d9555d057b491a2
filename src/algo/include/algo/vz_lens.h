/*
 * Lens undistortion: from a pinhole model with rational radial and
 * tangential distortion, a per-pixel look-up map naming the source pixel of
 * each output pixel (nearest neighbour), a new camera matrix that keeps the
 * whole undistorted field of view, and its valid-pixel rectangle.
 */
#ifndef VZ_LENS_H
#define VZ_LENS_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Index of an output pixel that has no source. */
#define VZ_LEN_MAP_NONE 0xFFFFFFFFu

typedef struct {
    double cx;        /* principal point, pixels */
    double cy;
    double fx;        /* focal lengths, pixels */
    double fy;
    double dcoef[16]; /* k1, k2, p1, p2, k3, k4, k5, k6; later slots unused */
    uint32_t n_dcoef; /* valid coefficients; 0: up to the last non-zero one */
    uint32_t img_w;   /* image size the model is for */
    uint32_t img_h;
} vz_calib_len_param_t;

typedef struct {
    uint32_t *index_map; /* w*h source indices (row*w + col) or VZ_LEN_MAP_NONE */
    uint32_t count;      /* w*h */
    uint32_t w;
    uint32_t h;
    int32_t roi_x; /* valid-pixel rectangle of the undistorted image */
    int32_t roi_y;
    int32_t roi_w;
    int32_t roi_h;
    uint8_t initialised; /* 1 while index_map is allocated */
} vz_calib_len_map_t;

/*
 * Builds the map for param (a zero-filled or released map; an initialised
 * one is released first). Result: the number of entries w*h; -22 for a null
 * argument, fx or fy of 0 (or not finite), a width or height below 2 or
 * w*h beyond INT32_MAX; -12 when the map cannot be allocated. On failure the
 * map is left uninitialised.
 */
VZ_API int vz_calib_len_init_map(vz_calib_len_map_t *map, const vz_calib_len_param_t *param);
/* Releases an initialised map, then builds it anew; result as init. */
VZ_API int vz_calib_len_update_map(vz_calib_len_map_t *map, const vz_calib_len_param_t *param);
/* Frees the index map of an initialised map; anything else does nothing. */
VZ_API void vz_calib_len_uninit_map(vz_calib_len_map_t *map);

/*
 * Nearest-neighbour undistortion of a w x h image into dst (dst_len pixels
 * at most; dst may equal src). Pixels without a source get 'invalid'.
 * 1 done; 0 refused (null argument, map not initialised, size mismatch, no
 * memory for the in-place temporary), dst untouched.
 */
VZ_API uint32_t vz_calib_len_undistort_f32(const vz_calib_len_map_t *map, float *dst, int dst_len,
                                           const float *src, uint32_t w, uint32_t h,
                                           float invalid);
VZ_API uint32_t vz_calib_len_undistort_u16(const vz_calib_len_map_t *map, uint16_t *dst,
                                           int dst_len, const uint16_t *src, uint32_t w,
                                           uint32_t h, uint16_t invalid);

/*
 * Inner and outer rectangles (x, y, width, height) of a 9x9 grid over a
 * w x h image undistorted with camera matrix A (row-major 3x3), the first
 * min(n, 8) coefficients of coef, and projection P (row-major 3x3; null:
 * identity).
 */
VZ_API void vz_calib_len_get_rectangles(const double *A, const double *coef, int n,
                                        const double *P, int w, int h, float inner[4],
                                        float outer[4]);

#ifdef __cplusplus
}
#endif

#endif
