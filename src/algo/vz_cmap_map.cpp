/*
 * Mapping of value arrays onto three 8-bit channels: the scalar reference
 * (the meaning), the run-time choice of the SSE4.1 path, and for 16-bit
 * values a per-call look-up table of the colours of min .. max, used when
 * the image is large against that range (its entries come from the same
 * per-value function, so the bits are those of the scalar path).
 */
#include <cstdlib>
#include <cstring>

#include "algo/vz_cmap.h"
#include "base/vz_log.h"
#include "vz_cmap_px.h"
#include "algo/vz_cpu.h"

namespace {

// Path override read by every mapping call and by histogram equalisation: 0 picks automatically, 1
// forces scalar, 2 forces SSE4.1 and 3 forces the 16-bit look-up table. Float mapping treats every
// value but 0 and 1 as SSE4.1. It is a plain global with no lock.
int g_force_path = 0;

inline void _put(uint8_t *c0, uint8_t *c1, uint8_t *c2, ptrdiff_t o, const uint8_t rgb[3])
{
    c0[o] = rgb[0];
    c1[o] = rgb[1];
    c2[o] = rgb[2];
}

/* The look-up table path; false when it does not pay or has no memory. */
bool _map_u16_lut(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2, int stride,
                  uint16_t min, uint16_t max, const float (*p)[3], bool forced)
{
    // An empty or inverted range gets no table, and the caller then takes another path.
    if (max <= min)
        return false;
    const uint32_t span = (uint32_t)(max - min);
    // Unless forced, the table must cost at most a quarter of the pixel count: a span of 1000
    // needs n >= 4000.
    if (!forced && (uint64_t)span * 4 > (uint64_t)n)
        return false;
    uint32_t *lut = (uint32_t *)malloc(((size_t)span + 1) * sizeof(uint32_t));
    if (!lut)
        return false;
    const vz_cmap_px::scale_t sc = vz_cmap_px::scale_of((float)(int)span);
    // Entry 0 covers every value at or below min and is black, as in the scalar path; entries 1 ..
    // span come from the same per-value colour that vz_cmap_map_u16_c uses.
    lut[0] = 0;
    for (uint32_t d = 1; d <= span; d++) {
        uint8_t rgb[3];
        vz_cmap_px::rgb(p, vz_cmap_px::pos_u16((uint16_t)(min + d), min, max, sc), rgb);
        lut[d] = (uint32_t)rgb[0] | ((uint32_t)rgb[1] << 8) | ((uint32_t)rgb[2] << 16);
    }
    /* Packed three-byte pixels (RGB or BGR): entries in destination byte
     * order, stored four bytes at a time; the fourth byte is the next
     * pixel's first, written again right after. The last pixel goes byte
     * by byte. */
    uint8_t *base = c0 < c1 ? (c0 < c2 ? c0 : c2) : (c1 < c2 ? c1 : c2);
    // Offsets of the three channel pointers from the lowest one; for BGR, c0 = base + 2, c1 = base
    // + 1 and c2 = base.
    const ptrdiff_t o0 = c0 - base, o1 = c1 - base, o2 = c2 - base;
    // The four-byte path needs three distinct channels inside one three-byte pixel.
    const bool packed3 = stride == 3 && o0 < 3 && o1 < 3 && o2 < 3 && o0 != o1 && o0 != o2 &&
                         o1 != o2;
    int i = 0;
    // Needs at least two pixels: each four-byte store also covers the next pixel's first byte, so
    // the last pixel is left to the byte loop and nothing lands past 3n bytes.
    if (packed3 && n > 1) {
        for (uint32_t d = 0; d <= span; d++) {
            const uint32_t c = lut[d];
            // Rewrites each entry so that channel c lands in byte o_c: for BGR, red moves to bits
            // 16..23 and blue to bits 0..7.
            lut[d] = ((c & 0xFF) << (8 * o0)) | (((c >> 8) & 0xFF) << (8 * o1)) |
                     (((c >> 16) & 0xFF) << (8 * o2));
        }
        for (; i < n - 1; i++) {
            const uint32_t v = src[i];
            const uint32_t vv = v < max ? v : max;
            const uint32_t d = vv > min ? vv - min : 0;
            // memcpy writes the little-endian entry without needing an aligned address; byte 3 is
            // 0 and is overwritten by the next pixel's store.
            memcpy(base + (ptrdiff_t)i * 3, &lut[d], 4);
        }
        // Entries go back to red in byte 0, green in byte 1 and blue in byte 2, the layout the
        // byte loop below expects.
        for (uint32_t d = 0; d <= span; d++) {
            /* back to red, green, blue for the last pixel */
            const uint32_t c = lut[d];
            lut[d] = ((c >> (8 * o0)) & 0xFF) | (((c >> (8 * o1)) & 0xFF) << 8) |
                     (((c >> (8 * o2)) & 0xFF) << 16);
        }
    }
    // Resumes at the first pixel not yet written: the last one after the packed loop, or pixel 0
    // otherwise.
    ptrdiff_t o = (ptrdiff_t)i * stride;
    for (; i < n; i++, o += stride) {
        const uint16_t v = src[i];
        // Clamps as the packed loop does: at or below min gives entry 0, and at or above max gives
        // span.
        const uint32_t d = v <= min ? 0 : (v >= max ? span : (uint32_t)(v - min));
        const uint32_t c = lut[d];
        c0[o] = (uint8_t)c;
        c1[o] = (uint8_t)(c >> 8);
        c2[o] = (uint8_t)(c >> 16);
    }
    free(lut);
    return true;
}

void _map_u16(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2, int stride,
              uint16_t min, uint16_t max, const float (*p)[3])
{
    switch (g_force_path) {
    case 1:
        vz_cmap_map_u16_c(src, n, c0, c1, c2, stride, min, max, p);
        return;
    case 2:
        vz_cmap_map_u16_sse41(src, n, c0, c1, c2, stride, min, max, p);
        return;
    case 3:
        // A forced table still falls back to scalar when the range is empty or the allocation
        // fails.
        if (!_map_u16_lut(src, n, c0, c1, c2, stride, min, max, p, true))
            vz_cmap_map_u16_c(src, n, c0, c1, c2, stride, min, max, p);
        return;
    default:
        break;
    }
    // Automatic order: the look-up table when it pays, then SSE4.1 if the CPU has it, then scalar.
    if (_map_u16_lut(src, n, c0, c1, c2, stride, min, max, p, false))
        return;
    if (vz_cpu_sse41())
        vz_cmap_map_u16_sse41(src, n, c0, c1, c2, stride, min, max, p);
    else
        vz_cmap_map_u16_c(src, n, c0, c1, c2, stride, min, max, p);
}

void _map_f32(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2, int stride,
              float min, float max, const float (*p)[3])
{
    if (g_force_path == 1 || (g_force_path == 0 && !vz_cpu_sse41()))
        vz_cmap_map_f32_c(src, n, c0, c1, c2, stride, min, max, p);
    else
        vz_cmap_map_f32_sse41(src, n, c0, c1, c2, stride, min, max, p);
}

/* The selected palette, read once per call under the context's mutex. */
const float (*_palette_of(vz_cmap_ctx_t *ctx))[3]
{
    // Reads the selection under the context mutex so that a concurrent vz_cmap_set_palette is seen
    // whole; an out-of-range number maps to palette 0.
    pthread_mutex_lock(&ctx->mutex);
    uint32_t pal = ctx->palette;
    pthread_mutex_unlock(&ctx->mutex);
    return vz_cmap_palettes[pal < VZ_CMAP_N_PALETTES ? pal : 0];
}

} // namespace

