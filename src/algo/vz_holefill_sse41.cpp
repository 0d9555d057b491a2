// Vector path of the 3x3 and 5x5 hole filling: eight pixels per step,
// signed 16-bit maxima and a blend; equal to the scalar path to the bit.
#include "algo/vz_flypix.h"
#include "vz_rowchunk.h"
#include "vz_sse_rows.h"

namespace {

inline __m128i ld(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// Groups of eight in the centre row that hold a hole.
int hole_groups(const uint16_t *row, int w)
{
    const __m128i one = _mm_set1_epi16(1);
    int n = 0, x = 0;
    for (; x + 8 <= w; x += 8)
        n += _mm_movemask_epi8(_mm_cmplt_epi16(ld(row + x), one)) != 0;
    return n;
}

// Many holes: column maxima once per column (all rows, and all rows but the
// centre one), then the ring's maximum from five (three) of them.
template <int K> void fhole_row_cols(uint16_t *d, const uint16_t *const rows[5], int w)
{
    constexpr int R = K / 2;
    const __m128i one = _mm_set1_epi16(1);
    alignas(16) int16_t vin[VZ_CHUNK + 16], vall[VZ_CHUNK + 16];
    auto colv = [&](int c, int i) {
        __m128i m = ld(rows[0] + c);
        #pragma GCC unroll 32
        for (int j = 1; j < K; j++)
            if (j != R)
                m = _mm_max_epi16(m, ld(rows[j] + c));
        _mm_storeu_si128((__m128i *)(vin + i), m);
        _mm_storeu_si128((__m128i *)(vall + i), _mm_max_epi16(m, ld(rows[R] + c)));
    };
    auto copy = [&](int to, int from) { vin[to] = vin[from], vall[to] = vall[from]; };
    auto outv = [&](int x, int i) {
        const __m128i c = ld(rows[R] + x);
        __m128i m = _mm_loadu_si128((const __m128i *)(vin + i));
        #pragma GCC unroll 32
        for (int k = -R; k <= R; k++)
            if (k != 0)
                m = _mm_max_epi16(m, _mm_loadu_si128((const __m128i *)(vall + i + k)));
        _mm_storeu_si128((__m128i *)(d + x), _mm_blendv_epi8(c, m, _mm_cmplt_epi16(c, one)));
    };
    vz_row_chunks<R>(w, colv, copy, outv);
}

template <int K> void fhole_rows(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1)
{
    constexpr int R = K / 2;
    const __m128i one = _mm_set1_epi16(1);
    for (int y = y0; y < y1; y++) {
        const uint16_t *rows[5];
        vz_win_rows(src, w, h, y, K, rows);
        uint16_t *d = dst + (size_t)y * (size_t)w;
        // Few holes: copy hole-free groups, gather the window of the others.
        if (hole_groups(rows[R], w) * 4 > w / 8) {
            fhole_row_cols<K>(d, rows, w);
            continue;
        }
        vz_row_groups(w, R, [&](auto mode, int x) {
            constexpr int M = decltype(mode)::value;
            // Depth frames are mostly valid: a group without holes is copied.
            const __m128i c = _mm_loadu_si128((const __m128i *)(rows[R] + x));
            const __m128i hole = _mm_cmplt_epi16(c, one);
            if (_mm_movemask_epi8(hole) == 0) {
                _mm_storeu_si128((__m128i *)(d + x), c);
                return;
            }
            // Column maxima first: all rows at the side offsets, the other rows at 0.
            __m128i m = vz_ld_off<M>(rows[0], x, 0);
            #pragma GCC unroll 32
            for (int j = 1; j < K; j++)
                if (j != R)
                    m = _mm_max_epi16(m, vz_ld_off<M>(rows[j], x, 0));
            #pragma GCC unroll 32
            for (int i = -R; i <= R; i++) {
                if (i == 0)
                    continue;
                #pragma GCC unroll 32
                for (int j = 0; j < K; j++)
                    m = _mm_max_epi16(m, vz_ld_off<M>(rows[j], x, i));
            }
            _mm_storeu_si128((__m128i *)(d + x), _mm_blendv_epi8(c, m, hole));
        });
    }
}

} // namespace

void vz_fhole_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int k, int y0, int y1)
{
    if (w < 16)
        vz_fhole_rows_c(dst, src, w, h, k, y0, y1);
    else if (k == 3)
        fhole_rows<3>(dst, src, w, h, y0, y1);
    else
        fhole_rows<5>(dst, src, w, h, y0, y1);
}
