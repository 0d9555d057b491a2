/*
 * Lens undistortion map: for each output pixel, the source pixel to copy
 * (nearest neighbour), built from the rational radial and tangential
 * distortion model with a new camera matrix that keeps the whole field of
 * view. Building is the expensive step and runs on configuration changes
 * only; applying it is one look-up per pixel.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/vz_lens.h"
#include "algo/vz_matrix.h"
#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_lens_model.h"

namespace {

/* The first min(n, 8) coefficients, the rest 0. */
void _coefs8(const double *coef, int n, double k[8])
{
    // Missing or null coefficients read as 0, so callers may pass fewer than eight.
    for (int i = 0; i < 8; i++)
        k[i] = (coef && i < n) ? coef[i] : 0.0;
}

/* Undistorts pixel (u, v) by five fixed-point iterations and projects the
 * ideal point with P (row-major). */
void _undistort_point(const double *A, const double k[8], const double *P, double u, double v,
                      float *ou, float *ov)
{
    // Normalised coordinates from row-major A: x0 = (u - A[2]) / A[0], y0 = (v - A[5]) / A[4]. The
    // loop inverts the distortion by fixed-point steps. With k in the order k1, k2, p1, p2, k3,
    // k4, k5, k6, each step removes the tangential offset and divides out the radial factor, both
    // computed at the current estimate; q is the reciprocal of the forward radial ratio. Five
    // steps, with no convergence test.
    const double x0 = (u - A[2]) * (1.0 / A[0]);
    const double y0 = (v - A[5]) * (1.0 / A[4]);
    double x = x0, y = y0;
    for (int it = 0; it < 5; it++) {
        double r2 = x * x + y * y;
        double q = (1.0 + ((k[7] * r2 + k[6]) * r2 + k[5]) * r2) /
                   (1.0 + ((k[4] * r2 + k[1]) * r2 + k[0]) * r2);
        double dx = 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x);
        double dy = k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y;
        x = (x0 - dx) * q;
        y = (y0 - dy) * q;
    }
    // P maps the ideal point homogeneously; with the identity the result stays in normalised
    // coordinates.
    double den = P[6] * x + P[7] * y + P[8];
    *ou = (float)((P[0] * x + P[1] * y + P[2]) / den);
    *ov = (float)((P[3] * x + P[4] * y + P[5]) / den);
}

} // namespace

