// SSE4.1 row loops of the IMX570 packed layouts, the same results as the
// per-pixel functions of vz_imx_dist_px.h to the bit.
//
// The packed samples are spread into 16-bit lanes by one byte shuffle; the
// folded angle, the gain, the offset and the raw distance stay in 16-bit
// lanes (only the angle's low 15 bits reach the distance, so the gain's
// product is needed modulo 2^30); the table, cyclic-error and wrap steps
// run on vectors of four in float and 32-bit lanes, keeping the scalar
// order of every float operation. Frames with a range of 2^16 mm or more
// take the scalar loops; so do the groups at the end of a plane, where a
// 16-byte load would pass the plane's end.
//
// Speed: the loops are compiled once per set of corrections (table, cyclic
// error, wrap), so a step is straight-line code without branches on the
// slot. The vector units are the narrow part: a step covers 64 pixels of
// one slot or 32 of two (sixteen vectors of four in the corrections), so
// that the long chains of the division, the conversions and the table
// fetches overlap (8, 16 and 24 vectors measured slower), and table indices
// move to general registers 64 bits at a time, where their masks and checks
// and the arctangent's gather cost no vector work.
#include "vz_imx_dist.h"
#include "vz_tof_sse41.h"

namespace {

#define VZ_INLINE inline __attribute__((always_inline))
// Loops over the vectors of a step: unrolled, so that they live in registers.
#define VZ_UNROLL _Pragma("GCC unroll 16")

// Eight signed 12-bit values of two packed groups (12 bytes; 16 read).
VZ_INLINE __m128i unpack8(const uint8_t *p)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), spread);
    // Even values sit in bits 0..11 of their lane, odd ones in bits 4..15:
    // a product moves the even ones up, then all shift down with the sign.
    const __m128i up = _mm_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1);
    return _mm_srai_epi16(_mm_mullo_epi16(v, up), 4);
}

// The folded angle A & 32767 of imx_px_angle for eight i16 lanes, |x|, |y|
// <= 2048. The octant folds are done with masks rather than blends:
//  - (0, 0) reads as (1, 0), which has the same angle and divides by 1;
//  - X, Y = x and y turned by half a turn where y < 0 (base + 16384);
//  - (u, t) = (Y, X) where X > 0, else (-X, Y) (base + 8192);
//  - where u >= t, (u - t, u + t) (base + 4096).
// Only y = 0 with x < 0 reaches u = t, index 4096: the u16 table has an
// entry there, equal to the last (atan(1) = 4096).
VZ_INLINE __m128i angle8(const uint16_t *lut, __m128i x, __m128i y)
{
    const __m128i zero = _mm_setzero_si128();
    x = _mm_sub_epi16(x, _mm_cmpeq_epi16(_mm_or_si128(x, y), zero));
    const __m128i sy = _mm_srai_epi16(y, 15);
    const __m128i xt = _mm_sub_epi16(_mm_xor_si128(x, sy), sy), yt = _mm_abs_epi16(y);
    const __m128i pos = _mm_cmpgt_epi16(xt, zero), ax = _mm_abs_epi16(xt);
    const __m128i sw = _mm_and_si128(_mm_xor_si128(yt, ax), pos);
    const __m128i u = _mm_xor_si128(ax, sw), t = _mm_xor_si128(yt, sw);
    const __m128i lt = _mm_cmpgt_epi16(t, u); // u < t: no second fold
    const __m128i n = _mm_sub_epi16(u, _mm_andnot_si128(lt, t));
    const __m128i d = _mm_add_epi16(t, _mm_andnot_si128(lt, u));
    // The base plus half a turn, modulo the turn.
    const __m128i base = _mm_add_epi16(
        _mm_add_epi16(_mm_andnot_si128(sy, _mm_set1_epi16(16384)),
                      _mm_andnot_si128(pos, _mm_set1_epi16(8192))),
        _mm_andnot_si128(lt, _mm_set1_epi16(4096)));
    // n 4096 and d in float, exactly: a u16 lane under the exponent of 2^35
    // (of 2^23) reads as 2^35 + 4096 n (2^23 + d). The quotient then
    // truncates to the integer one (vz_sse_atan_index4).
    const __m128i e35 = _mm_set1_epi16(0x5100), e23 = _mm_set1_epi16(0x4B00);
    const __m128 f35 = _mm_set1_ps(34359738368.0f), f23 = _mm_set1_ps(8388608.0f);
    const __m128 nlo = _mm_sub_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(n, e35)), f35);
    const __m128 nhi = _mm_sub_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(n, e35)), f35);
    const __m128 dlo = _mm_sub_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(d, e23)), f23);
    const __m128 dhi = _mm_sub_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(d, e23)), f23);
    const __m128i lo = _mm_cvttps_epi32(_mm_div_ps(nlo, dlo));
    const __m128i hi = _mm_cvttps_epi32(_mm_div_ps(nhi, dhi));
    const __m128i a = vz_sse_gather8_u16x2(lut, lo, hi);
    return _mm_and_si128(_mm_add_epi16(base, a), _mm_set1_epi16(32767));
}

