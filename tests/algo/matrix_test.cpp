// Matrix library: inverses against the identity on random matrices, the
// published OpenGL formulas (gluPerspective, gluLookAt) and the unproject
// round trip, quaternions against their rotation matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "algo/vz_matrix.h"

namespace {

// Column-major element (r, c).
double at3(const double *m, int r, int c) { return m[3 * c + r]; }
// Column-major element (r, c) of a 4 x 4 matrix, as at3 does for 3 x 3.
double at4(const double *m, int r, int c) { return m[4 * c + r]; }

TEST(Matrix, InverseTimesMatrixIsIdentity)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-10, 10);
    // Entries drawn from [-10, 10] under the fixed seed give well-conditioned matrices, so both
    // inverses succeed.
    for (int t = 0; t < 200; t++) {
        double m3[9], i3[9], p3[9], m4[16], i4[16], p4[16];
        for (double &v : m3)
            v = d(rng);
        for (double &v : m4)
            v = d(rng);
        vz_mat3_inverse(m3, i3);
        vz_mat3_multiply(i3, m3, p3);
        // Only the 4 x 4 inverse signals failure by returning null, so a non-null result is
        // required here.
        ASSERT_NE(vz_mat4_inverse(m4, i4), nullptr);
        vz_mat4_multiply(i4, m4, p4);
        // r == c converts to 1 on the diagonal and 0 elsewhere.
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                ASSERT_NEAR(at3(p3, r, c), r == c, 1e-9) << t;
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                ASSERT_NEAR(at4(p4, r, c), r == c, 1e-9) << t;
        // the determinant of the inverse is the reciprocal
        ASSERT_NEAR(vz_mat4_determinant(m4) * vz_mat4_determinant(i4), 1.0, 1e-9);
    }
}

