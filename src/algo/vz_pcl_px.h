/*
 * Per-pixel arithmetic of the point cloud, shared by the scalar and SSE4.1
 * paths (the vector path repeats it lane by lane in the same order).
 * Internal to the point-cloud files.
 */
#ifndef VZ_PCL_PX_H
#define VZ_PCL_PX_H

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace vz_pcl_px {

/* One call's constants. */
struct lens_t {
    float cx, cy;
    float ifx, ify; /* 1/fx, 1/fy */
};

static inline float cut(float d)
{
    /* 60 m and beyond, and NaN, are no measurement */
    return d < 60.0f ? d : 0.0f;
}

static inline float from_mm(uint16_t s)
{
    return (float)s / 1000.0f;
}

/*
 * Point of distance d at column u of a row whose (v - cy)/fy is b.
 * Ray: d times the unit vector of (a, b, 1), a = (u - cx)/fx.
 * dist_is_z: x = (u - cx) d / fx, y = b d, z = d.
 * Both add d*t to z.
 */
static inline void point(const lens_t &L, float u, float b, float d, float t, int dist_is_z,
                         float *x, float *y, float *z)
{
    const float du = u - L.cx;
    if (dist_is_z) {
        *x = du * d * L.ifx;
        *y = b * d;
        *z = d * t + d;
        return;
    }
    const float a = du * L.ifx;
    const float r = 1.0f / sqrtf(a * a + b * b + 1.0f);
    const float dr = d * r;
    *x = dr * a;
    *y = dr * b;
    *z = d * t + dr;
}

static inline void store(float *o, int fpp, float x, float y, float z, const uint32_t *fourth)
{
    if (fpp == 1) {
        o[0] = z;
        return;
    }
    o[0] = x;
    o[1] = y;
    o[2] = z;
    if (fpp == 4)
        memcpy(o + 3, fourth, sizeof(float));
}

} // namespace vz_pcl_px

extern "C" {
/* Rows [0, h) of the cloud; dist_f32 or dist_u16 is the source (the other
 * null). fpp: floats per point (1, 3 or 4; 4 needs fourth). */
void vz_pcl_rows_c(float *pcl, const float *dist_f32, const uint16_t *dist_u16, const float *t,
                   int w, int h, const float lens[4], const uint32_t *fourth, int fpp,
                   int dist_is_z);
void vz_pcl_rows_sse41(float *pcl, const float *dist_f32, const uint16_t *dist_u16,
                       const float *t, int w, int h, const float lens[4],
                       const uint32_t *fourth, int fpp, int dist_is_z);
/* 0 automatic, 1 scalar, 2 SSE4.1; for tests and benchmarks only. */
void vz_pcl_force_path(int path);
}

#endif
