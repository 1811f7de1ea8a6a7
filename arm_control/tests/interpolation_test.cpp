// Planning and sampling of quintic joint moves: table sizes, sample times,
// end-of-move answers and the refused or degenerate plans.
#include "Interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
typedef Interpolation::Vector Vector;

Vector filled(std::size_t n, double value)
{
  Vector v(n);
  std::fill(v.begin(), v.end(), value);
  return v;
}

// Element i is first + step * i: ramp(3, 1.0e5, 2.0e5) gives 1e5, 3e5 and 5e5.
Vector ramp(std::size_t n, double first, double step)
{
  Vector v(n);
  for (std::size_t i = 0; i < n; ++i)
    v(i) = first + step * static_cast<double>(i);
  return v;
}

// Plans a rest-to-rest move of n joints from 0.1 * j to -0.3 + 0.2 * j.
bool planRestToRest(Interpolation& interp, std::size_t n, double dt, double T)
{
  // With six joints the start is 0.1, 0.2 up to 0.6 and the goal -0.3, -0.1 up to 0.7. Joints 0 to
  // 3 move down, joint 4 stays at about 0.5 and joint 5 moves up, so one plan covers both
  // directions.
  const Vector zero = filled(n, 0.0);
  return interp.calc(ramp(n, 0.1, 0.1), zero, zero, ramp(n, -0.3, 0.2), zero, zero, dt, T);
}

// Number of indices, counted from 0, for which getValue answers true.
int servedSamples(Interpolation& interp, int limit)
{
  // Counting stops at the first index that is refused. A result equal to limit means only that at
  // least that many samples exist, so callers that want the exact size pass a limit well above it.
  Vector pos, vel;
  int i = 0;
  while (i < limit && interp.getValue(i, pos, vel))
    ++i;
  return i;
}

struct TableCase
{
  double T;
  int expected_rows;
};

class TableSize : public ::testing::TestWithParam<TableCase>
{
};

TEST_P(TableSize, ServesTruncTOverDtSamplesThenEnds)
{
  const TableCase c = GetParam();
  Interpolation interp;
  ASSERT_TRUE(planRestToRest(interp, 6, 0.001, c.T));
  EXPECT_EQ(servedSamples(interp, 100000), c.expected_rows);
}

// 0.7 / 0.001 is 699.9999999999999, so 699 rows; 2.001 / 0.001 truncates to
// 2000 while 2001 * 0.001 <= 2.001: index 2000 passes the end-of-move test but
// lies outside the table and must still answer false.
INSTANTIATE_TEST_SUITE_P(Durations, TableSize,
                         ::testing::Values(TableCase{8.0, 8000}, TableCase{0.7, 699},
                                           TableCase{0.0, 0}, TableCase{2.001, 2000},
                                           TableCase{-1.0, 0}));

TEST(Interpolation, OutsideTableIndexPassesEndTestOfItsOwn)
{
  // The precondition that makes the 2.001 case above meaningful.
  EXPECT_EQ(static_cast<int>(2.001 / 0.001), 2000);
  // The end-of-move test for index i compares (i + 1) * dt with T. Index 2000 gives 2001 * 0.001,
  // which passes, so only the table size can refuse it; for 0.7 s, index 699 gives 700 * 0.001,
  // which is already too late.
  EXPECT_LE(2001 * 0.001, 2.001);
  EXPECT_GT(700 * 0.001, 0.7);
}

