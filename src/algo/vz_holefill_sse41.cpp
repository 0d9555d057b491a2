// Vector path of the 3x3 and 5x5 hole filling: signed 16-bit maxima and a
// blend, eight pixels per step; equal to the scalar path to the bit.
#include "algo/vz_flypix.h"
#include "vz_sse_rows.h"

namespace {

inline __m128i ld(const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); }
inline void st(uint16_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

// Ones in every lane, hidden from the compiler: it would otherwise test
// 1 > v as min(v, 0) == v, two operations instead of one.
inline __m128i ones()
{
    __m128i one = _mm_set1_epi16(1);
    __asm__("" : "+x"(one));
    return one;
}

// Lanes that hold a hole (signed value below one).
inline __m128i holes(__m128i v, __m128i one) { return _mm_cmpgt_epi16(one, v); }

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

// Every pixel of a stripe of eight columns down rows y0 .. y1-1, without a
// branch. A hole takes the maximum of the 'all' of the other rows of its
// window and its own row's 'side'. Each row's maxima are formed once, as the
// row comes in, and as much of its later result as is known by then is
// folded in at once (z: its side with the rows above), so that few values
// stay in registers from row to row. Rows below the image repeat the last
// one; only the last K/2 steps can reach them. Returns whether the stripe
// held a hole.
template <int K, int M>
bool stripe(uint16_t *dst, const uint16_t *src, int w, int h, int x, int y0, int y1)
{
    constexpr int R = K / 2;
    const size_t W = (size_t)w;
    auto row = [&](int y) { return src + (size_t)(y < 0 ? 0 : (y > h - 1 ? h - 1 : y)) * W; };
    // Steps whose incoming row (y + R) still lies in the image.
    const int open = y1 < h - R ? y1 : (h - R > y0 ? h - R : y0);
    const uint16_t *in = row(y0 + R), *cen = src + (size_t)y0 * W + x;
    uint16_t *d = dst + (size_t)y0 * W + x;
    const __m128i one = ones();
    __m128i seen = _mm_setzero_si128();
    auto put = [&](__m128i m) {
        const __m128i c = ld(cen), hole = holes(c, one);
        seen = _mm_or_si128(seen, hole);
        st(d, _mm_blendv_epi8(c, m, hole));
        cen += W;
        d += W;
    };
    // Rows come in from the image while they lie in it, then the last again.
    auto walk = [&](auto step) __attribute__((always_inline)) {
        int y = y0;
        #pragma GCC unroll 2
        for (; y < open; y++, in += W)
            step(in);
        for (; y < y1; y++)
            step(row(h - 1));
    };
    if (K == 3) {
        const HRow a = hrow<K, M>(row(y0 - 1), x), b = hrow<K, M>(row(y0), x);
        __m128i z = _mm_max_epi16(b.side, a.all), last = b.all;
        auto step = [&](const uint16_t *next) {
            const HRow f = hrow<K, M>(next, x);
            put(_mm_max_epi16(z, f.all));
            z = _mm_max_epi16(f.side, last);
            last = f.all;
        };
        walk(step);
    } else {
        // Rows pair up: p(y, y+1) is formed once, as row y+1 comes in, and
        // serves row y-1, below which it lies, and row y+2, above which.
        const HRow a = hrow<K, M>(row(y0 - 2), x), b = hrow<K, M>(row(y0 - 1), x);
        const HRow c = hrow<K, M>(row(y0), x), e = hrow<K, M>(row(y0 + 1), x);
        __m128i z0 = _mm_max_epi16(c.side, _mm_max_epi16(a.all, b.all));
        __m128i z1 = _mm_max_epi16(e.side, _mm_max_epi16(b.all, c.all));
        __m128i pair = _mm_max_epi16(c.all, e.all), last = e.all;
        auto step = [&](const uint16_t *next) {
            const HRow f = hrow<K, M>(next, x);
            const __m128i p = _mm_max_epi16(last, f.all);
            put(_mm_max_epi16(z0, p));
            z0 = z1;
            z1 = _mm_max_epi16(f.side, pair);
            pair = p;
            last = f.all;
        };
        walk(step);
    }
    return !_mm_testz_si128(seen, seen);
}

// Copies a stripe of eight columns down rows y0 .. y1-1; whether it held a hole.
bool copy_stripe(uint16_t *dst, const uint16_t *src, int w, int x, int y0, int y1)
{
    const size_t W = (size_t)w;
    const uint16_t *s = src + (size_t)y0 * W + x;
    uint16_t *d = dst + (size_t)y0 * W + x;
    const __m128i one = ones();
    __m128i seen = _mm_setzero_si128();
    for (int y = y0; y < y1; y++, s += W, d += W) {
        const __m128i v = ld(s);
        st(d, v);
        seen = _mm_or_si128(seen, holes(v, one));
    }
    return !_mm_testz_si128(seen, seen);
}

// Rows are taken 64 at a time: stripes long enough for the hardware to
// prefetch their strided walk well, blocks short enough for the way of
// working to follow where the holes lie (16 and 128 rows measured slower).
constexpr int BLOCK = 64;

template <int K> void fhole_rows(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1)
{
    // Where holes come in patches (dark or far surfaces, edges), most
    // stripes hold none: copying a stripe first and working it only when it
    // held a hole costs least. Where holes are scattered, nearly every
    // stripe holds one, and the copy and the unpredictable branch would be
    // spent for nothing: every stripe is worked straight away. The share of
    // stripes with holes in one block picks the way for the next.
    bool patchy = true;
    for (int yb = y0; yb < y1; yb += BLOCK) {
        const int ye = y1 - yb < BLOCK ? y1 : yb + BLOCK;
        int stripes = 0, holed = 0;
        vz_row_groups(w, K / 2, [&](auto mode, int x) {
            constexpr int M = decltype(mode)::value;
            stripes++;
            if (!patchy)
                holed += stripe<K, M>(dst, src, w, h, x, yb, ye);
            else if (copy_stripe(dst, src, w, x, yb, ye))
                holed += stripe<K, M>(dst, src, w, h, x, yb, ye);
        });
        patchy = 2 * holed <= stripes;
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
