/*
 * Recursive edge-preserving (bilateral) filter for 16-bit depth images: a
 * first-order recursion along rows (both ways) and then columns (both
 * ways) whose feedback between neighbours shrinks with their depth
 * difference; a parallel recursion over a constant 1 gives the
 * normalisation. The context owns every buffer, so a run allocates nothing.
 */
#ifndef VZ_BPF2D_H
#define VZ_BPF2D_H

#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_BPF2D_MAX_SIZE 40960u

typedef struct {
    uint32_t w;
    uint32_t h;
    float sigma_spatial;
    float sigma_range;
    float range_min;      /* lower bound of the difference clamp */
    float range_max;      /* upper bound, at most range_min + 4095 */
    float *range_table;   /* weight per clamped difference */
    int32_t range_count;
    float alpha_x;
    float alpha_y;
    uint16_t *dst;        /* output of the run in progress */
    float *row_val;       /* w*h: sum of the two row recursions */
    float *row_norm;      /* w*h: the same over a constant 1 */
    float *line_fwd_val;  /* max(w, h) * 8 each: work lines */
    float *line_fwd_norm;
    float *line_bwd_val;
    float *line_bwd_norm;
    float *line_weight;
} vz_bpf2d_iir_ctx_t;

/* Clears ctx (without freeing) and sets it up: 1, or 0 with nothing held.
 * Refuses sizes of 0 or above 40960, a range sigma that is not above 0 and
 * a spatial sigma that is negative or NaN (0 means no smoothing). */
VZ_API uint8_t vz_bpf2d_iir_init(vz_bpf2d_iir_ctx_t *ctx, uint32_t w, uint32_t h,
                                 float sigma_spatial, float sigma_range, uint16_t range_lo,
                                 uint16_t range_hi);
/* Filters src into dst (dst may equal src); w and h must be the set-up size. */
VZ_API void vz_bpf2d_iir(vz_bpf2d_iir_ctx_t *ctx, uint16_t *dst, const uint16_t *src, uint32_t w,
                         uint32_t h);
/* Frees what the context holds; null and repeated calls are harmless. */
VZ_API void vz_bpf2d_iir_uninit(vz_bpf2d_iir_ctx_t *ctx);

/* ---- internal ---- */

/* Feedback weight of neighbours a and b: table[clamp(|a-b|) - lo] * alpha. */
static inline float vz_bpf2d_wt(const float *table, int lo, int hi, float alpha, uint16_t a,
                                uint16_t b)
{
    int d = a > b ? a - b : b - a;
    d = d < lo ? lo : (d > hi ? hi : d);
    return table[d - lo] * alpha;
}

/* Whole run with the scalar (sse = 0) or the vector path (sse = 1). */
void vz_bpf2d_iir_path(vz_bpf2d_iir_ctx_t *ctx, uint16_t *dst, const uint16_t *src, int sse);
/* Row recursions of rows y .. y+3 / column recursions of columns x .. x+7. */
void vz_bpf2d_rows4_sse41(vz_bpf2d_iir_ctx_t *ctx, const uint16_t *src, uint32_t y);
void vz_bpf2d_cols8_sse41(vz_bpf2d_iir_ctx_t *ctx, const uint16_t *src, uint32_t x);

#ifdef __cplusplus
}
#endif

#endif
