/*
 * Matrix helpers shared by the numeric routines' source files (C++ only,
 * never exported). Every helper may throw std::bad_alloc; the exported
 * routines catch it.
 */
#ifndef VZ_MATH_PRIV_H
#define VZ_MATH_PRIV_H

#include <Eigen/Dense>

namespace vzm {

/*
 * Solves the normal equations (A^T W A) c = A^T W y with LDLT. W is the
 * diagonal of weights w (null: unweighted). A^T W is formed first, as the
 * dense product would, so a weight vector gives the same numbers as an n x n
 * diagonal matrix at a fraction of the memory.
 */
Eigen::VectorXd solve_normal(const Eigen::MatrixXd &A, const Eigen::VectorXd &y,
                             const Eigen::VectorXd *w);

/* r = 1 - SSres/SStot, each residual multiplied by its weight before
 * squaring; the mean of y is unweighted. */
double goodness(const Eigen::MatrixXd &A, const Eigen::VectorXd &c, const Eigen::VectorXd &y,
                const Eigen::VectorXd *w);

/* Squared Mahalanobis distances of the rows of [X | Y] to their mean row,
 * with the sample covariance inverted by partial-pivot LU. */
Eigen::VectorXd maha_dist_xy(const Eigen::MatrixXd &X, const Eigen::MatrixXd &Y);

/* Writes NaN to coef[0..k-1] (and r): the result of a call that has no fit. */
void no_fit(float *coef, int32_t k, float *r);

} // namespace vzm

#endif
