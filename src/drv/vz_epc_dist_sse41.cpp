// SSE4.1 forms of the EPC four-DCS distance members: eight pixels per step
// (samples, validity and the folded phase in 16-bit lanes, the distance
// pipelines in two halves of four), the scalar loop of vz_epc_px.h for the
// tail. Every lane equals the scalar per-pixel functions to the bit: float
// steps keep their order (no fused operations), float to integer
// conversions are the same truncations, and integer steps are widened where
// the scalar ones are 64-bit. Frames whose constants leave the ranges these
// forms cover take the scalar loop.
#include "vz_epc_px.h"
#include "vz_tof_sse41.h"

namespace epc {

namespace {

// The validated pair (x, y) of pixels i .. i + 7, 16-bit lanes.
struct Loader {
    const Dcs4 &s;
    __m128i sh;
    explicit Loader(const Dcs4 &d) : s(d), sh(_mm_cvtsi32_si128(d.binned ? 4 : 0)) {}

    // 2 <= c <= 4093 for all four: c - 2 as u16 is at most 4091 for each,
    // so for their largest.
    static __m128i ok4(__m128i c0, __m128i c1, __m128i c2, __m128i c3)
    {
        const __m128i two = _mm_set1_epi16(2);
        const __m128i m = _mm_max_epu16(_mm_max_epu16(_mm_sub_epi16(c0, two), _mm_sub_epi16(c1, two)),
                                        _mm_max_epu16(_mm_sub_epi16(c2, two), _mm_sub_epi16(c3, two)));
        return _mm_cmpeq_epi16(_mm_min_epu16(m, _mm_set1_epi16(4091)), m);
    }
    void operator()(size_t i, __m128i *x, __m128i *y) const
    {
        const __m128i v0 = _mm_loadu_si128((const __m128i *)(s.d0 + i));
        const __m128i v1 = _mm_loadu_si128((const __m128i *)(s.d1 + i));
        const __m128i c2 = _mm_srl_epi16(_mm_loadu_si128((const __m128i *)(s.d2 + i)), sh);
        const __m128i c3 = _mm_srl_epi16(_mm_loadu_si128((const __m128i *)(s.d3 + i)), sh);
        __m128i c0, c1;
        // A sample below the ambient value is negative, hence invalid:
        // saturating at 0 keeps it invalid.
        if (!s.amb) {
            c0 = _mm_srl_epi16(v0, sh);
            c1 = _mm_srl_epi16(v1, sh);
        } else {
            const __m128i a = _mm_loadu_si128((const __m128i *)(s.amb + i));
            if (s.amb_first) {
                c0 = _mm_srl_epi16(_mm_subs_epu16(v0, a), sh);
                c1 = _mm_srl_epi16(_mm_subs_epu16(v1, a), sh);
            } else {
                c0 = _mm_subs_epu16(_mm_srl_epi16(v0, sh), a);
                c1 = _mm_subs_epu16(_mm_srl_epi16(v1, sh), a);
            }
        }
        const __m128i all = ok4(c0, c1, c2, c3);
        *x = _mm_and_si128(all, _mm_sub_epi16(c2, c0));
        *y = _mm_and_si128(all, _mm_sub_epi16(c3, c1));
    }
};

inline __attribute__((always_inline)) void store_amp(uint32_t *amp, __m128i x, __m128i y)
{
    __m128i lo, hi;
    vz_sse_amp8(x, y, &lo, &hi);
    _mm_storeu_si128((__m128i *)amp, lo);
    _mm_storeu_si128((__m128i *)(amp + 4), hi);
}

// The phase as two halves of four i32.
inline __attribute__((always_inline)) void widen(__m128i ph, __m128i *lo, __m128i *hi)
{
    *lo = _mm_cvtepu16_epi32(ph);
    *hi = _mm_cvtepu16_epi32(_mm_srli_si128(ph, 8));
}

// v < 0: v + r; v > r: v - r (floats).
inline __attribute__((always_inline)) __m128 wrap_ps(__m128 v, __m128 r)
{
    const __m128 up = _mm_add_ps(v, r), down = _mm_sub_ps(v, r);
    return _mm_blendv_ps(_mm_blendv_ps(v, down, _mm_cmpgt_ps(v, r)), up,
                         _mm_cmplt_ps(v, _mm_setzero_ps()));
}

// The same on i32.
inline __attribute__((always_inline)) __m128i wrap_epi32(__m128i v, __m128i r)
{
    const __m128i up = _mm_add_epi32(v, r), down = _mm_sub_epi32(v, r);
    return _mm_blendv_epi8(_mm_blendv_epi8(v, down, _mm_cmpgt_epi32(v, r)), up,
                           _mm_cmplt_epi32(v, _mm_setzero_si128()));
}

// The global model's float pipeline for four phases.
inline __attribute__((always_inline)) __m128i basic4(const BasicFloat &m, __m128i ph)
{
    const Calib &k = m.k;
    const __m128 d = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(ph), _mm_set1_ps(m.kf)), _mm_set1_ps(m.of));
    const __m128 sn =
        vz_sse_sin4(k.sinl, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(k.ww), d), _mm_set1_ps(k.pw)));
    __m128 v = _mm_add_ps(_mm_add_ps(d, _mm_mul_ps(_mm_set1_ps(k.aw), sn)), _mm_set1_ps(k.ow));
    v = _mm_add_ps(_mm_div_ps(_mm_mul_ps(v, _mm_set1_ps(m.Kf)), _mm_set1_ps(32768.0f)),
                   _mm_set1_ps(m.Sf));
    return _mm_cvttps_epi32(wrap_ps(v, _mm_set1_ps(m.Rf)));
}

