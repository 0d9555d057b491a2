// Gaussian smoothing: the 3x3 binomial and the recursive Gaussian.
#include "algo/vz_gauss.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/vz_conv.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "algo/vz_cpu.h"
#include "vz_rowchunk.h"
#include "vzalgo.h"

// ---- 3x3 binomial ----

void vz_gauss2d_u16_k3_rows_c(uint16_t *dst, const uint16_t *src, int w, int h, int y0, int y1)
{
    vz_rows_k3_clamped(dst, src, w, h, y0, y1, vz_gauss_k3_px);
}

int vz_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h)
{
    if (!dst || !src || w < 2 || h < 2) {
        VZ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return -22;
    }
    if (vz_cpu_sse41())
        vz_gauss2d_u16_k3_rows_sse41(dst, src, w, h, 0, h);
    else
        vz_gauss2d_u16_k3_rows_c(dst, src, w, h, 0, h);
    return h;
}

// ---- recursive Gaussian ----

void vz_gauss_iir_coef(float sigma, vz_gauss_coef_t *c)
{
    double q;
    if (sigma >= 2.5f) {
        q = 0.98711 * sigma - 0.9633;
    } else if (sigma >= 0.5f) {
        float r = (float)std::sqrt(1.0 - 0.26891 * sigma);
        q = 3.97156 - 4.14554 * r;
    } else {
        // Below 0.5 (and NaN) the formulas break down; use those of sigma 0.5.
        c->B = 0.840293169f;
        c->b1 = 0.170402005f;
        c->b2 = -0.0110350391f;
        c->b3 = 0.000339835882f;
        return;
    }
    const double q2 = q * q, q3 = q2 * q;
    const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
    const double inv = 1.0 / b0;
    c->b1 = (float)((2.44413 * q + 2.85619 * q2 + 1.26661 * q3) * inv);
    c->b2 = (float)(-(1.4281 * q2 + 1.26661 * q3) * inv);
    c->b3 = (float)(0.422205 * q3 * inv);
    c->B = 1.0f - (c->b1 + c->b2 + c->b3);
}

void vz_gauss_iir_rows_c(float *dst, const float *src, int w, int n, const vz_gauss_coef_t *c,
                         float *buf)
{
    const float B = c->B, b1 = c->b1, b2 = c->b2, b3 = c->b3;
    for (int r = 0; r < n; r++) {
        const float *in = src + (size_t)r * (size_t)w;
        float *out = dst + (size_t)r * (size_t)w;
        // The whole row goes through buf before any output: dst may be src.
        float f1 = in[0], f2 = in[0], f3 = in[0];
        for (int x = 0; x < w; x++) {
            float f = B * in[x] + b1 * f1 + b2 * f2 + b3 * f3;
            buf[x] = f;
            f3 = f2;
            f2 = f1;
            f1 = f;
        }
        float o1 = buf[w - 1], o2 = o1, o3 = o1;
        for (int x = w - 1; x >= 0; x--) {
            float o = B * buf[x] + b1 * o1 + b2 * o2 + b3 * o3;
            out[x] = o;
            o3 = o2;
            o2 = o1;
            o1 = o;
        }
    }
}

// Vertical recursion, swept a row at a time over every column at once (each
// column is independent, so this equals running the columns one by one).
// Forward results are kept in img itself; 'row' holds w floats.
void vz_gauss_iir_cols_c(float *img, int w, int h, const vz_gauss_coef_t *c, float *row)
{
    const float B = c->B, b1 = c->b1, b2 = c->b2, b3 = c->b3;
    const size_t W = (size_t)w;
    std::memcpy(row, img, W * sizeof(float));
    for (int y = 0; y < h; y++) {
        float *cur = img + (size_t)y * W;
        const float *p1 = y >= 1 ? cur - W : row;
        const float *p2 = y >= 2 ? cur - 2 * W : row;
        const float *p3 = y >= 3 ? cur - 3 * W : row;
        for (size_t x = 0; x < W; x++)
            cur[x] = B * cur[x] + b1 * p1[x] + b2 * p2[x] + b3 * p3[x];
    }
    std::memcpy(row, img + (size_t)(h - 1) * W, W * sizeof(float));
    for (int y = h - 1; y >= 0; y--) {
        float *cur = img + (size_t)y * W;
        const float *q1 = y + 1 < h ? cur + W : row;
        const float *q2 = y + 2 < h ? cur + 2 * W : row;
        const float *q3 = y + 3 < h ? cur + 3 * W : row;
        for (size_t x = 0; x < W; x++)
            cur[x] = B * cur[x] + b1 * q1[x] + b2 * q2[x] + b3 * q3[x];
    }
}

