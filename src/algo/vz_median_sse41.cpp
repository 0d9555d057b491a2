// Vector paths of the 3x3 and 5x5 medians: the same networks on eight
// pixels per vector (unsigned 16-bit minima and maxima). A network yields
// the exact median, so these equal the scalar paths to the bit.
#include <smmintrin.h>

#include "algo/vz_median.h"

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
    for (int y = y0; y < y1; y++) {
        const uint16_t *t = src + (size_t)(y > 0 ? y - 1 : 0) * (size_t)w;
        const uint16_t *m = src + (size_t)y * (size_t)w;
        const uint16_t *b = src + (size_t)(y < h - 1 ? y + 1 : h - 1) * (size_t)w;
        uint16_t *d = dst + (size_t)y * (size_t)w;
        d[0] = vz_median_k3_px(t, m, b, 0, 0, 1);
        int x = 1;
        for (; x + 8 < w; x += 8) {
            __m128i r[3][3];
            const uint16_t *rows[3] = {t, m, b};
            for (int j = 0; j < 3; j++) {
                __m128i p = ld(rows[j] + x - 1), q = ld(rows[j] + x), s = ld(rows[j] + x + 1);
                sort2(p, q);
                sort2(q, s);
                sort2(p, q);
                r[j][0] = p, r[j][1] = q, r[j][2] = s;
            }
            __m128i lo = _mm_max_epu16(_mm_max_epu16(r[0][0], r[1][0]), r[2][0]);
            __m128i hi = _mm_min_epu16(_mm_min_epu16(r[0][2], r[1][2]), r[2][2]);
            __m128i a = r[0][1], c = r[1][1], e = r[2][1];
            sort2(a, c);
            __m128i mid = _mm_max_epu16(a, _mm_min_epu16(c, e));
            sort2(lo, mid);
            __m128i med = _mm_max_epu16(lo, _mm_min_epu16(mid, hi));
            _mm_storeu_si128((__m128i *)(d + x), med);
        }
        for (; x < w; x++)
            d[x] = vz_median_k3_px(t, m, b, x - 1, x, x < w - 1 ? x + 1 : w - 1);
    }
}

void vz_median2d_u16_k5_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                   int y1)
{
    for (int y = y0; y < y1; y++) {
        const uint16_t *rows[5];
        for (int j = 0; j < 5; j++) {
            int yy = y - 2 + j;
            yy = yy < 0 ? 0 : (yy > h - 1 ? h - 1 : yy);
            rows[j] = src + (size_t)yy * (size_t)w;
        }
        uint16_t *d = dst + (size_t)y * (size_t)w;
        auto edge = [&](int x) {
            int xs[5];
            for (int i = 0; i < 5; i++) {
                int xx = x - 2 + i;
                xs[i] = xx < 0 ? 0 : (xx > w - 1 ? w - 1 : xx);
            }
            d[x] = vz_median_k5_px(rows, xs);
        };
        int x = 0;
        for (; x < 2 && x < w; x++)
            edge(x);
        for (; x + 9 < w; x += 8) {
            __m128i p[25];
            for (int j = 0; j < 5; j++)
                for (int i = 0; i < 5; i++)
                    p[j * 5 + i] = ld(rows[j] + x - 2 + i);
#define VZ_MED_V(a, b) sort2(p[a], p[b]);
            VZ_MED25_NET(VZ_MED_V)
#undef VZ_MED_V
            _mm_storeu_si128((__m128i *)(d + x), p[12]);
        }
        for (; x < w; x++)
            edge(x);
    }
}
