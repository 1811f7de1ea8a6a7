// The two decompositions behind calcPseudoInverse: a one-sided Jacobi SVD on
// stack storage for small matrices, and LAPACK's dgesvd for any size. Both
// apply the same relative threshold and write V·S⁺·Uᵀ.
#ifndef HRP_SRC_PSEUDOINVERSE_H_INCLUDED
#define HRP_SRC_PSEUDOINVERSE_H_INCLUDED

#include <hrpUtil/uBlasCommonTypes.h>

namespace hrp {
namespace detail {

/// Largest row and column count the Jacobi path takes.
constexpr std::size_t kJacobiMaxDimension = 8;

/// Sweeps after which the Jacobi path gives up. Random 8 x 8 matrices
/// converge in about 7.
constexpr int kJacobiSweepLimit = 20;

/// Pseudo-inverse of the m x n matrix a (1 <= m, n <= kJacobiMaxDimension)
/// by one-sided Jacobi rotations of the columns of a (of aᵀ when m < n),
/// which gives small singular values to high relative accuracy.
/// Precondition: every element of a finite; a_pseu the n x m zero matrix.
/// Returns 0 on success; non-zero, with a_pseu untouched, when the sweeps do
/// not converge within max_sweeps or the nonzero elements of a span more than
/// 2^450 (their squares would underflow). Allocates nothing.
int jacobiPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio,
                        int max_sweeps = kJacobiSweepLimit);

/// Pseudo-inverse of the m x n matrix a through dgesvd with full U and V,
/// with a per-thread workspace that grows to the largest size seen.
/// Precondition: m, n >= 1, every element of a finite; a_pseu the n x m zero
/// matrix. Returns dgesvd's info (0 on success).
int lapackPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio);

} // namespace detail
} // namespace hrp

#endif