// The corrections a loop is compiled for (a slot's table, cyclic error,
// range wrap); the vector loops need both slots of a dual frame alike, as
// every member sets them.
enum { k_tbl = 1, k_wig = 2, k_wrap = 4 };

int flags_of(const imx_slot_t *s)
{
    return (s->tbl ? k_tbl : 0) | (s->wig ? k_wig : 0) | (s->wrap ? k_wrap : 0);
}

// A slot's constants in vector form.
struct Slot {
    const imx_slot_t *s;
    const float *t0, *t1; // table planes (scale, offset)
    bool gain_one;        // gain exactly 1.0
    __m128i gh, gl, gneg, ofs, r16, r32;
    __m128 amp, omega, pha, wofs;

    explicit Slot(const imx_slot_t *sl) : s(sl)
    {
        t0 = s->tbl;
        t1 = s->tbl ? s->tbl + s->n : nullptr;
        // Only the product's bits 15 .. 29 reach the distance: the gain
        // counts modulo 2^30, split into two 15-bit halves.
        gain_one = s->gain == 32768;
        const bool neg = s->gain < 0;
        const uint64_t g = (neg ? 0 - (uint64_t)s->gain : (uint64_t)s->gain) & ((1u << 30) - 1);
        gh = _mm_set1_epi16((int16_t)(g >> 15));
        gl = _mm_set1_epi16((int16_t)(g & 32767));
        gneg = _mm_set1_epi16(neg ? -1 : 0);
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

// imx_px_dist of eight folded angles (0 .. 32767), u16 lanes. The product
// of a negative gain is negated (truncation toward zero).
VZ_INLINE __m128i raw8(const Slot &c, __m128i ph)
{
    __m128i q = ph;
    if (!c.gain_one) {
        q = _mm_add_epi16(_mm_mullo_epi16(ph, c.gh), vz_sse_mul_shr15_u16(ph, c.gl));
        q = _mm_sub_epi16(_mm_xor_si128(q, c.gneg), c.gneg);
    }
    const __m128i p = _mm_and_si128(_mm_add_epi16(q, c.ofs), _mm_set1_epi16(32767));
    return vz_sse_mul_shr15_u16(p, c.r16);
}

// The table, cyclic-error and wrap steps of imx_px_dist_corr (corrections
// F) for K vectors of four raw distances, vector k of slot c[k] at pixel
// i[k]. Each step runs over all K vectors before the next.
template <int F, int K>
VZ_INLINE void corr(const Slot *const c[K], const float *sl, __m128i d[K], const size_t i[K])
{
    if (F & (k_tbl | k_wig)) {
        __m128 d1[K];
        VZ_UNROLL
        for (int k = 0; k < K; k++) {
            d1[k] = _mm_cvtepi32_ps(d[k]);
            if (F & k_tbl)
                d1[k] = _mm_add_ps(_mm_mul_ps(d1[k], _mm_loadu_ps(c[k]->t0 + i[k])),
                                   _mm_loadu_ps(c[k]->t1 + i[k]));
        }
        if (F & k_wig) {
            __m128 arg[K];
            vz_sse_sin_idx_t ix[K];
            uint64_t bad = 0;
            VZ_UNROLL
            for (int k = 0; k < K; k++) {
                arg[k] = _mm_add_ps(_mm_mul_ps(c[k]->omega, d1[k]), c[k]->pha);
                ix[k] = vz_sse_sin_index_fast(arg[k]);
                bad |= vz_sse_sin_index_bad(ix[k]);
            }
            if (__builtin_expect(bad != 0, 0))
                VZ_UNROLL
                for (int k = 0; k < K; k++)
                    ix[k] = vz_sse_sin_index_any(arg[k]);
            VZ_UNROLL
            for (int k = 0; k < K; k++) {
                const __m128 s = vz_sse_sin_gather4(sl, ix[k]);
                // The sign bit of the argument rather than arg < 0: the
                // two differ for -0 and NaN, whose index 0 reads +0, and
                // a sine of -0 in place of +0 leaves the truncated sum alike.
                const __m128 sn = _mm_xor_ps(s, _mm_and_ps(arg[k], _mm_set1_ps(-0.0f)));
                d1[k] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[k]->amp, sn), c[k]->wofs), d1[k]);
            }
        }
        VZ_UNROLL
        for (int k = 0; k < K; k++)
            d[k] = _mm_cvttps_epi32(d1[k]);
    }
    // A raw distance lies below the range: only a corrected one can need
    // the fold.
    if ((F & k_wrap) && (F & (k_tbl | k_wig)))
        VZ_UNROLL
        for (int k = 0; k < K; k++) {
            // d < 0 and d > R exclude each other: add R where the one
            // holds, take it where the other does.
            const __m128i r = c[k]->r32;
            const __m128i up = _mm_and_si128(_mm_srai_epi32(d[k], 31), r);
            const __m128i down = _mm_and_si128(_mm_cmpgt_epi32(d[k], r), r);
            d[k] = _mm_sub_epi32(_mm_add_epi32(d[k], up), down);
        }
}

