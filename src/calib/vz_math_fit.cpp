// Straight-line, multiple linear and polynomial least squares.
#include "calib/vz_math.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "base/vz_log.h"
#include "vz_math_priv.h"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace vzm {

// Builds the k x k matrix A^T W A and the vector A^T W y, then solves with LDLT. Each sample
// counts with its weight w[i], not squared, so a weight of 0 leaves that sample out of the solve.
VectorXd solve_normal(const MatrixXd &A, const VectorXd &y, const VectorXd *w)
{
    if (w) {
        MatrixXd AtW = A.transpose() * w->asDiagonal();
        MatrixXd M = AtW * A;
        VectorXd b = AtW * y;
        return M.ldlt().solve(b);
    }
    MatrixXd M = A.transpose() * A;
    VectorXd b = A.transpose() * y;
    return M.ldlt().solve(b);
}

// Example: a fit that predicts every y exactly gives ss_res 0 and r 1. Predicting the mean for
// every sample gives r 0 when unweighted. A fit worse than the mean gives a negative r.
double goodness(const MatrixXd &A, const VectorXd &c, const VectorXd &y, const VectorXd *w)
{
    const Eigen::Index n = y.size();
    VectorXd yh = A * c;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; i++)
        sum += y[i];
    const double mean = sum / (double)n;
    double ss_res = 0.0, ss_tot = 0.0;
    for (Eigen::Index i = 0; i < n; i++) {
        const double wi = w ? (*w)[i] : 1.0;
        const double e = wi * (yh[i] - y[i]);
        const double t = wi * (y[i] - mean);
        ss_res += e * e;
        ss_tot += t * t;
    }
    return 1.0 - ss_res / ss_tot;
}

// A null coef or a k of 0 or less skips the coefficients, and a null r is skipped.
void no_fit(float *coef, int32_t k, float *r)
{
    for (int32_t j = 0; coef && j < k; j++)
        coef[j] = std::numeric_limits<float>::quiet_NaN();
    if (r)
        *r = std::numeric_limits<float>::quiet_NaN();
}

} // namespace vzm

namespace {

// Selects how fit fills columns 1 to k-1 of A.
enum class Design { linear, polynomial };

// A: column 0 all ones, column j regressor j (linear) or x^j (polynomial).
template <class T>
void fit(const char *fn, Design kind, const T *x, const T *y, const float *w, int32_t n,
         float *coef, int32_t k, float *r)
{
    try {
        // Building A, Y and W can throw; the catch below logs the error and writes NaN outputs.
        MatrixXd A(n, k);
        VectorXd Y(n), W;
        for (int32_t i = 0; i < n; i++) {
            Y[i] = (double)y[i];
            A(i, 0) = 1.0;
        }
        // For the linear design, x holds k-1 blocks of n values, so regressor j-1 of sample i is
        // x[(j-1)*n + i]. For the polynomial design the entry is x[i]^j, so k = 3 and x = 2 give
        // the row 1, 2, 4.
        for (int32_t j = 1; j < k; j++) {
            for (int32_t i = 0; i < n; i++) {
                if (kind == Design::linear)
                    A(i, j) = (double)x[(size_t)(j - 1) * (size_t)n + (size_t)i];
                else
                    A(i, j) = (double)std::pow((float)x[i], (float)j);
            }
        }
        if (w) {
            W.resize(n);
            for (int32_t i = 0; i < n; i++)
                W[i] = (double)w[i];
        }
        VectorXd c = vzm::solve_normal(A, Y, w ? &W : nullptr);
        // coef and r are written only after both solves succeed, so a throw leaves them for no_fit
        // to set to NaN.
        double rr = r ? vzm::goodness(A, c, Y, w ? &W : nullptr) : 0.0;
        for (int32_t j = 0; j < k; j++)
            coef[j] = (float)c[j];
        if (r)
            *r = (float)rr;
    } catch (...) {
        // Every exception lands here, not only allocation failures, and each one logs the same
        // message.
        vz_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]out of memory: n=%d, k=%d\n", fn, n, k);
        vzm::no_fit(coef, k, r);
    }
}

} // namespace

