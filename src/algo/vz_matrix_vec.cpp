/*
 * Quaternions (x, y, z, w), 3-vectors, unprojection and the text printers
 * of the matrix library.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/vz_matrix.h"

namespace {

// Allocates n zeroed doubles and copies src into them when src is given. A null src leaves the
// zeros. A failed calloc returns null and nothing is copied. The caller frees the block with free.
double *_alloc_copy(const double *src, size_t n)
{
    double *v = (double *)calloc(n, sizeof(double));
    if (v && src)
        memcpy(v, src, n * sizeof(double));
    return v;
}

// Copies n results into dst and returns dst. Every caller builds its result in a local array
// first, so dst may be the same memory as one of the inputs.
double *_put(double *dst, const double *r, size_t n)
{
    memcpy(dst, r, n * sizeof(double));
    return dst;
}

} // namespace

/* ---- quat ---- */

double *vz_quat_create(const double *src)
{
    return _alloc_copy(src, 4);
}

double *vz_quat_set(const double *src, double *dst)
{
    return _put(dst, src, 4);
}

double *vz_quat_calculate_w(double *q, double *dst)
{
    // Rebuilds w from x, y and z as the negative root of 1 - x² - y² - z². fabs keeps an xyz
    // slightly longer than one from giving NaN. Example: (0.6, 0, 0) gives w = -0.8.
    double out[4] = {q[0], q[1], q[2], -std::sqrt(std::fabs(1.0 - q[0] * q[0] - q[1] * q[1] - q[2] * q[2]))};
    // With dst null, the result overwrites q in place. The same rule holds for every function
    // below that takes an optional dst.
    return _put(dst ? dst : q, out, 4);
}

