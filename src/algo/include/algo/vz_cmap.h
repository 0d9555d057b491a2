/*
 * Colour mapping of distance and gray values: the 64 constant palettes, the
 * process-wide colour-map context (a computed blue-to-red table, a value
 * range and the selected palette), histogram equalisation of 16-bit and
 * float arrays, and the mapping of value arrays onto three 8-bit channels.
 *
 * Output layouts are the caller's: pixel i goes to c0[i*stride] (red),
 * c1[i*stride] (green) and c2[i*stride] (blue), so RGB, BGRA, ARGB... are a
 * choice of three pointers into one interleaved buffer and a stride.
 */
#ifndef VZ_CMAP_H
#define VZ_CMAP_H

#include <pthread.h>
#include <stdint.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_CMAP_N_PALETTES 64
#define VZ_CMAP_PALETTE_SIZE 256

/* Reserved distance codes that vz_cmap_get_color answers with fixed colours. */
#define VZ_CMAP_CODE_BLACK 65300
#define VZ_CMAP_CODE_RED 65400
#define VZ_CMAP_CODE_PINK 65500

/* One palette: 256 entries of red, green, blue in 0 .. 1. */
typedef float vz_cmap_palette_t[VZ_CMAP_PALETTE_SIZE][3];

/* Indexed by vezor_cmap_palette_e. Generated data (vz_cmap_palettes.cpp). */
extern const vz_cmap_palette_t vz_cmap_palettes[VZ_CMAP_N_PALETTES];

typedef struct {
    int32_t n_entries;     /* entries of 'table' */
    float range_min;       /* range served by vz_cmap_get_color (default 0 .. 4000) */
    float range_max;
    float entry_scale;     /* n_entries / (range_max - range_min) */
    uint32_t *table;       /* computed table: red bits 0..7, green 8..15, blue 16..23 */
    uint32_t palette;      /* selected palette 0 .. 63, guarded by 'mutex' */
    float color_scale;     /* 255 / (range_max - range_min) */
    pthread_mutex_t mutex; /* guards 'palette' only */
} vz_cmap_ctx_t;

/*
 * Builds the context: the computed table of n entries (n < 1 gives an empty
 * table), palette 0, range 0 .. 4000. A table that cannot be allocated ends
 * the process (status -3). A context released by vz_cmap_uninit may be
 * built again.
 */
VZ_API void vz_cmap_init(vz_cmap_ctx_t *ctx, int n);
/* Frees the table and destroys the mutex; null does nothing. */
VZ_API void vz_cmap_uninit(vz_cmap_ctx_t *ctx);
/* Range of vz_cmap_get_color; a == b keeps the old range. */
VZ_API void vz_cmap_set_range(vz_cmap_ctx_t *ctx, float a, float b);
/* 1 when selected, 0 for a palette above 63 (selection unchanged). */
VZ_API uint32_t vz_cmap_set_palette(vz_cmap_ctx_t *ctx, uint32_t palette);
VZ_API uint32_t vz_cmap_get_palette(vz_cmap_ctx_t *ctx);

/* Most bins vz_cmap_histeq_f32 accepts. */
#define VZ_CMAP_HISTEQ_MAX_BINS (1u << 24)

/*
 * Histogram equalisation of n values over min .. max in nbins bins; with
 * out_of_range_zero, values at or outside the bounds (and NaN) become 0.
 * dst may equal src. 0, or -22 for null arrays, nbins < 1 or (float form)
 * nbins above VZ_CMAP_HISTEQ_MAX_BINS. A table that cannot be allocated
 * ends the process (status -3).
 */
VZ_API int vz_cmap_histeq_u16(uint16_t *dst, const uint16_t *src, int n, uint16_t min,
                              uint16_t max, int nbins, uint8_t out_of_range_zero);
VZ_API int vz_cmap_histeq_f32(float *dst, const float *src, int n, float min, float max,
                              uint32_t nbins, uint8_t out_of_range_zero);

/*
 * Maps n values over min .. max onto the selected palette (histogram
 * equalised first with 256 bins when histeq is set). Values at or below min
 * (and NaN) are black. 0, or -22 for a null ctx, src or channel pointer.
 */
VZ_API int vz_cmap_u16_to_rgb(vz_cmap_ctx_t *ctx, const uint16_t *src, int n, uint8_t *c0,
                              uint8_t *c1, uint8_t *c2, int stride, uint16_t min, uint16_t max,
                              uint8_t histeq);
VZ_API int vz_cmap_f32_to_rgb(vz_cmap_ctx_t *ctx, const float *src, int n, uint8_t *c0,
                              uint8_t *c1, uint8_t *c2, int stride, float min, float max,
                              uint8_t histeq);
/* The same mapping onto a given palette; -22 for a null array or palette. */
VZ_API int vz_cmap_f32_map_rgb(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                               int stride, float min, float max,
                               const float (*palette)[3]);
/* Internal: 16-bit values onto a given palette, for callers that must not
 * switch the process-wide selection; -22 for a null array or palette. */
int vz_cmap_u16_map_rgb(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                        int stride, uint16_t min, uint16_t max, const float (*palette)[3]);

/* Colour of one value over the context's range, packed like the table. */
VZ_API uint32_t vz_cmap_get_color(vz_cmap_ctx_t *ctx, int value);

#ifdef __cplusplus
}
#endif

#endif