TEST(Matrix, CameraMatrixInverseInPlace)
{
    // Row-major camera matrix read as column-major: the inverse is the same
    // array either way, since transposition and inversion commute.
    const double fx = 500, fy = 400, cx = 320, cy = 240;
    double A[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
    // A null destination inverts in place and returns the input pointer.
    EXPECT_EQ(vz_mat3_inverse(A, nullptr), A);
    // The inverse of [fx 0 cx; 0 fy cy; 0 0 1]; for example -cx / fx = -0.64 and -cy / fy = -0.6.
    const double want[9] = {1 / fx, 0, -cx / fx, 0, 1 / fy, -cy / fy, 0, 0, 1};
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(A[i], want[i], 1e-15) << i;
}

TEST(Matrix, SingularInputsFailCleanly)
{
    // The second column is twice the first, so the determinant is 0.
    double s3[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    double dst[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The 3 x 3 inverse cannot signal failure through its return value: it returns dst either way
    // and leaves it unwritten.
    EXPECT_EQ(vz_mat3_inverse(s3, dst), dst); // pointer returned, contents kept
    EXPECT_EQ(dst[0], 9);
    double m4[16];
    // Embedding the singular matrix in a 4 x 4 makes the combined inverse-to-3 x 3 return null.
    vz_mat3_to_mat4(s3, m4);
    EXPECT_EQ(vz_mat4_to_inverse_mat3(m4, nullptr), nullptr);
    double z4[16] = {};
    EXPECT_EQ(vz_mat4_inverse(z4, nullptr), nullptr);
    double axis[3] = {0, 0, 0};
    double id[16];
    vz_mat4_identity(id);
    // A zero-length axis is refused, and id is left as the identity.
    EXPECT_EQ(vz_mat4_rotate(id, 1.0, axis, nullptr), nullptr);
    EXPECT_EQ(id[0], 1);
}

TEST(Matrix, PerspectiveIsGluPerspective)
{
    // gluPerspective: f = cot(fovy / 2); [f/aspect 0 0 0; 0 f 0 0;
    // 0 0 (far+near)/(near-far) 2 far near/(near-far); 0 0 -1 0]
    const double fovy = 60, aspect = 4.0 / 3, n = 0.5, f = 100;
    // With no destination, the result is a newly allocated array that the caller releases with
    // free.
    double *m = vz_mat4_perspective(fovy, aspect, n, f, nullptr);
    ASSERT_NE(m, nullptr);
    // fovy is in degrees, so fovy * pi / 360 is half the angle in radians. For 60 that is 30
    // degrees, giving ct of about 1.732.
    const double ct = 1 / std::tan(fovy * M_PI / 360);
    // want is written row by row, and at4 maps it onto the column-major result.
    const double want[4][4] = {{ct / aspect, 0, 0, 0},
                               {0, ct, 0, 0},
                               {0, 0, (f + n) / (n - f), 2 * f * n / (n - f)},
                               {0, 0, -1, 0}};
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(at4(m, r, c), want[r][c], 1e-12) << r << "," << c;
    free(m);
}

TEST(Matrix, LookAtIsGluLookAt)
{
    // gluLookAt: f = normalise(center - eye), s = f x normalise(up),
    // u = s x f; rows s, u, -f, then translation by -eye.
    const double eye[3] = {1, 2, 3}, center[3] = {-2, 0.5, -1}, up[3] = {0.1, 1, 0};
    double *m = vz_mat4_look_at(eye, center, up, nullptr);
    ASSERT_NE(m, nullptr);
    double f[3] = {center[0] - eye[0], center[1] - eye[1], center[2] - eye[2]};
    double fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (double &v : f)
        v /= fl;
    double ul = std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    const double un[3] = {up[0] / ul, up[1] / ul, up[2] / ul};
    double s[3] = {f[1] * un[2] - f[2] * un[1], f[2] * un[0] - f[0] * un[2], f[0] * un[1] - f[1] * un[0]};
    double sl = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    for (double &v : s)
        v /= sl;
    const double u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    const double *rows[3] = {s, u, f};
    for (int r = 0; r < 3; r++) {
        // The third row is -f, and each row's translation is minus that row dotted with eye.
        const double sign = r == 2 ? -1 : 1;
        double tr = 0;
        for (int c = 0; c < 3; c++) {
            EXPECT_NEAR(at4(m, r, c), sign * rows[r][c], 1e-12);
            tr -= sign * rows[r][c] * eye[c];
        }
        EXPECT_NEAR(at4(m, r, 3), tr, 1e-12);
    }
    free(m);
    // Eye on the centre: identity.
    double *idm = vz_mat4_look_at(eye, eye, up, nullptr);
    // i % 5 == 0 selects the diagonal indices 0, 5, 10, 15.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(idm[i], i % 5 == 0 ? 1 : 0);
    free(idm);
}

TEST(Matrix, UnprojectInvertsProjection)
{
    const double eye[3] = {0.3, -0.2, 4}, center[3] = {0, 0, 0}, up[3] = {0, 1, 0};
    double *view = vz_mat4_look_at(eye, center, up, nullptr);
    double *proj = vz_mat4_perspective(45, 1.5, 0.1, 50, nullptr);
    const double viewport[4] = {10, 20, 640, 480};
    const double pts[3][3] = {{0, 0, 0}, {0.5, -0.3, 1.2}, {-1, 0.7, -2}};
    for (const auto &pt : pts) {
        // glu's project: clip = P V (p, 1); ndc = clip / w; window coords
        double v4[4] = {pt[0], pt[1], pt[2], 1};
        double pv[16];
        vz_mat4_multiply(proj, view, pv);
        // Transforms v4 in place by the combined P V.
        vz_mat4_multiply_vec4(pv, v4, nullptr);
        // NDC x in [-1, 1] maps to [10, 650], y to [20, 500] and depth to [0, 1].
        double win[3] = {viewport[0] + viewport[2] * (v4[0] / v4[3] + 1) / 2,
                         viewport[1] + viewport[3] * (v4[1] / v4[3] + 1) / 2, (v4[2] / v4[3] + 1) / 2};
        ASSERT_EQ(vz_vec3_unproject(win, view, proj, viewport, nullptr), win);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(win[i], pt[i], 1e-9);
    }
    double zero[16] = {};
    double w[3] = {1, 2, 0.5};
    // A zero projection makes P V singular, so unproject returns null.
    EXPECT_EQ(vz_vec3_unproject(w, view, zero, viewport, nullptr), nullptr);
    free(view);
    free(proj);
}

TEST(Matrix, RotationsAgree)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-1, 1);
    for (int t = 0; t < 50; t++) {
        double q[4] = {d(rng), d(rng), d(rng), d(rng)};
        vz_quat_normalize(q, nullptr);
        double v[3] = {d(rng), d(rng), d(rng)}, a[3], b[3];
        vz_quat_multiply_vec3(q, v, a);
        double *m = vz_quat_to_mat4(q, nullptr);
        vz_mat4_multiply_vec3(m, v, b);
        for (int i = 0; i < 3; i++)
            ASSERT_NEAR(a[i], b[i], 1e-12);
        // The axis-angle rotation of the same quaternion.
        const double ang = 2 * std::acos(q[3]);
        double axis[3] = {q[0], q[1], q[2]}, id[16], r[16];
        vz_mat4_identity(id);
        ASSERT_NE(vz_mat4_rotate(id, ang, axis, r), nullptr);
        for (int i = 0; i < 16; i++)
            ASSERT_NEAR(r[i], m[i], 1e-12);
        free(m);
    }
    // Axis rotations equal the general rotation about that axis.
    const double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 2}};
    double *(*fn[3])(double *, double, double *) = {vz_mat4_rotate_x, vz_mat4_rotate_y, vz_mat4_rotate_z};
    for (int k = 0; k < 3; k++) {
        double m[16], a[16], b[16];
        for (double &v : m)
            v = d(rng);
        fn[k](m, 0.7, a);
        vz_mat4_rotate(m, 0.7, axes[k], b);
        for (int i = 0; i < 16; i++)
            EXPECT_NEAR(a[i], b[i], 1e-12) << k;
    }
}