double vz_quat_dot(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

double *vz_quat_inverse(double *q, double *dst)
{
    // The inverse is the conjugate divided by the squared length. Example: (0, 0, 0, 2) gives d =
    // 4, k = 0.25 and the result (0, 0, 0, 0.5).
    double d = vz_quat_dot(q, q);
    /* A zero quaternion has no inverse; give zero rather than infinities. */
    double k = d == 0.0 ? 0.0 : 1.0 / d;
    double out[4] = {-q[0] * k, -q[1] * k, -q[2] * k, q[3] * k};
    return _put(dst ? dst : q, out, 4);
}

double *vz_quat_conjugate(double *q, double *dst)
{
    double out[4] = {-q[0], -q[1], -q[2], q[3]};
    return _put(dst ? dst : q, out, 4);
}

double vz_quat_length(const double *q)
{
    return std::sqrt(vz_quat_dot(q, q));
}

double *vz_quat_normalize(double *q, double *dst)
{
    double len = vz_quat_length(q);
    double out[4] = {0, 0, 0, 0};
    // A zero-length quaternion gives the zero quaternion instead of dividing by zero.
    if (len != 0.0)
        for (int i = 0; i < 4; i++)
            out[i] = q[i] / len;
    return _put(dst ? dst : q, out, 4);
}

double *vz_quat_multiply(double *a, const double *b, double *dst)
{
    const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
    const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
    // Hamilton product a·b with w in slot 3. All eight inputs are read into locals first, so dst
    // may alias a or b.
    double out[4] = {aw * bx + ax * bw + ay * bz - az * by, aw * by + ay * bw + az * bx - ax * bz,
                     aw * bz + az * bw + ax * by - ay * bx, aw * bw - ax * bx - ay * by - az * bz};
    return _put(dst ? dst : a, out, 4);
}

double *vz_quat_multiply_vec3(const double *q, double *v, double *dst)
{
    double qv[4] = {v[0], v[1], v[2], 0.0};
    double t[4], conj[4];
    // Computes q·(v,0)·conj(q) and keeps only x, y and z. For a unit q this is a rotation.
    // Otherwise the result is also scaled by the squared length. t is both input and output of the
    // second product, which works because of the local copies.
    vz_quat_multiply((double *)q, qv, t);
    vz_quat_conjugate((double *)q, conj);
    vz_quat_multiply(t, conj, t);
    return _put(dst ? dst : v, t, 3);
}

namespace {

/* Row-major 3x3 rotation of a unit quaternion. */
void _quat_rot(const double *q, double r[9])
{
    // A non-unit q gives a matrix that is not a pure rotation.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    r[0] = 1 - 2 * (y * y + z * z);
    r[1] = 2 * (x * y - w * z);
    r[2] = 2 * (x * z + w * y);
    r[3] = 2 * (x * y + w * z);
    r[4] = 1 - 2 * (x * x + z * z);
    r[5] = 2 * (y * z - w * x);
    r[6] = 2 * (x * z - w * y);
    r[7] = 2 * (y * z + w * x);
    r[8] = 1 - 2 * (x * x + y * y);
}

} // namespace

double *vz_quat_to_mat3(const double *q, double *dst)
{
    double r[9];
    _quat_rot(q, r);
    // Transposes the row-major r, so out holds the matrix column by column: r[0], r[3], r[6] form
    // the first column.
    double out[9] = {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    // With dst null, a new zeroed block is allocated, which the caller frees. If that allocation
    // fails, nullptr is returned.
    if (!dst && !(dst = (double *)calloc(9, sizeof(double))))
        return nullptr;
    return _put(dst, out, 9);
}

double *vz_quat_to_mat4(const double *q, double *dst)
{
    double r[9];
    _quat_rot(q, r);
    // Same column-by-column layout as the 3x3, padded so that the last row and column are (0, 0,
    // 0, 1).
    double out[16] = {r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, r[2], r[5], r[8], 0, 0, 0, 0, 1};
    if (!dst && !(dst = (double *)calloc(16, sizeof(double))))
        return nullptr;
    return _put(dst, out, 16);
}

double *vz_quat_slerp(double *a, const double *b, double t, double *dst)
{
    double *out = dst ? dst : a;
    double c = vz_quat_dot(a, b);
    // A dot product of magnitude one or more means a equals b up to sign. The result is then a
    // unchanged, copied only when the output is elsewhere.
    if (std::fabs(c) >= 1.0) {
        if (out != a)
            _put(out, a, 4);
        return out;
    }
    double theta = std::acos(c);
    double s = std::sqrt(1.0 - c * c);
    double r[4];
    // When the sine of the angle is below 0.001, the result is the even blend of a and b, whatever
    // t is.
    if (std::fabs(s) < 0.001) {
        for (int i = 0; i < 4; i++)
            r[i] = a[i] * 0.5 + b[i] * 0.5;
    } else {
        // Weights are sin((1-t)θ)/sinθ and sin(tθ)/sinθ. Example: c = 0 gives θ = 90° and s = 1;
        // with t = 0.5, ka = kb ≈ 0.707.
        double ka = std::sin((1.0 - t) * theta) / s, kb = std::sin(t * theta) / s;
        for (int i = 0; i < 4; i++)
            r[i] = a[i] * ka + b[i] * kb;
    }
    return _put(out, r, 4);
}

/* ---- vec3 ---- */

double *vz_vec3_create(const double *src)
{
    return _alloc_copy(src, 3);
}

double *vz_vec3_set(const double *src, double *dst)
{
    return _put(dst, src, 3);
}

double *vz_vec3_add(double *a, const double *b, double *dst)
{
    double out[3] = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    return _put(dst ? dst : a, out, 3);
}

double *vz_vec3_subtract(double *a, const double *b, double *dst)
{
    double out[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return _put(dst ? dst : a, out, 3);
}

double *vz_vec3_multiply(double *a, const double *b, double *dst)
{
    double out[3] = {a[0] * b[0], a[1] * b[1], a[2] * b[2]};
    return _put(dst ? dst : a, out, 3);
}

double *vz_vec3_negate(double *v, double *dst)
{
    double out[3] = {-v[0], -v[1], -v[2]};
    return _put(dst ? dst : v, out, 3);
}

double *vz_vec3_scale(double *v, double s, double *dst)
{
    double out[3] = {v[0] * s, v[1] * s, v[2] * s};
    return _put(dst ? dst : v, out, 3);
}

double *vz_vec3_normalize(double *v, double *dst)
{
    double len = vz_vec3_length(v);
    double out[3] = {0, 0, 0};
    // A vector of length exactly 1.0 is copied unchanged. A zero vector stays zero.
    if (len == 1.0)
        memcpy(out, v, sizeof out);
    else if (len != 0.0)
        for (int i = 0; i < 3; i++)
            out[i] = v[i] / len;
    return _put(dst ? dst : v, out, 3);
}

double *vz_vec3_cross(double *a, const double *b, double *dst)
{
    double out[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                     a[0] * b[1] - a[1] * b[0]};
    return _put(dst ? dst : a, out, 3);
}

double vz_vec3_length(const double *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double vz_vec3_dot(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double *vz_vec3_direction(double *a, const double *b, double *dst)
{
    // Unit vector pointing from b toward a. Coincident points give the zero vector.
    double out[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    double len = vz_vec3_length(out);
    for (int i = 0; i < 3; i++)
        out[i] = len == 0.0 ? 0.0 : out[i] / len;
    return _put(dst ? dst : a, out, 3);
}

double *vz_vec3_lerp(double *a, const double *b, double t, double *dst)
{
    // t = 0 gives a and t = 1 gives b. Values of t outside [0, 1] extrapolate.
    double out[3] = {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
    return _put(dst ? dst : a, out, 3);
}

double vz_vec3_dist(const double *a, const double *b)
{
    double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return vz_vec3_length(d);
}

double *vz_vec3_unproject(double *v, const double *view, const double *proj,
                          const double *viewport, double *dst)
{
    // Maps window coordinates to normalised device coordinates in [-1, 1]. viewport holds x, y,
    // width and height, and v[2] is a depth in [0, 1]. Example: viewport (0, 0, 640, 480) and v =
    // (320, 240, 0.5) give n = (0, 0, 0, 1).
    double n[4] = {2.0 * (v[0] - viewport[0]) / viewport[2] - 1.0,
                   2.0 * (v[1] - viewport[1]) / viewport[3] - 1.0, 2.0 * v[2] - 1.0, 1.0};
    double m[16];
    // Combines proj and view in m with vz_mat4_multiply, then inverts m in place. If
    // vz_mat4_inverse rejects it, nullptr is returned and v and dst are untouched.
    vz_mat4_set(proj, m);
    vz_mat4_multiply(m, view, m);
    if (!vz_mat4_inverse(m, m))
        return nullptr;
    vz_mat4_multiply_vec4(m, n, n);
    // Perspective divide. A homogeneous w of zero returns nullptr.
    if (n[3] == 0.0)
        return nullptr;
    double out[3] = {n[0] / n[3], n[1] / n[3], n[2] / n[3]};
    return _put(dst ? dst : v, out, 3);
}

/* ---- text ---- */

namespace {

int _str(const double *v, int n, char *buf, size_t size)
{
    // With no buffer, snprintf writes into a one-byte scratch, so the lengths are still counted.
    char tmp[1];
    if (!buf || size == 0) {
        buf = tmp;
        size = 1;
    }
    size_t pos = 0;
    int total = 0;
    for (int i = 0; i < n; i++) {
        // snprintf reports the untruncated length of each piece.
        int k = snprintf(buf + pos, size - pos, "%s%f", i ? ", " : "[", v[i]);
        if (k < 0)
            return -1;
        total += k;
        // pos follows the running total while it fits. After that it stays at size-1, so later
        // calls write only the terminating NUL but still add to the count.
        pos = (size_t)total < size ? (size_t)total : size - 1;
    }
    int k = snprintf(buf + pos, size - pos, "]");
    // As with snprintf, the full length without the NUL is returned, and the text is truncated
    // when that length is size or more. Example: vec3 (1, 2, 3) prints "[1.000000, 2.000000,
    // 3.000000]" and returns 30.
    return k < 0 ? -1 : total + k;
}

} // namespace

int vz_vec3_str(const double *v, char *buf, size_t size)
{
    return _str(v, 3, buf, size);
}

int vz_quat_str(const double *q, char *buf, size_t size)
{
    return _str(q, 4, buf, size);
}

int vz_mat3_str(const double *m, char *buf, size_t size)
{
    // The nine values are printed as one flat list in storage order.
    return _str(m, 9, buf, size);
}

int vz_mat4_str(const double *m, char *buf, size_t size)
{
    return _str(m, 16, buf, size);
}
