// SSE4.1 row loops of the IMX570 packed layouts: four pixels per step, the
// same results as the per-pixel functions of vz_imx_dist_px.h to the bit.
//
// Exactness: the arctangent index (u 4096) / t is a float division (both
// operands exact in float) corrected by one step either way; the gain
// product is formed in 64 bits; float steps keep the scalar order (no
// fused operations). Frames whose gain or range leave the ranges these
// tricks cover, and groups whose sine argument is out of the table's index
// range, take the scalar functions.
#include <smmintrin.h>

#include "vz_imx_dist.h"

namespace {

struct Tabs {
    const uint32_t *atan;
    const float *sin;
};

// Exact (n / t) for 0 <= n < 2^25, 1 <= t < 2^14.
inline __m128i div_exact(__m128i n, __m128i t)
{
    __m128i q = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), _mm_cvtepi32_ps(t)));
    const __m128i r = _mm_sub_epi32(n, _mm_mullo_epi32(q, t));
    q = _mm_add_epi32(q, _mm_srai_epi32(r, 31)); // r < 0: one less
    const __m128i r2 = _mm_sub_epi32(n, _mm_mullo_epi32(q, t));
    return _mm_sub_epi32(q, _mm_cmpgt_epi32(r2, _mm_sub_epi32(t, _mm_set1_epi32(1))));
}

inline __m128i gather_u32(const uint32_t *tab, __m128i idx)
{
    return _mm_setr_epi32((int)tab[_mm_extract_epi32(idx, 0)], (int)tab[_mm_extract_epi32(idx, 1)],
                          (int)tab[_mm_extract_epi32(idx, 2)], (int)tab[_mm_extract_epi32(idx, 3)]);
}

inline __m128 gather_f32(const float *tab, __m128i idx)
{
    return _mm_setr_ps(tab[_mm_extract_epi32(idx, 0)], tab[_mm_extract_epi32(idx, 1)],
                       tab[_mm_extract_epi32(idx, 2)], tab[_mm_extract_epi32(idx, 3)]);
}

inline __m128i angle4(const uint32_t *at, __m128i x, __m128i y)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i yz = _mm_cmpeq_epi32(y, zero);
    const __m128i yneg = _mm_cmplt_epi32(y, zero);
    x = _mm_sign_epi32(x, _mm_or_si128(yneg, _mm_set1_epi32(1)));
    y = _mm_abs_epi32(y);
    __m128i base = _mm_and_si128(yneg, _mm_set1_epi32(16384));
    const __m128i xle0 = _mm_cmplt_epi32(x, _mm_set1_epi32(1));
    base = _mm_add_epi32(base, _mm_and_si128(xle0, _mm_set1_epi32(8192)));
    __m128i u = _mm_blendv_epi8(y, _mm_sub_epi32(zero, x), xle0);
    __m128i t = _mm_blendv_epi8(x, y, xle0);
    const __m128i ge = _mm_or_si128(_mm_cmpgt_epi32(u, t), _mm_cmpeq_epi32(u, t));
    base = _mm_add_epi32(base, _mm_and_si128(ge, _mm_set1_epi32(4096)));
    const __m128i nu = _mm_blendv_epi8(u, _mm_sub_epi32(u, t), ge);
    t = _mm_blendv_epi8(t, _mm_add_epi32(t, u), ge);
    t = _mm_blendv_epi8(t, _mm_set1_epi32(1), yz); // lanes of y = 0 are replaced below
    const __m128i idx = div_exact(_mm_slli_epi32(_mm_andnot_si128(yz, nu), 12), t);
    const __m128i a = _mm_add_epi32(_mm_add_epi32(base, gather_u32(at, idx)), _mm_set1_epi32(16384));
    const __m128i a0 = _mm_blendv_epi8(_mm_set1_epi32(16384), _mm_set1_epi32(32768),
                                       _mm_cmplt_epi32(x, zero));
    return _mm_blendv_epi8(a, a0, yz);
}

// Slot distances of four pixels (i .. i + 3) from their angles. False when
// a lane needs the scalar sine lookup.
inline bool dist4(const Tabs &tb, const imx_slot_t *s, __m128i a, size_t i, __m128i *out)
{
    a = _mm_and_si128(a, _mm_set1_epi32(32767));
    const __m128i g = _mm_set1_epi32((int32_t)s->gain);
    // (a g) >> 15 in 64 bits (a, g >= 0), low 32 bits kept: p is taken
    // modulo 32768 below, which the low bits decide.
    const __m128i lo = _mm_srli_epi64(_mm_mul_epu32(a, g), 15);
    const __m128i hi = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), g), 15);
    __m128i p = _mm_blend_epi16(lo, _mm_slli_epi64(hi, 32), 0xCC);
    p = _mm_and_si128(_mm_add_epi32(p, _mm_set1_epi32(s->ofs)), _mm_set1_epi32(32767));
    __m128i d = _mm_srli_epi32(_mm_mullo_epi32(p, _mm_set1_epi32(s->range)), 15);
    if (s->tbl || s->wig) {
        __m128 d1 = _mm_cvtepi32_ps(d);
        if (s->tbl)
            d1 = _mm_add_ps(_mm_mul_ps(d1, _mm_loadu_ps(s->tbl + i)),
                            _mm_loadu_ps(s->tbl + s->n + i));
        if (s->wig) {
            const __m128 arg = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(s->omega), d1), _mm_set1_ps(s->pha));
            const __m128 sign = _mm_set1_ps(-0.0f);
            // The table index in double, as the per-pixel function forms
            // it: in float the product rounds to another entry once it
            // nears 2^23 (a large argument from a hostile calibration).
            const __m128 aa = _mm_andnot_ps(sign, arg);
            const __m128d k = _mm_set1_pd(1303.7972938088067), half = _mm_set1_pd(0.5);
            const __m128d mlo = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(aa), k), half);
            const __m128d mhi =
                _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(aa, aa)), k), half);
            const __m128d lim = _mm_set1_pd(2147483648.0);
            if (_mm_movemask_pd(_mm_cmplt_pd(mlo, lim)) != 3 ||
                _mm_movemask_pd(_mm_cmplt_pd(mhi, lim)) != 3)
                return false;
            const __m128i idx =
                _mm_and_si128(_mm_unpacklo_epi64(_mm_cvttpd_epi32(mlo), _mm_cvttpd_epi32(mhi)),
                              _mm_set1_epi32(VZ_TOF_SIN_LUT_NUM - 1));
            __m128 sn = gather_f32(tb.sin, idx);
            sn = _mm_blendv_ps(sn, _mm_xor_ps(sn, sign), _mm_cmplt_ps(arg, _mm_setzero_ps()));
            d1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(s->amp), sn), _mm_set1_ps(s->wofs)),
                            d1);
        }
        d = _mm_cvttps_epi32(d1);
    }
    if (s->wrap) {
        const __m128i r = _mm_set1_epi32(s->range);
        const __m128i neg = _mm_cmplt_epi32(d, _mm_setzero_si128());
        const __m128i over = _mm_cmpgt_epi32(d, r);
        d = _mm_add_epi32(d, _mm_and_si128(neg, r));
        d = _mm_sub_epi32(d, _mm_and_si128(_mm_andnot_si128(neg, over), r));
    }
    *out = d;
    return true;
}

