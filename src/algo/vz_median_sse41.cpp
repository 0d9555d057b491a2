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

// What two neighbouring rows give every window that holds both: the largest
// of their lows, the smallest of their highs, and their middles in order
// (p <= q).
struct Pair {
    __m128i lo2, hi2, p, q;
};

inline Pair pair(const Tri &u, const Tri &v)
{
    Pair r{_mm_max_epu16(u.lo, v.lo), _mm_min_epu16(u.hi, v.hi), u.mid, v.mid};
    sort2(r.p, r.q);
    return r;
}

// Median of the 3x3 window from a pair of its rows and the sorted triple of
// its third row: the median of (largest low, median of middles, smallest
// high).
inline __m128i med9(const Pair &s, const Tri &t)
{
    __m128i a = _mm_max_epu16(s.lo2, t.lo);
    __m128i c = _mm_min_epu16(s.hi2, t.hi);
    __m128i m = _mm_max_epu16(s.p, _mm_min_epu16(s.q, t.mid));
    sort2(a, m);
    return _mm_max_epu16(a, _mm_min_epu16(m, c));
}

// One stripe of eight columns down rows y0 .. y1-1. Every row's horizontal
// triple is sorted once. Rows pair up as (y-1, y) for every second y, and
// each pair is combined once for both windows that hold it: that of y with
// row y+1, and that of y-1 with row y-2. Each step takes in two rows
// and gives two; what it hands to the next is one pair and one triple, few
// enough to stay in registers. Rows below the image repeat the last one;
// only the last steps can reach them.
template <int M>
inline void k3_stripe(uint16_t *dst, const uint16_t *src, int w, int h, int x, int y0, int y1)
{
    const size_t W = (size_t)w;
    auto row = [&](int y) { return src + (size_t)(y < 0 ? 0 : (y > h - 1 ? h - 1 : y)) * W; };
    Tri t = hsort<M>(row(y0), x);          // row y
    Pair s = pair(hsort<M>(row(y0 - 1), x), t); // rows y-1, y
    uint16_t *d = dst + (size_t)y0 * W + x;
    auto two = [&](const uint16_t *r1, const uint16_t *r2) __attribute__((always_inline)) {
        const Tri u = hsort<M>(r1, x); // row y+1
        _mm_storeu_si128((__m128i *)d, med9(s, u));
        const Tri v = hsort<M>(r2, x); // row y+2
        s = pair(u, v);
        _mm_storeu_si128((__m128i *)(d + W), med9(s, t));
        t = v;
        d += 2 * W;
    };
    // Steps whose two incoming rows lie in the image, counted first so that
    // the loop keeps a single counter.
    const int last = y1 - 2 < h - 3 ? y1 - 2 : h - 3; // last y of such a step
    const int open = last < y0 ? 0 : (last - y0) / 2 + 1;
    const uint16_t *in = src + (size_t)y0 * W; // row y
    for (int i = 0; i < open; i++, in += 2 * W)
        two(in + W, in + 2 * W);
    int y = y0 + 2 * open;
    for (; y + 2 <= y1; y += 2)
        two(row(y + 1), row(y + 2));
    if (y < y1)
        _mm_storeu_si128((__m128i *)d, med9(s, hsort<M>(row(y + 1), x)));
}

} // namespace

void vz_median2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1)
{
    if (w < 16) {
        vz_median2d_u16_k3_rows_c(dst, src, w, h, y0, y1);
        return;
    }
    // Each stripe runs the whole height: long, evenly strided walks that the
    // hardware prefetches well, and the rows a stripe read stay in the
    // second-level cache for the three stripes that read the same lines
    // next. Blocks of 16 to 64 rows measured 5 to 10 % slower.
    vz_row_groups(w, 1, [&](auto mode, int x) {
        k3_stripe<decltype(mode)::value>(dst, src, w, h, x, y0, y1);
    });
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
