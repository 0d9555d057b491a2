// Fly-pixel removal and the box mean.
#include "algo/vz_flypix.h"

#include "base/vz_log.h"
#include "algo/vz_cpu.h"

// Depth term and gradient energy are formed in 64 bits: in 32 bits the
// depth term wraps from 8192 mm (t = 32) and strong edges wrap as well.
void vz_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int t)
{
    // Null buffers and widths or heights below 2 are refused, and nothing is written.
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return;
    }
    const size_t W = (size_t)w;
    for (int y = 0; y < h; y++) {
        // Rows above the first and below the last are clamped to the edge row, so border pixels
        // use their own row as the missing neighbour.
        const uint16_t *T = src + (size_t)(y > 0 ? y - 1 : 0) * W;
        const uint16_t *M = src + (size_t)y * W;
        const uint16_t *B = src + (size_t)(y < h - 1 ? y + 1 : h - 1) * W;
        uint16_t *d = dst + (size_t)y * W;
        for (int x = 0; x < w; x++) {
            const int l = x > 0 ? x - 1 : 0, c = x, r = x < w - 1 ? x + 1 : w - 1;
            // These are Sobel gradients. gx weighs the middle row twice and gy weighs the middle
            // column twice; columns are clamped at the edges like the rows.
            const int64_t gx = ((int64_t)T[r] - T[l]) + ((int64_t)B[r] - B[l]) +
                               2 * ((int64_t)M[r] - M[l]);
            const int64_t gy = ((int64_t)B[l] - T[l]) + ((int64_t)B[r] - T[r]) +
                               2 * ((int64_t)B[c] - T[c]);
            const int64_t v = M[c];
            // The pixel is cleared when the gradient energy exceeds the depth term. For example, v
            // = 1000 and t = 32 give a = 32000000 / 1024 = 31250, so the pixel survives unless
            // (gx² + gy²) >> 2 is above 31250.
            const int64_t a = (v * t * v) / 1024;
            const int64_t e = (gx * gx + gy * gy) >> 2;
            d[x] = a < e ? 0 : (uint16_t)v;
        }
    }
}

void vz_flypix_u16_k5_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int t, int y0,
                             int y1)
{
    for (int y = y0; y < y1; y++) {
        const uint16_t *r[5];
        vz_win_rows(src, w, h, y, 5, r);
        uint16_t *d = dst + (size_t)y * (size_t)w;
        for (int x = 0; x < w; x++) {
            int xs[5];
            vz_win_cols(w, x, 5, xs);
            d[x] = vz_flypix_k5_px(r, xs, t);
        }
    }
}

void vz_flypix_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int t)
{
    if (!dst || !src || w < 2 || h < 2)
        return;
    // Either path covers every row from 0 to h, so the choice only decides speed.
    if (vz_cpu_sse41())
        vz_flypix_u16_k5_rows_sse41(dst, src, w, h, t, 0, h);
    else
        vz_flypix_u16_k5_rows_c(dst, src, w, h, t, 0, h);
}

namespace {

// Sums the eight neighbours of each pixel, leaving out the centre, and divides by 8 with a shift.
// Borders are clamped as in the fly-pixel filter. For u16 input the 32-bit sum cannot overflow,
// since 8 × 65535 is far below 2^32.
template <typename T> int box_k3(T *dst, const T *src, int w, int h)
{
    const size_t W = (size_t)w;
    for (int y = 0; y < h; y++) {
        const T *a = src + (size_t)(y > 0 ? y - 1 : 0) * W;
        const T *m = src + (size_t)y * W;
        const T *b = src + (size_t)(y < h - 1 ? y + 1 : h - 1) * W;
        T *d = dst + (size_t)y * W;
        for (int x = 0; x < w; x++) {
            const int l = x > 0 ? x - 1 : 0, r = x < w - 1 ? x + 1 : w - 1;
            uint32_t s = (uint32_t)a[l] + a[x] + a[r];
            s += (uint32_t)m[l] + m[r];
            s += (uint32_t)b[l] + b[x] + b[r];
            d[x] = (T)(s >> 3);
        }
    }
    // The row count is what the public wrappers return; -22 is returned only for refused
    // parameters.
    return h;
}

} // namespace

int vz_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h)
{
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return -22;
    }
    return box_k3(dst, src, w, h);
}

int vz_box2d_u32_k3(uint32_t *dst, const uint32_t *src, int w, int h)
{
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return -22;
    }
    return box_k3(dst, src, w, h);
}
