// Vector paths of the 3x3 and 5x5 medians: the same networks on eight
// pixels per vector (unsigned 16-bit minima and maxima). A network yields
// the exact median, so these equal the scalar paths to the bit.
#include <smmintrin.h>

#include "algo/vz_median.h"
#include "vz_sse_rows.h"

namespace {

inline void sort2(__m128i &a, __m128i &b)
{
    __m128i lo = _mm_min_epu16(a, b);
    b = _mm_max_epu16(a, b);
    a = lo;
}

inline __m128i ld(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }

} // namespace

namespace {

// Horizontal triple of eight pixels sorted into (lo, mid, hi).
struct Tri {
    __m128i lo, mid, hi;
};

template <int M> inline Tri hsort(const uint16_t *row, int x)
{
    __m128i l = vz_ld_off<M>(row, x, -1), c = vz_ld_off<M>(row, x, 0), r = vz_ld_off<M>(row, x, 1);
    sort2(l, c);
    sort2(c, r);
    sort2(l, c);
    return Tri{l, c, r};
}

// Median of the 3x3 window from three sorted row triples: the median of
// (largest low, median of middles, smallest high). The caller hands in the
// parts shared with the neighbouring output row: the max of two lows, the
// min of two highs, and the two middles already ordered (p <= q).
inline __m128i med9(__m128i lo2, __m128i hi2, __m128i p, __m128i q, const Tri &t)
{
    __m128i a = _mm_max_epu16(lo2, t.lo);
    __m128i c = _mm_min_epu16(hi2, t.hi);
    __m128i m = _mm_max_epu16(p, _mm_min_epu16(q, t.mid));
    sort2(a, m);
    return _mm_max_epu16(a, _mm_min_epu16(m, c));
}

// Rows 16 at a time keep the rows one stripe walks down in the first-level
// cache while the next stripe reads them again.
constexpr int K3_BLOCK = 16;

// One stripe of eight columns down rows y0 .. y1-1: every row's horizontal
// triple is sorted once and kept in registers, and each step makes two
// output rows that share the work of their two middle rows.
template <int M>
inline void k3_stripe(uint16_t *dst, const uint16_t *src, int w, int h, int x, int y0, int y1)
{
    auto row = [&](int y) {
        y = y < 0 ? 0 : (y > h - 1 ? h - 1 : y);
        return src + (size_t)y * (size_t)w;
    };
    Tri a = hsort<M>(row(y0 - 1), x), b = hsort<M>(row(y0), x);
    int y = y0;
    for (; y + 2 <= y1; y += 2) {
        const Tri c = hsort<M>(row(y + 1), x), d = hsort<M>(row(y + 2), x);
        const __m128i lo2 = _mm_max_epu16(b.lo, c.lo), hi2 = _mm_min_epu16(b.hi, c.hi);
        __m128i p = b.mid, q = c.mid;
        sort2(p, q);
        _mm_storeu_si128((__m128i *)(dst + (size_t)y * (size_t)w + x), med9(lo2, hi2, p, q, a));
        _mm_storeu_si128((__m128i *)(dst + (size_t)(y + 1) * (size_t)w + x), med9(lo2, hi2, p, q, d));
        a = c;
        b = d;
    }
    if (y < y1) {
        const Tri c = hsort<M>(row(y + 1), x);
        __m128i p = b.mid, q = c.mid;
        sort2(p, q);
        _mm_storeu_si128((__m128i *)(dst + (size_t)y * (size_t)w + x),
                         med9(_mm_max_epu16(b.lo, c.lo), _mm_min_epu16(b.hi, c.hi), p, q, a));
    }
}

} // namespace

void vz_median2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1)
{
    if (w < 16) {
        vz_median2d_u16_k3_rows_c(dst, src, w, h, y0, y1);
        return;
    }
    for (int yb = y0; yb < y1; yb += K3_BLOCK) {
        const int ye = y1 - yb < K3_BLOCK ? y1 : yb + K3_BLOCK;
        vz_row_groups(w, 1, [&](auto mode, int x) {
            k3_stripe<decltype(mode)::value>(dst, src, w, h, x, yb, ye);
        });
    }
}

void vz_median2d_u16_k5_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1)
{
    if (w < 16) {
        vz_median2d_u16_k5_rows_c(dst, src, w, h, y0, y1);
        return;
    }
    for (int y = y0; y < y1; y++) {
        const uint16_t *rows[5];
        #pragma GCC unroll 32
        for (int j = 0; j < 5; j++) {
            int yy = y - 2 + j;
            yy = yy < 0 ? 0 : (yy > h - 1 ? h - 1 : yy);
            rows[j] = src + (size_t)yy * (size_t)w;
        }
        uint16_t *d = dst + (size_t)y * (size_t)w;
        vz_row_groups(w, 2, [&](auto mode, int x) {
            constexpr int M = decltype(mode)::value;
            __m128i p[25];
            #pragma GCC unroll 32
            for (int j = 0; j < 5; j++)
                #pragma GCC unroll 32
                for (int i = 0; i < 5; i++)
                    p[j * 5 + i] = vz_ld_off<M>(rows[j], x, i - 2);
#define VZ_MED_V(a, b) sort2(p[a], p[b]);
            VZ_MED25_NET(VZ_MED_V)
#undef VZ_MED_V
            _mm_storeu_si128((__m128i *)(d + x), p[12]);
        });
    }
}
