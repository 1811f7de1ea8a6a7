// calcPseudoInverse: relative threshold, Moore-Penrose conditions, refusals.
#include <hrpUtil/MatrixSolvers.h>

#include <boost/numeric/ublas/io.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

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
    ASSERT_EQ(hrp::calcPseudoInverse(scaled, p, 0.001), 0);
    EXPECT_LT(maxAbsDiff(p, expected / 1000.0), 1e-12);
}

TEST(CalcPseudoInverse, ValueEqualToTheThresholdIsKept)
{
    struct Case { double small; double expected; };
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
            a(c.m - 1, 0) = c.bad;
        }
        dmatrix p = randomMatrix(2, 2, 2);
        EXPECT_NE(hrp::calcPseudoInverse(a, p), 0) << c.m << "x" << c.n;
        expectZero(p, c.n, c.m);
    }
}

TEST(CalcPseudoInverse, ResizesTheResultAndAlternatesSizes)
{
    dmatrix p(1, 1);
    for (int round = 0; round < 3; ++round) {
        for (auto shape : { std::make_pair(6, 6), std::make_pair(2, 7), std::make_pair(7, 2) }) {
            const dmatrix a = randomMatrix(shape.first, shape.second, 17 + round);
            ASSERT_EQ(hrp::calcPseudoInverse(a, p), 0);
            expectMoorePenrose(a, p);
        }
    }
}

} // namespace
