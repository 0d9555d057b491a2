// Recursive bilateral filter: set-up, release, and the scalar passes.
#include "algo/vz_bpf2d.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "algo/vz_cpu.h"

// Smooths a 16-bit image with recursive passes whose per-pixel weights come from a range table and
// a per-axis decay factor. vz_bpf2d_iir_init checks the size and sigmas, fills the table and both
// decays, and allocates two float planes of the image size plus five line buffers;
// vz_bpf2d_iir_uninit releases them. vz_bpf2d_iir_path runs a forward and a backward recursion
// along every row and stores the summed value and normaliser for each pixel. It then runs the same
// pair down every column on those sums and writes their quotient into dst. Rows go four at a time
// and columns eight at a time, through the SSE4.1 routines when selected, with the leftovers done
// singly by the scalar templates. The context's buffers are scratch shared by all these passes, so
// one context must not filter two images at once.
void vz_bpf2d_iir_uninit(vz_bpf2d_iir_ctx_t *ctx)
{
    // Null is a no-op; each freed pointer is set to null below, so a second uninit, or one after a
    // failed init, frees nothing twice.
    if (!ctx)
        return;
    // Every buffer init allocates is listed here; a buffer added to the context must be added to
    // this list as well.
    float **bufs[] = {&ctx->range_table,   &ctx->row_val,       &ctx->row_norm,
                      &ctx->line_fwd_val,  &ctx->line_fwd_norm, &ctx->line_bwd_val,
                      &ctx->line_bwd_norm, &ctx->line_weight};
    for (float **b : bufs) {
        std::free(*b);
        *b = nullptr;
    }
}

uint8_t vz_bpf2d_iir_init(vz_bpf2d_iir_ctx_t *ctx, uint32_t w, uint32_t h, float sigma_spatial,
                          float sigma_range, uint16_t range_lo, uint16_t range_hi)
{
    if (!ctx)
        return 0;
    // Zeroing first leaves every buffer pointer null, so the uninit call on malloc failure frees
    // only what was allocated, and vz_bpf2d_iir later rejects the context through its null
    // row_val.
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    size_t img_bytes;
    // Both sides must be 1 .. VZ_BPF2D_MAX_SIZE; img_bytes, the byte size of one w x h float
    // plane, comes from vz_img_bytes, whose failure also rejects the size.
    if (w == 0 || h == 0 || w > VZ_BPF2D_MAX_SIZE || h > VZ_BPF2D_MAX_SIZE ||
        !vz_img_bytes(w, h, 1, sizeof(float), SIZE_MAX / 2, &img_bytes)) {
        VZ_LOGE("[%s]wrong image width or height: w=%u, h=%u\n", w, h);
        return 0;
    }
    // A range sigma of 0 or below (or NaN) makes every weight NaN; a spatial
    // sigma of 0 is no smoothing (the drivers pass strength / 1000).
    if (!(sigma_range > 0.0f) || !(sigma_spatial >= 0.0f)) {
        VZ_LOGE("[%s]wrong sigma: spatial=%f, range=%f\n", (double)sigma_spatial,
                (double)sigma_range);
        return 0;
    }
    ctx->w = w;
    ctx->h = h;
    ctx->sigma_spatial = sigma_spatial;
    ctx->sigma_range = sigma_range;
    // The range bounds may come in either order. range_max is held at most 4095 above lo; for lo =
    // 0 and hi = 1023 it is 1023 and range_count is 1024.
    const uint32_t lo = range_lo < range_hi ? range_lo : range_hi;
    const uint32_t hi = range_lo < range_hi ? range_hi : range_lo;
    ctx->range_min = (float)lo;
    ctx->range_max = (float)(hi >= lo + 4096 ? lo + 4095 : hi);
    ctx->range_count = (int32_t)(hi - lo + 1);

    // Each line buffer holds up to eight interleaved lanes per position along the longer side: the
    // column pass uses eight lanes over h positions, the row pass four over w.
    const size_t line = (size_t)(w > h ? w : h) * 8 * sizeof(float);
    ctx->range_table = (float *)std::malloc((size_t)ctx->range_count * sizeof(float));
    ctx->row_val = (float *)std::malloc(img_bytes);
    ctx->row_norm = (float *)std::malloc(img_bytes);
    ctx->line_fwd_val = (float *)std::malloc(line);
    ctx->line_fwd_norm = (float *)std::malloc(line);
    ctx->line_bwd_val = (float *)std::malloc(line);
    ctx->line_bwd_norm = (float *)std::malloc(line);
    ctx->line_weight = (float *)std::malloc(line);
    if (!ctx->range_table || !ctx->row_val || !ctx->row_norm || !ctx->line_fwd_val ||
        !ctx->line_fwd_norm || !ctx->line_bwd_val || !ctx->line_bwd_norm || !ctx->line_weight) {
        VZ_LOGE("[%s]cannot malloc buffers for BPF\n");
        vz_bpf2d_iir_uninit(ctx);
        return 0;
    }

    // Entries fall off as exp(-i / (range_count * sigma_range)) for i = 0 .. count - 2; with count
    // 1024 and sigma_range 0.5, inv is 1/512 and entry 512 is exp(-1), about 0.37. The last entry
    // is forced to 0.
    const float inv = 1.0f / ((float)ctx->range_count * sigma_range);
    for (int32_t i = 0; i < ctx->range_count - 1; i++)
        ctx->range_table[i] = (float)std::exp(-(double)((float)i * inv));
    ctx->range_table[ctx->range_count - 1] = 0.0f;
    // The decay is scaled by the image size: w = 640 and sigma_spatial = 0.01 give exp(-1.414 /
    // 6.4), about 0.80. A zero sigma_spatial divides to infinity and gives 0.
    ctx->alpha_x = (float)std::exp(-std::sqrt(2.0) / (double)((float)w * sigma_spatial));
    ctx->alpha_y = (float)std::exp(-std::sqrt(2.0) / (double)((float)h * sigma_spatial));
    return 1;
}

