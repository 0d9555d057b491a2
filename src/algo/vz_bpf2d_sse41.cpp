// Vector path of the recursive bilateral filter: four rows per vector in
// the row recursions, eight columns (two vectors) in the column
// recursions. Weights come from the same table look-up as the scalar path
// and every lane does the scalar path's operations in the same order, so
// the results are equal to the bit.
#include <smmintrin.h>

#include "algo/vz_bpf2d.h"

// Same recursions as rows_c<4>, with one change of order: the backward sums go to line_bwd_val and
// line_bwd_norm, and forward and backward are added per row in a final loop instead of inside the
// backward recursion. Each addition is the same one, so the row sums match.
void vz_bpf2d_rows4_sse41(vz_bpf2d_iir_ctx_t *ctx, const uint16_t *src, uint32_t y0)
{
    const size_t W = ctx->w;
    const float ax = ctx->alpha_x;
    const __m128 oma = _mm_set1_ps(1.0f - ax), one = _mm_set1_ps(1.0f);
    const int lo = (int)ctx->range_min, hi = (int)ctx->range_max;
    const float *tab = ctx->range_table;
    float *wt = ctx->line_weight, *fv = ctx->line_fwd_val, *fn = ctx->line_fwd_norm;
    float *bv = ctx->line_bwd_val, *bn = ctx->line_bwd_norm;
    const uint16_t *s0 = src + y0 * W, *s1 = s0 + W, *s2 = s1 + W, *s3 = s2 + W;
    // Gathers column x of the four rows into one vector, lane k holding row y0+k, converted to
    // float as the scalar cast does.
    auto in = [&](size_t x) {
        return _mm_cvtepi32_ps(_mm_setr_epi32(s0[x], s1[x], s2[x], s3[x]));
    };
    // Weights stay scalar, laid out four per position as rows_c<4> lays them; the vector loops
    // load them four at a time.
    for (size_t x = 1; x < W; x++) {
        wt[x * 4 + 0] = vz_bpf2d_wt(tab, lo, hi, ax, s0[x - 1], s0[x]);
        wt[x * 4 + 1] = vz_bpf2d_wt(tab, lo, hi, ax, s1[x - 1], s1[x]);
        wt[x * 4 + 2] = vz_bpf2d_wt(tab, lo, hi, ax, s2[x - 1], s2[x]);
        wt[x * 4 + 3] = vz_bpf2d_wt(tab, lo, hi, ax, s3[x - 1], s3[x]);
    }
    __m128 v = in(0), n = one;
    _mm_storeu_ps(fv, v);
    _mm_storeu_ps(fn, n);
    for (size_t x = 1; x < W; x++) {
        const __m128 a = _mm_loadu_ps(wt + x * 4);
        // A separate multiply and add, rounded in the order oma*s plus a*v, as in rows_c.
        v = _mm_add_ps(_mm_mul_ps(oma, in(x)), _mm_mul_ps(a, v));
        n = _mm_add_ps(_mm_mul_ps(a, n), oma);
        _mm_storeu_ps(fv + x * 4, v);
        _mm_storeu_ps(fn + x * 4, n);
    }
    // The backward start is the last sample with normaliser 1, stored so the final loop adds it to
    // the forward pair at W-1.
    v = in(W - 1);
    n = one;
    _mm_storeu_ps(bv + (W - 1) * 4, v);
    _mm_storeu_ps(bn + (W - 1) * 4, n);
    // x runs from W-2 down to 0; the weight at x+1 joins x and x+1.
    for (size_t x = W - 1; x-- > 0;) {
        const __m128 a = _mm_loadu_ps(wt + (x + 1) * 4);
        v = _mm_add_ps(_mm_mul_ps(oma, in(x)), _mm_mul_ps(a, v));
        n = _mm_add_ps(_mm_mul_ps(a, n), oma);
        _mm_storeu_ps(bv + x * 4, v);
        _mm_storeu_ps(bn + x * 4, n);
    }
    #pragma GCC unroll 32
    // De-interleaves the lanes: lane k at x*4+k becomes row y0+k of row_val and row_norm.
    for (int k = 0; k < 4; k++) {
        float *rv = ctx->row_val + (y0 + k) * W, *rn = ctx->row_norm + (y0 + k) * W;
        for (size_t x = 0; x < W; x++) {
            rv[x] = fv[x * 4 + k] + bv[x * 4 + k];
            rn[x] = fn[x * 4 + k] + bn[x * 4 + k];
        }
    }
}

namespace {

// Low 16 bits of the truncated quotients (cvttps gives the x86 result for
// NaN and out-of-range values, as the scalar conversion does).
inline __m128i quot8(__m128 v0, __m128 n0, __m128 v1, __m128 n1)
{
    // Masking each 32-bit quotient to 0 .. 65535 before the unsigned-saturating pack means the
    // pack never saturates, so each lane keeps its low 16 bits.
    const __m128i m = _mm_set1_epi32(0xFFFF);
    __m128i q0 = _mm_and_si128(_mm_cvttps_epi32(_mm_div_ps(v0, n0)), m);
    __m128i q1 = _mm_and_si128(_mm_cvttps_epi32(_mm_div_ps(v1, n1)), m);
    return _mm_packus_epi32(q0, q1);
}

} // namespace

