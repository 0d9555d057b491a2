/*
 * SSE4.1 path of the colour mapping. Positions, entries and fractions are
 * formed four pixels at a time; each pixel's three channels are then
 * blended as one vector from a palette padded to four floats per entry.
 * Same arithmetic, in the same order, as vz_cmap_px.h; the rounding
 * "c * 255 + 0.5 in double, truncated" is done exactly in single
 * precision as floor(x) + (x - floor(x) >= 0.5).
 */
#include <smmintrin.h>

#include <cstring>

#include "algo/vz_cmap.h"
#include "vz_cmap_px.h"

namespace {

struct _padded {
    alignas(16) float e[256][4];
};

void _pad(const float (*p)[3], _padded *pp)
{
    for (int k = 0; k < 256; k++) {
        pp->e[k][0] = p[k][0];
        pp->e[k][1] = p[k][1];
        pp->e[k][2] = p[k][2];
        pp->e[k][3] = 0.0f;
    }
}

template <int J>
inline __m128i _blend_px(const _padded &pp, const int32_t *k, const int32_t *k2, __m128 frac,
                         __m128 om)
{
    const __m128 fj = _mm_shuffle_ps(frac, frac, J * 0x55);
    const __m128 oj = _mm_shuffle_ps(om, om, J * 0x55);
    const __m128 c = _mm_add_ps(_mm_mul_ps(_mm_load_ps(pp.e[k[J]]), oj),
                                _mm_mul_ps(_mm_load_ps(pp.e[k2[J]]), fj));
    const __m128 x = _mm_mul_ps(c, _mm_set1_ps(255.0f));
    const __m128 fl = _mm_floor_ps(x);
    const __m128 up = _mm_and_ps(_mm_cmpge_ps(_mm_sub_ps(x, fl), _mm_set1_ps(0.5f)),
                                 _mm_set1_ps(1.0f));
    return _mm_cvttps_epi32(_mm_add_ps(fl, up));
}

/* Output of one call: three channel pointers and a stride, or, for packed
 * three-byte pixels (RGB, BGR...), one base pointer and the byte shuffle
 * that puts four pixels' channels in destination order. */
struct _out {
    uint8_t *c0, *c1, *c2;
    ptrdiff_t stride;
    uint8_t *base;
    __m128i order;
};

_out _out_of(uint8_t *c0, uint8_t *c1, uint8_t *c2, int stride)
{
    _out o;
    o.c0 = c0;
    o.c1 = c1;
    o.c2 = c2;
    o.stride = stride;
    o.base = nullptr;
    o.order = _mm_setzero_si128();
    uint8_t *base = c0 < c1 ? (c0 < c2 ? c0 : c2) : (c1 < c2 ? c1 : c2);
    const ptrdiff_t off[3] = {c0 - base, c1 - base, c2 - base};
    if (stride == 3 && off[0] < 3 && off[1] < 3 && off[2] < 3 && off[0] != off[1] &&
        off[0] != off[2] && off[1] != off[2]) {
        alignas(16) int8_t m[16];
        for (int k = 0; k < 16; k++)
            m[k] = -128; /* zero; never stored */
        for (int j = 0; j < 4; j++)
            for (int ch = 0; ch < 3; ch++)
                m[3 * j + off[ch]] = (int8_t)(4 * j + ch);
        o.base = base;
        o.order = _mm_load_si128((const __m128i *)m);
    }
    return o;
}

/* Four pixels, starting at pixel i, at palette positions f (lanes outside
 * 'valid' are black). */
inline void _px4(const _padded &pp, __m128 f, __m128 valid, const _out &out, ptrdiff_t i)
{
    f = _mm_and_ps(f, valid);
    __m128i k = _mm_cvttps_epi32(f);
    k = _mm_min_epi32(_mm_max_epi32(k, _mm_setzero_si128()), _mm_set1_epi32(255));
    const __m128 frac = _mm_sub_ps(f, _mm_cvtepi32_ps(k));
    const __m128i k2 = _mm_add_epi32(_mm_min_epi32(k, _mm_set1_epi32(253)), _mm_set1_epi32(1));
    const __m128 om = _mm_sub_ps(_mm_set1_ps(1.0f), frac);
    alignas(16) int32_t ka[4], k2a[4];
    _mm_store_si128((__m128i *)ka, k);
    _mm_store_si128((__m128i *)k2a, k2);

    const __m128i r0 = _blend_px<0>(pp, ka, k2a, frac, om);
    const __m128i r1 = _blend_px<1>(pp, ka, k2a, frac, om);
    const __m128i r2 = _blend_px<2>(pp, ka, k2a, frac, om);
    const __m128i r3 = _blend_px<3>(pp, ka, k2a, frac, om);
    __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(r0, r1), _mm_packus_epi32(r2, r3));
    bytes = _mm_and_si128(bytes, _mm_castps_si128(valid));
    if (out.base) {
        /* exactly the 12 bytes of these four pixels */
        const __m128i packed = _mm_shuffle_epi8(bytes, out.order);
        uint8_t *d = out.base + i * 3;
        _mm_storel_epi64((__m128i *)d, packed);
        const uint32_t tail = (uint32_t)_mm_extract_epi32(packed, 2);
        memcpy(d + 8, &tail, 4);
        return;
    }
    alignas(16) uint8_t b[16];
    _mm_store_si128((__m128i *)b, bytes);
    ptrdiff_t o = i * out.stride;
    for (int j = 0; j < 4; j++, o += out.stride) {
        out.c0[o] = b[4 * j];
        out.c1[o] = b[4 * j + 1];
        out.c2[o] = b[4 * j + 2];
    }
}

} // namespace

