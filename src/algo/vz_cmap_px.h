/*
 * Per-pixel pieces of the colour mapping, shared by the scalar path, the
 * SSE4.1 path and vz_cmap_get_color so that all of them compute the same
 * bits. Internal to the colour-map files.
 */
#ifndef VZ_CMAP_PX_H
#define VZ_CMAP_PX_H

#include <stdint.h>

#include "algo/vz_cmap.h"
#include "base/vz_util.h"

namespace vz_cmap_px {

/* Palette position f in 0 .. 255 split into the entry k, the next entry k2
 * and the fraction between them. k is held inside the palette whatever f
 * is, so a degenerate range can never read outside it. */
static inline void split(float f, int32_t *k, int32_t *k2, float *frac)
{
    int32_t kk = vz_f2i_trunc(f);
    if (kk < 0)
        kk = 0;
    if (kk > 255)
        kk = 255;
    *k = kk;
    *k2 = (kk < 253 ? kk : 253) + 1;
    *frac = f - (float)kk;
}

/* One channel between two entries, as a value in 0 .. 1. */
static inline float lerp(const float (*p)[3], int32_t k, int32_t k2, float frac, int ch)
{
    return p[k][ch] * (1.0f - frac) + p[k2][ch] * frac;
}

/* c * 255 rounded half up: the product in single, the addition in double. */
static inline uint8_t to_u8(float c)
{
    return (uint8_t)vz_d2i_trunc((double)(c * 255.0f) + 0.5);
}

/* The mapped colour of palette position f. */
static inline void rgb(const float (*p)[3], float f, uint8_t out[3])
{
    int32_t k, k2;
    float frac;
    split(f, &k, &k2, &frac);
    out[0] = to_u8(lerp(p, k, k2, frac, 0));
    out[1] = to_u8(lerp(p, k, k2, frac, 1));
    out[2] = to_u8(lerp(p, k, k2, frac, 2));
}

/* Linear value-to-position scale of one call. A range without width (or
 * with a non-finite scale) puts every value above min on the last entry. */
struct scale_t {
    float s;
    int flat;
};

static inline scale_t scale_of(float width)
{
    scale_t sc;
    sc.s = 255.0f / width;
    sc.flat = !(width > 0.0f) || !(sc.s > 0.0f) || !(sc.s < __builtin_inff()) ||
              !(width < __builtin_inff());
    return sc;
}

/* Palette position of a float v known to be above min (not NaN). */
static inline float pos_f32(float v, float min, float max, scale_t sc)
{
    if (sc.flat)
        return 255.0f;
    return ((v < max ? v : max) - min) * sc.s;
}

/* Palette position of a u16 v known to be above min. */
static inline float pos_u16(uint16_t v, uint16_t min, uint16_t max, scale_t sc)
{
    if (sc.flat)
        return 255.0f;
    return (float)((v < max ? v : max) - min) * sc.s;
}

} // namespace vz_cmap_px

/* Vector paths (vz_cmap_map_sse41.cpp); same meaning as the scalar ones. */
extern "C" {
void vz_cmap_map_f32_sse41(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                           int stride, float min, float max, const float (*p)[3]);
void vz_cmap_map_u16_sse41(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                           int stride, uint16_t min, uint16_t max, const float (*p)[3]);
/* Scalar paths, the meaning (vz_cmap_map.cpp). */
void vz_cmap_map_f32_c(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                       int stride, float min, float max, const float (*p)[3]);
void vz_cmap_map_u16_c(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                       int stride, uint16_t min, uint16_t max, const float (*p)[3]);
/* Path choice for tests and benchmarks: 0 automatic, 1 scalar, 2 SSE4.1,
 * 3 the u16 look-up table (u16 only). Not thread-safe; not for the library. */
void vz_cmap_force_path(int path);
/* The forced path (0 when none); the 16-bit histogram equalisation keeps
 * to its per-sample reference under path 1. */
int vz_cmap_forced_path(void);
}

#endif
