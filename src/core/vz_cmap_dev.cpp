// Public colour maps: distance images onto the eight interleaved output
// layouts, and gray images onto 8-bit IR images.
//
// A call with its own configuration maps with that configuration's palette
// directly: switching the process-wide selection for the call and back would
// hand another thread's concurrent call the wrong palette.
#include <cstdlib>
#include <cstring>

#include "algo/vz_cmap.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_init.h"

namespace {

// Where red, green and blue go inside one pixel, its size and fill byte.
struct layout_t {
    uint8_t bytes;
    uint8_t r, g, b;
    int16_t fill; // -1: three-byte layouts have no fill byte
};

// BGRA and BGR32 put green first (G B R F): callers rely on that order.
constexpr layout_t k_layouts[VEZOR_CMAP_OUTFMT_COUNT] = {
    {3, 0, 1, 2, -1},  // RGB
    {4, 0, 1, 2, 255}, // RGBA
    {3, 2, 1, 0, -1},  // BGR
    {4, 2, 0, 1, 255}, // BGRA
    {4, 0, 1, 2, 0},   // RGB32
    {4, 2, 0, 1, 0},   // BGR32
    {4, 1, 2, 3, 255}, // ARGB
    {4, 3, 2, 1, 255}, // ABGR
};

// The palette of one call: the configuration's when it names one, else the
// process-wide selection.
const float (*palette_of(const vezor_cmap_cfg_t *cfg))[3]
{
    uint32_t pal = 0;
    if (cfg) // read as the int a C caller stored, whatever its value
        std::memcpy(&pal, &cfg->color_palette, sizeof pal);
    if (!cfg || pal >= VZ_CMAP_N_PALETTES) {
        vz_cmap_ctx_t *ctx = vz_core_cmap();
        pal = ctx ? vz_cmap_get_palette(ctx) : 0;
    }
    return vz_cmap_palettes[pal < VZ_CMAP_N_PALETTES ? pal : 0];
}

// The algorithm calls of each source type.
inline int map_rgb(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2, int stride,
                   uint16_t min, uint16_t max, const float (*pal)[3])
{
    return vz_cmap_u16_map_rgb(src, n, c0, c1, c2, stride, min, max, pal);
}
inline int map_rgb(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2, int stride,
                   float min, float max, const float (*pal)[3])
{
    return vz_cmap_f32_map_rgb(src, n, c0, c1, c2, stride, min, max, pal);
}
inline void histeq(uint16_t *dst, const uint16_t *src, int n, uint16_t min, uint16_t max)
{
    vz_cmap_histeq_u16(dst, src, n, min, max, 256, 1);
}
inline void histeq(float *dst, const float *src, int n, float min, float max)
{
    vz_cmap_histeq_f32(dst, src, n, min, max, 256, 1);
}

// Both source types: argument checks, pixel count from the destination,
// fill, then the mapping (of an equalised copy when asked) onto the layout.
template <class T>
int map_to_rgb(uint8_t *dst, int dst_size, const T *src, int count, vezor_cmap_outfmt_e fmt_e,
               T min, T max, const vezor_cmap_cfg_t *cfg)
{
    int fmt;
    std::memcpy(&fmt, &fmt_e, sizeof fmt); // the int a C caller passed, whatever its value
    if (!dst || !src || fmt < 0 || fmt >= VEZOR_CMAP_OUTFMT_COUNT) {
        VZ_LOGE("[%s]wrong parameters: dst=%p, src=%p, fmt=%d\n", static_cast<void *>(dst),
                static_cast<const void *>(src), fmt);
        return -22;
    }
    const layout_t &lo = k_layouts[fmt];
    int n = dst_size > 0 ? dst_size / lo.bytes : 0;
    if (count < n)
        n = count;
    if (n <= 0)
        return 0;
    if (lo.fill >= 0)
        std::memset(dst, lo.fill, (size_t)n * 4);
    const float(*pal)[3] = palette_of(cfg);
    uint8_t *c0 = dst + lo.r, *c1 = dst + lo.g, *c2 = dst + lo.b;
    if (!cfg || cfg->histeq_en != 1)
        return map_rgb(src, n, c0, c1, c2, lo.bytes, min, max, pal) < 0 ? -22 : n;
    T *eq = static_cast<T *>(std::malloc((size_t)n * sizeof(T)));
    if (!eq) {
        VZ_LOGE("[%s]malloc failed\n");
        return -22;
    }
    histeq(eq, src, n, min, max);
    int rc = map_rgb(eq, n, c0, c1, c2, lo.bytes, min, max, pal);
    std::free(eq);
    return rc < 0 ? -22 : n;
}

// Integer part of a gray sample (floats truncated, x86 meaning).
inline int64_t int_part(uint16_t v) { return v; }
inline int64_t int_part(float v) { return vz_f2i_trunc(v); }

// The IR image: mean over the samples below 32768, then each sample scaled
// so that the mean lands at 'balance'.
template <class T> int to_ir(uint8_t *dst, int dst_size, const T *src, int count, int balance)
{
    if (count < 1)
        return count;
    if (!dst || !src) {
        VZ_LOGE("[%s]wrong parameters: dst=%p, src=%p\n", static_cast<void *>(dst),
                static_cast<const void *>(src));
        return -22;
    }
    int64_t sum = 0, cnt = 0;
    for (int i = 0; i < count; i++) {
        const int64_t v = int_part(src[i]);
        if (v < 32768) {
            sum += v;
            cnt++;
        }
    }
    int64_t d = 1;
    const int64_t level = (int64_t)balance - 640;
    if (cnt > 0) {
        const float mean = (float)sum / (float)cnt;
        if ((int64_t)vz_f2i_trunc(mean) > level)
            d = vz_f2i_trunc(mean - (float)level);
        if (d < 1)
            d = 1;
    }
    const int n = count < dst_size ? count : (dst_size > 0 ? dst_size : 0);
    for (int i = 0; i < n; i++) {
        const int64_t q = int_part(src[i]) * 128 / d;
        dst[i] = q > 255 ? 255 : (uint8_t)q; // negative: the low byte
    }
    return count;
}

} // namespace