namespace {

// Divides the summed value by the summed normaliser and truncates toward zero; the cast keeps the
// low 16 bits of that integer.
inline uint16_t quot(float v, float n) { return (uint16_t)vz_f2i_trunc(v / n); }

// Row recursions of rows y0 .. y0+N-1, lane k carrying row y0+k.
template <int N> void rows_c(vz_bpf2d_iir_ctx_t *ctx, const uint16_t *src, uint32_t y0)
{
    const uint32_t w = ctx->w;
    const size_t W = w;
    const float ax = ctx->alpha_x, oma = 1.0f - ax;
    const int lo = (int)ctx->range_min, hi = (int)ctx->range_max;
    const float *tab = ctx->range_table;
    float *wt = ctx->line_weight, *fv = ctx->line_fwd_val, *fn = ctx->line_fwd_norm;
    const uint16_t *s[N];
    float *rv[N], *rn[N];
    for (int k = 0; k < N; k++) {
        s[k] = src + (y0 + k) * W;
        rv[k] = ctx->row_val + (y0 + k) * W;
        rn[k] = ctx->row_norm + (y0 + k) * W;
    }
    // One weight per neighbour pair in each lane, wt[x*N+k] joining x-1 and x; slot 0 stays
    // unused. The forward recursion reads it at x, the backward one at x+1.
    for (size_t x = 1; x < W; x++)
        for (int k = 0; k < N; k++)
            wt[x * N + k] = vz_bpf2d_wt(tab, lo, hi, ax, s[k][x - 1], s[k][x]);

    float v[N], n[N];
    // The forward recursion starts at the first sample with normaliser 1 and stores its running
    // pair at every position, interleaved by lane, for the backward pass to add.
    for (int k = 0; k < N; k++) {
        fv[k] = v[k] = s[k][0];
        fn[k] = n[k] = 1.0f;
    }
    for (size_t x = 1; x < W; x++)
        for (int k = 0; k < N; k++) {
            const float a = wt[x * N + k];
            // The same blend updates value and normaliser, so v/n stays a weighted mean of the
            // samples; a weight near 0 drops what was carried from earlier samples.
            v[k] = oma * (float)s[k][x] + a * v[k];
            n[k] = a * n[k] + oma;
            fv[x * N + k] = v[k];
            fn[x * N + k] = n[k];
        }
    // The backward recursion restarts from the last sample, so position W-1 gets that sample plus
    // the forward sum, with normaliser forward plus 1.
    for (int k = 0; k < N; k++) {
        v[k] = s[k][W - 1];
        n[k] = 1.0f;
        rv[k][W - 1] = fv[(W - 1) * N + k] + v[k];
        rn[k][W - 1] = fn[(W - 1) * N + k] + n[k];
    }
    // x runs from W-2 down to 0, and not at all when W is 1. Nothing is divided here: row_val and
    // row_norm keep both sums for the column pass.
    for (size_t x = W - 1; x-- > 0;)
        for (int k = 0; k < N; k++) {
            const float a = wt[(x + 1) * N + k];
            v[k] = oma * (float)s[k][x] + a * v[k];
            n[k] = a * n[k] + oma;
            rv[k][x] = fv[x * N + k] + v[k];
            rn[k][x] = fn[x * N + k] + n[k];
        }
}

// Column recursions of columns x0 .. x0+N-1, lane k carrying column x0+k.
// All weights of the columns are taken before any output, so dst may be src.
template <int N> void cols_c(vz_bpf2d_iir_ctx_t *ctx, const uint16_t *src, uint32_t x0)
{
    const size_t W = ctx->w, H = ctx->h;
    // c = 1/(1 - alpha_y) is where v = a*v + r settles for a constant r when every weight equals
    // alpha_y; the column ends start from that value.
    const float ay = ctx->alpha_y, c = 1.0f / (1.0f - ay);
    const int lo = (int)ctx->range_min, hi = (int)ctx->range_max;
    const float *tab = ctx->range_table;
    float *wt = ctx->line_weight, *fv = ctx->line_fwd_val, *fn = ctx->line_fwd_norm;
    // The inputs are the row pass's sums, not src, so the result is rows then columns; src is read
    // only for the weights.
    const float *rv = ctx->row_val + x0, *rn = ctx->row_norm + x0;
    const uint16_t *s = src + x0;
    uint16_t *d = ctx->dst + x0;
    for (size_t y = 1; y < H; y++)
        for (int k = 0; k < N; k++)
            wt[y * N + k] = vz_bpf2d_wt(tab, lo, hi, ay, s[(y - 1) * W + k], s[y * W + k]);

    float v[N], n[N];
    for (int k = 0; k < N; k++) {
        fv[k] = v[k] = rv[k] * c;
        fn[k] = n[k] = rn[k] * c;
    }
    for (size_t y = 1; y < H; y++)
        for (int k = 0; k < N; k++) {
            const float a = wt[y * N + k];
            // Value and normaliser sum row_val and row_norm with the same weights, so the output
            // is a ratio of weighted sums and needs no (1 - a) factor.
            v[k] = a * v[k] + rv[y * W + k];
            n[k] = a * n[k] + rn[y * W + k];
            fv[y * N + k] = v[k];
            fn[y * N + k] = n[k];
        }
    for (int k = 0; k < N; k++) {
        v[k] = rv[(H - 1) * W + k] * c;
        n[k] = rn[(H - 1) * W + k] * c;
        // The last row's output combines the forward sum with the scaled end sums; earlier rows
        // are divided as the backward pass reaches them.
        d[(H - 1) * W + k] = quot(fv[(H - 1) * N + k] + v[k], fn[(H - 1) * N + k] + n[k]);
    }
    for (size_t y = H - 1; y-- > 0;)
        for (int k = 0; k < N; k++) {
            const float a = wt[(y + 1) * N + k];
            v[k] = a * v[k] + rv[y * W + k];
            n[k] = a * n[k] + rn[y * W + k];
            d[y * W + k] = quot(fv[y * N + k] + v[k], fn[y * N + k] + n[k]);
        }
}

} // namespace

