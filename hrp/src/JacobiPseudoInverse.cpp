// Pseudo-inverse of small matrices by one-sided Jacobi (Hestenes) SVD on
// fixed-size stack storage.
//
// B (a, or aᵀ when a is wide) is rotated from the right, W = B·V with V
// orthogonal, until its columns are orthogonal to working precision. Then
// B = U·S·Vᵀ with s_k = |w_k| and u_k = w_k / s_k, and B⁺ = Σ v_k·w_kᵀ / s_k²
// over the kept singular values.
#include "PseudoInverse.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace hrp {
namespace detail {

namespace {

constexpr int kMax = static_cast<int>(kJacobiMaxDimension);

// Columns p and q count as orthogonal when |w_p·w_q| <= kOrthogonality·|w_p|·|w_q|.
constexpr double kOrthogonality = kMax * std::numeric_limits<double>::epsilon();

// The matrix is scaled by a power of two (exactly) so that its largest
// element lies in [0.5, 1); nonzero elements below 2^-450 after scaling
// would lose precision in squared norms, and such matrices go to dgesvd, as
// do those with elements beyond 2^±1000.
constexpr double kSmallestScaled = 0x1p-450;
constexpr int kExponentRange = 1000;

// The column pairs for one column count in rounds of disjoint pairs, the
// round-robin order: column 0 stays, the others (with a dummy for an odd
// count) turn by one place per round; cols / 2 pairs per round.
struct Schedule
{
    int pairs = 0;
    int pair[kMax * (kMax - 1) / 2][2] = {};
};

constexpr Schedule roundRobin(int cols)
{
    Schedule schedule;
    const int slots = cols + cols % 2;
    int order[kMax] = {};
    for (int k = 0; k < slots; ++k) {
        order[k] = k;
    }
    for (int round = 0; round + 1 < slots; ++round) {
        for (int k = 0; k < slots / 2; ++k) {
            const int p = order[k];
            const int q = order[slots - 1 - k];
            if (p < cols && q < cols) {
                schedule.pair[schedule.pairs][0] = p;
                schedule.pair[schedule.pairs][1] = q;
                ++schedule.pairs;
            }
        }
        const int last = order[slots - 1];
        for (int k = slots - 1; k > 1; --k) {
            order[k] = order[k - 1];
        }
        order[1] = last;
    }
    return schedule;
}

constexpr Schedule kSchedules[kMax + 1] = { roundRobin(0), roundRobin(1), roundRobin(2),
                                            roundRobin(3), roundRobin(4), roundRobin(5),
                                            roundRobin(6), roundRobin(7), roundRobin(8) };

// W = B·V over V, one column per column of B: rows 0..R-1 hold W (B's
// column length padded to R with zero rows), rows R..2R-1 hold V (padded
// alike), so that one rotation is one operation on a fixed-length column.
template <int R>
class JacobiColumns
{
public:
    typedef Eigen::Matrix<double, 2 * R, kMax> Storage;

    JacobiColumns(const dmatrix& a, double scale, bool wide)
        : cols_(static_cast<int>(wide ? a.size1() : a.size2())), schedule_(kSchedules[cols_])
    {
        for (int k = 0; k < cols_; ++k) {
            G_.col(k).setZero();
            G_(R + k, k) = 1.0;
        }
        const std::size_t m = a.size1(), n = a.size2();
        const double* in = &a.data()[0];  // column-major
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < m; ++i) {
                if (wide) {
                    G_(j, i) = scale * in[j * m + i];  // column i of B is row i of a
                } else {
                    G_(i, j) = scale * in[j * m + i];
                }
            }
        }
    }

    // One sweep over all column pairs in rounds of disjoint pairs (the
    // round-robin order). The pairs of a round are independent: their inner
    // products and rotations are computed side by side so that their
    // latencies overlap, then applied. False when no pair needed a rotation,
    // every test having then used freshly computed squared norms.
    bool sweep()
    {
        for (int k = 0; k < cols_; ++k) {
            norm2_[k] = w(k).squaredNorm();
        }
        const int per_round = cols_ / 2;
        bool rotated = false;
        for (int first = 0; first < schedule_.pairs; first += per_round) {
            const int(*pair)[2] = schedule_.pair + first;
            double gamma[kMax / 2], t[kMax / 2], c[kMax / 2];
            for (int k = 0; k < per_round; ++k) {
                gamma[k] = w(pair[k][0]).dot(w(pair[k][1]));
            }
            bool needed[kMax / 2];
            for (int k = 0; k < per_round; ++k) {
                needed[k] = rotation(norm2_[pair[k][0]], norm2_[pair[k][1]], gamma[k], t[k], c[k]);
            }
            for (int k = 0; k < per_round; ++k) {
                if (needed[k]) {
                    rotate(pair[k][0], pair[k][1], gamma[k], t[k], c[k]);
                    rotated = true;
                }
            }
        }
        return rotated;
    }

