// Vector paths of the Gaussian filters; equal to the scalar ones to the bit.
#include <smmintrin.h>

#include <cstring>

#include "algo/vz_gauss.h"
#include "vz_rowchunk.h"

// Widths under 8 go to the scalar rows, because each vector step loads eight columns of a row.
void vz_gauss2d_u16_k3_rows_sse41(uint16_t *dst, const uint16_t *src, int w, int h, int y0,
                                  int y1)
{
    if (w < 8) {
        vz_gauss2d_u16_k3_rows_c(dst, src, w, h, y0, y1);
        return;
    }
    // Column sums t + 2m + b once per column (32-bit), then 1 2 1 across.
    alignas(16) uint32_t v[VZ_CHUNK + 16];
    const __m128i z = _mm_setzero_si128();
    for (int y = y0; y < y1; y++) {
        // Top and bottom neighbours are clamped at the image edges, as in the scalar path.
        const uint16_t *t = src + (size_t)(y > 0 ? y - 1 : 0) * (size_t)w;
        const uint16_t *m = src + (size_t)y * (size_t)w;
        const uint16_t *b = src + (size_t)(y < h - 1 ? y + 1 : h - 1) * (size_t)w;
        uint16_t *d = dst + (size_t)y * (size_t)w;
        // Vertical pass: the eight columns from c become t + 2m + b in 32-bit lanes at v[i]. The
        // largest value, 4 × 65535, fits easily.
        auto colv = [&](int c, int i) {
            __m128i vt = _mm_loadu_si128((const __m128i *)(t + c));
            __m128i vm = _mm_loadu_si128((const __m128i *)(m + c));
            __m128i vb = _mm_loadu_si128((const __m128i *)(b + c));
            __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(vt, z), _mm_unpacklo_epi16(vb, z)),
                                       _mm_slli_epi32(_mm_unpacklo_epi16(vm, z), 1));
            __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(vt, z), _mm_unpackhi_epi16(vb, z)),
                                       _mm_slli_epi32(_mm_unpackhi_epi16(vm, z), 1));
            _mm_storeu_si128((__m128i *)(v + i), lo);
            _mm_storeu_si128((__m128i *)(v + i + 4), hi);
        };
        auto copy = [&](int to, int from) { v[to] = v[from]; };
        auto outv = [&](int x, int i) {
            auto sum = [&](int j) {
                __m128i l = _mm_loadu_si128((const __m128i *)(v + j - 1));
                __m128i c = _mm_loadu_si128((const __m128i *)(v + j));
                __m128i r = _mm_loadu_si128((const __m128i *)(v + j + 1));
                // The 1 2 1 weights across the 1 2 1 column sums total 16, so the shift by 4 is
                // the weighted mean. A flat image of 100 gives 400 per column, 1600 across, and
                // 100 out. The result never exceeds 65535, so packus never saturates.
                return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(l, r), _mm_slli_epi32(c, 1)), 4);
            };
            _mm_storeu_si128((__m128i *)(d + x), _mm_packus_epi32(sum(i), sum(i + 4)));
        };
        vz_row_chunks<1>(w, colv, copy, outv);
    }
}

