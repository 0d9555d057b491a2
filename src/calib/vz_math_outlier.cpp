// Mahalanobis distances and the multiple linear fit that drops outliers.
#include "calib/vz_math.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_math_priv.h"

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace vzm {

VectorXd maha_dist_xy(const MatrixXd &X, const MatrixXd &Y)
{
    const Index n = X.rows();
    MatrixXd Z(n, X.cols() + Y.cols());
    Z.leftCols(X.cols()) = X;
    Z.rightCols(Y.cols()) = Y;
    const Eigen::RowVectorXd m = Z.colwise().sum() / (double)n;
    const MatrixXd Zc = Z.rowwise() - m;
    const MatrixXd S = (Zc.transpose() * Zc) / (double)(n - 1);
    const MatrixXd Si = S.partialPivLu().inverse();
    return (Zc * Si).cwiseProduct(Zc).rowwise().sum();
}

} // namespace vzm

namespace {

using Eigen::VectorXi;

// Ascending with NaN last: a total order, so a singular covariance (NaN
// distances) cannot break the sort. (A local type also keeps the sort's
// instantiations out of the library's exported symbols.)
struct NanLastLess {
    bool operator()(double a, double b) const
    {
        if (std::isnan(a))
            return false;
        if (std::isnan(b))
            return true;
        return a < b;
    }
};

// Keeps the rows whose flag is set, in order.
void keep_rows(MatrixXd &M, const VectorXi &keep, Index kept)
{
    MatrixXd out(kept, M.cols());
    Index o = 0;
    for (Index i = 0; i < M.rows(); i++)
        if (keep[i])
            out.row(o++) = M.row(i);
    M.swap(out);
}

// Sample numbers in order of removal (never more than n).
struct IndexList {
    VectorXi v;
    Index len = 0;
    explicit IndexList(Index cap) : v(cap) {}
    void push(int32_t i) { v[len++] = i; }
    void append(IndexList &o)
    {
        for (Index j = 0; j < o.len; j++)
            push(o.v[j]);
        o.len = 0;
    }
};

// The samples still in the fit. A = [1 | X]; samples are dropped from A, X,
// y, w and the index list alike.
struct Samples {
    MatrixXd A, X, Y;
    VectorXd W;
    VectorXi idx; // the caller's sample number of each row
};

Samples load_samples(const float *x, const float *y, const float *w, int32_t n, int32_t k)
{
    Samples s{MatrixXd(n, k), MatrixXd(n, k - 1), MatrixXd(n, 1), VectorXd(n), VectorXi(n)};
    for (int32_t i = 0; i < n; i++) {
        s.idx[i] = i;
        s.A(i, 0) = 1.0;
        s.Y(i, 0) = (double)y[i];
        s.W[i] = w ? (double)w[i] : 1.0;
    }
    for (int32_t j = 1; j < k; j++)
        for (int32_t i = 0; i < n; i++)
            s.A(i, j) = s.X(i, j - 1) = (double)x[(size_t)(j - 1) * (size_t)n + (size_t)i];
    return s;
}

// The n_rm-th largest distance.
double removal_threshold(const VectorXd &d, int32_t n_rm)
{
    const Index count = d.size();
    VectorXd sorted = d;
    std::sort(sorted.data(), sorted.data() + count, NanLastLess());
    // Fewer samples than n_rm left: the smallest distance, so all go.
    return sorted[count - n_rm > 0 ? count - n_rm : 0];
}

// Drops up to n_rm samples at or beyond thr (or with no distance), the
// lowest positions first, onto the pending list. Returns the samples left.
Index drop_outliers(Samples &s, const VectorXd &d, double thr, int32_t n_rm, IndexList &pending)
{
    const Index count = d.size();
    VectorXi keep = VectorXi::Ones(count);
    int32_t removed = 0;
    for (Index i = 0; i < count && removed < n_rm; i++) {
        if (d[i] >= thr || std::isnan(d[i])) {
            keep[i] = 0;
            pending.push(s.idx[i]);
            removed++;
        }
    }
    const Index left = count - removed;
    keep_rows(s.A, keep, left);
    keep_rows(s.X, keep, left);
    keep_rows(s.Y, keep, left);
    VectorXd w2(left);
    VectorXi idx2(left);
    for (Index i = 0, o = 0; i < count; i++) {
        if (keep[i]) {
            w2[o] = s.W[i];
            idx2[o++] = s.idx[i];
        }
    }
    s.W.swap(w2);
    s.idx.swap(idx2);
    return left;
}

struct FitResult {
    VectorXd c;
    double r = 0.0;
};

// Fits, drops the farthest samples and fits again until the fit is good
// enough, gets worse, max_iter passes have run or no sample is left.
// 'reported' receives the samples the returned fit left out.
FitResult fit_dropping_outliers(Samples &s, int32_t n_rm, int32_t max_iter, float r_target,
                                IndexList &reported)
{
    IndexList pending(s.idx.size());
    FitResult res;
    VectorXd c_prev;
    double r_prev = 0.0;
    bool have_prev = false;
    for (int32_t iter = 0;;) {
        const VectorXd yv = s.Y.col(0);
        VectorXd ci = vzm::solve_normal(s.A, yv, &s.W);
        const double ri = vzm::goodness(s.A, ci, yv, &s.W);
        if (ri < r_prev) {
            // Worse than the fit before: keep that one. A first fit below 0
            // has no predecessor and stands.
            if (have_prev) {
                res.c = c_prev;
                res.r = r_prev;
            } else {
                res.c = ci;
                res.r = ri;
            }
            break;
        }
        res.c = c_prev = ci;
        res.r = ri;
        have_prev = true;
        if (ri >= (double)r_target) {
            // This fit left out the samples of the last pass: report them.
            reported.append(pending);
            break;
        }

        const VectorXd d = vzm::maha_dist_xy(s.X, s.Y);
        const double thr = removal_threshold(d, n_rm);
        reported.append(pending);
        const Index left = drop_outliers(s, d, thr, n_rm, pending);

        if (++iter >= max_iter || left == 0)
            break;
        r_prev = ri;
    }
    return res;
}

} // namespace