TEST(Matrix, QuaternionAndVectorEdges)
{
    double q[4] = {0.1, 0.2, 0.3, 0.927}, r[4];
    vz_quat_normalize(q, nullptr);
    // Slerp between a quaternion and itself returns it bit-for-bit, in r.
    EXPECT_EQ(vz_quat_slerp(q, q, 0.3, r), r);
    EXPECT_EQ(0, memcmp(q, r, sizeof q));
    double z[3] = {0, 0, 0};
    // A zero vector stays zero instead of turning into NaN.
    vz_vec3_normalize(z, nullptr);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(z[2], 0);
    double a[3] = {1, 2, 3}, b[3] = {1, 2, 3};
    // The direction between identical points is the zero vector.
    vz_vec3_direction(a, b, nullptr);
    EXPECT_EQ(a[1], 0);
    double unit[3] = {0.6, 0.8, 0}, out[3];
    vz_vec3_normalize(unit, out);
    EXPECT_EQ(0, memcmp(unit, out, sizeof out));
    // w from x, y, z of a unit quaternion (negative by convention)
    double qw[4] = {0.5, 0.5, 0.5, 0};
    // w = -sqrt(1 - 0.75) = -0.5.
    vz_quat_calculate_w(qw, nullptr);
    EXPECT_DOUBLE_EQ(qw[3], -0.5);
}

TEST(Matrix, TextIsBoundedByTheBuffer)
{
    double m[16];
    vz_mat4_identity(m);
    // m[3] is row 3 of column 0.
    m[3] = 1e300; // "%f" of this alone is over 300 characters
    char big[1024];
    // The return value is the full text length, not the number of characters stored.
    const int n = vz_mat4_str(m, big, sizeof big);
    ASSERT_GT(n, 300);
    EXPECT_EQ((size_t)n, strlen(big));
    EXPECT_EQ(std::string(big, 10), "[1.000000,");
    char small[16];
    memset(small, 'x', sizeof small);
    // A 16-byte buffer gets 15 characters and a terminator, yet the same full length is returned.
    EXPECT_EQ(vz_mat4_str(m, small, sizeof small), n);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    double v[3] = {1, -2.5, 0};
    EXPECT_EQ(vz_vec3_str(v, big, sizeof big), (int)strlen("[1.000000, -2.500000, 0.000000]"));
    EXPECT_STREQ(big, "[1.000000, -2.500000, 0.000000]");
}

} // namespace
