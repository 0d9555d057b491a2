/*
 * The process-wide colour-map context: the computed blue-to-red table that
 * serves palette 0 in vz_cmap_get_color, the value range of that call and
 * the palette selection shared by every mapping.
 */
#include "algo/vz_cmap.h"

#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_cmap_px.h"

namespace {

inline uint8_t _cmap_chan(float v)
{
    /* truncation toward zero, keeping the low 8 bits */
    return (uint8_t)vz_f2i_trunc(v);
}

// Builds entry i of n from t = i/n - 0.25, so t runs from -0.25 to below 0.75 and picks a
// piecewise ramp per channel. For n = 256 and i = 64, t is 0: red is 0, green is 4*255*0.125 =
// 127.5 cut to 127, and blue is 255, packed as 0xFF7F00 with red in the low byte.
uint32_t _cmap_table_entry(int i, int n)
{
    float q = (float)i / (float)n;
    float t = (float)((double)q - 0.25);
    uint8_t r = 0, g = 0, b = 0;

    if (t >= 0.125f && t < 0.375f)
        r = _cmap_chan((t - 0.125f) * 255.0f * 4.0f);
    else if (t >= 0.375f && t < 0.625f)
        r = 255;
    else if (t >= 0.625f && t < 1.125f)
        r = _cmap_chan(255.0f + 2.0f * ((t - 0.625f) * -255.0f));

    if (t >= -0.125f && t < 0.125f)
        g = _cmap_chan(4.0f * (255.0f * (t + 0.125f)));
    else if (t >= 0.125f && t < 0.375f)
        g = 255;
    else if (t >= 0.375f && t < 0.75f)
        g = _cmap_chan(255.0f + (t - 0.375f) * -255.0f / 0.375f);

    if (t >= -0.375f && t < -0.125f)
        b = _cmap_chan(255.0f * (t + 0.375f) * 4.0f);
    else if (t >= -0.125f && t < 0.125f)
        b = 255;
    else if (t >= 0.125f && t < 0.375f)
        b = _cmap_chan((t - 0.125f) * -255.0f * 4.0f + 255.0f);

    return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16);
}

inline uint32_t _cmap_pack(uint8_t r, uint8_t g, uint8_t b)
{
    return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16);
}

} // namespace

void vz_cmap_init(vz_cmap_ctx_t *ctx, int n)
{
    if (!ctx)
        return;
    // A negative count becomes 0: no table is built, and palette 0 then yields black in
    // vz_cmap_get_color.
    if (n < 0)
        n = 0;
    ctx->n_entries = n;
    ctx->table = nullptr;
    if (n > 0) {
        ctx->table = (uint32_t *)vz_xmalloc((size_t)n * sizeof(uint32_t), __func__, -3);
        for (int i = 0; i < n; i++)
            ctx->table[i] = _cmap_table_entry(i, n);
    }
    ctx->palette = 0;
    pthread_mutex_init(&ctx->mutex, nullptr);
    // The bounds are zeroed first because set_range leaves them untouched for a zero-width range.
    ctx->range_min = 0.0f;
    ctx->range_max = 0.0f;
    // Default range 0 .. 4000: with 256 entries, entry_scale is 0.064 and color_scale is 0.06375.
    vz_cmap_set_range(ctx, 0.0f, 4000.0f);
}

void vz_cmap_uninit(vz_cmap_ctx_t *ctx)
{
    if (!ctx)
        return;
    free(ctx->table);
    ctx->table = nullptr;
    ctx->n_entries = 0;
    pthread_mutex_destroy(&ctx->mutex);
    /* Leave a usable (static-initialised) mutex behind, so that a stray call
     * on a released context locks a valid mutex instead of a destroyed one. */
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    ctx->mutex = fresh;
}

// Accepts the bounds in either order. A zero-width range keeps the old bounds and sets the scales
// as if the width were 1.
void vz_cmap_set_range(vz_cmap_ctx_t *ctx, float a, float b)
{
    if (!ctx)
        return;
    float d = b - a;
    if (d == 0.0f) {
        ctx->color_scale = 255.0f;
        ctx->entry_scale = (float)ctx->n_entries;
        return;
    }
    float w = d < 0.0f ? -d : d;
    ctx->range_min = a < b ? a : b;
    ctx->range_max = a < b ? b : a;
    ctx->color_scale = 255.0f / w;
    ctx->entry_scale = (float)ctx->n_entries / w;
}

uint32_t vz_cmap_set_palette(vz_cmap_ctx_t *ctx, uint32_t palette)
{
    if (!ctx || palette >= VZ_CMAP_N_PALETTES)
        return 0;
    pthread_mutex_lock(&ctx->mutex);
    ctx->palette = palette;
    pthread_mutex_unlock(&ctx->mutex);
    return 1;
}

uint32_t vz_cmap_get_palette(vz_cmap_ctx_t *ctx)
{
    if (!ctx)
        return 0;
    pthread_mutex_lock(&ctx->mutex);
    uint32_t p = ctx->palette;
    pthread_mutex_unlock(&ctx->mutex);
    return p;
}

uint32_t vz_cmap_get_color(vz_cmap_ctx_t *ctx, int value)
{
    // The three codes return fixed colours before any context or range check, so they work even
    // with a null context.
    if (value == VZ_CMAP_CODE_BLACK)
        return 0;
    if (value == VZ_CMAP_CODE_RED)
        return 0x8000FFu;
    if (value == VZ_CMAP_CODE_PINK)
        return 0xFF0EA9u;
    if (!ctx)
        return 0;
    float v = (float)value;
    // Only values strictly above range_min and at most range_max get a colour; all others are
    // black.
    if (!(v > ctx->range_min) || v > ctx->range_max)
        return 0;

    uint32_t color = 0;
    float d = v - ctx->range_min;
    pthread_mutex_lock(&ctx->mutex);
    // A stored palette number that is out of range falls back to palette 0.
    uint32_t pal = ctx->palette < VZ_CMAP_N_PALETTES ? ctx->palette : 0;
    if (pal == 0) {
        if (ctx->table && ctx->n_entries > 0) {
            int32_t n = ctx->n_entries;
            // The table is read from its far end, at n - trunc(trunc(d) * entry_scale). With 256
            // entries over 0 .. 4000, value 1000 gives 256 - 64 = 192 and value 4000 gives 0.
            // Value 1 gives 256, which is clamped to 255.
            int64_t idx = (int64_t)n - vz_f2i_trunc(__builtin_truncf(d) * ctx->entry_scale);
            if (idx <= 0)
                idx = 0;
            if (idx >= n)
                idx = n - 1;
            color = ctx->table[idx];
        }
    } else {
        const float(*p)[3] = vz_cmap_palettes[pal];
        int32_t k, k2;
        float frac;
        // Other palettes take the position d * color_scale, 0 .. 255 over the range, which
        // vz_cmap_px::split turns into k, k2 and frac for the per-channel lerp. Each result is
        // scaled to 0 .. 255 and rounded.
        vz_cmap_px::split(d * ctx->color_scale, &k, &k2, &frac);
        uint8_t c[3];
        for (int ch = 0; ch < 3; ch++)
            c[ch] = (uint8_t)vz_f2i_round(vz_cmap_px::lerp(p, k, k2, frac, ch) * 255.0f);
        color = _cmap_pack(c[0], c[1], c[2]);
    }
    pthread_mutex_unlock(&ctx->mutex);
    return color;
}