bool vezor_cmap_palette_set(vezor_cmap_palette_e palette)
{
    vz_cmap_ctx_t *ctx = vz_core_cmap();
    uint32_t v;
    std::memcpy(&v, &palette, sizeof v);
    return ctx && vz_cmap_set_palette(ctx, v) == 1;
}

vezor_cmap_palette_e vezor_cmap_palette_get(void)
{
    vz_cmap_ctx_t *ctx = vz_core_cmap();
    return static_cast<vezor_cmap_palette_e>(ctx ? vz_cmap_get_palette(ctx) : 0);
}

int vezor_cmap_dist_u16_to_RGB(uint8_t *dst, int dst_size, const uint16_t *src, int count,
                               vezor_cmap_outfmt_e fmt, uint16_t min, uint16_t max,
                               const vezor_cmap_cfg_t *cfg)
{
    return map_to_rgb(dst, dst_size, src, count, fmt, min, max, cfg);
}

int vezor_cmap_dist_f32_to_RGB(uint8_t *dst, int dst_size, const float *src, int count,
                               vezor_cmap_outfmt_e fmt, float min, float max,
                               const vezor_cmap_cfg_t *cfg)
{
    return map_to_rgb(dst, dst_size, src, count, fmt, min, max, cfg);
}

int vezor_cmap_gray_u16_to_IR(uint8_t *dst, int dst_size, const uint16_t *src, int count,
                              int balance)
{
    return to_ir(dst, dst_size, src, count, balance);
}

int vezor_cmap_gray_f32_to_IR(uint8_t *dst, int dst_size, const float *src, int count,
                              int balance)
{
    return to_ir(dst, dst_size, src, count, balance);
}