extern "C" {

void vz_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int32_t n, float *slope,
                            float *offset, float *r)
{
    if (!slope || !offset)
        return;
    // Bad input yields NaN outputs here. The f32 variant returns and leaves its outputs untouched.
    if (n < 1 || !x || !y) {
        *slope = *offset = std::numeric_limits<float>::quiet_NaN();
        if (r)
            *r = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    // Exact integer sums; the determinants are formed modulo 2^64 and read
    // as signed, exact while the true values fit.
    uint64_t sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int32_t i = 0; i < n; i++) {
        sx += x[i];
        sy += y[i];
        // The uint32_t casts keep each product, at most 65535^2, inside an unsigned 32-bit value
        // before it is added to the 64-bit sum.
        sxx += (uint32_t)x[i] * (uint32_t)x[i];
        sxy += (uint32_t)x[i] * (uint32_t)y[i];
    }
    const uint64_t un = (uint64_t)n;
    // Example: x = {0,1,2} and y = {1,3,5} give sx 3, sy 9, sxx 5 and sxy 13. Then d = 6, ns = 12
    // and no = 6, so slope is 2 and offset is 1.
    const float d = (float)(int64_t)(un * sxx - sx * sx);
    const float ns = (float)(int64_t)(un * sxy - sx * sy);
    const float no = (float)(int64_t)(sxx * sy - sxy * sx);
    *slope = ns / d;
    *offset = no / d;
    if (r) {
        // r is computed in float from the slope and offset already rounded to float.
        const float mean = (float)sy / (float)n;
        float ss_tot = 0.0f, ss_res = 0.0f;
        for (int32_t i = 0; i < n; i++) {
            const float t = (float)y[i] - mean;
            const float e = (float)y[i] - ((float)x[i] * *slope + *offset);
            ss_tot += t * t;
            ss_res += e * e;
        }
        *r = 1.0f - ss_res / ss_tot;
    }
}

void vz_math_linear_LSR_f32(const float *x, const float *y, int32_t n, float *slope,
                            float *offset, float *r)
{
    // When n is 0 or less the loop adds nothing, so d is 0 and slope and offset are both 0/0.
    if (!slope || !offset || (n > 0 && (!x || !y)))
        return;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (int32_t i = 0; i < n; i++) {
        sx += x[i];
        sy += y[i];
        // Each product is formed in float and only then widened to double.
        sxx += (double)(x[i] * x[i]);
        sxy += (double)(x[i] * y[i]);
    }
    const double dn = (double)n;
    const double d = sxx * dn - sx * sx;
    *slope = (float)((sxy * dn - sx * sy) / d);
    *offset = (float)((sxx * sy - sx * sxy) / d);
    if (r) {
        const double mean = sy / dn;
        double ss_tot = 0.0, ss_res = 0.0;
        for (int32_t i = 0; i < n; i++) {
            const double t = (double)y[i] - mean;
            const double e = (double)y[i] - ((double)x[i] * (double)*slope + (double)*offset);
            ss_tot += t * t;
            ss_res += e * e;
        }
        *r = (float)(1.0 - ss_res / ss_tot);
    }
}

void vz_math_multiple_linear_fit_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                     int32_t n, float *coef, int32_t k, float *r)
{
    // k counts the intercept column plus k-1 regressors, so at least one regressor is required.
    // Invalid arguments return without writing anything.
    if (!x || !y || !coef || k < 2 || n < 1)
        return;
    fit(__func__, Design::linear, x, y, w, n, coef, k, r);
}

void vz_math_multiple_linear_fit_f32(const float *x, const float *y, const float *w, int32_t n,
                                     float *coef, int32_t k, float *r)
{
    if (!x || !y || !coef || k < 2 || n < 1)
        return;
    fit(__func__, Design::linear, x, y, w, n, coef, k, r);
}

void vz_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w, int32_t n,
                                float *coef, int32_t k, float *r)
{
    // A k of 1 is allowed and fits a constant, which equals the weighted mean of y.
    if (!x || !y || !coef || k < 1 || n < 1)
        return;
    fit(__func__, Design::polynomial, x, y, w, n, coef, k, r);
}

} // extern "C"
