// Vector path of the 3x3 and 5x5 hole filling: eight pixels per step,
// signed 16-bit maxima and a blend; equal to the scalar path to the bit.
#include <smmintrin.h>

#include "algo/vz_flypix.h"

namespace {

inline __m128i ld(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }

} // namespace

void vz_fhole_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int k, int y0, int y1)
{
    const int r = k / 2;
    const __m128i one = _mm_set1_epi16(1);
    for (int y = y0; y < y1; y++) {
        const uint16_t *rows[5];
        vz_win_rows(src, w, h, y, k, rows);
        uint16_t *d = dst + (size_t)y * (size_t)w;
        auto edge = [&](int x) {
            int xs[5];
            vz_win_cols(w, x, k, xs);
            d[x] = vz_fhole_px(rows, xs, k);
        };
        int x = 0;
        for (; x < r && x < w; x++)
            edge(x);
        for (; x + 7 + r < w; x += 8) {
            __m128i m = _mm_set1_epi16(INT16_MIN);
            for (int j = 0; j < k; j++)
                for (int i = -r; i <= r; i++)
                    if (j != r || i != 0)
                        m = _mm_max_epi16(m, ld(rows[j] + x + i));
            __m128i c = ld(rows[r] + x);
            __m128i hole = _mm_cmplt_epi16(c, one);
            _mm_storeu_si128((__m128i *)(d + x), _mm_blendv_epi8(c, m, hole));
        }
        for (; x < w; x++)
            edge(x);
    }
}