VZ_INLINE void lo_hi(__m128i d, __m128i *lo, __m128i *hi)
{
    *lo = _mm_cvtepu16_epi32(d);
    *hi = _mm_unpackhi_epi16(d, _mm_setzero_si128());
}

VZ_INLINE void store_amp8(uint32_t *amp, __m128i lo, __m128i hi)
{
    _mm_storeu_si128((__m128i *)amp, lo);
    _mm_storeu_si128((__m128i *)(amp + 4), hi);
}

// (x^2 + y^2) >> 2 of eight pixels into amp.
VZ_INLINE void amp8(uint32_t *amp, __m128i x, __m128i y)
{
    __m128i lo, hi;
    vz_sse_amp8(x, y, &lo, &hi);
    store_amp8(amp, lo, hi);
}

// Steps of eight pixels whose 16-byte loads stay inside planes of
// `groups` groups.
size_t vector_steps(size_t groups)
{
    // Step j reads bytes 12 j .. 12 j + 15 of planes of 6 groups bytes.
    return 6 * groups >= 16 ? (6 * groups - 16) / 12 + 1 : 0;
}

// A slot whose table is indexed from pixel i0 on, for the scalar tail.
imx_slot_t from(const imx_slot_t *s, size_t i0)
{
    imx_slot_t t = *s;
    if (t.tbl)
        t.tbl += i0;
    return t;
}

// ---- single slot ----

