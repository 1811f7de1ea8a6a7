// Pseudo-inverse: input checks, the choice of decomposition, and the dgesvd path.
#include <hrpUtil/MatrixSolvers.h>

#include "PseudoInverse.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
                        const int* lda, double* s, double* u, const int* ldu, double* vt,
                        const int* ldvt, double* work, const int* lwork, int* info);

namespace hrp {

namespace {

// Buffers of one thread's decompositions. They only grow, so repeated calls
// of one size allocate nothing after the first.
struct SvdWorkspace
{
    int m = -1, n = -1;   // size the optimal lwork was queried for
    int lwork = 0;
    std::vector<double> a, s, u, vt, work;
};

void grow(std::vector<double>& v, std::size_t size)
{
    if (v.size() < size) {
        v.resize(size);
    }
}

} // namespace

namespace detail {

int lapackPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio)
{
    const int m = static_cast<int>(a.size1());
    const int n = static_cast<int>(a.size2());
    thread_local SvdWorkspace ws;
    const int k = std::min(m, n);
    grow(ws.a, static_cast<std::size_t>(m) * n);
    grow(ws.s, k);
    grow(ws.u, static_cast<std::size_t>(m) * m);
    grow(ws.vt, static_cast<std::size_t>(n) * n);
    std::copy(a.data().begin(), a.data().end(), ws.a.begin());  // column-major, as LAPACK wants

    const char job = 'A';
    int info = 0;
    if (ws.m != m || ws.n != n) {
        int query = -1;
        double optimal = 0.0;
        dgesvd_(&job, &job, &m, &n, ws.a.data(), &m, ws.s.data(), ws.u.data(), &m, ws.vt.data(), &n,
                &optimal, &query, &info);
        if (info != 0) {
            return info;
        }
        ws.lwork = std::max(static_cast<int>(optimal), std::max(3 * k + std::max(m, n), 5 * k));
        grow(ws.work, ws.lwork);
        ws.m = m;
        ws.n = n;
    }
    dgesvd_(&job, &job, &m, &n, ws.a.data(), &m, ws.s.data(), ws.u.data(), &m, ws.vt.data(), &n,
            ws.work.data(), &ws.lwork, &info);
    if (info != 0) {
        return info;
    }

    // a+ = V S+ U^T, summing only over singular values at or above the threshold.
    const double threshold = ws.s[0] * sv_ratio;
    for (int l = 0; l < k; ++l) {
        const double sl = ws.s[l];
        if (sl < threshold || sl == 0.0) {
            break;  // singular values come in descending order
        }
        const double inv = 1.0 / sl;
        for (int j = 0; j < m; ++j) {
            const double uj = ws.u[static_cast<std::size_t>(l) * m + j] * inv;  // U(j, l) / s_l
            for (int i = 0; i < n; ++i) {
                a_pseu(i, j) += ws.vt[static_cast<std::size_t>(i) * n + l] * uj;  // V(i, l) = VT(l, i)
            }
        }
    }
    return 0;
}

} // namespace detail

int calcPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio)
{
    if (a_pseu.size1() != a.size2() || a_pseu.size2() != a.size1()) {
        a_pseu.resize(a.size2(), a.size1(), false);
    }
    std::fill(a_pseu.data().begin(), a_pseu.data().end(), 0.0);

    if (a.size1() == 0 || a.size2() == 0) {
        return -1;
    }
    for (double x : a.data()) {
        if (!std::isfinite(x)) {
            return -1;
        }
    }
    if (a.size1() <= detail::kJacobiMaxDimension && a.size2() <= detail::kJacobiMaxDimension &&
        detail::jacobiPseudoInverse(a, a_pseu, sv_ratio) == 0) {
        return 0;
    }
    return detail::lapackPseudoInverse(a, a_pseu, sv_ratio);
}

} // namespace hrp