void vz_gauss2d_iir_f32_path(float *dst, const float *src, int w, int h, float sigma, int sse)
{
    vz_gauss_coef_t c;
    vz_gauss_iir_coef(sigma, &c);
    // Work space: the interleaved line of up to sixteen rows, then one image row.
    const size_t W = (size_t)w, line = W * 16;
    float *buf = (float *)vz_xmalloc((line + W) * sizeof(float), __func__, -3);
    float *row = buf + line;
    int y = 0;
    if (sse) {
        for (; y + 16 <= h; y += 16)
            vz_gauss_iir_rows16_sse41(dst + (size_t)y * W, src + (size_t)y * W, w, &c, buf);
        for (; y + 4 <= h; y += 4)
            vz_gauss_iir_rows4_sse41(dst + (size_t)y * W, src + (size_t)y * W, w, &c, buf);
    }
    for (; y < h; y += 4) {
        int n = h - y < 4 ? h - y : 4;
        vz_gauss_iir_rows_c(dst + (size_t)y * W, src + (size_t)y * W, w, n, &c, buf);
    }
    if (sse)
        vz_gauss_iir_cols_sse41(dst, w, h, &c, row);
    else
        vz_gauss_iir_cols_c(dst, w, h, &c, row);
    std::free(buf);
}

namespace {

// Sizes come from callers: 0 means nothing to do, a negative or overflowing
// size is refused before anything is allocated.
bool iir_size_ok(const char *func, const void *dst, const void *src, int w, int h)
{
    size_t bytes;
    if (w == 0 || h == 0)
        return false;
    // The image, and the work line of sixteen rows plus one row.
    if (!dst || !src || !vz_img_bytes(w, h, 1, sizeof(float), SIZE_MAX / 2, &bytes) ||
        !vz_img_bytes(w, 17, 1, sizeof(float), SIZE_MAX / 2, &bytes)) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s] wrong parameter:w/h=%d/%d\n", func, w, h);
        return false;
    }
    return true;
}

} // namespace

void vz_gauss2d_iir_f32(float *dst, const float *src, int w, int h, float sigma)
{
    if (!iir_size_ok(__func__, dst, src, w, h))
        return;
    vz_gauss2d_iir_f32_path(dst, src, w, h, sigma, vz_cpu_sse41());
}

void vz_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int w, int h, float sigma)
{
    if (!iir_size_ok(__func__, dst, src, w, h))
        return;
    vz_gauss2d_iir_u16_path(dst, src, w, h, sigma, vz_cpu_sse41());
}

void vz_gauss2d_iir_u16_path(uint16_t *dst, const uint16_t *src, int w, int h, float sigma, int sse)
{
    // One float image, filtered in place: the same result as converting
    // into one half of a double buffer and filtering into the other.
    const size_t W = (size_t)w, n = W * (size_t)h;
    float *img = (float *)vz_xmalloc(n * sizeof(float), __func__, -3);
    if (sse) {
        vz_conv_u16_f32_sse41(img, src, n);
    } else {
        // Row by row: w * h may exceed the int count of the conversions.
        for (size_t y = 0; y < (size_t)h; y++)
            vz_conv_u16_f32(img + y * W, src + y * W, w, 1.0f);
    }
    vz_gauss2d_iir_f32_path(img, img, w, h, sigma, sse);
    if (sse) {
        vz_conv_f32_u16_sse41(dst, img, n);
    } else {
        for (size_t y = 0; y < (size_t)h; y++)
            vz_conv_f32_u16(dst + y * W, img + y * W, w, 1.0f);
    }
    std::free(img);
}

void vzalgo_gauss2d_iir_u16(uint16_t *dst, int dst_h, int dst_w, const uint16_t *src, int src_h,
                            int src_w, float sigma)
{
    if (dst_w != src_w || dst_h != src_h) {
        VZ_LOGE("[%s]wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n", src_w, src_h, dst_w,
                dst_h);
        return;
    }
    vz_gauss2d_iir_u16(dst, src, src_w, src_h, sigma);
}

void vzalgo_gauss2d_iir_f32(float *dst, int dst_h, int dst_w, const float *src, int src_h,
                            int src_w, float sigma)
{
    if (dst_w != src_w || dst_h != src_h) {
        VZ_LOGE("[%s]wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n", src_w, src_h, dst_w,
                dst_h);
        return;
    }
    vz_gauss2d_iir_f32(dst, src, src_w, src_h, sigma);
}
