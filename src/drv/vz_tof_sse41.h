/*
 * Vector forms of the time-of-flight lookups of vz_tof_lut.h, shared by the
 * SSE4.1 kernels of the EPC and IMX570 drivers. Included only by files built
 * with -msse4.1 (*_sse41.cpp). Each function equals its scalar original for
 * every lane, to the bit.
 */
#ifndef VZ_TOF_SSE41_H
#define VZ_TOF_SSE41_H

#include <smmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vz_tof_lut.h"

/* Eight u16 entries of a table at the eight u16 indices of idx. */
static inline __attribute__((always_inline)) __m128i vz_sse_gather8_u16(const uint16_t *tab, __m128i idx)
{
    __m128i r = _mm_cvtsi32_si128(tab[_mm_extract_epi16(idx, 0)]);
    r = _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 1)], 1);
    r = _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 2)], 2);
    r = _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 3)], 3);
    r = _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 4)], 4);
    r = _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 5)], 5);
    r = _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 6)], 6);
    return _mm_insert_epi16(r, tab[_mm_extract_epi16(idx, 7)], 7);
}

/* Eight table entries at the indices of two halves of four i32 lanes. The
 * indices leave and the entries return through general registers, 64 bits
 * at a time, in place of eight lane extracts and eight inserts (measured
 * faster in every EPC member). */
static inline __attribute__((always_inline)) __m128i vz_sse_gather8_u16x2(const uint16_t *lut, __m128i lo, __m128i hi)
{
#if defined(__x86_64__)
    const uint64_t a = (uint64_t)_mm_cvtsi128_si64(lo), b = (uint64_t)_mm_extract_epi64(lo, 1);
    const uint64_t c = (uint64_t)_mm_cvtsi128_si64(hi), d = (uint64_t)_mm_extract_epi64(hi, 1);
    const uint64_t r0 = (uint64_t)lut[(uint32_t)a] | (uint64_t)lut[a >> 32] << 16 |
                        (uint64_t)lut[(uint32_t)b] << 32 | (uint64_t)lut[b >> 32] << 48;
    const uint64_t r1 = (uint64_t)lut[(uint32_t)c] | (uint64_t)lut[c >> 32] << 16 |
                        (uint64_t)lut[(uint32_t)d] << 32 | (uint64_t)lut[d >> 32] << 48;
    return _mm_insert_epi64(_mm_cvtsi64_si128((int64_t)r0), (int64_t)r1, 1);
#else
    return vz_sse_gather8_u16(lut, _mm_packs_epi32(lo, hi));
#endif
}

/* (n << 12) / t for 0 <= n < t < 8192, four i32 lanes. The float quotient
 * of two exact operands is correctly rounded; n / t lies at least 1 / t >
 * 2^-13 below the next integer, more than half a float step at quotients
 * below 4096, so truncating it gives the integer quotient. */
static inline __attribute__((always_inline)) __m128i vz_sse_atan_index4(__m128i n, __m128i t)
{
    const __m128 q = _mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(n), _mm_set1_ps(4096.0f)),
                                _mm_cvtepi32_ps(t));
    return _mm_cvttps_epi32(q);
}

/* vz_tof_phase(lut, x, y, 16384) for eight i16 lanes with |x|, |y| < 4096
 * (so that the folded denominator stays below 8192). */
static inline __attribute__((always_inline)) __m128i vz_sse_phase8(const uint16_t *lut, __m128i x, __m128i y)
{
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    const __m128i yz = _mm_cmpeq_epi16(y, zero);
    // y = 0: 16384 for x >= 0, else 0.
    const __m128i flat = _mm_andnot_si128(_mm_srai_epi16(x, 15), _mm_set1_epi16(16384));
    const __m128i yneg = _mm_srai_epi16(y, 15);
    x = _mm_sign_epi16(x, _mm_or_si128(yneg, one));
    y = _mm_abs_epi16(y);
    __m128i o = _mm_and_si128(yneg, _mm_set1_epi16(16384));
    const __m128i xle0 = _mm_cmplt_epi16(x, one);
    const __m128i x1 = _mm_blendv_epi8(x, y, xle0);
    const __m128i y1 = _mm_blendv_epi8(y, _mm_sub_epi16(zero, x), xle0);
    o = _mm_add_epi16(o, _mm_and_si128(xle0, _mm_set1_epi16(8192)));
    const __m128i gt = _mm_cmpgt_epi16(x1, y1); // x <= y: fold once more
    __m128i t = _mm_blendv_epi8(_mm_add_epi16(x1, y1), x1, gt);
    __m128i n = _mm_blendv_epi8(_mm_sub_epi16(y1, x1), y1, gt);
    o = _mm_add_epi16(o, _mm_andnot_si128(gt, _mm_set1_epi16(4096)));
    // Lanes of y = 0 divide 0 by 1 and are replaced below.
    t = _mm_blendv_epi8(t, one, yz);
    n = _mm_andnot_si128(yz, n);
    const __m128i lo = vz_sse_atan_index4(_mm_cvtepi16_epi32(n), _mm_cvtepi16_epi32(t));
    const __m128i hi = vz_sse_atan_index4(_mm_cvtepi16_epi32(_mm_srli_si128(n, 8)),
                                          _mm_cvtepi16_epi32(_mm_srli_si128(t, 8)));
    const __m128i a = vz_sse_gather8_u16x2(lut, lo, hi);
    const __m128i ph = _mm_and_si128(_mm_add_epi16(_mm_add_epi16(o, _mm_set1_epi16(16384)), a),
                                     _mm_set1_epi16(32767));
    return _mm_blendv_epi8(ph, flat, yz);
}

