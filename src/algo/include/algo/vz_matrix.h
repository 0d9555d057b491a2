/*
 * A small double-precision library of 3-vectors, quaternions (x, y, z, w
 * with w the scalar part), and 3x3 and 4x4 matrices, internal to the
 * library. Matrices are column-major: element (row r, column c) of a mat3
 * is at 3*c + r, of a mat4 at 4*c + r; a mat4's translation is at 12..14.
 *
 * Operands come first, the destination last, and the destination pointer is
 * returned. A null destination means: for constructors, conversions and the
 * projection builders, a new zero-filled heap object (released with free);
 * for arithmetic, the first operand. The destination may be the first
 * operand. Operations that can fail (singular matrix, zero rotation axis,
 * zero homogeneous coordinate, no memory) return null and leave the
 * destination as it was.
 */
#ifndef VZ_MATRIX_H
#define VZ_MATRIX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- mat3 ---- */
double *vz_mat3_create(const double *src);
double *vz_mat3_set(const double *src, double *dst);
double *vz_mat3_identity(double *dst);
double *vz_mat3_to_mat4(const double *m, double *dst);
/* Inverse of m into dst (null: into m). A singular m leaves the destination
 * unchanged; the destination pointer is returned in either case. */
double *vz_mat3_inverse(double *m, double *dst);
double *vz_mat3_transpose(double *m, double *dst);
double *vz_mat3_multiply(double *a, const double *b, double *dst);

/* ---- mat4 ---- */
double *vz_mat4_create(const double *src);
double *vz_mat4_set(const double *src, double *dst);
double *vz_mat4_identity(double *dst);
double *vz_mat4_transpose(double *m, double *dst);
double vz_mat4_determinant(const double *m);
double *vz_mat4_inverse(double *m, double *dst);
/* Inverse of the upper-left 3x3 block; null when its determinant is 0. */
double *vz_mat4_to_inverse_mat3(const double *m, double *dst);
double *vz_mat4_to_rotation_mat(const double *m, double *dst);
double *vz_mat4_to_mat3(const double *m, double *dst);
double *vz_mat4_multiply(double *a, const double *b, double *dst);
double *vz_mat4_multiply_vec3(const double *m, double *v, double *dst);
double *vz_mat4_multiply_vec4(const double *m, double *v, double *dst);
double *vz_mat4_translate(double *m, const double *v, double *dst);
double *vz_mat4_scale(double *m, const double *v, double *dst);
double *vz_mat4_rotate(double *m, double angle, const double *axis, double *dst);
double *vz_mat4_rotate_x(double *m, double angle, double *dst);
double *vz_mat4_rotate_y(double *m, double angle, double *dst);
double *vz_mat4_rotate_z(double *m, double angle, double *dst);
double *vz_mat4_frustum(double left, double right, double bottom, double top, double near_,
                        double far_, double *dst);
double *vz_mat4_perspective(double fovy, double aspect, double near_, double far_, double *dst);
double *vz_mat4_ortho(double left, double right, double bottom, double top, double near_,
                      double far_, double *dst);
double *vz_mat4_look_at(const double *eye, const double *center, const double *up, double *dst);
double *vz_mat4_from_rotation_translation(const double *quat, const double *vec, double *dst);

/* ---- quat ---- */
double *vz_quat_create(const double *src);
double *vz_quat_set(const double *src, double *dst);
double *vz_quat_calculate_w(double *q, double *dst);
double vz_quat_dot(const double *a, const double *b);
double *vz_quat_inverse(double *q, double *dst);
double *vz_quat_conjugate(double *q, double *dst);
double vz_quat_length(const double *q);
double *vz_quat_normalize(double *q, double *dst);
double *vz_quat_multiply(double *a, const double *b, double *dst);
double *vz_quat_multiply_vec3(const double *q, double *v, double *dst);
double *vz_quat_to_mat3(const double *q, double *dst);
double *vz_quat_to_mat4(const double *q, double *dst);
double *vz_quat_slerp(double *a, const double *b, double t, double *dst);

/* ---- vec3 ---- */
double *vz_vec3_create(const double *src);
double *vz_vec3_set(const double *src, double *dst);
double *vz_vec3_add(double *a, const double *b, double *dst);
double *vz_vec3_subtract(double *a, const double *b, double *dst);
double *vz_vec3_multiply(double *a, const double *b, double *dst);
double *vz_vec3_negate(double *v, double *dst);
double *vz_vec3_scale(double *v, double s, double *dst);
double *vz_vec3_normalize(double *v, double *dst);
double *vz_vec3_cross(double *a, const double *b, double *dst);
double vz_vec3_length(const double *v);
double vz_vec3_dot(const double *a, const double *b);
double *vz_vec3_direction(double *a, const double *b, double *dst);
double *vz_vec3_lerp(double *a, const double *b, double t, double *dst);
double vz_vec3_dist(const double *a, const double *b);
/* Window coordinates (x, y, depth) back to object space through the view
 * and projection matrices and the viewport (x, y, width, height). */
double *vz_vec3_unproject(double *v, const double *view, const double *proj,
                          const double *viewport, double *dst);

/* ---- text ----
 * "[%f, %f, ...]" in storage order into buf of 'size' bytes (cut and
 * terminated when it does not fit); result: the length of the whole text. */
int vz_vec3_str(const double *v, char *buf, size_t size);
int vz_quat_str(const double *q, char *buf, size_t size);
int vz_mat3_str(const double *m, char *buf, size_t size);
int vz_mat4_str(const double *m, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
