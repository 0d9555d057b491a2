// Vector path of the 5x5 fly-pixel filter: eight pixels per step, sums in
// 32-bit lanes, energies and the depth term in 64-bit lanes (exact, as in
// the scalar path), so both give the same result to the bit.
#include <smmintrin.h>

#include "algo/vz_flypix.h"

namespace {

inline __m128i ld(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// Lane mask (32-bit lanes) of a < e for four pixels: g holds gx (or gy) per
// lane, d the depths; tv the threshold t (0 .. 2^31-1) in every lane.
inline __m128i below(__m128i gx, __m128i gy, __m128i d, __m128i tv)
{
    // Even lanes (0, 2) and odd lanes (1, 3) in 64-bit halves.
    __m128i gxo = _mm_srli_epi64(gx, 32), gyo = _mm_srli_epi64(gy, 32);
    __m128i ee = _mm_add_epi64(_mm_mul_epi32(gx, gx), _mm_mul_epi32(gy, gy));
    __m128i eo = _mm_add_epi64(_mm_mul_epi32(gxo, gxo), _mm_mul_epi32(gyo, gyo));
    ee = _mm_srli_epi64(ee, 2);
    eo = _mm_srli_epi64(eo, 2);
    // d*d fits 32 unsigned bits; times t (non-negative) is exact in 64.
    __m128i dd = _mm_mullo_epi32(d, d);
    __m128i ae = _mm_srli_epi64(_mm_mul_epu32(dd, tv), 8);
    __m128i ao = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(dd, 32), tv), 8);
    // Both sides lie in [0, 2^55]: the sign of a - e decides.
    __m128i se = _mm_srai_epi32(_mm_sub_epi64(ae, ee), 31);
    __m128i so = _mm_srai_epi32(_mm_sub_epi64(ao, eo), 31);
    return _mm_blend_epi16(_mm_srli_epi64(se, 32), so, 0xCC);
}

} // namespace

void vz_flypix_u16_k5_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int t, int y0,
                                 int y1)
{
    const __m128i z = _mm_setzero_si128();
    const __m128i tv = _mm_set1_epi32(t < 0 ? 0 : t);
    for (int y = y0; y < y1; y++) {
        const uint16_t *r[5];
        vz_win_rows(src, w, h, y, 5, r);
        uint16_t *d = dst + (size_t)y * (size_t)w;
        auto edge = [&](int x) {
            int xs[5];
            vz_win_cols(w, x, 5, xs);
            d[x] = vz_flypix_k5_px(r, xs, t);
        };
        int x = 0;
        for (; x < 2 && x < w; x++)
            edge(x);
        for (; x + 9 < w; x += 8) {
            // Per column offset i: c = column sum of the five rows, g = rows 0+1-3-4.
            __m128i cl[5], ch[5], gyl = z, gyh = z;
            #pragma GCC unroll 32
            for (int i = 0; i < 5; i++) {
                __m128i sl[5], sh[5];
                #pragma GCC unroll 32
                for (int j = 0; j < 5; j++) {
                    __m128i v = ld(r[j] + x - 2 + i);
                    sl[j] = _mm_unpacklo_epi16(v, z);
                    sh[j] = _mm_unpackhi_epi16(v, z);
                }
                __m128i pl = _mm_add_epi32(sl[0], sl[1]), ph = _mm_add_epi32(sh[0], sh[1]);
                __m128i ql = _mm_add_epi32(sl[3], sl[4]), qh = _mm_add_epi32(sh[3], sh[4]);
                cl[i] = _mm_add_epi32(_mm_add_epi32(pl, ql), sl[2]);
                ch[i] = _mm_add_epi32(_mm_add_epi32(ph, qh), sh[2]);
                gyl = _mm_add_epi32(gyl, _mm_sub_epi32(pl, ql));
                gyh = _mm_add_epi32(gyh, _mm_sub_epi32(ph, qh));
            }
            __m128i gxl = _mm_sub_epi32(_mm_add_epi32(cl[0], cl[1]), _mm_add_epi32(cl[3], cl[4]));
            __m128i gxh = _mm_sub_epi32(_mm_add_epi32(ch[0], ch[1]), _mm_add_epi32(ch[3], ch[4]));
            __m128i dv = ld(r[2] + x);
            __m128i ml = below(gxl, gyl, _mm_unpacklo_epi16(dv, z), tv);
            __m128i mh = below(gxh, gyh, _mm_unpackhi_epi16(dv, z), tv);
            __m128i clear = _mm_packs_epi32(ml, mh);
            // A negative t clears every pixel (a < 0 <= e, and 0 stays 0).
            if (t < 0)
                clear = _mm_set1_epi32(-1);
            _mm_storeu_si128((__m128i *)(d + x), _mm_andnot_si128(clear, dv));
        }
        for (; x < w; x++)
            edge(x);
    }
}