TEST(Interpolation, SampleTimesAreAccumulatedAndLastSampleFallsShortOfGoal)
{
  const std::size_t n = 3;
  const double dt = 0.001, T = 8.0;
  const Vector zero = filled(n, 0.0);
  // The goals are as large as 5e5 so that the tiny difference between an added-up time and i * dt
  // becomes visible in the positions.
  const Vector X0 = ramp(n, 0.0, 0.0), XT = ramp(n, 1.0e5, 2.0e5);
  Interpolation interp;
  ASSERT_TRUE(interp.calc(X0, zero, zero, XT, zero, zero, dt, T));
  const Interpolation::Matrix coef =
      interp.quintic_interpolation_coefficient(X0, zero, zero, XT, zero, zero, T);

  Vector pos, vel, expected_pos, expected_vel, product_pos, product_vel;
  double t = 0.0;
  int rows_where_product_time_differs = 0;
  for (int i = 0; i < 8000; ++i)
  {
    ASSERT_TRUE(interp.getValue(i, pos, vel)) << i;
    interp.calc_quintic_interpolation(coef, t, expected_pos, expected_vel);
    for (std::size_t j = 0; j < n; ++j)
    {
      // Exact equality is intended: the table must come from the same polynomial at the same
      // accumulated time, down to the last bit.
      ASSERT_EQ(pos(j), expected_pos(j)) << "row " << i << " joint " << j;
      ASSERT_EQ(vel(j), expected_vel(j)) << "row " << i << " joint " << j;
    }
    interp.calc_quintic_interpolation(coef, i * dt, product_pos, product_vel);
    if (product_pos(n - 1) != expected_pos(n - 1))
      ++rows_where_product_time_differs;
    // The time has to grow by repeated addition, as in the table. Using i * dt here would break
    // the exact comparisons above, as the counter of differing rows proves.
    t += dt;
  }
  EXPECT_GT(rows_where_product_time_differs, 0);
  // Row 7999 is at t just below 7.999 s: short of the goal.
  EXPECT_LT(pos(n - 1), XT(n - 1));
  // Index 7999 is the last of the 8000 rows, so the goal itself is never served as a sample.
  EXPECT_FALSE(interp.getValue(8000, pos, vel));
}

TEST(Interpolation, RestToRestStartsAtZeroVelocityAndMovesMonotonically)
{
  const std::size_t n = 6;
  Interpolation interp;
  ASSERT_TRUE(planRestToRest(interp, n, 0.001, 1.0));
  const Vector X0 = ramp(n, 0.1, 0.1), XT = ramp(n, -0.3, 0.2);
  Vector pos, vel;
  ASSERT_TRUE(interp.getValue(0, pos, vel));
  for (std::size_t j = 0; j < n; ++j)
  {
    EXPECT_EQ(vel(j), 0.0);
    EXPECT_DOUBLE_EQ(pos(j), X0(j));
  }
  Vector previous = pos;
  for (int i = 1; i < 1000; ++i)
  {
    ASSERT_TRUE(interp.getValue(i, pos, vel));
    for (std::size_t j = 0; j < n; ++j)
    {
      const double direction = XT(j) > X0(j) ? 1.0 : -1.0;
      // Equal neighbours are allowed, since the steps near both ends of the move can be too small
      // to change the value.
      ASSERT_GE(direction * (pos(j) - previous(j)), 0.0) << "row " << i << " joint " << j;
    }
    previous = pos;
  }
}

TEST(Interpolation, CoefficientsMeetBothBoundaryStates)
{
  const Vector X0 = ramp(2, 0.5, -1.0), V0 = ramp(2, 0.2, 0.1), A0 = ramp(2, -0.3, 0.5);
  const Vector XT = ramp(2, 1.5, 2.0), VT = ramp(2, -0.1, 0.3), AT = ramp(2, 0.4, -0.2);
  const double T = 2.5;
  Interpolation interp;
  // The result has one row per joint and one column per power of t, so column k multiplies t^k. T
  // is 2.5 and not 1, because at 1 all powers are equal and a wrong exponent would go unnoticed.
  const Interpolation::Matrix coef =
      interp.quintic_interpolation_coefficient(X0, V0, A0, XT, VT, AT, T);
  ASSERT_EQ(coef.size1(), 2u);
  ASSERT_EQ(coef.size2(), 6u);
  for (std::size_t j = 0; j < 2; ++j)
  {
    double p = 0, v = 0, a = 0;
    for (int k = 0; k < 6; ++k)
    {
      // Evaluates the polynomial and its first two derivatives at T independently of the class: a
      // term c * t^k contributes k * c * t^(k-1) to the velocity and k * (k-1) * c * t^(k-2) to
      // the acceleration.
      p += coef(j, k) * std::pow(T, k);
      if (k >= 1)
        v += k * coef(j, k) * std::pow(T, k - 1);
      if (k >= 2)
        a += k * (k - 1) * coef(j, k) * std::pow(T, k - 2);
    }
    EXPECT_EQ(coef(j, 0), X0(j));
    EXPECT_EQ(coef(j, 1), V0(j));
    // At t = 0 the second derivative is twice this coefficient, so an acceleration of -0.3 is
    // stored as -0.15. The first three coefficients follow directly from the start state and match
    // exactly; the goal state is met only within rounding.
    EXPECT_EQ(coef(j, 2), 0.5 * A0(j));
    EXPECT_NEAR(p, XT(j), 1e-12);
    EXPECT_NEAR(v, VT(j), 1e-12);
    EXPECT_NEAR(a, AT(j), 1e-12);
  }
}