// Constants of the per-pixel pipeline, checked once per frame.
struct DrnuK {
    __m128 tcf, Pf, aw, ww, pw, ow;
    __m128i R, S;
    __m128d Kd;
    bool k_one; // K = 32768: the system calibration's product is w itself
};

// Truncating division by 32768 of w K, kept within +-2^30 (beyond which the
// wrap and the u16 saturation give the same result).
inline __attribute__((always_inline)) __m128i scale_k(const DrnuK &c, __m128i w)
{
    const __m128i lim = _mm_set1_epi32(1 << 30);
    if (c.k_one)
        return _mm_min_epi32(_mm_max_epi32(w, _mm_sub_epi32(_mm_setzero_si128(), lim)), lim);
    const __m128d lo = _mm_set1_pd(-1073741824.0), hi = _mm_set1_pd(1073741824.0);
    const __m128d a = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_cvtepi32_pd(w), c.Kd), lo), hi);
    const __m128d b =
        _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(w, 8)), c.Kd), lo), hi);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
}

// The per-pixel pipeline for eight phases (two halves) at pixel i. Each
// step runs over both halves before the next, so that their long chains
// overlap.
inline __attribute__((always_inline)) __m128i drnu8(const DrnuK &c, const Drnu &m,
                                                    const float *sinl, const __m128i ph[2], size_t i)
{
    __m128 df[2], arg[2];
    vz_sse_sin_idx_t ix[2];
    for (int h = 0; h < 2; h++) {
        const __m128i t = _mm_cvttps_epi32(_mm_sub_ps(_mm_cvtepi32_ps(ph[h]), c.tcf));
        // (t R) / 32768 toward zero: |t| < 2^26 and R < 2^20 keep it in 32 bits.
        const __m128i d0 = _mm_sign_epi32(vz_sse_mul_shr15_u32(_mm_abs_epi32(t), c.R), t);
        const size_t at = i + 4 * (size_t)h;
        const __m128 d1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(d0), _mm_loadu_ps(m.slope + at)),
                                                _mm_loadu_ps(m.offset + at)),
                                     c.Pf);
        df[h] = _mm_cvtepi32_ps(_mm_cvttps_epi32(d1));
        arg[h] = _mm_add_ps(_mm_mul_ps(c.ww, df[h]), c.pw);
        ix[h] = vz_sse_sin_index4(arg[h]);
    }
    __m128i v[2];
    for (int h = 0; h < 2; h++) {
        const __m128 sn = vz_sse_sin_fetch4(sinl, arg[h], ix[h]);
        const __m128i w = _mm_cvttps_epi32(_mm_add_ps(_mm_add_ps(_mm_mul_ps(sn, c.aw), c.ow), df[h]));
        v[h] = wrap_epi32(_mm_add_epi32(scale_k(c, w), c.S), c.R);
    }
    return _mm_packus_epi32(v[0], v[1]);
}

