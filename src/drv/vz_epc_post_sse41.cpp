// SSE4.1 forms of the EPC decoder's amplitude post-filters (vz_epc_post.h):
// sixteen pixels per step with hysteresis (one vector of state bytes),
// eight without; the scalar functions for the tail. The 64-bit tests of
// the scalar form become band tests on unsigned 32-bit lanes.
#include <smmintrin.h>

#include "vz_epc_post.h"
#include "vz_tof_sse41.h"

namespace epc {

namespace {

// The band lo <= a <= hi of u32 lanes as a mask: a clamped into the band
// is a itself. Needs lo <= hi, both within the u32 range.
struct Band {
    __m128i lo, hi;
    Band(int64_t l, int64_t h) : lo(_mm_set1_epi32((int32_t)(uint32_t)l)), hi(_mm_set1_epi32((int32_t)(uint32_t)h)) {}
    __m128i operator()(__m128i a) const { return _mm_cmpeq_epi32(_mm_min_epu32(_mm_max_epu32(a, lo), hi), a); }
};

inline __attribute__((always_inline)) __m128i load4(const uint32_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}

} // namespace

void minamp_sse41(const MinAmp &m, uint16_t *img, const uint32_t *amp, uint8_t *on, size_t n)
{
    // The state turns off outside lo - h2 .. hi + h2, clamped to the u32
    // range (no amplitude lies beyond it). Settings whose bands are empty
    // (a threshold above 1024) take the scalar loop.
    const int64_t lo2 = m.lo - m.h2 < 0 ? 0 : m.lo - m.h2;
    const int64_t hi2 = m.hi + m.h2 > (int64_t)UINT32_MAX ? (int64_t)UINT32_MAX : m.hi + m.h2;
    if (m.lo < 0 || m.lo > m.hi || m.hi > (int64_t)UINT32_MAX || (on && lo2 > hi2)) {
        minamp_run(m, img, amp, on, 0, n);
        return;
    }
    const Band keep(m.lo, m.hi), stay(lo2, hi2);
    size_t i = 0;
    if (!on) {
        for (; i + 8 <= n; i += 8) {
            const __m128i k = _mm_packs_epi32(keep(load4(amp + i)), keep(load4(amp + i + 4)));
            __m128i *px = (__m128i *)(img + i);
            _mm_storeu_si128(px, _mm_and_si128(k, _mm_loadu_si128(px)));
        }
        minamp_run(m, img, amp, on, i, n);
        return;
    }
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i a0 = load4(amp + i), a1 = load4(amp + i + 4), a2 = load4(amp + i + 8),
                      a3 = load4(amp + i + 12);
        const __m128i in = _mm_packs_epi16(_mm_packs_epi32(keep(a0), keep(a1)),
                                           _mm_packs_epi32(keep(a2), keep(a3)));
        const __m128i held = _mm_packs_epi16(_mm_packs_epi32(stay(a0), stay(a1)),
                                             _mm_packs_epi32(stay(a2), stay(a3)));
        __m128i *st = (__m128i *)(on + i);
        // On in the band, off outside the wider one, else as it was.
        const __m128i s = _mm_and_si128(_mm_blendv_epi8(_mm_loadu_si128(st), one, in), held);
        _mm_storeu_si128(st, s);
        const __m128i kill = _mm_cmpeq_epi8(s, zero);
        __m128i *p0 = (__m128i *)(img + i), *p1 = (__m128i *)(img + i + 8);
        _mm_storeu_si128(p0, _mm_andnot_si128(_mm_unpacklo_epi8(kill, kill), _mm_loadu_si128(p0)));
        _mm_storeu_si128(p1, _mm_andnot_si128(_mm_unpackhi_epi8(kill, kill), _mm_loadu_si128(p1)));
    }
    minamp_run(m, img, amp, on, i, n);
}

void invalid_sse41(uint16_t *img, const uint32_t *amp, size_t n)
{
    vz_sse_clear_where_amp0(img, amp, n);
}

} // namespace epc
