/*
 * Point clouds from distance images with the pinhole model: each pixel's
 * distance (metres; millimetres for the 16-bit form) is placed on the
 * pixel's viewing ray, or, with dist_is_z, taken as the depth z.
 */
#ifndef VZ_PCL_H
#define VZ_PCL_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * pcl: w*h points of 1 float (z_only), 4 floats (x, y, z and the bits of
 * fourth[i]) or 3 floats (x, y, z), row-major, metres.
 * t: per-pixel correction (null: zeros), added to z as d*t.
 * lens: cx, cy, fx, fy in pixels.
 * Distances of 60 m and beyond (and NaN) give the point (0, 0, 0).
 * Result: 0 (also for w or h below 1, nothing written), -22 for a null pcl,
 * dist or lens.
 */
VZ_API int vz_pcl_get_xyzd_f32(float *pcl, const float *dist, const float *t, int w, int h,
                               const float lens[4], const uint32_t *fourth, uint8_t z_only,
                               uint8_t dist_is_z);
VZ_API int vz_pcl_get_xyzd_u16(float *pcl, const uint16_t *dist, const float *t, int w, int h,
                               const float lens[4], const uint32_t *fourth, uint8_t z_only,
                               uint8_t dist_is_z);

#ifdef __cplusplus
}
#endif

#endif