TEST(Interpolation, EvaluationResizesOutputsKeepingNothingStale)
{
  Interpolation interp;
  const Vector zero = filled(2, 0.0);
  const Interpolation::Matrix coef =
      interp.quintic_interpolation_coefficient(filled(2, 1.0), zero, zero, filled(2, 3.0), zero,
                                               zero, 1.0);
  // One output is too long and the other empty, so both shrinking and growing to the two joints
  // are covered.
  Vector pos = filled(5, 9.0), vel;
  interp.calc_quintic_interpolation(coef, 1.0, pos, vel);
  ASSERT_EQ(pos.size(), 2u);
  ASSERT_EQ(vel.size(), 2u);
  EXPECT_NEAR(pos(0), 3.0, 1e-12);
  EXPECT_NEAR(vel(1), 0.0, 1e-12);
}

TEST(Interpolation, NothingIsServedBeforeAnyPlanOrForNegativeIndices)
{
  Interpolation interp;
  Vector pos = filled(2, 7.0), vel = filled(2, 7.0);
  EXPECT_FALSE(interp.getValue(0, pos, vel));
  ASSERT_TRUE(planRestToRest(interp, 6, 0.001, 1.0));
  EXPECT_FALSE(interp.getValue(-1, pos, vel));
  EXPECT_FALSE(interp.getValue(std::numeric_limits<int>::min(), pos, vel));
  // The largest int is the index at which computing i + 1 as an int would overflow.
  EXPECT_FALSE(interp.getValue(std::numeric_limits<int>::max(), pos, vel));
  // Untouched on false.
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos(0), 7.0);
  EXPECT_EQ(vel(1), 7.0);
}

struct DegenerateCase
{
  const char* what;
  double dt;
  double T;
};

class DegeneratePlan : public ::testing::TestWithParam<DegenerateCase>
{
};

