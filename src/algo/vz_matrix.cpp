/*
 * 3x3 and 4x4 matrices (column-major). Results are formed in a local array
 * and copied out last, so a destination equal to an operand is safe.
 */
#include "algo/vz_matrix.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

double *_alloc(size_t n)
{
    // calloc zero-fills, so a create with null src gives a zero matrix; null is returned when
    // allocation fails.
    return (double *)calloc(n, sizeof(double));
}

/* Destination of a constructor or conversion: dst, or a new object. */
double *_out_new(double *dst, size_t n)
{
    // A newly allocated object belongs to the caller and is released with free.
    return dst ? dst : _alloc(n);
}

double *_put(double *dst, const double *r, size_t n)
{
    // dst must not be null: nothing is allocated here.
    memcpy(dst, r, n * sizeof(double));
    return dst;
}

/* m * R for a 3x3 rotation block R (row-major r[3*row + col]). */
double *_mul_rot(double *m, const double *r, double *dst)
{
    // With m column-major, out(row, c) = sum over k of m(row, k) * r[3k + c], which is m * R. m's
    // translation column is kept, and a null dst writes back into m.
    double out[16];
    for (int c = 0; c < 3; c++)
        for (int row = 0; row < 4; row++)
            out[4 * c + row] = m[row] * r[c] + m[4 + row] * r[3 + c] + m[8 + row] * r[6 + c];
    for (int row = 0; row < 4; row++)
        out[12 + row] = m[12 + row];
    return _put(dst ? dst : m, out, 16);
}

} // namespace

/* ---- mat3 ---- */

double *vz_mat3_create(const double *src)
{
    double *m = _alloc(9);
    if (m && src)
        memcpy(m, src, 9 * sizeof(double));
    return m;
}

double *vz_mat3_set(const double *src, double *dst)
{
    // Copies into an existing dst only.
    return _put(dst, src, 9);
}

double *vz_mat3_identity(double *dst)
{
    // A null dst allocates a new matrix; null is returned if that fails.
    dst = _out_new(dst, 9);
    if (!dst)
        return nullptr;
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return _put(dst, id, 9);
}