inline __m128i amp4(__m128i x, __m128i y)
{
    return _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(x, x), _mm_mullo_epi32(y, y)), 2);
}

inline __m128i load4(const uint8_t *p)
{
    int32_t v[4];
    imx_px_unpack4(p, v);
    return _mm_loadu_si128((const __m128i *)v);
}

inline void store_dist(uint16_t *dst, __m128i d)
{
    _mm_storel_epi64((__m128i *)dst, _mm_packus_epi32(d, d));
}

// The vector path covers gains of 0 .. 2^31 - 1 and ranges below 2^17.
bool slot_ok(const imx_slot_t *s)
{
    return s->gain >= 0 && s->gain <= INT32_MAX && s->range > 0 && s->range < (1 << 17);
}

} // namespace

extern "C" {

void imx_dist_qi_sse41(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                       const uint8_t *py, size_t groups)
{
    if (!slot_ok(s)) {
        imx_dist_qi_scalar(s, dist, amp, px, py, groups);
        return;
    }
    const Tabs tb{vz_tof_atan_lut32(), vz_tof_sin_lut()};
    for (size_t g = 0; g < groups; g++) {
        const size_t i = 4 * g;
        const __m128i x = load4(px + 6 * g), y = load4(py + 6 * g);
        __m128i d;
        if (!dist4(tb, s, angle4(tb.atan, x, y), i, &d)) {
            imx_slot_t t = *s; // the table indexed from the group's first pixel
            if (t.tbl)
                t.tbl += i;
            imx_dist_qi_scalar(&t, dist + i, amp + i, px + 6 * g, py + 6 * g, 1);
            continue;
        }
        _mm_storeu_si128((__m128i *)(amp + i), amp4(x, y));
        store_dist(dist + i, d);
    }
}

void imx_dist_dfreq_sse41(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist,
                          uint32_t *amp, const uint8_t *const p[4], size_t groups)
{
    if (!slot_ok(s0) || !slot_ok(s1)) {
        imx_dist_dfreq_scalar(s0, s1, dist, amp, p, groups);
        return;
    }
    const Tabs tb{vz_tof_atan_lut32(), vz_tof_sin_lut()};
    const __m128i r0 = _mm_set1_epi32(s0->range), half = _mm_set1_epi32(s0->range / 2);
    const __m128i a_min = _mm_set1_epi32(101);
    for (size_t g = 0; g < groups; g++) {
        const size_t i = 4 * g;
        const __m128i x0 = load4(p[0] + 6 * g), y0 = load4(p[1] + 6 * g);
        const __m128i x1 = load4(p[2] + 6 * g), y1 = load4(p[3] + 6 * g);
        __m128i d0, d1;
        if (!dist4(tb, s0, angle4(tb.atan, x0, y0), i, &d0) ||
            !dist4(tb, s1, angle4(tb.atan, x1, y1), i, &d1)) {
            const uint8_t *const q[4] = {p[0] + 6 * g, p[1] + 6 * g, p[2] + 6 * g, p[3] + 6 * g};
            imx_slot_t t0 = *s0, t1 = *s1;
            // The tables are indexed from the group's first pixel.
            if (t0.tbl)
                t0.tbl += i;
            if (t1.tbl)
                t1.tbl += i;
            imx_dist_dfreq_scalar(&t0, &t1, dist + i, amp + i, q, 1);
            continue;
        }
        const __m128i a0 = amp4(x0, y0), a1 = amp4(x1, y1);
        for (int k = 0; k < 2; k++)
            d0 = _mm_add_epi32(d0, _mm_and_si128(_mm_cmplt_epi32(_mm_add_epi32(d0, half), d1), r0));
        // Amplitudes are below 2^31: signed compares are exact.
        const __m128i use1 = _mm_or_si128(_mm_cmplt_epi32(_mm_add_epi32(d0, half), d1),
                                          _mm_cmplt_epi32(a0, a_min));
        store_dist(dist + i, _mm_blendv_epi8(d0, d1, use1));
        _mm_storeu_si128((__m128i *)(amp + i), _mm_blendv_epi8(a0, a1, use1));
    }
}

} // extern "C"