extern "C" void vz_cmap_force_path(int path)
{
    g_force_path = path;
}

extern "C" int vz_cmap_forced_path(void)
{
    return g_force_path;
}

void vz_cmap_map_u16_c(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                       int stride, uint16_t min, uint16_t max, const float (*p)[3])
{
    static const uint8_t black[3] = {0, 0, 0};
    // The scale is taken once, from the width of min .. max computed in int, so the uint16
    // difference cannot wrap.
    const vz_cmap_px::scale_t sc = vz_cmap_px::scale_of((float)((int)max - (int)min));
    ptrdiff_t o = 0;
    for (int i = 0; i < n; i++, o += stride) {
        const uint16_t v = src[i];
        // Values at or below min are black; the rest go through vz_cmap_px::pos_u16 and rgb.
        if (v <= min) {
            _put(c0, c1, c2, o, black);
            continue;
        }
        uint8_t rgb[3];
        vz_cmap_px::rgb(p, vz_cmap_px::pos_u16(v, min, max, sc), rgb);
        _put(c0, c1, c2, o, rgb);
    }
}

void vz_cmap_map_f32_c(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                       int stride, float min, float max, const float (*p)[3])
{
    static const uint8_t black[3] = {0, 0, 0};
    const vz_cmap_px::scale_t sc = vz_cmap_px::scale_of(max - min);
    ptrdiff_t o = 0;
    for (int i = 0; i < n; i++, o += stride) {
        const float v = src[i];
        // A NaN fails v > min and is black, as are values at or below min.
        if (!(v > min)) {
            _put(c0, c1, c2, o, black);
            continue;
        }
        uint8_t rgb[3];
        vz_cmap_px::rgb(p, vz_cmap_px::pos_f32(v, min, max, sc), rgb);
        _put(c0, c1, c2, o, rgb);
    }
}