// The distances of S runs of eight angles ph[] from pixel i on, one slot,
// into dist.
template <int F, int S>
VZ_INLINE void dist_steps(const Slot &c, const float *sl, const __m128i ph[S], size_t i,
                          uint16_t *dist)
{
    if (!(F & (k_tbl | k_wig))) { // raw distances are below the range, within u16
        VZ_UNROLL
        for (int h = 0; h < S; h++)
            _mm_storeu_si128((__m128i *)(dist + i + 8 * h), raw8(c, ph[h]));
        return;
    }
    __m128i d[2 * S];
    const Slot *cs[2 * S];
    size_t at[2 * S];
    VZ_UNROLL
    for (int h = 0; h < S; h++) {
        lo_hi(raw8(c, ph[h]), &d[2 * h], &d[2 * h + 1]);
        cs[2 * h] = cs[2 * h + 1] = &c;
        at[2 * h] = i + 8 * h;
        at[2 * h + 1] = i + 8 * h + 4;
    }
    corr<F, 2 * S>(cs, sl, d, at);
    VZ_UNROLL
    for (int h = 0; h < S; h++)
        _mm_storeu_si128((__m128i *)(dist + i + 8 * h), _mm_packus_epi32(d[2 * h], d[2 * h + 1]));
}

// One slot's loop: eight groups of eight pixels per step, then one group at
// a time. read(j, amp, &x, &y) gives group j's x and y and stores its
// amplitudes.
template <int F, class Read>
VZ_INLINE void slot_loop(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, size_t steps,
                         Read read)
{
    const uint16_t *at = vz_tof_atan_lut();
    const float *sl = vz_tof_sin_lut();
    const Slot c(s);
    size_t j = 0;
    for (; j + 8 <= steps; j += 8) {
        const size_t i = 8 * j;
        __m128i ph[8];
        VZ_UNROLL
        for (int h = 0; h < 8; h++) {
            __m128i x, y;
            read(j + h, amp + i + 8 * h, &x, &y);
            ph[h] = angle8(at, x, y);
        }
        dist_steps<F, 8>(c, sl, ph, i, dist);
    }
    for (; j < steps; j++) {
        const size_t i = 8 * j;
        __m128i x, y;
        read(j, amp + i, &x, &y);
        const __m128i ph[1] = {angle8(at, x, y)};
        dist_steps<F, 1>(c, sl, ph, i, dist);
    }
}

template <int F>
void qi_loop(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
             const uint8_t *py, size_t steps)
{
    slot_loop<F>(s, dist, amp, steps, [&](size_t j, uint32_t *a, __m128i *x, __m128i *y) {
        *x = unpack8(px + 12 * j);
        *y = unpack8(py + 12 * j);
        amp8(a, *x, *y);
    });
}

// HDR: the exposure of the larger amplitude per pixel, its amplitude into
// amp; its x and y into *x, *y.
VZ_INLINE void hdr8(const uint8_t *const p[4], size_t j, uint32_t *amp, __m128i *x, __m128i *y)
{
    const __m128i sat = _mm_set1_epi32(800000), low = _mm_set1_epi32(32);
    const __m128i x1 = unpack8(p[0] + 12 * j), y1 = unpack8(p[1] + 12 * j);
    const __m128i x2 = unpack8(p[2] + 12 * j), y2 = unpack8(p[3] + 12 * j);
    __m128i a1[2], a2[2], first[2];
    vz_sse_amp8(x1, y1, &a1[0], &a1[1]);
    vz_sse_amp8(x2, y2, &a2[0], &a2[1]);
    VZ_UNROLL
    for (int h = 0; h < 2; h++) {
        // A saturated amplitude counts as 32; amplitudes are below 2^31.
        const __m128i c1 = _mm_blendv_epi8(a1[h], low, _mm_cmpgt_epi32(a1[h], sat));
        const __m128i c2 = _mm_blendv_epi8(a2[h], low, _mm_cmpgt_epi32(a2[h], sat));
        first[h] = _mm_cmpgt_epi32(c1, c2);
    }
    store_amp8(amp, _mm_blendv_epi8(a2[0], a1[0], first[0]), _mm_blendv_epi8(a2[1], a1[1], first[1]));
    const __m128i f = _mm_packs_epi32(first[0], first[1]);
    *x = _mm_blendv_epi8(x2, x1, f);
    *y = _mm_blendv_epi8(y2, y1, f);
}

