// calcPseudoInverse: relative threshold, Moore-Penrose conditions, refusals,
// and the small-matrix Jacobi path against the dgesvd path.
#include <hrpUtil/MatrixSolvers.h>

#include "../src/PseudoInverse.h"

#include <Eigen/QR>

#include <boost/numeric/ublas/io.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using hrp::dmatrix;
namespace ublas = boost::numeric::ublas;

dmatrix diag(std::initializer_list<double> values)
{
    dmatrix d = ublas::zero_matrix<double>(values.size(), values.size());
    std::size_t i = 0;
    for (double v : values) {
        d(i, i) = v;
        ++i;
    }
    return d;
}

// The seed fixes the matrix, so a failing case can be repeated. A zero m or n gives an empty
// matrix, which the refusal test uses.
dmatrix randomMatrix(std::size_t m, std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    dmatrix a(m, n);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            a(i, j) = u(rng);
        }
    }
    return a;
}

// Returns the largest elementwise difference. The size checks do not stop the function, and the
// loop runs over a's dimensions.
double maxAbsDiff(const dmatrix& a, const dmatrix& b)
{
    EXPECT_EQ(a.size1(), b.size1());
    EXPECT_EQ(a.size2(), b.size2());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size1(); ++i) {
        for (std::size_t j = 0; j < a.size2(); ++j) {
            worst = std::max(worst, std::fabs(a(i, j) - b(i, j)));
        }
    }
    return worst;
}

// Exactly one matrix meets these four conditions for a given a, so together they identify the
// pseudo-inverse at any rank without a reference result. The tolerance is absolute and suits
// elements of order one.
void expectMoorePenrose(const dmatrix& a, const dmatrix& p)
{
    const dmatrix ap = ublas::prod(a, p);
    const dmatrix pa = ublas::prod(p, a);
    EXPECT_LT(maxAbsDiff(ublas::prod(ap, a), a), 1e-12);
    EXPECT_LT(maxAbsDiff(ublas::prod(pa, p), p), 1e-12);
    EXPECT_LT(maxAbsDiff(ublas::trans(ap), ap), 1e-12);
    EXPECT_LT(maxAbsDiff(ublas::trans(pa), pa), 1e-12);
}

void expectZero(const dmatrix& p, std::size_t rows, std::size_t cols)
{
    // A failed ASSERT leaves only this helper; the calling test carries on. For a result with no
    // elements the shape is all there is to check.
    ASSERT_EQ(p.size1(), rows);
    ASSERT_EQ(p.size2(), cols);
    for (double x : p.data()) {
        EXPECT_EQ(x, 0.0);
    }
}

TEST(CalcPseudoInverse, FullRankSquareIsTheInverse)
{
    const dmatrix a = randomMatrix(6, 6, 3);
    dmatrix p;
    ASSERT_EQ(hrp::calcPseudoInverse(a, p), 0);
    EXPECT_LT(maxAbsDiff(ublas::prod(a, p), ublas::identity_matrix<double>(6)), 1e-12);
    EXPECT_LT(maxAbsDiff(ublas::prod(p, a), ublas::identity_matrix<double>(6)), 1e-12);
}

TEST(CalcPseudoInverse, RectangularFullRankBothShapes)
{
    // The result has the transposed shape: a 3 x 5 input gives a 5 x 3 result.
    for (auto shape : { std::make_pair(3, 5), std::make_pair(5, 3), std::make_pair(6, 9) }) {
        const dmatrix a = randomMatrix(shape.first, shape.second, 5);
        dmatrix p;
        ASSERT_EQ(hrp::calcPseudoInverse(a, p), 0);
        ASSERT_EQ(p.size1(), a.size2());
        ASSERT_EQ(p.size2(), a.size1());
        expectMoorePenrose(a, p);
    }
}

