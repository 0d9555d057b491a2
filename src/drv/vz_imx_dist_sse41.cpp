// SSE4.1 row loops of the IMX570 packed layouts: eight pixels per step, the
// same results as the per-pixel functions of vz_imx_dist_px.h to the bit.
//
// The packed samples are spread into 16-bit lanes by one byte shuffle; the
// folded angle, the gain, the offset and the raw distance stay in 16-bit
// lanes (only the angle's low 15 bits reach the distance, so the gain's
// product is needed modulo 2^30); the table, cyclic-error and wrap steps
// run on two halves of four in float and 32-bit lanes, keeping the scalar
// order of every float operation. Frames with a range of 2^16 mm or more
// take the scalar loops; so do the groups at the end of a plane, where a
// 16-byte load would pass the plane's end.
#include "vz_imx_dist.h"
#include "vz_tof_sse41.h"

namespace {

#define VZ_INLINE inline __attribute__((always_inline))

// Eight signed 12-bit values of two packed groups (12 bytes; 16 read).
VZ_INLINE __m128i unpack8(const uint8_t *p)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), spread);
    // Even values sit in bits 0..11 of their lane, odd ones in bits 4..15.
    return _mm_blend_epi16(_mm_srai_epi16(_mm_slli_epi16(v, 4), 4), _mm_srai_epi16(v, 4), 0xAA);
}

// A slot's constants in vector form.
struct Slot {
    const imx_slot_t *s;
    bool corr;            // table or cyclic error
    bool gain_one, gneg;  // gain exactly 1.0; negative gain
    __m128i gh, gl, ofs, r16;
    __m128i r32;
    __m128 amp, omega, pha, wofs;

    explicit Slot(const imx_slot_t *sl) : s(sl)
    {
        corr = s->tbl || s->wig;
        gain_one = s->gain == 32768;
        gneg = s->gain < 0;
        // Only the product's bits 15 .. 29 reach the distance: the gain
        // counts modulo 2^30, split into two 15-bit halves.
        const uint64_t g = (gneg ? 0 - (uint64_t)s->gain : (uint64_t)s->gain) & ((1u << 30) - 1);
        gh = _mm_set1_epi16((int16_t)(g >> 15));
        gl = _mm_set1_epi16((int16_t)(g & 32767));
        ofs = _mm_set1_epi16((int16_t)(s->ofs & 32767));
        r16 = _mm_set1_epi16((int16_t)(uint16_t)s->range);
        r32 = _mm_set1_epi32(s->range);
        amp = _mm_set1_ps(s->amp);
        omega = _mm_set1_ps(s->omega);
        pha = _mm_set1_ps(s->pha);
        wofs = _mm_set1_ps(s->wofs);
    }
};

// The vector path covers ranges below 2^16 (16-bit lane products).
bool slot_ok(const imx_slot_t *s)
{
    return s->range > 0 && s->range < 65536;
}

// (x y) >> 15 of u16 lanes whose product is below 2^31.
VZ_INLINE __m128i mul_shr15_u16(__m128i x, __m128i y)
{
    return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epu16(x, y), 1),
                        _mm_srli_epi16(_mm_mullo_epi16(x, y), 15));
}

// imx_px_dist of eight folded angles (0 .. 32767), u16 lanes.
VZ_INLINE __m128i raw8(const Slot &c, __m128i ph)
{
    __m128i q = ph;
    if (!c.gain_one) {
        q = _mm_add_epi16(_mm_mullo_epi16(ph, c.gh), mul_shr15_u16(ph, c.gl));
        if (c.gneg) // truncation toward zero of a negative product
            q = _mm_sub_epi16(_mm_setzero_si128(), q);
    }
    const __m128i p = _mm_and_si128(_mm_add_epi16(q, c.ofs), _mm_set1_epi16(32767));
    return mul_shr15_u16(p, c.r16);
}