template <int F>
void hdr_loop(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *const p[4],
              size_t steps)
{
    slot_loop<F>(s, dist, amp, steps, [&](size_t j, uint32_t *a, __m128i *x, __m128i *y) {
        hdr8(p, j, a, x, y);
    });
}

// ---- dual frequency ----

// The unwrapping constants of slot 0.
struct Unwrap {
    __m128i r0, half, a_min;
    explicit Unwrap(const imx_slot_t *s0)
        : r0(_mm_set1_epi32(s0->range)), half(_mm_set1_epi32(s0->range / 2)),
          a_min(_mm_set1_epi32(101))
    {
    }
};

// S steps of eight pixels from step j on.
template <int F, int S>
VZ_INLINE void dfreq_steps(const Slot &c0, const Slot &c1, const Unwrap &u, const uint16_t *at,
                           const float *sl, const uint8_t *const p[4], size_t j, uint16_t *dist,
                           uint32_t *amp)
{
    __m128i a0[2 * S], a1[2 * S], dd[4 * S];
    const Slot *cs[4 * S];
    size_t px[4 * S];
    VZ_UNROLL
    for (int h = 0; h < S; h++) {
        const size_t o = 12 * (j + h), i = 8 * (j + h);
        const __m128i x0 = unpack8(p[0] + o), y0 = unpack8(p[1] + o);
        const __m128i x1 = unpack8(p[2] + o), y1 = unpack8(p[3] + o);
        vz_sse_amp8(x0, y0, &a0[2 * h], &a0[2 * h + 1]);
        vz_sse_amp8(x1, y1, &a1[2 * h], &a1[2 * h + 1]);
        lo_hi(raw8(c0, angle8(at, x0, y0)), &dd[4 * h], &dd[4 * h + 1]);
        lo_hi(raw8(c1, angle8(at, x1, y1)), &dd[4 * h + 2], &dd[4 * h + 3]);
        cs[4 * h] = cs[4 * h + 1] = &c0;
        cs[4 * h + 2] = cs[4 * h + 3] = &c1;
        px[4 * h] = px[4 * h + 2] = i;
        px[4 * h + 1] = px[4 * h + 3] = i + 4;
    }
    corr<F, 4 * S>(cs, sl, dd, px);
    VZ_UNROLL
    for (int h = 0; h < S; h++) {
        const __m128i *d0 = dd + 4 * h, *d1 = dd + 4 * h + 2;
        __m128i d[2], a[2];
        VZ_UNROLL
        for (int q = 0; q < 2; q++) {
            const int m = 2 * h + q;
            __m128i e = d0[q];
            VZ_UNROLL
            for (int k = 0; k < 2; k++)
                e = _mm_add_epi32(e, _mm_and_si128(_mm_cmplt_epi32(_mm_add_epi32(e, u.half), d1[q]), u.r0));
            // Amplitudes are below 2^31: signed compares are exact.
            const __m128i use1 = _mm_or_si128(_mm_cmplt_epi32(_mm_add_epi32(e, u.half), d1[q]),
                                              _mm_cmplt_epi32(a0[m], u.a_min));
            d[q] = _mm_blendv_epi8(e, d1[q], use1);
            a[q] = _mm_blendv_epi8(a0[m], a1[m], use1);
        }
        const size_t i = 8 * (j + h);
        _mm_storeu_si128((__m128i *)(dist + i), _mm_packus_epi32(d[0], d[1]));
        store_amp8(amp + i, a[0], a[1]);
    }
}

template <int F>
void dfreq_loop(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist, uint32_t *amp,
                const uint8_t *const p[4], size_t steps)
{
    const uint16_t *at = vz_tof_atan_lut();
    const float *sl = vz_tof_sin_lut();
    const Slot c0(s0), c1(s1);
    const Unwrap u(s0);
    size_t j = 0;
    for (; j + 4 <= steps; j += 4)
        dfreq_steps<F, 4>(c0, c1, u, at, sl, p, j, dist, amp);
    for (; j < steps; j++)
        dfreq_steps<F, 1>(c0, c1, u, at, sl, p, j, dist, amp);
}