void vz_bpf2d_iir_path(vz_bpf2d_iir_ctx_t *ctx, uint16_t *dst, const uint16_t *src, int sse)
{
    // dst is passed through the context because the column routines read it from there.
    ctx->dst = dst;
    uint32_t y = 0;
    // Rows go four at a time and the remainder one at a time: h = 10 gives blocks at rows 0 and 4,
    // then rows 8 and 9 singly.
    for (; y + 4 <= ctx->h; y += 4) {
        if (sse)
            vz_bpf2d_rows4_sse41(ctx, src, y);
        else
            rows_c<4>(ctx, src, y);
    }
    for (; y < ctx->h; y++)
        rows_c<1>(ctx, src, y);
    // Columns start only after every row is done, because each column reads the sums of all rows;
    // when dst is src, the row pass has read src before any column writes it. w = 13 gives one
    // block of eight and five single columns.
    uint32_t x = 0;
    for (; x + 8 <= ctx->w; x += 8) {
        if (sse)
            vz_bpf2d_cols8_sse41(ctx, src, x);
        else
            cols_c<8>(ctx, src, x);
    }
    for (; x < ctx->w; x++)
        cols_c<1>(ctx, src, x);
}

void vz_bpf2d_iir(vz_bpf2d_iir_ctx_t *ctx, uint16_t *dst, const uint16_t *src, uint32_t w,
                  uint32_t h)
{
    // The sizes must match those given to init; a null row_val marks a context whose init failed
    // or that was released.
    if (!ctx || !src || !dst || w != ctx->w || h != ctx->h || !ctx->row_val) {
        VZ_LOGE("[%s]wrong parameters: init=%ux%u, cur=%ux%u\n", ctx ? ctx->w : 0u,
                ctx ? ctx->h : 0u, w, h);
        return;
    }
    // The vector routines are chosen when vz_cpu_sse41 reports support.
    vz_bpf2d_iir_path(ctx, dst, src, vz_cpu_sse41());
}