void vz_calib_len_get_rectangles(const double *A, const double *coef, int n, const double *P,
                                 int w, int h, float inner[4], float outer[4])
{
    static const double ident[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double k[8];
    _coefs8(coef, n, k);
    if (!P)
        P = ident;

    // Infinite starting values let the first sample set each bound.
    float xmin = __builtin_inff(), xmax = -__builtin_inff();
    float ymin = __builtin_inff(), ymax = -__builtin_inff();
    float left = -__builtin_inff(), right = __builtin_inff();
    float top = -__builtin_inff(), bottom = __builtin_inff();
    // A 9x9 grid at j * w / 8 for j = 0..8, so for w = 640 gx runs 0, 80, ..., 640. outer is the
    // bounding box of all undistorted samples. inner takes the innermost of the left and right
    // columns and of the top and bottom rows.
    for (int i = 0; i <= 8; i++) {
        for (int j = 0; j <= 8; j++) {
            float gx = (float)j * (float)w * 0.125f;
            float gy = (float)i * (float)h * 0.125f;
            float x, y;
            _undistort_point(A, k, P, gx, gy, &x, &y);
            xmin = std::fmin(xmin, x);
            xmax = std::fmax(xmax, x);
            ymin = std::fmin(ymin, y);
            ymax = std::fmax(ymax, y);
            if (j == 0)
                left = std::fmax(left, x);
            if (j == 8)
                right = std::fmin(right, x);
            if (i == 0)
                top = std::fmax(top, y);
            if (i == 8)
                bottom = std::fmin(bottom, y);
        }
    }
    // Both rectangles are x, y, width, height; a null pointer skips that output.
    if (outer) {
        outer[0] = xmin;
        outer[1] = ymin;
        outer[2] = xmax - xmin;
        outer[3] = ymax - ymin;
    }
    if (inner) {
        inner[0] = left;
        inner[1] = top;
        inner[2] = right - left;
        inner[3] = bottom - top;
    }
}

int vz_lens_coef_count(const vz_calib_len_param_t *p)
{
    // An explicit count wins, capped at 16. Otherwise, for example, dcoef = {k1, k2, 0, 0, k3, 0,
    // ...} gives 5.
    if (p->n_dcoef)
        return p->n_dcoef > 16 ? 16 : (int)p->n_dcoef;
    /* Up to the last non-zero slot: a zero p1 must not hide k3. */
    int n = 0;
    for (int i = 0; i < 16; i++)
        if (p->dcoef[i] != 0.0)
            n = i + 1;
    return n;
}

void vz_lens_camera_matrix(const vz_calib_len_param_t *p, double A[9])
{
    // Row-major: fx and cx in the first row, fy and cy in the second.
    const double a[9] = {p->fx, 0, p->cx, 0, p->fy, p->cy, 0, 0, 1};
    memcpy(A, a, sizeof a);
}

void vz_lens_new_camera(const vz_calib_len_param_t *p, int n, int w, int h, double K[9],
                        int32_t roi[4])
{
    double A[9];
    vz_lens_camera_matrix(p, A);
    float inner[4], outer[4];
    vz_calib_len_get_rectangles(A, p->dcoef, n, nullptr, w, h, inner, outer);
    memcpy(K, A, sizeof A);
    // The first pass, with P null, gave outer in normalised coordinates. K maps that box onto
    // pixels 0 .. w-1 and 0 .. h-1: x = outer[0] goes to 0 and x = outer[0] + outer[2] to w-1. The
    // other entries stay those of A.
    K[0] = (double)((float)(w - 1) / outer[2]);
    K[2] = -K[0] * outer[0];
    K[4] = (double)((float)(h - 1) / outer[3]);
    K[5] = -K[4] * outer[1];

    // The second pass projects with K, so inner comes out in output pixels; roi rounds each value
    // by adding 0.5 before vz_d2i_trunc.
    vz_calib_len_get_rectangles(A, p->dcoef, n, K, w, h, inner, nullptr);
    for (int i = 0; i < 4; i++)
        roi[i] = vz_d2i_trunc((double)inner[i] + 0.5);
}

void vz_lens_source_row(const vz_calib_len_param_t *p, int n, const double Ki[9], int i, int w,
                        float *map_x, float *map_y)
{
    const double k1 = p->dcoef[0], k2 = p->dcoef[1], p1 = p->dcoef[2], p2 = p->dcoef[3];
    const double k3 = n > 4 ? p->dcoef[4] : 0.0, k4 = n > 5 ? p->dcoef[5] : 0.0;
    const double k5 = n > 6 ? p->dcoef[6] : 0.0, k6 = n > 7 ? p->dcoef[7] : 0.0;
    const double fx = p->fx, fy = p->fy, cx = p->cx, cy = p->cy;

    // Ki times (j, i, 1), row-major. Starting at j = 0 and adding Ki's first column at each step
    // gives each pixel's homogeneous point without a full product per pixel.
    double X = i * Ki[1] + Ki[2], Y = i * Ki[4] + Ki[5], W = i * Ki[7] + Ki[8];
    for (int j = 0; j < w; j++, X += Ki[0], Y += Ki[3], W += Ki[6]) {
        double iw = 1.0 / W;
        double x = X * iw, y = Y * iw;
        double x2 = x * x, y2 = y * y, r2 = x2 + y2, xy2 = 2.0 * x * y;
        // Forward model: the k1..k3 polynomial divided by the k4..k6 one, the inverse of the ratio
        // in _undistort_point, then the tangential terms and A. Coefficients past n read as 0; the
        // first four are always read.
        double q = (1.0 + ((k3 * r2 + k2) * r2 + k1) * r2) / (1.0 + ((k6 * r2 + k5) * r2 + k4) * r2);
        map_x[j] = (float)(fx * (x * q + p1 * xy2 + p2 * (r2 + 2.0 * x2)) + cx);
        map_y[j] = (float)(fy * (y * q + p1 * (r2 + 2.0 * y2) + p2 * xy2) + cy);
    }
}

int vz_calib_len_init_map(vz_calib_len_map_t *map, const vz_calib_len_param_t *param)
{
    if (!map || !param) {
        VZ_LOGE("[%s]null map or lens model\n");
        return -22;
    }
    // Re-initialising frees the old index map first, so on any failure below the map is left
    // uninitialised.
    if (map->initialised)
        vz_calib_len_uninit_map(map);

    const uint32_t w = param->img_w, h = param->img_h;
    VZ_LOGT("[%s] len map: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, n_dcoef=%d\n", param->cx,
            param->cy, param->fx, param->fy, w, h, (int)param->n_dcoef);
    for (uint32_t i = 0; i < param->n_dcoef && i < 16; i++)
        VZ_LOGT("[%s]          coef[%d]: %f\n", (int)i, param->dcoef[i]);

    // The 64-bit product keeps w * h from wrapping; the INT32_MAX cap keeps the int return value
    // positive.
    uint64_t count = (uint64_t)w * h;
    if (w < 2 || h < 2 || count > (uint64_t)INT32_MAX) {
        VZ_LOGE("[%s] wrong parameter:w/h=%u/%u\n", w, h);
        return -22;
    }
    // fx and fy are divisors in _undistort_point, so zero or non-finite values are refused.
    if (!(param->fx != 0.0 && std::isfinite(param->fx) && param->fy != 0.0 &&
          std::isfinite(param->fy))) {
        VZ_LOGE("[%s]wrong focal length fx/fy=%f/%f\n", param->fx, param->fy);
        return -22;
    }

    const int n = vz_lens_coef_count(param);
    uint32_t *index_map = (uint32_t *)malloc((size_t)count * sizeof(uint32_t));
    // Scratch for one row: w source x values, then w source y values.
    float *row = (float *)malloc((size_t)w * 2 * sizeof(float));
    if (!index_map || !row) {
        VZ_LOGE("[%s]malloc failed\n");
        free(index_map);
        free(row);
        return -12;
    }

    double K[9], Ki[9];
    int32_t roi[4];
    vz_lens_new_camera(param, n, (int)w, (int)h, K, roi);
    /* A singular new matrix (a degenerate lens model) leaves Ki as K: the
     * map then names no usable source rather than garbage. */
    memcpy(Ki, K, sizeof K);
    // vz_mat3_inverse works on column-major matrices. The inverse of a transpose is the transpose
    // of the inverse, so a row-major K yields a row-major Ki.
    vz_mat3_inverse(K, Ki);

    float *mx = row, *my = row + w;
    for (uint32_t i = 0; i < h; i++) {
        vz_lens_source_row(param, n, Ki, (int)i, (int)w, mx, my);
        uint32_t *out = index_map + (size_t)i * w;
        for (uint32_t j = 0; j < w; j++) {
            // Nearest source pixel: 12.6 becomes 13.1 and then 13. Sources off the image become
            // VZ_LEN_MAP_NONE; every other entry is the flat index r * w + c.
            int32_t c = vz_d2i_trunc((double)mx[j] + 0.5);
            int32_t r = vz_d2i_trunc((double)my[j] + 0.5);
            out[j] = (c >= 0 && (uint32_t)c < w && r >= 0 && (uint32_t)r < h)
                         ? (uint32_t)r * w + (uint32_t)c
                         : VZ_LEN_MAP_NONE;
        }
    }
    free(row);

    // The map is written only once every step has succeeded.
    map->index_map = index_map;
    map->count = (uint32_t)count;
    map->w = w;
    map->h = h;
    map->roi_x = roi[0];
    map->roi_y = roi[1];
    map->roi_w = roi[2];
    map->roi_h = roi[3];
    map->initialised = 1;
    // Success returns the pixel count; failures return -22 or -12.
    return (int)count;
}

int vz_calib_len_update_map(vz_calib_len_map_t *map, const vz_calib_len_param_t *param)
{
    // A null map goes straight to init, which reports -22.
    if (map)
        vz_calib_len_uninit_map(map);
    return vz_calib_len_init_map(map, param);
}

void vz_calib_len_uninit_map(vz_calib_len_map_t *map)
{
    // Clearing initialised makes a second call return at once.
    if (!map || !map->initialised)
        return;
    free(map->index_map);
    map->index_map = nullptr;
    map->initialised = 0;
}

namespace {

template <typename T>
uint32_t _undistort(const char *func, const vz_calib_len_map_t *map, T *dst, int dst_len,
                    const T *src, uint32_t w, uint32_t h, T invalid)
{
    // Returns 1 on success, and 0 with a log on a missing map or image or on a size mismatch.
    if (!map || !dst || !src || !map->initialised || !map->index_map) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]no lens map or image\n", func);
        return 0;
    }
    if (map->w != w || map->h != h) {
        vz_log(0, LOG_LEVEL_ERROR, "ERR",
               "[%s]Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", func, (int)map->w,
               (int)map->h, (int)w, (int)h);
        return 0;
    }
    const uint32_t count = map->count;
    // Writes min(dst_len, count) pixels; a zero or negative length returns 1 without writing.
    const size_t n = dst_len < 0 ? 0 : ((uint32_t)dst_len < count ? (size_t)dst_len : count);
    if (n == 0)
        return 1;

    T *out = dst;
    T *tmp = nullptr;
    // With dst equal to src, results go to a temporary, so each look-up still reads the unchanged
    // source.
    if (dst == src) {
        tmp = (T *)malloc((size_t)count * sizeof(T));
        if (!tmp) {
            vz_log(0, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", func);
            return 0;
        }
        out = tmp;
    }
    const uint32_t *idx = map->index_map;
    /* One compare covers both the "no source" mark and any entry outside
     * the image. */
    for (size_t i = 0; i < n; i++) {
        uint32_t s = idx[i];
        out[i] = s < count ? src[s] : invalid;
    }
    if (tmp) {
        memcpy(dst, tmp, n * sizeof(T));
        free(tmp);
    }
    return 1;
}

} // namespace

uint32_t vz_calib_len_undistort_f32(const vz_calib_len_map_t *map, float *dst, int dst_len,
                                    const float *src, uint32_t w, uint32_t h, float invalid)
{
    // Passes its own name on for the log messages.
    return _undistort(__func__, map, dst, dst_len, src, w, h, invalid);
}

uint32_t vz_calib_len_undistort_u16(const vz_calib_len_map_t *map, uint16_t *dst, int dst_len,
                                    const uint16_t *src, uint32_t w, uint32_t h, uint16_t invalid)
{
    return _undistort(__func__, map, dst, dst_len, src, w, h, invalid);
}
