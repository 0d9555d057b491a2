// Vector paths of the Gaussian filters; equal to the scalar ones to the bit.
#include <smmintrin.h>

#include "algo/vz_gauss.h"

void vz_gauss2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                  int y1)
{
    const __m128i z = _mm_setzero_si128();
    for (int y = y0; y < y1; y++) {
        const uint16_t *t = src + (size_t)(y > 0 ? y - 1 : 0) * (size_t)w;
        const uint16_t *m = src + (size_t)y * (size_t)w;
        const uint16_t *b = src + (size_t)(y < h - 1 ? y + 1 : h - 1) * (size_t)w;
        uint16_t *d = dst + (size_t)y * (size_t)w;
        // Column 0 and the last columns clamp: the scalar row does them.
        int x = 1;
        for (; x + 8 < w; x += 8) {
            __m128i lo[3], hi[3];
            for (int k = 0; k < 3; k++) {
                const int o = x - 1 + k;
                __m128i vt = _mm_loadu_si128((const __m128i *)(t + o));
                __m128i vm = _mm_loadu_si128((const __m128i *)(m + o));
                __m128i vb = _mm_loadu_si128((const __m128i *)(b + o));
                __m128i tl = _mm_unpacklo_epi16(vt, z), th = _mm_unpackhi_epi16(vt, z);
                __m128i ml = _mm_unpacklo_epi16(vm, z), mh = _mm_unpackhi_epi16(vm, z);
                __m128i bl = _mm_unpacklo_epi16(vb, z), bh = _mm_unpackhi_epi16(vb, z);
                lo[k] = _mm_add_epi32(_mm_add_epi32(tl, bl), _mm_slli_epi32(ml, 1));
                hi[k] = _mm_add_epi32(_mm_add_epi32(th, bh), _mm_slli_epi32(mh, 1));
            }
            __m128i sl = _mm_add_epi32(_mm_add_epi32(lo[0], lo[2]), _mm_slli_epi32(lo[1], 1));
            __m128i sh = _mm_add_epi32(_mm_add_epi32(hi[0], hi[2]), _mm_slli_epi32(hi[1], 1));
            __m128i r = _mm_packus_epi32(_mm_srli_epi32(sl, 4), _mm_srli_epi32(sh, 4));
            _mm_storeu_si128((__m128i *)(d + x), r);
        }
        d[0] = vz_gauss_k3_px(t, m, b, 0, 0, w > 1 ? 1 : 0);
        for (; x < w; x++)
            d[x] = vz_gauss_k3_px(t, m, b, x - 1, x, x < w - 1 ? x + 1 : w - 1);
    }
}

namespace {

struct Coef4 {
    __m128 B, b1, b2, b3;
};

// Same order of operations as the scalar recursion: ((B*in + b1*f1) + b2*f2) + b3*f3.
inline __m128 iir_step(const Coef4 &k, __m128 in, __m128 f1, __m128 f2, __m128 f3)
{
    __m128 s = _mm_add_ps(_mm_mul_ps(k.B, in), _mm_mul_ps(k.b1, f1));
    s = _mm_add_ps(s, _mm_mul_ps(k.b2, f2));
    return _mm_add_ps(s, _mm_mul_ps(k.b3, f3));
}

} // namespace

void vz_gauss_iir_rows4_sse41(float *dst, const float *src, int w, const vz_gauss_coef_t *c,
                              float *buf)
{
    const Coef4 k = {_mm_set1_ps(c->B), _mm_set1_ps(c->b1), _mm_set1_ps(c->b2),
                     _mm_set1_ps(c->b3)};
    const size_t W = (size_t)w;
    const float *r0 = src, *r1 = src + W, *r2 = src + 2 * W, *r3 = src + 3 * W;
    float *d0 = dst, *d1 = dst + W, *d2 = dst + 2 * W, *d3 = dst + 3 * W;

    // Forward: lane r carries row r; every source row is read before any output.
    __m128 f1 = _mm_setr_ps(r0[0], r1[0], r2[0], r3[0]), f2 = f1, f3 = f1;
    int x = 0;
    for (; x + 4 <= w; x += 4) {
        __m128 a0 = _mm_loadu_ps(r0 + x), a1 = _mm_loadu_ps(r1 + x);
        __m128 a2 = _mm_loadu_ps(r2 + x), a3 = _mm_loadu_ps(r3 + x);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        __m128 f = iir_step(k, a0, f1, f2, f3);
        _mm_storeu_ps(buf + 4 * x, f);
        f3 = f2, f2 = f1, f1 = f;
        f = iir_step(k, a1, f1, f2, f3);
        _mm_storeu_ps(buf + 4 * x + 4, f);
        f3 = f2, f2 = f1, f1 = f;
        f = iir_step(k, a2, f1, f2, f3);
        _mm_storeu_ps(buf + 4 * x + 8, f);
        f3 = f2, f2 = f1, f1 = f;
        f = iir_step(k, a3, f1, f2, f3);
        _mm_storeu_ps(buf + 4 * x + 12, f);
        f3 = f2, f2 = f1, f1 = f;
    }
    for (; x < w; x++) {
        __m128 f = iir_step(k, _mm_setr_ps(r0[x], r1[x], r2[x], r3[x]), f1, f2, f3);
        _mm_storeu_ps(buf + 4 * x, f);
        f3 = f2, f2 = f1, f1 = f;
    }

    // Backward from the last forward result; the odd tail first, then blocks of four.
    __m128 o1 = _mm_loadu_ps(buf + 4 * (W - 1)), o2 = o1, o3 = o1;
    x = w - 1;
    for (int n = w % 4; n > 0; n--, x--) {
        __m128 o = iir_step(k, _mm_loadu_ps(buf + 4 * x), o1, o2, o3);
        o3 = o2, o2 = o1, o1 = o;
        float l[4];
        _mm_storeu_ps(l, o);
        d0[x] = l[0], d1[x] = l[1], d2[x] = l[2], d3[x] = l[3];
    }
    for (; x >= 3; x -= 4) {
        __m128 v3 = iir_step(k, _mm_loadu_ps(buf + 4 * x), o1, o2, o3);
        __m128 v2 = iir_step(k, _mm_loadu_ps(buf + 4 * (x - 1)), v3, o1, o2);
        __m128 v1 = iir_step(k, _mm_loadu_ps(buf + 4 * (x - 2)), v2, v3, o1);
        __m128 v0 = iir_step(k, _mm_loadu_ps(buf + 4 * (x - 3)), v1, v2, v3);
        o1 = v0, o2 = v1, o3 = v2;
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        _mm_storeu_ps(d0 + x - 3, v0);
        _mm_storeu_ps(d1 + x - 3, v1);
        _mm_storeu_ps(d2 + x - 3, v2);
        _mm_storeu_ps(d3 + x - 3, v3);
    }
}