namespace {

// These are the four recursion coefficients, broadcast to every lane.
struct Coef4 {
    __m128 B, b1, b2, b3;
};

// Same order of operations as the scalar recursion: ((B*in + b1*f1) + b2*f2) + b3*f3.
inline __m128 iir_step(const Coef4 &k, __m128 in, __m128 f1, __m128 f2, __m128 f3)
{
    // Float addition is not associative, so keeping exactly this grouping is what makes the lanes
    // equal to the scalar results.
    __m128 s = _mm_add_ps(_mm_mul_ps(k.B, in), _mm_mul_ps(k.b1, f1));
    s = _mm_add_ps(s, _mm_mul_ps(k.b2, f2));
    return _mm_add_ps(s, _mm_mul_ps(k.b3, f3));
}

inline Coef4 coef4(const vz_gauss_coef_t *c)
{
    return {_mm_set1_ps(c->B), _mm_set1_ps(c->b1), _mm_set1_ps(c->b2), _mm_set1_ps(c->b3)};
}

// NV groups of four rows, each group's rows in the lanes of one vector;
// the groups are independent chains, which hides the recursion's latency.
// buf holds w * NV * 4 floats: entry (x * NV + v) * 4 + lane.
template <int NV>
void iir_rows(float *dst, const float *src, int w, const vz_gauss_coef_t *c, float *buf)
{
    const Coef4 k = coef4(c);
    const size_t W = (size_t)w;
    auto row = [&](const float *p, int v, int r) { return p + (size_t)(v * 4 + r) * W; };
    auto orow = [&](int v, int r) { return dst + (size_t)(v * 4 + r) * W; };

    // Forward: every source row is read before any output (dst may be src).
    __m128 f1[NV], f2[NV], f3[NV];
    #pragma GCC unroll 32
    for (int v = 0; v < NV; v++) {
        // Each lane starts with its row's first sample in all three history slots, as the scalar
        // forward pass does.
        f1[v] = _mm_setr_ps(row(src, v, 0)[0], row(src, v, 1)[0], row(src, v, 2)[0],
                            row(src, v, 3)[0]);
        f2[v] = f3[v] = f1[v];
    }
    int x = 0;
    // Full blocks of four columns: four rows are loaded and transposed, so a[v][j] holds column x
    // + j of the four rows. The steps then run column by column, with v innermost so the NV chains
    // interleave.
    for (; x + 4 <= w; x += 4) {
        __m128 a[NV][4];
        #pragma GCC unroll 32
        for (int v = 0; v < NV; v++) {
            #pragma GCC unroll 32
            for (int r = 0; r < 4; r++)
                a[v][r] = _mm_loadu_ps(row(src, v, r) + x);
            _MM_TRANSPOSE4_PS(a[v][0], a[v][1], a[v][2], a[v][3]);
        }
        #pragma GCC unroll 32
        for (int j = 0; j < 4; j++)
            #pragma GCC unroll 32
            for (int v = 0; v < NV; v++) {
                __m128 f = iir_step(k, a[v][j], f1[v], f2[v], f3[v]);
                // Forward results go only to buf, so dst is first written in the backward pass.
                _mm_storeu_ps(buf + ((size_t)(x + j) * NV + v) * 4, f);
                f3[v] = f2[v], f2[v] = f1[v], f1[v] = f;
            }
    }
    // Leftover columns are gathered one at a time. With w = 10, the blocks cover columns 0 to 7
    // and this loop covers 8 and 9.
    for (; x < w; x++)
        #pragma GCC unroll 32
        for (int v = 0; v < NV; v++) {
            __m128 in = _mm_setr_ps(row(src, v, 0)[x], row(src, v, 1)[x], row(src, v, 2)[x],
                                    row(src, v, 3)[x]);
            __m128 f = iir_step(k, in, f1[v], f2[v], f3[v]);
            _mm_storeu_ps(buf + ((size_t)x * NV + v) * 4, f);
            f3[v] = f2[v], f2[v] = f1[v], f1[v] = f;
        }

    // Backward from the last forward result; the odd tail first, then blocks of four.
    __m128 o1[NV], o2[NV], o3[NV];
    #pragma GCC unroll 32
    // Backward history starts from the last forward result in all three slots, as the scalar pass
    // starts from buf[w - 1].
    for (int v = 0; v < NV; v++)
        o1[v] = o2[v] = o3[v] = _mm_loadu_ps(buf + ((W - 1) * NV + v) * 4);
    x = w - 1;
    // The w % 4 rightmost columns are done singly first, which leaves x + 1 a multiple of four.
    // For w = 10 that is columns 9 and 8, then the blocks 4 to 7 and 0 to 3, after which x reaches
    // -1.
    for (int n = w % 4; n > 0; n--, x--)
        #pragma GCC unroll 32
        for (int v = 0; v < NV; v++) {
            __m128 o = iir_step(k, _mm_loadu_ps(buf + ((size_t)x * NV + v) * 4), o1[v], o2[v], o3[v]);
            o3[v] = o2[v], o2[v] = o1[v], o1[v] = o;
            float l[4];
            _mm_storeu_ps(l, o);
            #pragma GCC unroll 32
            for (int r = 0; r < 4; r++)
                orow(v, r)[x] = l[r];
        }
    for (; x >= 3; x -= 4) {
        __m128 q[NV][4];
        #pragma GCC unroll 32
        for (int j = 0; j < 4; j++)
            #pragma GCC unroll 32
            for (int v = 0; v < NV; v++) {
                __m128 o = iir_step(k, _mm_loadu_ps(buf + ((size_t)(x - j) * NV + v) * 4), o1[v],
                                    o2[v], o3[v]);
                // Column x - j goes to slot 3 - j, so after the transpose q[v][r] holds row r's
                // columns x - 3 to x in memory order.
                q[v][3 - j] = o;
                o3[v] = o2[v], o2[v] = o1[v], o1[v] = o;
            }
        #pragma GCC unroll 32
        for (int v = 0; v < NV; v++) {
            _MM_TRANSPOSE4_PS(q[v][0], q[v][1], q[v][2], q[v][3]);
            #pragma GCC unroll 32
            for (int r = 0; r < 4; r++)
                _mm_storeu_ps(orow(v, r) + x - 3, q[v][r]);
        }
    }
}

} // namespace