TEST(CalcPseudoInverse, RankDeficientSatisfiesMoorePenrose)
{
    dmatrix a = randomMatrix(4, 3, 9);
    for (std::size_t i = 0; i < 4; ++i) {
        // The third column is a combination of the first two, so the rank is 2. The singular value
        // that should be zero comes out as rounding noise, and inverting it instead of dropping it
        // would put huge numbers in p.
        a(i, 2) = a(i, 0) - 2.0 * a(i, 1);
    }
    dmatrix p;
    ASSERT_EQ(hrp::calcPseudoInverse(a, p), 0);
    expectMoorePenrose(a, p);
}

TEST(CalcPseudoInverse, ThresholdIsRelativeToTheLargestSingularValue)
{
    // threshold 2 * 0.001 = 0.002: 0.0021 is kept, 0.0019 counts as zero.
    const dmatrix a = diag({ 2, 1, 0.5, 0.01, 0.0021, 0.0019 });
    dmatrix p;
    ASSERT_EQ(hrp::calcPseudoInverse(a, p, 0.001), 0);
    const dmatrix expected = diag({ 0.5, 1, 2, 100, 1.0 / 0.0021, 0 });
    EXPECT_LT(maxAbsDiff(p, expected), 1e-9);
    EXPECT_NEAR(p(4, 4), 476.19047619, 1e-6);

    // Scaling the matrix scales the threshold with it.
    dmatrix scaled = 1000.0 * a;
    // The largest value is now 2000 and the threshold 2, so 2.1 is kept and 1.9 dropped, the same
    // choice as before. The kept reciprocals shrink by 1000.
    ASSERT_EQ(hrp::calcPseudoInverse(scaled, p, 0.001), 0);
    EXPECT_LT(maxAbsDiff(p, expected / 1000.0), 1e-12);
}

TEST(CalcPseudoInverse, ValueEqualToTheThresholdIsKept)
{
    struct Case { double small; double expected; };
    // The largest singular value is 1.0, so the threshold is the very double 0.001 and the first
    // case is a true tie. The second lies just below it and must give 0, not 1001.
    const Case cases[] = { { 0.001, 1000.0 }, { 0.000999, 0.0 } };
    for (const Case& c : cases) {
        dmatrix p;
        ASSERT_EQ(hrp::calcPseudoInverse(diag({ 1.0, c.small }), p, 0.001), 0);
        EXPECT_DOUBLE_EQ(p(1, 1), c.expected) << c.small;
        EXPECT_DOUBLE_EQ(p(0, 0), 1.0);
    }
}

TEST(CalcPseudoInverse, ZeroMatrixGivesZero)
{
    dmatrix p;
    // The largest singular value is zero, and so is the threshold. Keeping values equal to the
    // threshold must not lead to a division by zero here, and the call still reports success.
    ASSERT_EQ(hrp::calcPseudoInverse(ublas::zero_matrix<double>(6, 4), p), 0);
    expectZero(p, 4, 6);
}

TEST(CalcPseudoInverse, RefusesEmptyAndNonFiniteInputWithAZeroResult)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { std::size_t m, n; double bad; };
    const Case cases[] = { { 0, 3, 0.0 }, { 3, 0, 0.0 }, { 0, 0, 0.0 }, { 6, 6, nan }, { 2, 3, inf }, { 3, 2, -inf } };
    for (const Case& c : cases) {
        dmatrix a = randomMatrix(c.m, c.n, 1);
        if (c.m > 0 && c.n > 0) {
            // The bad value goes in the last row, so looking at the first element alone would not
            // find it in these shapes. Empty matrices have no element to set.
            a(c.m - 1, 0) = c.bad;
        }
        // The result starts as a non-zero 2 x 2 matrix, so both the n x m shape and the zeros must
        // come from the refusing call.
        dmatrix p = randomMatrix(2, 2, 2);
        EXPECT_NE(hrp::calcPseudoInverse(a, p), 0) << c.m << "x" << c.n;
        expectZero(p, c.n, c.m);
    }
}