// The loop of corrections f.
template <template <int> class L, class... A> void by_flags(int f, A... a)
{
    switch (f) {
    case 0: L<0>::run(a...); break;
    case 1: L<1>::run(a...); break;
    case 2: L<2>::run(a...); break;
    case 3: L<3>::run(a...); break;
    case 4: L<4>::run(a...); break;
    case 5: L<5>::run(a...); break;
    case 6: L<6>::run(a...); break;
    default: L<7>::run(a...); break;
    }
}

template <int F> struct Qi {
    static void run(const imx_slot_t *s, uint16_t *d, uint32_t *a, const uint8_t *px,
                    const uint8_t *py, size_t steps)
    {
        qi_loop<F>(s, d, a, px, py, steps);
    }
};
template <int F> struct Hdr {
    static void run(const imx_slot_t *s, uint16_t *d, uint32_t *a, const uint8_t *const *p,
                    size_t steps)
    {
        hdr_loop<F>(s, d, a, p, steps);
    }
};
template <int F> struct Dfreq {
    static void run(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *d, uint32_t *a,
                    const uint8_t *const *p, size_t steps)
    {
        dfreq_loop<F>(s0, s1, d, a, p, steps);
    }
};

} // namespace

extern "C" {

void imx_dist_qi_sse41(const imx_slot_t *s, uint16_t *dist, uint32_t *amp, const uint8_t *px,
                       const uint8_t *py, size_t groups)
{
    if (!slot_ok(s)) {
        imx_dist_qi_scalar(s, dist, amp, px, py, groups);
        return;
    }
    const size_t steps = vector_steps(groups);
    by_flags<Qi>(flags_of(s), s, dist, amp, px, py, steps);
    const size_t g0 = 2 * steps, i0 = 4 * g0;
    const imx_slot_t t = from(s, i0);
    imx_dist_qi_scalar(&t, dist + i0, amp + i0, px + 6 * g0, py + 6 * g0, groups - g0);
}

void imx_dist_dfreq_sse41(const imx_slot_t *s0, const imx_slot_t *s1, uint16_t *dist,
                          uint32_t *amp, const uint8_t *const p[4], size_t groups)
{
    if (!slot_ok(s0) || !slot_ok(s1) || flags_of(s0) != flags_of(s1)) {
        imx_dist_dfreq_scalar(s0, s1, dist, amp, p, groups);
        return;
    }
    const size_t steps = vector_steps(groups);
    by_flags<Dfreq>(flags_of(s0), s0, s1, dist, amp, p, steps);
    const size_t g0 = 2 * steps, i0 = 4 * g0;
    const uint8_t *const q[4] = {p[0] + 6 * g0, p[1] + 6 * g0, p[2] + 6 * g0, p[3] + 6 * g0};
    const imx_slot_t t0 = from(s0, i0), t1 = from(s1, i0);
    imx_dist_dfreq_scalar(&t0, &t1, dist + i0, amp + i0, q, groups - g0);
}

void imx_dist_hdr_sse41(const imx_slot_t *s, uint16_t *dist, uint32_t *amp,
                        const uint8_t *const p[4], size_t groups)
{
    if (!slot_ok(s)) {
        imx_dist_hdr_scalar(s, dist, amp, p, groups);
        return;
    }
    const size_t steps = vector_steps(groups);
    by_flags<Hdr>(flags_of(s), s, dist, amp, p, steps);
    const size_t g0 = 2 * steps, i0 = 4 * g0;
    const uint8_t *const q[4] = {p[0] + 6 * g0, p[1] + 6 * g0, p[2] + 6 * g0, p[3] + 6 * g0};
    const imx_slot_t t = from(s, i0);
    imx_dist_hdr_scalar(&t, dist + i0, amp + i0, q, groups - g0);
}

void imx_amp_mask_sse41(uint16_t *img, const uint32_t *amp, size_t n)
{
    vz_sse_clear_where_amp0(img, amp, n);
}

} // extern "C"