/* (x^2 + y^2) >> 2 of eight i16 lanes as two halves of four u32. */
static inline __attribute__((always_inline)) void vz_sse_amp8(__m128i x, __m128i y, __m128i *lo, __m128i *hi)
{
    const __m128i a = _mm_unpacklo_epi16(x, y), b = _mm_unpackhi_epi16(x, y);
    *lo = _mm_srli_epi32(_mm_madd_epi16(a, a), 2);
    *hi = _mm_srli_epi32(_mm_madd_epi16(b, b), 2);
}

/* Table index of vz_tof_sin for two lanes in double precision: the integer
 * part of m modulo 8192, 0 for m >= 4e18 and NaN. m - 8192 floor(m / 8192)
 * is exact in double for every m. */
static inline __attribute__((always_inline)) __m128i vz_sse_sin_index2(__m128d m)
{
    const __m128d k = _mm_floor_pd(_mm_mul_pd(m, _mm_set1_pd(1.0 / VZ_TOF_SIN_LUT_NUM)));
    const __m128d r = _mm_sub_pd(m, _mm_mul_pd(k, _mm_set1_pd(VZ_TOF_SIN_LUT_NUM)));
    const __m128i ok = _mm_castpd_si128(_mm_cmplt_pd(m, _mm_set1_pd(4.0e18)));
    // cvttpd puts the two results in the low lanes; the mask's low dwords
    // of each 64-bit lane line up after the shuffle.
    const __m128i okl = _mm_shuffle_epi32(ok, _MM_SHUFFLE(3, 3, 2, 0));
    return _mm_and_si128(_mm_cvttpd_epi32(r), okl);
}

/* The table positions |a| 8192 / (2 pi) + 1/2 of vz_tof_sin, in double, of
 * lanes 0, 1 (*m0) and 2, 3 (*m1) of a. */
static inline __attribute__((always_inline)) void vz_sse_sin_pos4(__m128 a, __m128d *m0, __m128d *m1)
{
    const __m128 abs_a = _mm_andnot_ps(_mm_set1_ps(-0.0f), a);
    const __m128d k = _mm_set1_pd(1303.7972938088067), half = _mm_set1_pd(0.5);
    *m0 = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(abs_a), k), half);
    *m1 = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(abs_a, abs_a)), k), half);
}

/* Lanes 0 and 1 of v as one 64-bit word, lane 1 in the high half. */
static inline __attribute__((always_inline)) uint64_t vz_sse_low_pair(__m128i v)
{
#if defined(__x86_64__)
    return (uint64_t)_mm_cvtsi128_si64(v);
#else
    return (uint64_t)(uint32_t)_mm_cvtsi128_si32(v) | (uint64_t)(uint32_t)_mm_extract_epi32(v, 1) << 32;
#endif
}

/* The table indices of vz_tof_sin for lanes 0, 1 (lo) and 2, 3 (hi) of
 * |a|, as vz_sse_low_pair gives them, not yet taken modulo the table's
 * size. The indices live in general registers: the vector units are the
 * kernels' narrow part, and masks, checks and fetches there cost them
 * nothing. Loops form the indices of all their lanes before fetching, so
 * that the fetches of several vectors overlap. */
typedef struct {
    uint64_t lo, hi;
} vz_sse_sin_idx_t;

/* By the integer conversion, which holds below 2^31 (every real
 * calibration's); an index at or beyond (and NaN) converts to 0x80000000. */