TEST(CalcPseudoInverse, ResizesTheResultAndAlternatesSizes)
{
    dmatrix p(1, 1);
    for (int round = 0; round < 3; ++round) {
        // One p is used for square, wide and tall inputs in turn. A size or content carried over
        // from the previous call would break the conditions.
        for (auto shape : { std::make_pair(6, 6), std::make_pair(2, 7), std::make_pair(7, 2) }) {
            const dmatrix a = randomMatrix(shape.first, shape.second, 17 + round);
            ASSERT_EQ(hrp::calcPseudoInverse(a, p), 0);
            expectMoorePenrose(a, p);
        }
    }
}

// m x n matrix U·diag(sv)·Vᵀ with random orthogonal U and V; singular values
// beyond the list are zero.
dmatrix withSingularValues(std::size_t m, std::size_t n, const std::vector<double>& sv, unsigned seed)
{
    // The Q factor of a random square matrix serves as a random orthogonal matrix.
    const auto orthogonal = [](std::size_t size, unsigned s) {
        const dmatrix r = randomMatrix(size, size, s);
        Eigen::MatrixXd e(size, size);
        for (std::size_t i = 0; i < size; ++i) {
            for (std::size_t j = 0; j < size; ++j) {
                e(i, j) = r(i, j);
            }
        }
        // householderQ() returns an expression that refers to the temporary decomposition.
        // Converting it to a MatrixXd here copies the values out before that temporary is gone.
        return Eigen::MatrixXd(Eigen::HouseholderQR<Eigen::MatrixXd>(e).householderQ());
    };
    const Eigen::MatrixXd U = orthogonal(m, seed);
    // A different seed keeps V from being equal to U when m equals n.
    const Eigen::MatrixXd V = orthogonal(n, seed + 1000);
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(m, n);
    for (std::size_t k = 0; k < sv.size(); ++k) {
        // The list may hold at most min(m, n) values, otherwise the index leaves the matrix.
        S(k, k) = sv[k];
    }
    const Eigen::MatrixXd e = U * S * V.transpose();
    dmatrix a(m, n);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            a(i, j) = e(i, j);
        }
    }
    return a;
}

double maxAbs(const dmatrix& a)
{
    double largest = 0.0;
    for (double x : a.data()) {
        largest = std::max(largest, std::fabs(x));
    }
    return largest;
}

// Both decompositions of a, the Jacobi one required to take the matrix, and
// their results equal to 1e-12 relative: any difference in which singular
// values count would show as an error of order 1 / threshold.
void expectJacobiMatchesLapack(const dmatrix& a, double sv_ratio, const std::string& what)
{
    SCOPED_TRACE(what);
    // The two paths are called directly and not through calcPseudoInverse, so the n x m result is
    // sized and zeroed here.
    dmatrix fast = ublas::zero_matrix<double>(a.size2(), a.size1());
    dmatrix reference = fast;
    // A non-zero return means the Jacobi path declined the matrix. That counts as a failure here,
    // because the comparison would then say nothing about it.
    ASSERT_EQ(hrp::detail::jacobiPseudoInverse(a, fast, sv_ratio), 0);
    ASSERT_EQ(hrp::detail::lapackPseudoInverse(a, reference, sv_ratio), 0);
    // The tolerance scales with the largest reference element, so the same bound serves small and
    // large matrices.
    EXPECT_LE(maxAbsDiff(fast, reference), 1e-12 * maxAbs(reference));
}