inline __attribute__((always_inline)) bool within(int64_t v, int64_t lim) { return v > -lim && v < lim; }

} // namespace

void dcs4_nocalib_sse41(const Dcs4 &s, const NoCalib &m, uint16_t *dist, uint32_t *amp, size_t n)
{
    // Phase x R fits 31 bits for ranges below 2^16.
    if (m.R <= 0 || m.R >= 65536) {
        dcs4_run(s, m, dist, amp, 0, n);
        return;
    }
    const uint16_t *atan = vz_tof_atan_lut();
    const Loader load(s);
    const __m128i r = _mm_set1_epi16((int16_t)(uint16_t)m.R);
    // The raw distance is below 2^16: the offset added with u16 saturation
    // gives the saturated sum.
    const uint16_t mag = (uint16_t)(m.P >= 65535 || m.P <= -65535 ? 65535 : (m.P < 0 ? -m.P : m.P));
    const __m128i p = _mm_set1_epi16((int16_t)mag);
    const bool neg = m.P < 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i x, y;
        load(i, &x, &y);
        store_amp(amp + i, x, y);
        const __m128i ph = vz_sse_phase8(atan, x, y);
        const __m128i d = vz_sse_mul_shr15_u16(ph, r); // ph below 2^15
        _mm_storeu_si128((__m128i *)(dist + i), neg ? _mm_subs_epu16(d, p) : _mm_adds_epu16(d, p));
    }
    dcs4_run(s, m, dist, amp, i, n);
}

void dcs4_basic_sse41(const Dcs4 &s, const BasicFloat &m, uint16_t *dist, uint32_t *amp, size_t n)
{
    const uint16_t *atan = vz_tof_atan_lut();
    const Loader load(s);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i x, y, lo, hi;
        load(i, &x, &y);
        store_amp(amp + i, x, y);
        widen(vz_sse_phase8(atan, x, y), &lo, &hi);
        _mm_storeu_si128((__m128i *)(dist + i), _mm_packus_epi32(basic4(m, lo), basic4(m, hi)));
    }
    dcs4_run(s, m, dist, amp, i, n);
}

void dcs4_drnu_sse41(const Dcs4 &s, const Drnu &m, uint16_t *dist, uint32_t *amp, size_t n)
{
    const Calib &k = m.k;
    if (!(k.R > 0 && k.R < (1 << 20)) || !within(m.tc, 1 << 24) || !within(k.K, 1 << 21) ||
        !within(k.S, 1 << 24)) {
        dcs4_run(s, m, dist, amp, 0, n);
        return;
    }
    DrnuK c;
    c.tcf = _mm_set1_ps((float)m.tc);
    c.Pf = _mm_set1_ps((float)k.P);
    c.aw = _mm_set1_ps(k.aw);
    c.ww = _mm_set1_ps(k.ww);
    c.pw = _mm_set1_ps(k.pw);
    c.ow = _mm_set1_ps(k.ow);
    c.R = _mm_set1_epi32((int32_t)k.R);
    c.S = _mm_set1_epi32((int32_t)k.S);
    c.Kd = _mm_set1_pd((double)k.K / 32768.0);
    c.k_one = k.K == 32768;
    const uint16_t *atan = vz_tof_atan_lut();
    const Loader load(s);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i x, y, ph[2];
        load(i, &x, &y);
        store_amp(amp + i, x, y);
        widen(vz_sse_phase8(atan, x, y), &ph[0], &ph[1]);
        _mm_storeu_si128((__m128i *)(dist + i), drnu8(c, m, k.sinl, ph, i));
    }
    dcs4_run(s, m, dist, amp, i, n);
}

} // namespace epc
