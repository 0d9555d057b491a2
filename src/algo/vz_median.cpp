// Median filters: argument checks, the 3x3 and 5x5 networks (scalar), and
// the choice of path.
#include "algo/vz_median.h"

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "algo/vz_cpu.h"
#include "vz_rowchunk.h"

void vz_median2d_u16_k3_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1)
{
    vz_rows_k3_clamped(dst, src, w, h, y0, y1, vz_median_k3_px);
}

void vz_median2d_u16_k5_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1)
{
    for (int y = y0; y < y1; y++) {
        const uint16_t *rows[5];
        for (int j = 0; j < 5; j++) {
            int yy = y - 2 + j;
            // Clamps the row index so edge rows repeat. For y = 0 the five rows are 0, 0, 0, 1, 2.
            yy = yy < 0 ? 0 : (yy > h - 1 ? h - 1 : yy);
            rows[j] = src + (size_t)yy * (size_t)w;
        }
        uint16_t *d = dst + (size_t)y * (size_t)w;
        for (int x = 0; x < w; x++) {
            int xs[5];
            for (int i = 0; i < 5; i++) {
                int xx = x - 2 + i;
                // Columns are clamped the same way. At x = w-1 the reads are w-3, w-2, w-1, w-1,
                // w-1.
                xs[i] = xx < 0 ? 0 : (xx > w - 1 ? w - 1 : xx);
            }
            d[x] = vz_median_k5_px(rows, xs);
        }
    }
}

void vz_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h)
{
    // A null buffer, or a width or height below 2, is logged and leaves dst untouched.
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return;
    }
    // The path is chosen at run time. The SSE4.1 rows fall back to the scalar rows below 16
    // columns.
    if (vz_cpu_sse41())
        vz_median2d_u16_k3_rows_sse41(dst, src, w, h, 0, h);
    else
        vz_median2d_u16_k3_rows_c(dst, src, w, h, 0, h);
}

void vz_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h)
{
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return;
    }
    if (vz_cpu_sse41())
        vz_median2d_u16_k5_rows_sse41(dst, src, w, h, 0, h);
    else
        vz_median2d_u16_k5_rows_c(dst, src, w, h, 0, h);
}

void vz_median2d_u16(uint16_t *dst, const uint16_t *src, int w, int h, int ksize)
{
    // Sizes 3 and 5 use the fixed networks. Any other size goes through the checks below to the
    // running median.
    if (ksize == 3) {
        vz_median2d_u16_k3(dst, src, w, h);
        return;
    }
    if (ksize == 5) {
        vz_median2d_u16_k5(dst, src, w, h);
        return;
    }
    // In 64 bits: 2 * w must not wrap, and the node grid must fit in memory.
    size_t grid;
    const int64_t r = (int64_t)ksize / 2;
    // Requires an odd ksize of at least 3, with w and h above the radius (2·w > ksize). For ksize
    // 7, r = 3 and both sides need at least 4 pixels. The ksize² bound keeps the window's sample
    // count in int range.
    if (!dst || !src || ksize < 3 || (ksize & 1) == 0 || 2 * (int64_t)w <= ksize ||
        2 * (int64_t)h <= ksize || (int64_t)ksize * ksize > INT32_MAX ||
        !vz_img_bytes((int64_t)w + 2 * r, (int64_t)h + 2 * r, 1, sizeof(void *), SIZE_MAX / 2,
                      &grid)) {
        VZ_LOGE("[%s] wrong parameter:w/h/kernel=%d/%d/%d\n", w, h, ksize);
        return;
    }
    vz_median2d_u16_run(dst, src, w, h, ksize);
}