TEST(JacobiPseudoInverse, MatchesLapackOnChosenSingularValues)
{
    struct Case { std::size_t m, n; std::vector<double> sv; double ratio; };
    // The threshold is ratio times the first value in each list. In the 3 x 6 case it is 2 * 0.002
    // = 0.004, so 0.0042 is kept and 0.0038 dropped; in the 8 x 3 case it is 1e-9 and 3e-9 is
    // kept.
    const Case cases[] = {
        { 6, 6, { 3, 2, 1, 0.5, 0.2, 0.1 }, 1e-3 },
        { 6, 6, { 1, 0.5, 0.1, 0.0021, 0.0019, 0.0005 }, 0.002 },  // straddling 0.002
        { 6, 5, { 1, 0.3, 0.0021, 0.0019, 1e-5 }, 0.002 },
        { 5, 6, { 1, 0.3, 0.0021, 0.0019, 1e-5 }, 0.002 },
        { 3, 6, { 2, 0.0042, 0.0038 }, 0.002 },
        { 6, 7, { 1, 0.8, 0.6, 0.4, 0.0021, 0.0019 }, 0.002 },
        { 6, 6, { 1, 0.7, 1.0001e-3, 0.5e-3 }, 1e-3 },  // just above the threshold
        { 6, 6, { 1, 0.7, 0.9999e-3, 0.5e-3 }, 1e-3 },  // just below
        { 6, 6, { 1, 0.5, 0.25 }, 1e-3 },                           // rank 3
        { 6, 7, { 1, 1, 1, 0.01 }, 1e-3 },                          // rank 4, repeated values
        { 8, 8, { 4, 3, 2, 1, 1, 0.5, 0.01, 0.005 }, 1e-3 },
        { 8, 3, { 1e-6, 5e-7, 3e-9 }, 1e-3 },                       // small scale
        { 2, 8, { 1e6, 3e3 }, 1e-3 },                               // large scale
    };
    unsigned seed = 40;
    for (const Case& c : cases) {
        for (int draw = 0; draw < 5; ++draw) {
            // The seed runs on across cases, so every draw gets its own U and V and a trace names
            // one matrix.
            ++seed;
            const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + " seed " + std::to_string(seed);
            expectJacobiMatchesLapack(withSingularValues(c.m, c.n, c.sv, seed), c.ratio, what);
        }
    }
}

TEST(JacobiPseudoInverse, MatchesLapackOnRandomFullRankAndRankDeficient)
{
    const std::pair<std::size_t, std::size_t> shapes[] = { { 6, 6 }, { 6, 5 }, { 5, 6 }, { 3, 6 },
                                                           { 6, 7 }, { 8, 8 }, { 1, 4 }, { 7, 1 } };
    for (const auto& shape : shapes) {
        const std::size_t m = shape.first, n = shape.second;
        for (unsigned seed = 0; seed < 20; ++seed) {
            const std::string what = std::to_string(m) + "x" + std::to_string(n) + " seed " + std::to_string(seed);
            expectJacobiMatchesLapack(randomMatrix(m, n, seed), 1e-3, "full rank " + what);
            // A matrix with a single row or column has no lower rank to test other than zero.
            if (std::min(m, n) < 2) {
                continue;
            }
            // Rank r < min(m, n): an m x r times an r x n factor.
            const std::size_t r = std::max<std::size_t>(1, std::min(m, n) - 1 - seed % 2);
            const dmatrix low = ublas::prod(randomMatrix(m, r, seed + 100), randomMatrix(r, n, seed + 200));
            expectJacobiMatchesLapack(low, 1e-3, "rank " + std::to_string(r) + " " + what);
        }
    }
}

TEST(JacobiPseudoInverse, ReportsRunningOutOfSweepsAndLeavesTheResult)
{
    const dmatrix a = randomMatrix(6, 6, 7);
    dmatrix p = ublas::zero_matrix<double>(6, 6);
    // The last argument caps the sweeps at one, too few for this matrix. The result must stay as
    // it was passed in, with no half-finished values.
    EXPECT_NE(hrp::detail::jacobiPseudoInverse(a, p, 1e-3, 1), 0);
    expectZero(p, 6, 6);
}

TEST(CalcPseudoInverse, WideElementRangeStillKeepsTinySingularValues)
{
    // Squares of 1e-200 underflow: the Jacobi path declines and dgesvd answers.
    const dmatrix a = diag({ 1.0, 1e-200 });
    dmatrix p;
    // A ratio of 0 lets every non-zero singular value count. The square of 1e-200 would be 1e-400,
    // far below the smallest double, and taking it for zero would lose the 1e200 expected below.
    EXPECT_NE(hrp::detail::jacobiPseudoInverse(a, p = ublas::zero_matrix<double>(2, 2), 0.0), 0);
    ASSERT_EQ(hrp::calcPseudoInverse(a, p, 0.0), 0);
    EXPECT_DOUBLE_EQ(p(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(p(1, 1), 1e200);
}

} // namespace