void vz_gauss_iir_rows4_sse41(float *dst, const float *src, int w, const vz_gauss_coef_t *c,
                              float *buf)
{
    // One group of four rows, so buf needs w × 4 floats.
    iir_rows<1>(dst, src, w, c, buf);
}

void vz_gauss_iir_rows16_sse41(float *dst, const float *src, int w, const vz_gauss_coef_t *c,
                               float *buf)
{
    // Four groups make sixteen rows, so buf needs w × 16 floats, the size of the caller's work
    // line.
    iir_rows<4>(dst, src, w, c, buf);
}

// Runs two sweeps like the scalar column pass: forward down the image in place, then backward up.
// Each row is combined with the three rows before it in sweep order.
void vz_gauss_iir_cols_sse41(float *img, int w, int h, const vz_gauss_coef_t *c, float *row)
{
    const Coef4 k = coef4(c);
    const size_t W = (size_t)w;
    const size_t W4 = W & ~(size_t)3;
    auto sweep = [&](float *cur, const float *p1, const float *p2, const float *p3) {
        size_t x = 0;
        for (; x < W4; x += 4) {
            __m128 v = iir_step(k, _mm_loadu_ps(cur + x), _mm_loadu_ps(p1 + x),
                                _mm_loadu_ps(p2 + x), _mm_loadu_ps(p3 + x));
            _mm_storeu_ps(cur + x, v);
        }
        // Columns past the last multiple of four use the same expression, evaluated left to right
        // as in iir_step.
        for (; x < W; x++)
            cur[x] = c->B * cur[x] + c->b1 * p1[x] + c->b2 * p2[x] + c->b3 * p3[x];
    };
    // row keeps the unfiltered first row, so rows 0 to 2 can use it for their missing
    // predecessors. This matches the scalar start, where every history slot holds the first
    // sample.
    std::memcpy(row, img, W * sizeof(float));
    for (int y = 0; y < h; y++) {
        float *cur = img + (size_t)y * W;
        sweep(cur, y >= 1 ? cur - W : row, y >= 2 ? cur - 2 * W : row, y >= 3 ? cur - 3 * W : row);
    }
    // The backward pass starts from the last row's forward result, copied before the sweep
    // overwrites that row.
    std::memcpy(row, img + (size_t)(h - 1) * W, W * sizeof(float));
    for (int y = h - 1; y >= 0; y--) {
        float *cur = img + (size_t)y * W;
        sweep(cur, y + 1 < h ? cur + W : row, y + 2 < h ? cur + 2 * W : row,
              y + 3 < h ? cur + 3 * W : row);
    }
}

void vz_conv_u16_f32_sse41(float *dst, const uint16_t *src, size_t n)
{
    size_t i = 0;
    // Eight samples per step; the upper four come from shifting the loaded vector right by eight
    // bytes. Every u16 converts to float exactly.
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(src + i));
        _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_cvtepu16_epi32(v)));
        _mm_storeu_ps(dst + i + 4, _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8))));
    }
    for (; i < n; i++)
        dst[i] = (float)src[i];
}

void vz_conv_f32_u16_sse41(uint16_t *dst, const float *src, size_t n)
{
    // cvttps gives INT32_MIN for NaN and out-of-range values, like the
    // scalar conversion; the low 16 bits are kept.
    const __m128i m = _mm_set1_epi32(0xFFFF);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Masking to 16 bits before the pack keeps packus from saturating. For example, 70000.0f
        // becomes 4464, -1.0f becomes 65535, and NaN, which converts to INT32_MIN, becomes 0.
        __m128i a = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(src + i)), m);
        __m128i b = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(src + i + 4)), m);
        _mm_storeu_si128((__m128i *)(dst + i), _mm_packus_epi32(a, b));
    }
    for (; i < n; i++) {
        float f = src[i];
        // The range test keeps the cast defined. Outside the range INT32_MIN is used instead, and
        // its low 16 bits are 0, the same as in the vector lanes.
        dst[i] = (uint16_t)(f >= -2147483648.0f && f < 2147483648.0f ? (int32_t)f : INT32_MIN);
    }
}
