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
#include <limits>

namespace hrp {
namespace detail {

namespace {

constexpr int kMax = static_cast<int>(kJacobiMaxDimension);

// Columns p and q count as orthogonal when |w_p·w_q| <= kOrthogonality·|w_p|·|w_q|.
constexpr double kOrthogonality = kMax * std::numeric_limits<double>::epsilon();

// The matrix is scaled by a power of two (exactly) so that its largest
// element lies in [0.5, 1); nonzero elements below 2^-450 after scaling
// would lose precision in squared norms, and such matrices go to dgesvd.
constexpr int kSmallestExponent = -450;

// W = B·V over V, one column per column of B: rows 0..R-1 hold W (B's
// column length padded to R with zero rows), rows R..2R-1 hold V (padded
// alike), so that one rotation is one operation on a fixed-length column.
template <int R>
class JacobiColumns
{
public:
    typedef Eigen::Matrix<double, 2 * R, kMax> Storage;

    JacobiColumns(const dmatrix& a, double scale, bool wide) : cols_(wide ? a.size1() : a.size2())
    {
        G_.setZero();
        for (std::size_t j = 0; j < a.size2(); ++j) {
            for (std::size_t i = 0; i < a.size1(); ++i) {
                const double x = scale * a(i, j);
                if (wide) {
                    G_(j, i) = x;
                } else {
                    G_(i, j) = x;
                }
            }
        }
        for (int k = 0; k < cols_; ++k) {
            G_(R + k, k) = 1.0;
        }
        // Circle method: column 0 stays, the others (and a dummy for an odd
        // count) turn by one place per round.
        const int slots = cols_ + cols_ % 2;
        int order[kMax];
        for (int k = 0; k < slots; ++k) {
            order[k] = k;
        }
        pairs_ = 0;
        for (int round = 0; round + 1 < slots; ++round) {
            for (int k = 0; k < slots / 2; ++k) {
                const int p = order[k];
                const int q = order[slots - 1 - k];
                if (p < cols_ && q < cols_) {
                    pair_[pairs_][0] = p;
                    pair_[pairs_][1] = q;
                    ++pairs_;
                }
            }
            std::rotate(order + 1, order + slots - 1, order + slots);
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
        for (int first = 0; first < pairs_; first += per_round) {
            const int(*pair)[2] = pair_ + first;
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

    // B⁺ = V·D·Wᵀ into the first cols rows of P (the rest zero), with
    // D = diag(1 / s_k²) over the singular values s_k = |w_k| at or above
    // sv_ratio times the largest, 0 elsewhere (as with dgesvd's values).
    void pseudoInverse(double sv_ratio, Eigen::Matrix<double, R, R>& P)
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
            const Eigen::Matrix<double, R, 1> u_over_s = (inv * w(k)) * inv;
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
    int pairs_;
    int pair_[kMax * (kMax - 1) / 2][2];  // the sweep order
    double norm2_[kMax];
};

// Decomposes B (R rows after padding) and writes a⁺ = scale·B⁺, transposed
// when B = aᵀ. False when the sweeps did not converge.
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
    columns.pseudoInverse(sv_ratio, P);
    for (std::size_t j = 0; j < a_pseu.size2(); ++j) {
        for (std::size_t i = 0; i < a_pseu.size1(); ++i) {
            a_pseu(i, j) = scale * (wide ? P(j, i) : P(i, j));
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
        if (ax != 0.0) {
            smallest = std::min(smallest, ax);
        }
    }
    if (largest == 0.0) {
        return 0;  // the zero matrix: a_pseu stays zero
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    if (exponent < -1000 || std::ldexp(smallest, -exponent) < std::ldexp(1.0, kSmallestExponent)) {
        return 1;
    }
    const double scale = std::ldexp(1.0, -exponent);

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