// A useless period or duration counts as a valid request for an empty move: calc returns true,
// prints nothing and drops the old plan. A size error, in contrast, returns false and keeps it.
TEST_P(DegeneratePlan, ReplacesThePlanByAnEmptyMove)
{
  const DegenerateCase c = GetParam();
  Interpolation interp;
  // A working plan has to exist first, otherwise zero served samples would not show that it was
  // replaced.
  ASSERT_TRUE(planRestToRest(interp, 6, 0.001, 1.0));
  ASSERT_EQ(servedSamples(interp, 5), 5);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(planRestToRest(interp, 6, c.dt, c.T)) << c.what;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(servedSamples(interp, 5), 0) << c.what;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The last case asks for 1.0e5 / 0.001, or 1e8, samples. With an infinite duration the quotient is
// infinite too, and converting that to an int is undefined in C++, so it must be caught before the
// conversion.
INSTANTIATE_TEST_SUITE_P(Arguments, DegeneratePlan,
                         ::testing::Values(DegenerateCase{"negative duration", 0.001, -0.5},
                                           DegenerateCase{"zero period", 0.0, 1.0},
                                           DegenerateCase{"negative period", -0.001, 1.0},
                                           DegenerateCase{"NaN duration", 0.001, kNaN},
                                           DegenerateCase{"infinite duration", 0.001, kInf},
                                           DegenerateCase{"NaN period", kNaN, 1.0},
                                           DegenerateCase{"too many samples", 0.001, 1.0e5}));

struct SizeCase
{
  const char* what;
  std::size_t x0, v0, a0, xt, vt, at;
};

class SizeError : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(SizeError, PrintsAndKeepsThePreviousPlan)
{
  const SizeCase c = GetParam();
  Interpolation interp;
  ASSERT_TRUE(planRestToRest(interp, 6, 0.001, 0.5));
  ::testing::internal::CaptureStdout();
  // The refused plan differs from the old one in every visible way: 3.0 s at 0.002 s would give
  // about 1500 samples starting at 1.0, against 500 samples starting at 0.1.
  EXPECT_FALSE(interp.calc(filled(c.x0, 1.0), filled(c.v0, 0.0), filled(c.a0, 0.0),
                           filled(c.xt, 2.0), filled(c.vt, 0.0), filled(c.at, 0.0), 0.002, 3.0))
      << c.what;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[interpolation] size error!\n");
  // Still the old plan: 500 samples of 6 joints starting at 0.1.
  EXPECT_EQ(servedSamples(interp, 10000), 500);
  Vector pos, vel;
  ASSERT_TRUE(interp.getValue(0, pos, vel));
  ASSERT_EQ(pos.size(), 6u);
  EXPECT_DOUBLE_EQ(pos(0), 0.1);
}

// Each case changes one length and leaves the others at 6. The goal must match the start position
// exactly, so both a longer and a shorter one are refused; the other vectors are tested only for
// being too short.
INSTANTIATE_TEST_SUITE_P(Lengths, SizeError,
                         ::testing::Values(SizeCase{"goal longer", 6, 6, 6, 7, 6, 6},
                                           SizeCase{"goal shorter", 6, 6, 6, 5, 6, 6},
                                           SizeCase{"start velocity short", 6, 5, 6, 6, 6, 6},
                                           SizeCase{"start acceleration short", 6, 6, 0, 6, 6, 6},
                                           SizeCase{"goal velocity short", 6, 6, 6, 6, 2, 6},
                                           SizeCase{"goal acceleration short", 6, 6, 6, 6, 6, 5}));

TEST(Interpolation, LongerBoundaryVectorsAreReadOnlyUpToN)
{
  Interpolation interp;
  // The start position sets n = 2. The start velocity has 4 elements, the start acceleration 3 and
  // the goal velocity 9, and the surplus is ignored.
  EXPECT_TRUE(interp.calc(filled(2, 0.0), filled(4, 0.0), filled(3, 0.0), filled(2, 1.0),
                          filled(9, 0.0), filled(2, 0.0), 0.001, 0.01));
  Vector pos, vel;
  ASSERT_TRUE(interp.getValue(0, pos, vel));
  EXPECT_EQ(pos.size(), 2u);
  EXPECT_EQ(vel.size(), 2u);
}

TEST(Interpolation, ClearZeroesTheSamplesButKeepsTheMove)
{
  Interpolation interp;
  ASSERT_TRUE(planRestToRest(interp, 6, 0.001, 0.3));
  interp.clear();
  Vector pos, vel;
  ASSERT_TRUE(interp.getValue(0, pos, vel));
  ASSERT_EQ(pos.size(), 6u);
  ASSERT_EQ(vel.size(), 6u);
  for (std::size_t j = 0; j < 6; ++j)
  {
    EXPECT_EQ(pos(j), 0.0);
    EXPECT_EQ(vel(j), 0.0);
  }
  // The number of samples survives clear(), so a caller still gets true for 300 indices, but with
  // zeros for position and velocity.
  EXPECT_EQ(servedSamples(interp, 10000), 300);
}

TEST(Interpolation, NewPlanReplacesTablesOfAnotherSize)
{
  Interpolation interp;
  ASSERT_TRUE(planRestToRest(interp, 6, 0.001, 0.3));
  // The second plan has 2 joints and 0.05 / 0.01 = 5 rows, after 6 joints and 300 rows. Index 4 is
  // its last row, and index 5 would still be served if the old table size had been kept.
  ASSERT_TRUE(planRestToRest(interp, 2, 0.01, 0.05));
  Vector pos, vel;
  ASSERT_TRUE(interp.getValue(4, pos, vel));
  EXPECT_EQ(pos.size(), 2u);
  EXPECT_FALSE(interp.getValue(5, pos, vel));
}
}  // namespace