double *vz_mat3_to_mat4(const double *m, double *dst)
{
    // The 3x3 columns fill the upper-left block; the rest is taken from the identity.
    double out[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
    dst = _out_new(dst, 16);
    return dst ? _put(dst, out, 16) : nullptr;
}

double *vz_mat3_inverse(double *m, double *dst)
{
    double *out = dst ? dst : m;
    double m4[16];
    vz_mat3_to_mat4(m, m4);
    double inv[9];
    // Embeds m in a 4x4 and inverts its upper-left block. A singular m leaves out unchanged, and
    // out is returned in both cases. A caller that must detect this prepares out first, as
    // vz_calib_len_init_map does by copying K into Ki.
    if (vz_mat4_to_inverse_mat3(m4, inv))
        _put(out, inv, 9);
    return out;
}

double *vz_mat3_transpose(double *m, double *dst)
{
    double out[9] = {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
    return _put(dst ? dst : m, out, 9);
}

double *vz_mat3_multiply(double *a, const double *b, double *dst)
{
    double out[9];
    // out(r, c) = sum over k of a(r, k) * b(k, c) in column-major layout; a null dst overwrites a.
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            out[3 * c + r] = a[r] * b[3 * c] + a[3 + r] * b[3 * c + 1] + a[6 + r] * b[3 * c + 2];
    return _put(dst ? dst : a, out, 9);
}

/* ---- mat4 ---- */

double *vz_mat4_create(const double *src)
{
    double *m = _alloc(16);
    if (m && src)
        memcpy(m, src, 16 * sizeof(double));
    return m;
}

double *vz_mat4_set(const double *src, double *dst)
{
    return _put(dst, src, 16);
}

double *vz_mat4_identity(double *dst)
{
    dst = _out_new(dst, 16);
    if (!dst)
        return nullptr;
    const double id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return _put(dst, id, 16);
}

double *vz_mat4_transpose(double *m, double *dst)
{
    double out[16];
    // Swaps rows and columns; a null dst transposes in place.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            out[4 * c + r] = m[4 * r + c];
    return _put(dst ? dst : m, out, 16);
}

namespace {

/* The 2x2 sub-determinants shared by the determinant and the inverse. */
struct _minors {
    // b[0..5] are the 2x2 determinants of each pair of rows in columns 0 and 1 (m[0..7]); b[6..11]
    // are the same for columns 2 and 3 (m[8..15]).
    double b[12];
};

_minors _mat4_minors(const double *m)
{
    _minors s;
    s.b[0] = m[0] * m[5] - m[1] * m[4];
    s.b[1] = m[0] * m[6] - m[2] * m[4];
    s.b[2] = m[0] * m[7] - m[3] * m[4];
    s.b[3] = m[1] * m[6] - m[2] * m[5];
    s.b[4] = m[1] * m[7] - m[3] * m[5];
    s.b[5] = m[2] * m[7] - m[3] * m[6];
    s.b[6] = m[8] * m[13] - m[9] * m[12];
    s.b[7] = m[8] * m[14] - m[10] * m[12];
    s.b[8] = m[8] * m[15] - m[11] * m[12];
    s.b[9] = m[9] * m[14] - m[10] * m[13];
    s.b[10] = m[9] * m[15] - m[11] * m[13];
    s.b[11] = m[10] * m[15] - m[11] * m[14];
    return s;
}

double _minors_det(const _minors &s)
{
    const double *b = s.b;
    // Laplace expansion on the first two columns. Each minor of columns 0 and 1 is multiplied by
    // the minor of the complementary rows in columns 2 and 3, for example b[0] (rows 0 and 1) with
    // b[11] (rows 2 and 3).
    return b[0] * b[11] - b[1] * b[10] + b[2] * b[9] + b[3] * b[8] - b[4] * b[7] + b[5] * b[6];
}

} // namespace

double vz_mat4_determinant(const double *m)
{
    return _minors_det(_mat4_minors(m));
}

double *vz_mat4_inverse(double *m, double *dst)
{
    _minors s = _mat4_minors(m);
    double d = _minors_det(s);
    // Only an exactly zero determinant is refused; then null is returned and neither m nor dst is
    // written.
    if (d == 0.0)
        return nullptr;
    const double *b = s.b;
    // Each entry is a cofactor built from the shared minors and divided by d through k.
    double k = 1.0 / d;
    double out[16];
    out[0] = (m[5] * b[11] - m[6] * b[10] + m[7] * b[9]) * k;
    out[1] = (-m[1] * b[11] + m[2] * b[10] - m[3] * b[9]) * k;
    out[2] = (m[13] * b[5] - m[14] * b[4] + m[15] * b[3]) * k;
    out[3] = (-m[9] * b[5] + m[10] * b[4] - m[11] * b[3]) * k;
    out[4] = (-m[4] * b[11] + m[6] * b[8] - m[7] * b[7]) * k;
    out[5] = (m[0] * b[11] - m[2] * b[8] + m[3] * b[7]) * k;
    out[6] = (-m[12] * b[5] + m[14] * b[2] - m[15] * b[1]) * k;
    out[7] = (m[8] * b[5] - m[10] * b[2] + m[11] * b[1]) * k;
    out[8] = (m[4] * b[10] - m[5] * b[8] + m[7] * b[6]) * k;
    out[9] = (-m[0] * b[10] + m[1] * b[8] - m[3] * b[6]) * k;
    out[10] = (m[12] * b[4] - m[13] * b[2] + m[15] * b[0]) * k;
    out[11] = (-m[8] * b[4] + m[9] * b[2] - m[11] * b[0]) * k;
    out[12] = (-m[4] * b[9] + m[5] * b[7] - m[6] * b[6]) * k;
    out[13] = (m[0] * b[9] - m[1] * b[7] + m[2] * b[6]) * k;
    out[14] = (-m[12] * b[3] + m[13] * b[1] - m[14] * b[0]) * k;
    out[15] = (m[8] * b[3] - m[9] * b[1] + m[10] * b[0]) * k;
    return _put(dst ? dst : m, out, 16);
}

double *vz_mat4_to_inverse_mat3(const double *m, double *dst)
{
    /* a(r, c) = m[4r + c]: with this reading the result below, stored in
     * order, is the inverse in the same column-major layout as m. */
    const double a00 = m[0], a01 = m[1], a02 = m[2];
    const double a10 = m[4], a11 = m[5], a12 = m[6];
    const double a20 = m[8], a21 = m[9], a22 = m[10];
    // b0..b2 are the cofactors of a00, a01 and a02; d expands along that row.
    const double b0 = a11 * a22 - a21 * a12;
    const double b1 = a20 * a12 - a10 * a22;
    const double b2 = a10 * a21 - a20 * a11;
    const double d = a00 * b0 + a01 * b1 + a02 * b2;
    // On a zero determinant, null is returned before anything is allocated.
    if (d == 0.0)
        return nullptr;
    const double k = 1.0 / d;
    double out[9] = {b0 * k,
                     (a21 * a02 - a01 * a22) * k,
                     (a01 * a12 - a11 * a02) * k,
                     b1 * k,
                     (a00 * a22 - a20 * a02) * k,
                     (a10 * a02 - a00 * a12) * k,
                     b2 * k,
                     (a20 * a01 - a00 * a21) * k,
                     (a00 * a11 - a10 * a01) * k};
    dst = _out_new(dst, 9);
    return dst ? _put(dst, out, 9) : nullptr;
}

double *vz_mat4_to_rotation_mat(const double *m, double *dst)
{
    double out[16];
    // Keeps the first three columns, their bottom-row entries included, and replaces the
    // translation column with 0, 0, 0, 1.
    memcpy(out, m, 12 * sizeof(double));
    out[12] = out[13] = out[14] = 0.0;
    out[15] = 1.0;
    dst = _out_new(dst, 16);
    return dst ? _put(dst, out, 16) : nullptr;
}

double *vz_mat4_to_mat3(const double *m, double *dst)
{
    // Columns 0..2 of the upper-left block, with row 3 and column 3 dropped.
    double out[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    dst = _out_new(dst, 9);
    return dst ? _put(dst, out, 9) : nullptr;
}

double *vz_mat4_multiply(double *a, const double *b, double *dst)
{
    double out[16];
    // Column-major product; a null dst overwrites a.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            out[4 * c + r] = a[r] * b[4 * c] + a[4 + r] * b[4 * c + 1] + a[8 + r] * b[4 * c + 2] +
                             a[12 + r] * b[4 * c + 3];
    return _put(dst ? dst : a, out, 16);
}

double *vz_mat4_multiply_vec3(const double *m, double *v, double *dst)
{
    // v is taken as a point with w = 1, so the translation column is added; only the first three
    // rows are formed.
    double out[3];
    for (int r = 0; r < 3; r++)
        out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r];
    return _put(dst ? dst : v, out, 3);
}

double *vz_mat4_multiply_vec4(const double *m, double *v, double *dst)
{
    double out[4];
    // Full product, with v[3] scaling the translation column; a null dst overwrites v.
    for (int r = 0; r < 4; r++)
        out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r] * v[3];
    return _put(dst ? dst : v, out, 4);
}

double *vz_mat4_translate(double *m, const double *v, double *dst)
{
    double out[16];
    memcpy(out, m, 12 * sizeof(double));
    // Product m * T(v): the first three columns stay, and the new translation column is m * (v,
    // 1). Example: an identity m with v = (1, 2, 3) gives column 3 = (1, 2, 3, 1).
    for (int r = 0; r < 4; r++)
        out[12 + r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r];
    return _put(dst ? dst : m, out, 16);
}

double *vz_mat4_scale(double *m, const double *v, double *dst)
{
    double out[16];
    // m * diag(v0, v1, v2, 1): column c is scaled by v[c], and the translation column is kept.
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 4; r++)
            out[4 * c + r] = m[4 * c + r] * v[c];
    for (int r = 0; r < 4; r++)
        out[12 + r] = m[12 + r];
    return _put(dst ? dst : m, out, 16);
}