    // scale·B⁺ = scale·V·D·Wᵀ into the first cols rows of P (the rest zero),
    // with D = diag(1 / s_k²) over the singular values s_k = |w_k| at or
    // above sv_ratio times the largest, 0 elsewhere (as with dgesvd's values).
    void pseudoInverse(double sv_ratio, double scale, Eigen::Matrix<double, R, R>& P)
    {
        double s[kMax];
        double largest = 0.0;
        for (int k = 0; k < cols_; ++k) {
            s[k] = w(k).norm();
            largest = std::max(largest, s[k]);
        }
        const double threshold = largest * sv_ratio;
        P.setZero();
        for (int k = 0; k < cols_; ++k) {
            if (s[k] < threshold || s[k] == 0.0) {
                continue;
            }
            const double inv = 1.0 / s[k];
            const Eigen::Matrix<double, R, 1> u_over_s = (inv * w(k)) * (inv * scale);
            P.noalias() += G_.col(k).template tail<R>() * u_over_s.transpose();
        }
    }

private:
    auto w(int k) { return G_.col(k).template head<R>(); }

    // The rotation that makes columns p and q orthogonal, from
    // alpha = |w_p|², beta = |w_q|², gamma = w_p·w_q: t = tan(theta) and
    // c = cos(theta); false when they already are. Rutishauser's choice, the
    // smaller root of t² + 2·zeta·t - 1 = 0 with zeta = (beta - alpha) / (2·gamma)
    // so that |theta| <= pi/4, written without zeta (whose square could
    // overflow): with d = beta - alpha, r = sqrt(d² + 4·gamma²), u = |d| + r,
    // t = sign(d)·2·gamma / u and 1 + t² = 2·r / u.
    static bool rotation(double alpha, double beta, double gamma, double& t, double& c)
    {
        if (!(gamma * gamma > kOrthogonality * kOrthogonality * alpha * beta)) {
            return false;
        }
        const double d = beta - alpha;
        const double r = std::sqrt(d * d + 4.0 * gamma * gamma);
        const double u = std::fabs(d) + r;
        t = std::copysign(1.0, d) * 2.0 * gamma / u;
        c = std::sqrt(u / (2.0 * r));
        return true;
    }

    // Rotates columns p and q by t = tan(theta), c = cos(theta). The rotation
    // keeps the sum of the squared norms and moves t·gamma from one to the
    // other; a norm that loses most of its value to cancellation is recomputed.
    void rotate(int p, int q, double gamma, double t, double c)
    {
        const double sn = c * t;
        const Eigen::Matrix<double, 2 * R, 1> gp = G_.col(p);
        G_.col(p) = c * gp - sn * G_.col(q);
        G_.col(q) = sn * gp + c * G_.col(q);
        norm2_[p] = updated(norm2_[p] - t * gamma, norm2_[p], p);
        norm2_[q] = updated(norm2_[q] + t * gamma, norm2_[q], q);
    }

    double updated(double value, double before, int k)
    {
        return value > 0.0625 * before ? value : w(k).squaredNorm();
    }

    Storage G_;
    int cols_;
    const Schedule& schedule_;
    double norm2_[kMax];
};

// Decomposes B = scale·a (or its transpose; R rows after padding) and
// writes a⁺ = scale·B⁺, transposed when B is aᵀ. False when the sweeps did not converge.
template <int R>
bool decompose(const dmatrix& a, double scale, bool wide, double sv_ratio, int max_sweeps, dmatrix& a_pseu)
{
    JacobiColumns<R> columns(a, scale, wide);
    bool converged = false;
    for (int sweep = 0; sweep < max_sweeps && !converged; ++sweep) {
        converged = !columns.sweep();
    }
    if (!converged) {
        return false;
    }
    Eigen::Matrix<double, R, R> P;
    columns.pseudoInverse(sv_ratio, scale, P);
    const std::size_t n = a_pseu.size1(), m = a_pseu.size2();
    double* out = &a_pseu.data()[0];  // column-major
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            out[j * n + i] = wide ? P(j, i) : P(i, j);
        }
    }
    return true;
}

} // namespace

int jacobiPseudoInverse(const dmatrix& a, dmatrix& a_pseu, double sv_ratio, int max_sweeps)
{
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();  // of the nonzero elements
    for (double x : a.data()) {
        const double ax = std::fabs(x);
        largest = std::max(largest, ax);
        smallest = std::min(smallest, ax != 0.0 ? ax : smallest);
    }
    if (largest == 0.0) {
        return 0;  // the zero matrix: a_pseu stays zero
    }
    // largest = f·2^exponent with f in [0.5, 1), read from its bits (libm's
    // frexp and ldexp cost more than the rest of the set-up); scale = 2^-exponent.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &largest, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1022;
    if (exponent < -kExponentRange || exponent > kExponentRange) {
        return 1;
    }
    const std::uint64_t scale_bits = static_cast<std::uint64_t>(1023 - exponent) << 52;
    double scale = 0.0;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    if (smallest * scale < kSmallestScaled) {
        return 1;
    }

    const bool wide = a.size1() < a.size2();
    const std::size_t rows = wide ? a.size2() : a.size1();  // of B
    bool converged = false;
    if (rows <= 2) {
        converged = decompose<2>(a, scale, wide, sv_ratio, max_sweeps, a_pseu);
    } else if (rows <= 4) {
        converged = decompose<4>(a, scale, wide, sv_ratio, max_sweeps, a_pseu);
    } else if (rows <= 6) {
        converged = decompose<6>(a, scale, wide, sv_ratio, max_sweeps, a_pseu);
    } else {
        converged = decompose<8>(a, scale, wide, sv_ratio, max_sweeps, a_pseu);
    }
    return converged ? 0 : 1;
}

} // namespace detail
} // namespace hrp
