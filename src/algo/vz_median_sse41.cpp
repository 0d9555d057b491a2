// Vector paths of the 3x3 and 5x5 medians: the same networks on eight
// pixels per vector (unsigned 16-bit minima and maxima). A network yields
// the exact median, so these equal the scalar paths to the bit.
#include <smmintrin.h>

#include "algo/vz_median.h"
#include "vz_rowchunk.h"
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

void vz_median2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1)
{
    if (w < 8) {
        vz_median2d_u16_k3_rows_c(dst, src, w, h, y0, y1);
        return;
    }
    // Each column's triple is sorted once; the median of the 3x3 window is
    // then the median of (largest low, median of middles, smallest high)
    // over three neighbouring sorted columns. Two output rows share the
    // sorted pair of their two middle rows.
    alignas(16) uint16_t lo[2][VZ_CHUNK + 16], mid[2][VZ_CHUNK + 16], hi[2][VZ_CHUNK + 16];
    auto row = [&](int y) {
        y = y < 0 ? 0 : (y > h - 1 ? h - 1 : y);
        return src + (size_t)y * (size_t)w;
    };
    for (int y = y0; y < y1; y += 2) {
        const int n = y + 1 < y1 ? 2 : 1;
        const uint16_t *ra = row(y - 1), *rb = row(y), *rc = row(y + 1), *rd = row(y + 2);
        auto colv = [&](int c, int i) {
            __m128i p = ld(rb + c), q = ld(rc + c), a = ld(ra + c);
            sort2(p, q); // p <= q
            // Row y: {a, p, q}.
            _mm_storeu_si128((__m128i *)(lo[0] + i), _mm_min_epu16(a, p));
            _mm_storeu_si128((__m128i *)(hi[0] + i), _mm_max_epu16(a, q));
            _mm_storeu_si128((__m128i *)(mid[0] + i), _mm_max_epu16(p, _mm_min_epu16(a, q)));
            if (n == 2) { // row y + 1: {p, q, d}
                __m128i e = ld(rd + c);
                _mm_storeu_si128((__m128i *)(lo[1] + i), _mm_min_epu16(p, e));
                _mm_storeu_si128((__m128i *)(hi[1] + i), _mm_max_epu16(q, e));
                _mm_storeu_si128((__m128i *)(mid[1] + i), _mm_max_epu16(p, _mm_min_epu16(q, e)));
            }
        };
        auto copy = [&](int to, int from) {
                        for (int k = 0; k < n; k++)
                lo[k][to] = lo[k][from], mid[k][to] = mid[k][from], hi[k][to] = hi[k][from];
        };
        auto outv = [&](int x, int i) {
                        for (int k = 0; k < n; k++) {
                const uint16_t *l = lo[k], *md = mid[k], *hg = hi[k];
                __m128i a = _mm_max_epu16(_mm_max_epu16(ld(l + i - 1), ld(l + i)), ld(l + i + 1));
                __m128i c = _mm_min_epu16(_mm_min_epu16(ld(hg + i - 1), ld(hg + i)), ld(hg + i + 1));
                __m128i p = ld(md + i - 1), q = ld(md + i), r = ld(md + i + 1);
                sort2(p, q);
                __m128i m = _mm_max_epu16(p, _mm_min_epu16(q, r));
                sort2(a, m);
                _mm_storeu_si128((__m128i *)(dst + (size_t)(y + k) * (size_t)w + x),
                                 _mm_max_epu16(a, _mm_min_epu16(m, c)));
            }
        };
        vz_row_chunks<1>(w, colv, copy, outv);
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
