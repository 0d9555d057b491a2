/*
 * Median filters for 16-bit depth images with a square odd window and
 * clamped borders: fixed networks for 3x3 and 5x5, a running median in a
 * sorted list for every other odd size. dst and src are distinct images.
 */
#ifndef VZ_MEDIAN_H
#define VZ_MEDIAN_H

#include <stdint.h>

#include "algo/vz_median_net.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ksize 3 and 5 go to the networks; other odd sizes need 2*w and 2*h above ksize. */
VZ_API void vz_median2d_u16(uint16_t *dst, const uint16_t *src, int w, int h, int ksize);
VZ_API void vz_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h);
VZ_API void vz_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h);

/* ---- internal ---- */

/* A node of the running median's sorted list. */
typedef struct vz_median2d_node {
    struct vz_median2d_node *prev;
    struct vz_median2d_node *next;
    uint32_t value;
    int x, y;
} vz_median2d_node_t;

/* State of one running-median call. */
typedef struct {
    const uint16_t *src;
    int w, h;
    int ksize;
    vz_median2d_node_t **node_grid; /* (w + 2r) * (h + 2r) window positions */
    int radius;
    int balance; /* nodes after the median minus nodes before it */
    vz_median2d_node_t *median;
    vz_median2d_node_t *head;
    int count;
} vz_median2d_ctx_t;

/* Median of three, and the 3x3 median of three row triples; static so each
 * path keeps its own copy. */
static inline uint16_t vz_med3_u16(uint16_t a, uint16_t b, uint16_t c)
{
    uint16_t lo = a < b ? a : b, hi = a < b ? b : a;
    uint16_t m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

static inline uint16_t vz_median_k3_px(const uint16_t *t, const uint16_t *m, const uint16_t *b,
                                       int xl, int x, int xr)
{
    const uint16_t *r[3] = {t, m, b};
    uint16_t lo[3], mid[3], hi[3];
    for (int i = 0; i < 3; i++) {
        uint16_t p = r[i][xl], q = r[i][x], s = r[i][xr], u;
        if (p > q) u = p, p = q, q = u;
        if (q > s) u = q, q = s, s = u;
        if (p > q) u = p, p = q, q = u;
        lo[i] = p, mid[i] = q, hi[i] = s;
    }
    uint16_t a = lo[0] > lo[1] ? lo[0] : lo[1];
    a = a > lo[2] ? a : lo[2];
    uint16_t c = hi[0] < hi[1] ? hi[0] : hi[1];
    c = c < hi[2] ? c : hi[2];
    return vz_med3_u16(a, vz_med3_u16(mid[0], mid[1], mid[2]), c);
}

/* rows: the five clamped row pointers; xs: the five clamped columns. */
static inline uint16_t vz_median_k5_px(const uint16_t *const rows[5], const int xs[5])
{
    uint16_t p[25];
    for (int j = 0; j < 5; j++)
        for (int i = 0; i < 5; i++)
            p[j * 5 + i] = rows[j][xs[i]];
#define VZ_MED_S(a, b)                                   \
    {                                                    \
        uint16_t lo_ = p[a] < p[b] ? p[a] : p[b];        \
        uint16_t hi_ = p[a] < p[b] ? p[b] : p[a];        \
        p[a] = lo_;                                      \
        p[b] = hi_;                                      \
    }
    VZ_MED25_NET(VZ_MED_S)
#undef VZ_MED_S
    return p[12];
}

/* Rows y0 .. y1-1 of the networks, scalar and vector. */
void vz_median2d_u16_k3_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1);
void vz_median2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1);
void vz_median2d_u16_k5_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1);
void vz_median2d_u16_k5_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1);

/* The running median for any odd ksize (arguments already checked). */
void vz_median2d_u16_run(uint16_t *dst, const uint16_t *src, int w, int h, int ksize);

#ifdef __cplusplus
}
#endif

#endif