double *vz_mat4_rotate(double *m, double angle, const double *axis, double *dst)
{
    double x = axis[0], y = axis[1], z = axis[2];
    double len = std::sqrt(x * x + y * y + z * z);
    // A zero axis returns null without writing; otherwise the axis is normalised, skipping the
    // division when it is already unit length.
    if (len == 0.0)
        return nullptr;
    if (len != 1.0) {
        x /= len;
        y /= len;
        z /= len;
    }
    // angle is in radians (std::sin and std::cos). R is the axis-angle rotation written row-major,
    // the layout _mul_rot reads.
    double s = std::sin(angle), c = std::cos(angle), t = 1.0 - c;
    const double r[9] = {x * x * t + c,     x * y * t - z * s, x * z * t + y * s,
                         y * x * t + z * s, y * y * t + c,     y * z * t - x * s,
                         z * x * t - y * s, z * y * t + x * s, z * z * t + c};
    return _mul_rot(m, r, dst);
}

double *vz_mat4_rotate_x(double *m, double angle, double *dst)
{
    double s = std::sin(angle), c = std::cos(angle);
    // Row-major rotation about x: row 1 is (0, c, -s) and row 2 is (0, s, c).
    const double r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    return _mul_rot(m, r, dst);
}

double *vz_mat4_rotate_y(double *m, double angle, double *dst)
{
    double s = std::sin(angle), c = std::cos(angle);
    const double r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
    return _mul_rot(m, r, dst);
}

