// Vector path of the 3x3 and 5x5 hole filling: signed 16-bit maxima and a
// blend, eight pixels per step; equal to the scalar path to the bit.
#include "algo/vz_flypix.h"
#include "vz_sse_rows.h"

namespace {

inline __m128i ld(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// One row's part of an eight-column stripe: the centre samples, the maximum
// of the other columns of the window (side) and of all of them (all).
struct HRow {
    __m128i c, side, all;
};

template <int K, int M> inline HRow hrow(const uint16_t *row, int x)
{
    const __m128i c = vz_ld_off<M>(row, x, 0);
    __m128i s = _mm_max_epi16(vz_ld_off<M>(row, x, -1), vz_ld_off<M>(row, x, 1));
    if (K == 5)
        s = _mm_max_epi16(s, _mm_max_epi16(vz_ld_off<M>(row, x, -2), vz_ld_off<M>(row, x, 2)));
    return HRow{c, s, _mm_max_epi16(s, c)};
}

inline __m128i fill(const HRow &mid, __m128i ring)
{
    const __m128i one = _mm_set1_epi16(1);
    return _mm_blendv_epi8(mid.c, _mm_max_epi16(ring, mid.side), _mm_cmplt_epi16(mid.c, one));
}

// Many holes: a stripe of eight columns walks down rows y0 .. y1-1 with each
// row's maxima formed once and kept in registers; every pixel's window
// maximum is then the maximum of the other rows' 'all' and its own 'side',
// without a branch.
template <int K, int M>
void stripe(uint16_t *dst, const uint16_t *src, int w, int h, int x, int y0, int y1)
{
    auto row = [&](int y) {
        y = y < 0 ? 0 : (y > h - 1 ? h - 1 : y);
        return src + (size_t)y * (size_t)w;
    };
    auto out = [&](int y) { return (__m128i *)(dst + (size_t)y * (size_t)w + x); };
    if (K == 3) {
        HRow a = hrow<K, M>(row(y0 - 1), x), b = hrow<K, M>(row(y0), x);
        for (int y = y0; y < y1; y++) {
            const HRow c = hrow<K, M>(row(y + 1), x);
            _mm_storeu_si128(out(y), fill(b, _mm_max_epi16(a.all, c.all)));
            a = b;
            b = c;
        }
    } else {
        HRow a = hrow<K, M>(row(y0 - 2), x), b = hrow<K, M>(row(y0 - 1), x);
        HRow c = hrow<K, M>(row(y0), x), d = hrow<K, M>(row(y0 + 1), x);
        for (int y = y0; y < y1; y++) {
            const HRow e = hrow<K, M>(row(y + 2), x);
            const __m128i ring = _mm_max_epi16(_mm_max_epi16(a.all, b.all), _mm_max_epi16(d.all, e.all));
            _mm_storeu_si128(out(y), fill(c, ring));
            a = b;
            b = c;
            c = d;
            d = e;
        }
    }
}

// Rows are taken 16 at a time; a block's rows stay in the first-level cache
// while the stripes walk down them.
constexpr int BLOCK = 16;
// Widths up to this many groups of eight remember which groups hold a hole.
constexpr int MAX_GROUPS = 1024;

// Copies the rows of a block and marks, per group of eight columns, whether
// any of them holds a hole there (the last, partial group included).
void copy_mark(uint16_t *dst, const uint16_t *src, int w, int y0, int y1, uint8_t *mark)
{
    const __m128i one = _mm_set1_epi16(1);
    const int full = w / 8;
    for (int g = 0; g <= full; g++)
        mark[g] = 0;
    for (int y = y0; y < y1; y++) {
        const uint16_t *s = src + (size_t)y * (size_t)w;
        uint16_t *d = dst + (size_t)y * (size_t)w;
        for (int g = 0; g < full; g++) {
            const __m128i v = ld(s + 8 * g);
            _mm_storeu_si128((__m128i *)(d + 8 * g), v);
            mark[g] |= (uint8_t)(_mm_movemask_epi8(_mm_cmplt_epi16(v, one)) != 0);
        }
        for (int x = 8 * full; x < w; x++) {
            d[x] = s[x];
            mark[full] |= (uint8_t)vz_fhole_is_hole(s[x]);
        }
    }
}

template <int K> void fhole_rows(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1)
{
    uint8_t mark[MAX_GROUPS + 1];
    const bool marked = w / 8 <= MAX_GROUPS;
    for (int yb = y0; yb < y1; yb += BLOCK) {
        const int ye = y1 - yb < BLOCK ? y1 : yb + BLOCK;
        // Depth frames are mostly valid and their holes come in patches:
        // the block is copied first, and only stripes that hold a hole are
        // worked. The stripes themselves have no branch, so scattered holes
        // cost no mispredictions.
        if (marked)
            copy_mark(dst, src, w, yb, ye, mark);
        vz_row_groups(w, K / 2, [&](auto mode, int x) {
            if (marked && !(mark[x / 8] | mark[(x + 7) / 8]))
                return;
            stripe<K, decltype(mode)::value>(dst, src, w, h, x, yb, ye);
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
