// Linear solvers on the library's dense matrices, through LAPACK.
#ifndef HRPUTIL_MATRIXSOLVERS_H_INCLUDED
#define HRPUTIL_MATRIXSOLVERS_H_INCLUDED

#include <hrpUtil/uBlasCommonTypes.h>

namespace hrp {

/// Moore-Penrose pseudo-inverse of the m x n matrix a into a_pseu (resized to
/// n x m), from a singular value decomposition with full U and V (dgesvd).
/// Singular values strictly below sv_ratio times the largest one count as
/// zero, so a zero matrix gives a zero result.
/// Returns 0 on success, non-zero when the decomposition fails; an empty
/// matrix or one with a non-finite element is refused at once with -1. On any
/// failure a_pseu is the n x m zero matrix.
/// Uses a per-thread workspace that grows to the largest size seen, so calls
/// of a size already seen allocate nothing (a_pseu aside, when resized).
int calcPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio = 1.0e-3);

} // namespace hrp

#endif