static inline __attribute__((always_inline)) vz_sse_sin_idx_t vz_sse_sin_index_fast(__m128 a)
{
    __m128d m0, m1;
    vz_sse_sin_pos4(a, &m0, &m1);
    vz_sse_sin_idx_t r = {vz_sse_low_pair(_mm_cvttpd_epi32(m0)), vz_sse_low_pair(_mm_cvttpd_epi32(m1))};
    return r;
}

/* Non-zero when an index of ix took the conversion's out-of-range value. */
static inline __attribute__((always_inline)) uint64_t vz_sse_sin_index_bad(vz_sse_sin_idx_t ix)
{
    return (ix.lo | ix.hi) & 0x8000000080000000ull;
}

/* The same for any |a|: the remainder modulo the table size in double. */
static __attribute__((noinline, unused)) vz_sse_sin_idx_t vz_sse_sin_index_any(__m128 a)
{
    __m128d m0, m1;
    vz_sse_sin_pos4(a, &m0, &m1);
    vz_sse_sin_idx_t r = {vz_sse_low_pair(vz_sse_sin_index2(m0)), vz_sse_low_pair(vz_sse_sin_index2(m1))};
    return r;
}

/* The indices of the four lanes of a, whatever |a|. */
static inline __attribute__((always_inline)) vz_sse_sin_idx_t vz_sse_sin_index4(__m128 a)
{
    const vz_sse_sin_idx_t ix = vz_sse_sin_index_fast(a);
    return __builtin_expect(vz_sse_sin_index_bad(ix) != 0, 0) ? vz_sse_sin_index_any(a) : ix;
}

/* The table's entries at the indices of ix, each taken modulo the table's
 * size, as four lanes. */
static inline __attribute__((always_inline)) __m128 vz_sse_sin_gather4(const float *lut, vz_sse_sin_idx_t ix)
{
    const uint64_t m = (uint64_t)(VZ_TOF_SIN_LUT_NUM - 1) << 32 | (VZ_TOF_SIN_LUT_NUM - 1);
    const uint64_t qa = ix.lo & m, qb = ix.hi & m;
    int32_t e[4];
    memcpy(&e[0], lut + (uint32_t)qa, 4);
    memcpy(&e[1], lut + (qa >> 32), 4);
    memcpy(&e[2], lut + (uint32_t)qb, 4);
    memcpy(&e[3], lut + (qb >> 32), 4);
    __m128i r = _mm_cvtsi32_si128(e[0]);
    r = _mm_insert_epi32(r, e[1], 1);
    r = _mm_insert_epi32(r, e[2], 2);
    return _mm_castsi128_ps(_mm_insert_epi32(r, e[3], 3));
}

/* The sines of the four lanes of a at their indices: negated where a < 0. */
static inline __attribute__((always_inline)) __m128 vz_sse_sin_fetch4(const float *lut, __m128 a,
                                                                     vz_sse_sin_idx_t ix)
{
    const __m128 s = vz_sse_sin_gather4(lut, ix);
    return _mm_xor_ps(s, _mm_and_ps(_mm_cmplt_ps(a, _mm_setzero_ps()), _mm_set1_ps(-0.0f)));
}

/* vz_tof_sin(lut, a) for four lanes. */
static inline __attribute__((always_inline)) __m128 vz_sse_sin4(const float *lut, __m128 a)
{
    return vz_sse_sin_fetch4(lut, a, vz_sse_sin_index4(a));
}

/* (x y) >> 15 of eight u16 lanes, x below 2^15: the high half of 2x times
 * y. */
static inline __attribute__((always_inline)) __m128i vz_sse_mul_shr15_u16(__m128i x, __m128i y)
{
    return _mm_mulhi_epu16(_mm_add_epi16(x, x), y);
}

/* img[i] = 0 where amp[i] = 0, for n pixels. */
static inline void vz_sse_clear_where_amp0(uint16_t *img, const uint32_t *amp, size_t n)
{
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i z0 = _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i *)(amp + i)), zero);
        const __m128i z1 = _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i *)(amp + i + 4)), zero);
        __m128i *px = (__m128i *)(img + i);
        _mm_storeu_si128(px, _mm_andnot_si128(_mm_packs_epi32(z0, z1), _mm_loadu_si128(px)));
    }
    for (; i < n; i++)
        if (amp[i] == 0)
            img[i] = 0;
}

/* (|v| x c) >> 15 of four u32 lanes by a u32 constant, low 32 bits of the
 * 64-bit result. */
static inline __attribute__((always_inline)) __m128i vz_sse_mul_shr15_u32(__m128i v, __m128i c)
{
    const __m128i lo = _mm_srli_epi64(_mm_mul_epu32(v, c), 15);
    const __m128i hi = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(v, 32), c), 32 - 15);
    return _mm_blend_epi16(lo, hi, 0xCC);
}

#endif