// The table, cyclic-error and wrap steps of imx_px_dist_corr for K vectors
// of four raw distances, vector k of slot c[k] at pixel i[k]. Each step
// runs over all K vectors before the next, so that their long chains
// (conversions, the sine index, the table fetches) overlap.
template <int K>
VZ_INLINE void corr(const Slot *const c[K], const float *sl, __m128i d[K], const size_t i[K])
{
    __m128 d1[K], arg[K];
    vz_sse_sin_idx_t ix[K];
    for (int k = 0; k < K; k++) {
        const imx_slot_t *s = c[k]->s;
        d1[k] = _mm_cvtepi32_ps(d[k]);
        if (s->tbl)
            d1[k] = _mm_add_ps(_mm_mul_ps(d1[k], _mm_loadu_ps(s->tbl + i[k])),
                               _mm_loadu_ps(s->tbl + s->n + i[k]));
        if (s->wig) {
            arg[k] = _mm_add_ps(_mm_mul_ps(c[k]->omega, d1[k]), c[k]->pha);
            ix[k] = vz_sse_sin_index4(arg[k]);
        }
    }
    for (int k = 0; k < K; k++)
        if (c[k]->s->wig) {
            const __m128 sn = vz_sse_sin_fetch4(sl, arg[k], ix[k]);
            d1[k] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[k]->amp, sn), c[k]->wofs), d1[k]);
        }
    for (int k = 0; k < K; k++) {
        d[k] = _mm_cvttps_epi32(d1[k]);
        if (c[k]->s->wrap) {
            const __m128i r = c[k]->r32;
            const __m128i up = _mm_add_epi32(d[k], r), down = _mm_sub_epi32(d[k], r);
            d[k] = _mm_blendv_epi8(_mm_blendv_epi8(d[k], down, _mm_cmpgt_epi32(d[k], r)), up,
                                   _mm_cmplt_epi32(d[k], _mm_setzero_si128()));
        }
    }
}

// Slot distances of pixels i .. i + 7 as two halves of four i32, without
// the corrections.
VZ_INLINE void raw_halves(const Slot &c, __m128i ph, __m128i *lo, __m128i *hi)
{
    const __m128i d = raw8(c, ph);
    *lo = _mm_cvtepu16_epi32(d);
    *hi = _mm_cvtepu16_epi32(_mm_srli_si128(d, 8));
}

// The distances of one slot into the u16 image (saturating).
VZ_INLINE void store_dist8(const Slot &c, const float *sl, __m128i ph, size_t i, uint16_t *dist)
{
    if (!c.corr) { // raw distances are below the range, within u16
        _mm_storeu_si128((__m128i *)(dist + i), raw8(c, ph));
        return;
    }
    __m128i d[2];
    raw_halves(c, ph, &d[0], &d[1]);
    const Slot *const cs[2] = {&c, &c};
    const size_t at[2] = {i, i + 4};
    corr<2>(cs, sl, d, at);
    _mm_storeu_si128((__m128i *)(dist + i), _mm_packus_epi32(d[0], d[1]));
}

VZ_INLINE void store_amp8(uint32_t *amp, __m128i lo, __m128i hi)
{
    _mm_storeu_si128((__m128i *)amp, lo);
    _mm_storeu_si128((__m128i *)(amp + 4), hi);
}

// Steps of eight pixels whose 16-byte loads stay inside planes of
// `groups` groups.
size_t vector_steps(size_t groups)
{
    // Step j reads bytes 12 j .. 12 j + 15 of planes of 6 groups bytes.
    return 6 * groups >= 16 ? (6 * groups - 16) / 12 + 1 : 0;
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
    const uint16_t *at = vz_tof_atan_lut();
    const float *sl = vz_tof_sin_lut();
    const Slot c(s);
    const size_t steps = vector_steps(groups);
    for (size_t j = 0; j < steps; j++) {
        const size_t i = 8 * j;
        const __m128i x = unpack8(px + 12 * j), y = unpack8(py + 12 * j);
        __m128i alo, ahi;
        vz_sse_amp8(x, y, &alo, &ahi);
        store_amp8(amp + i, alo, ahi);
        store_dist8(c, sl, vz_sse_phase8(at, x, y), i, dist);
    }
    const size_t g0 = 2 * steps, i0 = 4 * g0;
    imx_slot_t t = *s; // the table indexed from the tail's first pixel
    if (t.tbl)
        t.tbl += i0;
    imx_dist_qi_scalar(&t, dist + i0, amp + i0, px + 6 * g0, py + 6 * g0, groups - g0);
}

