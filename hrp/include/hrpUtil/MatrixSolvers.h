// Linear solvers on the library's dense matrices.
#ifndef HRPUTIL_MATRIXSOLVERS_H_INCLUDED
#define HRPUTIL_MATRIXSOLVERS_H_INCLUDED

#include <hrpUtil/uBlasCommonTypes.h>

namespace hrp {

/// Moore-Penrose pseudo-inverse V·S⁺·Uᵀ of the m x n matrix a into a_pseu
/// (resized to n x m), from a singular value decomposition: one-sided Jacobi
/// on the stack when m, n <= 8, LAPACK's dgesvd with full U and V otherwise
/// (and for the rare small matrix the Jacobi sweeps do not settle).
/// Singular values strictly below sv_ratio times the largest one count as
/// zero, so a zero matrix gives a zero result.
/// Returns 0 on success, non-zero when the decomposition fails; an empty
/// matrix or one with a non-finite element is refused at once with -1. On any
/// failure a_pseu is the n x m zero matrix.
/// Small matrices allocate nothing (a_pseu aside, when resized); dgesvd uses a
/// per-thread workspace that grows to the largest size seen.
int calcPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio = 1.0e-3);

} // namespace hrp

#endif