extern "C" {

void vz_mach_maha_dist_vec2avg_f32(const float *x, const float *y, int32_t n, int32_t k,
                                   float *dist)
{
    if (!y || !dist || n < 1 || k < 0 || (k > 0 && !x))
        return;
    try {
        MatrixXd X(n, k), Y(n, 1);
        for (int32_t j = 0; j < k; j++)
            for (int32_t i = 0; i < n; i++)
                X(i, j) = (double)x[(size_t)j * (size_t)n + (size_t)i];
        for (int32_t i = 0; i < n; i++)
            Y(i, 0) = (double)y[i];
        VectorXd d = vzm::maha_dist_xy(X, Y);
        for (int32_t i = 0; i < n; i++)
            dist[i] = (float)d[i];
    } catch (...) {
        VZ_LOGE("[%s]out of memory: n=%d, k=%d\n", n, k);
        for (int32_t i = 0; i < n; i++)
            dist[i] = NAN;
    }
}

void vz_math_multiple_linear_fit_outlier_remove_f32(const float *x, const float *y,
                                                    const float *w, int32_t n, float *coef,
                                                    int32_t k, float *r, int32_t *outlier_idx,
                                                    int32_t *outlier_cnt, float remove_ratio,
                                                    int32_t max_iter, float r_target)
{
    if (!x || !y || !coef || n < 2 || k < 1) {
        std::printf(" vz_math_multiple_linear_fit_outlier_remove_f32 parameter error\n");
        return;
    }
    const int32_t cap = outlier_cnt && *outlier_cnt > 0 ? *outlier_cnt : 0;
    if (max_iter < 1) {
        // No iteration, so no fit to hand back.
        vzm::no_fit(coef, k, nullptr);
        if (r)
            *r = 0.0f;
        if (outlier_cnt)
            *outlier_cnt = 0;
        return;
    }
    try {
        Samples s = load_samples(x, y, w, n, k);
        IndexList reported(n);
        // The number dropped per pass is fixed by the caller's n.
        const int32_t n_trunc = vz_f2i_trunc((float)n * remove_ratio);
        const int32_t n_rm = n_trunc > 1 ? n_trunc : 1;
        const FitResult fit = fit_dropping_outliers(s, n_rm, max_iter, r_target, reported);

        for (int32_t j = 0; j < k; j++)
            coef[j] = (float)fit.c[j];
        if (r)
            *r = (float)fit.r;
        if (outlier_cnt) {
            *outlier_cnt = (int32_t)reported.len;
            for (Index j = 0; outlier_idx && j < reported.len && j < cap; j++)
                outlier_idx[j] = reported.v[j];
        }
    } catch (...) {
        VZ_LOGE("[%s]out of memory: n=%d, k=%d\n", n, k);
        vzm::no_fit(coef, k, r);
        if (outlier_cnt)
            *outlier_cnt = 0;
    }
}

} // extern "C"