void imx_dist_dfreq_sse41(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist,
                          uint32_t *amp, const uint8_t *const p[4], size_t groups)
{
    if (!slot_ok(s0) || !slot_ok(s1)) {
        imx_dist_dfreq_scalar(s0, s1, dist, amp, p, groups);
        return;
    }
    const uint16_t *at = vz_tof_atan_lut();
    const float *sl = vz_tof_sin_lut();
    const Slot c0(s0), c1(s1);
    const __m128i r0 = _mm_set1_epi32(s0->range), half = _mm_set1_epi32(s0->range / 2);
    const __m128i a_min = _mm_set1_epi32(101);
    const Slot *const cs[4] = {&c0, &c0, &c1, &c1};
    const bool corr_any = c0.corr || c1.corr;
    const size_t steps = vector_steps(groups);
    for (size_t j = 0; j < steps; j++) {
        const size_t i = 8 * j;
        const __m128i x0 = unpack8(p[0] + 12 * j), y0 = unpack8(p[1] + 12 * j);
        const __m128i x1 = unpack8(p[2] + 12 * j), y1 = unpack8(p[3] + 12 * j);
        __m128i a0[2], a1[2], dd[4];
        vz_sse_amp8(x0, y0, &a0[0], &a0[1]);
        vz_sse_amp8(x1, y1, &a1[0], &a1[1]);
        raw_halves(c0, vz_sse_phase8(at, x0, y0), &dd[0], &dd[1]);
        raw_halves(c1, vz_sse_phase8(at, x1, y1), &dd[2], &dd[3]);
        if (corr_any) {
            const size_t px[4] = {i, i + 4, i, i + 4};
            corr<4>(cs, sl, dd, px);
        }
        const __m128i *d0 = dd, *d1 = dd + 2;
        __m128i d[2], a[2];
        for (int h = 0; h < 2; h++) {
            __m128i e = d0[h];
            for (int k = 0; k < 2; k++)
                e = _mm_add_epi32(e, _mm_and_si128(_mm_cmplt_epi32(_mm_add_epi32(e, half), d1[h]), r0));
            // Amplitudes are below 2^31: signed compares are exact.
            const __m128i use1 = _mm_or_si128(_mm_cmplt_epi32(_mm_add_epi32(e, half), d1[h]),
                                              _mm_cmplt_epi32(a0[h], a_min));
            d[h] = _mm_blendv_epi8(e, d1[h], use1);
            a[h] = _mm_blendv_epi8(a0[h], a1[h], use1);
        }
        _mm_storeu_si128((__m128i *)(dist + i), _mm_packus_epi32(d[0], d[1]));
        store_amp8(amp + i, a[0], a[1]);
    }
    const size_t g0 = 2 * steps, i0 = 4 * g0;
    const uint8_t *const q[4] = {p[0] + 6 * g0, p[1] + 6 * g0, p[2] + 6 * g0, p[3] + 6 * g0};
    imx_slot_t t0 = *s0, t1 = *s1;
    if (t0.tbl)
        t0.tbl += i0;
    if (t1.tbl)
        t1.tbl += i0;
    imx_dist_dfreq_scalar(&t0, &t1, dist + i0, amp + i0, q, groups - g0);
}

void imx_dist_hdr_sse41(const imx_slot_t *s, uint16_t *dist, uint32_t *amp,
                        const uint8_t *const p[4], size_t groups)
{
    if (!slot_ok(s)) {
        imx_dist_hdr_scalar(s, dist, amp, p, groups);
        return;
    }
    const uint16_t *at = vz_tof_atan_lut();
    const float *sl = vz_tof_sin_lut();
    const Slot c(s);
    const __m128i sat = _mm_set1_epi32(800000), low = _mm_set1_epi32(32);
    const size_t steps = vector_steps(groups);
    for (size_t j = 0; j < steps; j++) {
        const size_t i = 8 * j;
        const __m128i x1 = unpack8(p[0] + 12 * j), y1 = unpack8(p[1] + 12 * j);
        const __m128i x2 = unpack8(p[2] + 12 * j), y2 = unpack8(p[3] + 12 * j);
        __m128i a1[2], a2[2], first[2], a[2];
        vz_sse_amp8(x1, y1, &a1[0], &a1[1]);
        vz_sse_amp8(x2, y2, &a2[0], &a2[1]);
        for (int h = 0; h < 2; h++) {
            // A saturated amplitude counts as 32; amplitudes are below 2^31.
            const __m128i c1 = _mm_blendv_epi8(a1[h], low, _mm_cmpgt_epi32(a1[h], sat));
            const __m128i c2 = _mm_blendv_epi8(a2[h], low, _mm_cmpgt_epi32(a2[h], sat));
            first[h] = _mm_cmpgt_epi32(c1, c2);
            a[h] = _mm_blendv_epi8(a2[h], a1[h], first[h]);
        }
        store_amp8(amp + i, a[0], a[1]);
        const __m128i f = _mm_packs_epi32(first[0], first[1]);
        const __m128i x = _mm_blendv_epi8(x2, x1, f), y = _mm_blendv_epi8(y2, y1, f);
        store_dist8(c, sl, vz_sse_phase8(at, x, y), i, dist);
    }
    const size_t g0 = 2 * steps, i0 = 4 * g0;
    const uint8_t *const q[4] = {p[0] + 6 * g0, p[1] + 6 * g0, p[2] + 6 * g0, p[3] + 6 * g0};
    imx_slot_t t = *s;
    if (t.tbl)
        t.tbl += i0;
    imx_dist_hdr_scalar(&t, dist + i0, amp + i0, q, groups - g0);
}

} // extern "C"