void vz_cmap_map_f32_sse41(const float *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                           int stride, float min, float max, const float (*p)[3])
{
    const vz_cmap_px::scale_t sc = vz_cmap_px::scale_of(max - min);
    if (sc.flat || n < 16) {
        vz_cmap_map_f32_c(src, n, c0, c1, c2, stride, min, max, p);
        return;
    }
    _padded pp;
    _pad(p, &pp);
    const _out out = _out_of(c0, c1, c2, stride);
    const __m128 vmin = _mm_set1_ps(min), vmax = _mm_set1_ps(max), vs = _mm_set1_ps(sc.s);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(src + i);
        const __m128 valid = _mm_cmpgt_ps(v, vmin);
        const __m128 f = _mm_mul_ps(_mm_sub_ps(_mm_min_ps(v, vmax), vmin), vs);
        _px4(pp, f, valid, out, i);
    }
    if (i < n) {
        const ptrdiff_t o = (ptrdiff_t)i * stride;
        vz_cmap_map_f32_c(src + i, n - i, c0 + o, c1 + o, c2 + o, stride, min, max, p);
    }
}

void vz_cmap_map_u16_sse41(const uint16_t *src, int n, uint8_t *c0, uint8_t *c1, uint8_t *c2,
                           int stride, uint16_t min, uint16_t max, const float (*p)[3])
{
    const vz_cmap_px::scale_t sc = vz_cmap_px::scale_of((float)((int)max - (int)min));
    if (sc.flat || n < 16) {
        vz_cmap_map_u16_c(src, n, c0, c1, c2, stride, min, max, p);
        return;
    }
    _padded pp;
    _pad(p, &pp);
    const _out out = _out_of(c0, c1, c2, stride);
    const __m128i vmin = _mm_set1_epi32(min), vmax = _mm_set1_epi32(max);
    const __m128 vs = _mm_set1_ps(sc.s);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i *)(src + i)));
        const __m128 valid = _mm_castsi128_ps(_mm_cmpgt_epi32(v, vmin));
        const __m128 f =
            _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(_mm_min_epi32(v, vmax), vmin)), vs);
        _px4(pp, f, valid, out, i);
    }
    if (i < n) {
        const ptrdiff_t o = (ptrdiff_t)i * stride;
        vz_cmap_map_u16_c(src + i, n - i, c0 + o, c1 + o, c2 + o, stride, min, max, p);
    }
}