void vz_bpf2d_cols8_sse41(vz_bpf2d_iir_ctx_t *ctx, const uint16_t *src, uint32_t x0)
{
    const size_t W = ctx->w, H = ctx->h;
    const float ay = ctx->alpha_y;
    // The end-of-column scale 1/(1 - alpha_y), the same value cols_c uses.
    const __m128 c = _mm_set1_ps(1.0f / (1.0f - ay));
    const int lo = (int)ctx->range_min, hi = (int)ctx->range_max;
    const float *tab = ctx->range_table;
    float *wt = ctx->line_weight, *fv = ctx->line_fwd_val, *fn = ctx->line_fwd_norm;
    // Columns x0 .. x0+7 are read as two vectors of four in each row, with rows W floats apart.
    const float *rv = ctx->row_val + x0, *rn = ctx->row_norm + x0;
    const uint16_t *s = src + x0;
    uint16_t *d = ctx->dst + x0;
    for (size_t y = 1; y < H; y++)
        #pragma GCC unroll 32
        for (int k = 0; k < 8; k++)
            wt[y * 8 + k] = vz_bpf2d_wt(tab, lo, hi, ay, s[(y - 1) * W + k], s[y * W + k]);

    // Both column ends start from their end row's sums times c; the forward pairs go to fv and fn,
    // eight per row.
    __m128 v0 = _mm_mul_ps(_mm_loadu_ps(rv), c), v1 = _mm_mul_ps(_mm_loadu_ps(rv + 4), c);
    __m128 n0 = _mm_mul_ps(_mm_loadu_ps(rn), c), n1 = _mm_mul_ps(_mm_loadu_ps(rn + 4), c);
    _mm_storeu_ps(fv, v0), _mm_storeu_ps(fv + 4, v1);
    _mm_storeu_ps(fn, n0), _mm_storeu_ps(fn + 4, n1);
    for (size_t y = 1; y < H; y++) {
        const __m128 a0 = _mm_loadu_ps(wt + y * 8), a1 = _mm_loadu_ps(wt + y * 8 + 4);
        const float *r = rv + y * W, *q = rn + y * W;
        // Addition order a*v + r, as in cols_c.
        v0 = _mm_add_ps(_mm_mul_ps(a0, v0), _mm_loadu_ps(r));
        v1 = _mm_add_ps(_mm_mul_ps(a1, v1), _mm_loadu_ps(r + 4));
        n0 = _mm_add_ps(_mm_mul_ps(a0, n0), _mm_loadu_ps(q));
        n1 = _mm_add_ps(_mm_mul_ps(a1, n1), _mm_loadu_ps(q + 4));
        _mm_storeu_ps(fv + y * 8, v0), _mm_storeu_ps(fv + y * 8 + 4, v1);
        _mm_storeu_ps(fn + y * 8, n0), _mm_storeu_ps(fn + y * 8 + 4, n1);
    }
    {
        const float *r = rv + (H - 1) * W, *q = rn + (H - 1) * W;
        const float *f = fv + (H - 1) * 8, *g = fn + (H - 1) * 8;
        v0 = _mm_mul_ps(_mm_loadu_ps(r), c), v1 = _mm_mul_ps(_mm_loadu_ps(r + 4), c);
        n0 = _mm_mul_ps(_mm_loadu_ps(q), c), n1 = _mm_mul_ps(_mm_loadu_ps(q + 4), c);
        __m128i o = quot8(_mm_add_ps(_mm_loadu_ps(f), v0), _mm_add_ps(_mm_loadu_ps(g), n0),
                          _mm_add_ps(_mm_loadu_ps(f + 4), v1), _mm_add_ps(_mm_loadu_ps(g + 4), n1));
        // Eight 16-bit results go to the row in one unaligned store; the caller's loop keeps x0 +
        // 8 <= w, so the store stays inside the row.
        _mm_storeu_si128((__m128i *)(d + (H - 1) * W), o);
    }
    // Each row's quotient is written as soon as its backward pair is known.
    for (size_t y = H - 1; y-- > 0;) {
        const __m128 a0 = _mm_loadu_ps(wt + (y + 1) * 8), a1 = _mm_loadu_ps(wt + (y + 1) * 8 + 4);
        const float *r = rv + y * W, *q = rn + y * W;
        const float *f = fv + y * 8, *g = fn + y * 8;
        v0 = _mm_add_ps(_mm_mul_ps(a0, v0), _mm_loadu_ps(r));
        v1 = _mm_add_ps(_mm_mul_ps(a1, v1), _mm_loadu_ps(r + 4));
        n0 = _mm_add_ps(_mm_mul_ps(a0, n0), _mm_loadu_ps(q));
        n1 = _mm_add_ps(_mm_mul_ps(a1, n1), _mm_loadu_ps(q + 4));
        __m128i o = quot8(_mm_add_ps(_mm_loadu_ps(f), v0), _mm_add_ps(_mm_loadu_ps(g), n0),
                          _mm_add_ps(_mm_loadu_ps(f + 4), v1), _mm_add_ps(_mm_loadu_ps(g + 4), n1));
        _mm_storeu_si128((__m128i *)(d + y * W), o);
    }
}