int vz_cmap_f32_map_rgb(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                        int stride, float min, float max, const float (*palette)[3])
{
    // Returns -22 on a null pointer; n <= 0 writes nothing and returns 0.
    if (!src || !c0 || !c1 || !c2 || !palette)
        return -22;
    if (n > 0)
        _map_f32(src, n, c0, c1, c2, stride, min, max, palette);
    return 0;
}

int vz_cmap_u16_map_rgb(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                        int stride, uint16_t min, uint16_t max, const float (*palette)[3])
{
    if (!src || !c0 || !c1 || !c2 || !palette)
        return -22;
    if (n > 0)
        _map_u16(src, n, c0, c1, c2, stride, min, max, palette);
    return 0;
}

int vz_cmap_u16_to_rgb(vz_cmap_ctx_t *ctx, const uint16_t *src, int n, uint8_t *c0, uint8_t *c1,
                       uint8_t *c2, int stride, uint16_t min, uint16_t max, uint8_t histeq)
{
    if (!ctx || !src || !c0 || !c1 || !c2)
        return -22;
    if (n <= 0)
        return 0;
    const float(*p)[3] = _palette_of(ctx);
    if (!histeq) {
        _map_u16(src, n, c0, c1, c2, stride, min, max, p);
        return 0;
    }
    // Equalised values go to a temporary buffer, leaving src unchanged.
    uint16_t *eq = (uint16_t *)malloc((size_t)n * sizeof(uint16_t));
    if (!eq) {
        VZ_LOGE("[%s]malloc failed\n");
        return -22;
    }
    // 256 bins with out-of-range samples zeroed: those samples become 0, which is at or below min,
    // so they map to black.
    vz_cmap_histeq_u16(eq, src, n, min, max, 256, 1);
    _map_u16(eq, n, c0, c1, c2, stride, min, max, p);
    free(eq);
    return 0;
}

int vz_cmap_f32_to_rgb(vz_cmap_ctx_t *ctx, const float *src, int n, uint8_t *c0, uint8_t *c1,
                       uint8_t *c2, int stride, float min, float max, uint8_t histeq)
{
    if (!ctx || !src || !c0 || !c1 || !c2)
        return -22;
    if (n <= 0)
        return 0;
    const float(*p)[3] = _palette_of(ctx);
    // Without equalisation this goes through the public float mapper, which also checks the
    // palette pointer.
    if (!histeq)
        return vz_cmap_f32_map_rgb(src, n, c0, c1, c2, stride, min, max, p);
    float *eq = (float *)malloc((size_t)n * sizeof(float));
    if (!eq) {
        VZ_LOGE("[%s]malloc failed\n");
        return -22;
    }
    // Same settings as the 16-bit form; out-of-range samples become 0.0, which maps to black
    // whenever min is 0 or more.
    vz_cmap_histeq_f32(eq, src, n, min, max, 256, 1);
    int r = vz_cmap_f32_map_rgb(eq, n, c0, c1, c2, stride, min, max, p);
    free(eq);
    return r;
}