double *vz_mat4_rotate_z(double *m, double angle, double *dst)
{
    double s = std::sin(angle), c = std::cos(angle);
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    return _mul_rot(m, r, dst);
}

double *vz_mat4_frustum(double left, double right, double bottom, double top, double near_,
                        double far_, double *dst)
{
    double rl = right - left, tb = top - bottom, fn = far_ - near_;
    double out[16] = {};
    // Column-major perspective matrix: out[11] = -1 puts -1 in row 3 of column 2, so w becomes -z,
    // and out[14] is the depth term of the translation column.
    out[0] = 2.0 * near_ / rl;
    out[5] = 2.0 * near_ / tb;
    out[8] = (right + left) / rl;
    out[9] = (top + bottom) / tb;
    out[10] = -(far_ + near_) / fn;
    out[11] = -1.0;
    out[14] = -(2.0 * far_ * near_) / fn;
    dst = _out_new(dst, 16);
    return dst ? _put(dst, out, 16) : nullptr;
}

double *vz_mat4_perspective(double fovy, double aspect, double near_, double far_, double *dst)
{
    // fovy is in degrees, and fovy * pi / 360 is half of it in radians. Example: fovy = 90 with
    // near 1 gives t = tan(45 degrees) = 1 and r = aspect.
    double t = near_ * std::tan(fovy * M_PI / 360.0);
    double r = t * aspect;
    return vz_mat4_frustum(-r, r, -t, t, near_, far_, dst);
}

double *vz_mat4_ortho(double left, double right, double bottom, double top, double near_,
                      double far_, double *dst)
{
    double rl = right - left, tb = top - bottom, fn = far_ - near_;
    double out[16] = {};
    // Scales each axis by 2 over its extent and moves the box centre to the origin; depth is
    // negated as in the frustum.
    out[0] = 2.0 / rl;
    out[5] = 2.0 / tb;
    out[10] = -2.0 / fn;
    out[12] = -(left + right) / rl;
    out[13] = -(top + bottom) / tb;
    out[14] = -(far_ + near_) / fn;
    out[15] = 1.0;
    dst = _out_new(dst, 16);
    return dst ? _put(dst, out, 16) : nullptr;
}

namespace {

/* v / |v|, or zero for a zero-length v. */
void _unit(double *v)
{
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len == 0.0) {
        v[0] = v[1] = v[2] = 0.0;
        return;
    }
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
}

void _cross(const double *a, const double *b, double *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

} // namespace

double *vz_mat4_look_at(const double *eye, const double *center, const double *up, double *dst)
{
    // Equal eye and center give the identity, allocated when dst is null.
    if (eye[0] == center[0] && eye[1] == center[1] && eye[2] == center[2])
        return vz_mat4_identity(dst);
    // z points from center to eye; x = up cross z and y = z cross x, each normalised. If up is
    // parallel to z, x comes out zero and so does y.
    double z[3] = {eye[0] - center[0], eye[1] - center[1], eye[2] - center[2]};
    _unit(z);
    double x[3], y[3];
    _cross(up, z, x);
    _unit(x);
    _cross(z, x, y);
    _unit(y);
    // Column-major: the rows of the rotation are x, y and z. The translation column is minus that
    // rotation applied to eye, so eye maps to the origin.
    double out[16] = {x[0], y[0], z[0], 0, x[1], y[1], z[1], 0, x[2], y[2], z[2], 0,
                      -(x[0] * eye[0] + x[1] * eye[1] + x[2] * eye[2]),
                      -(y[0] * eye[0] + y[1] * eye[1] + y[2] * eye[2]),
                      -(z[0] * eye[0] + z[1] * eye[1] + z[2] * eye[2]),
                      1};
    dst = _out_new(dst, 16);
    return dst ? _put(dst, out, 16) : nullptr;
}

double *vz_mat4_from_rotation_translation(const double *quat, const double *vec, double *dst)
{
    double out[16];
    // Rotation from vz_quat_to_mat4; entries 12..14, the translation column, are then set from
    // vec.
    vz_quat_to_mat4(quat, out);
    out[12] = vec[0];
    out[13] = vec[1];
    out[14] = vec[2];
    dst = _out_new(dst, 16);
    return dst ? _put(dst, out, 16) : nullptr;
}
