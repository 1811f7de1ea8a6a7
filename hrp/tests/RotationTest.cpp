// Roll-pitch-yaw, rotation vector and Rodrigues conversions.
#include <hrpUtil/Eigen3d.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using hrp::Matrix33;
using hrp::Vector3;

// A reference built by Eigen rather than by the functions under test. The axis may have any length
// but zero.
Matrix33 elementary(const Vector3& axis, double angle)
{
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

TEST(CalcRotFromRpy, IsYawAfterPitchAfterRollAboutFixedAxes)
{
    const double r = 0.3, p = -1.1, y = 2.4;
    // The rightmost factor acts first, so roll is applied, then pitch, then yaw, each about a
    // fixed axis.
    const Matrix33 expected =
        elementary(Vector3::UnitZ(), y) * elementary(Vector3::UnitY(), p) * elementary(Vector3::UnitX(), r);
    Matrix33 R;
    hrp::calcRotFromRpy(R, r, p, y);
    EXPECT_TRUE(R.isApprox(expected, 1e-15));
    EXPECT_TRUE(hrp::rotFromRpy(r, p, y).isApprox(expected, 1e-15));
}

TEST(RpyFromRot, RecoversAnglesAwayFromGimbalLockInBothBranches)
{
    std::mt19937 rng(7);
    // The margin keeps roll and yaw away from the point where pi and -pi mean the same rotation,
    // so the angles themselves can be compared.
    std::uniform_real_distribution<double> angle(-M_PI + 1e-3, M_PI - 1e-3);
    // Within these bounds cos(pitch) is positive, which makes the three angles unique. Yaw covers
    // nearly the full turn, so m00 = cos(yaw) * cos(pitch) takes both signs.
    std::uniform_real_distribution<double> pitch(-M_PI / 2 + 1e-2, M_PI / 2 - 1e-2);
    for (int i = 0; i < 2000; ++i) {
        const Vector3 rpy(angle(rng), pitch(rng), angle(rng));
        const Vector3 back = hrp::rpyFromRot(hrp::rotFromRpy(rpy(0), rpy(1), rpy(2)));
        ASSERT_NEAR(back(0), rpy(0), 1e-9) << rpy.transpose();
        ASSERT_NEAR(back(1), rpy(1), 1e-9) << rpy.transpose();
        ASSERT_NEAR(back(2), rpy(2), 1e-9) << rpy.transpose();
    }
}

TEST(RpyFromRot, ReproducesAnyRotationIncludingHalfTurns)
{
    std::mt19937 rng(13);
    std::normal_distribution<double> component;
    std::uniform_real_distribution<double> angle(0.0, M_PI);
    for (int i = 0; i < 2000; ++i) {
        // Normalizing three normal deviates gives directions spread evenly over the sphere.
        const Vector3 axis = Vector3(component(rng), component(rng), component(rng)).normalized();
        // Every fourth rotation is an exact half turn, which random angles would practically never
        // hit.
        const double theta = (i % 4 == 0) ? M_PI : angle(rng);
        const Matrix33 R = elementary(axis, theta);
        const Vector3 rpy = hrp::rpyFromRot(R);
        // Compares matrices and not angles, because the triple need not be unique here; the bounds
        // below then pin the range of each angle.
        ASSERT_TRUE(hrp::rotFromRpy(rpy(0), rpy(1), rpy(2)).isApprox(R, 1e-12)) << axis.transpose() << " " << theta;
        ASSERT_LE(std::fabs(rpy(0)), M_PI);
        ASSERT_LE(std::fabs(rpy(1)), M_PI / 2);
        ASSERT_LE(std::fabs(rpy(2)), M_PI);
    }
}

TEST(RpyFromRot, IdentityGivesNegativeZeroPitch)
{
    const Vector3 rpy = hrp::rpyFromRot(Matrix33::Identity());
    EXPECT_EQ(rpy(0), 0.0);
    EXPECT_EQ(rpy(1), 0.0);
    // -0.0 == 0.0 is true, so the comparison above cannot see the sign and signbit has to check
    // it.
    EXPECT_TRUE(std::signbit(rpy(1)));
    EXPECT_EQ(rpy(2), 0.0);
    EXPECT_FALSE(std::signbit(rpy(0)));
    EXPECT_FALSE(std::signbit(rpy(2)));
}

TEST(RpyFromRot, RotationByPiAboutXGivesRollPlusPi)
{
    Matrix33 exact = Matrix33::Identity();
    exact(1, 1) = exact(2, 2) = -1.0;
    // The first matrix has exact zeros, while the computed ones carry a leftover of about 1e-16
    // from sin(pi). Both kinds must give +pi, not the equivalent -pi.
    for (const Matrix33& R : { exact, hrp::rotFromRpy(M_PI, 0.0, 0.0), elementary(Vector3::UnitX(), M_PI) }) {
        const Vector3 rpy = hrp::rpyFromRot(R);
        EXPECT_DOUBLE_EQ(rpy(0), M_PI);
        EXPECT_EQ(rpy(1), 0.0);
        EXPECT_EQ(rpy(2), 0.0);
    }
}

// At pitch +-pi/2 only roll - yaw (or roll + yaw) is defined; the first branch
// picks roll = -pi there, because m00 = cos(pi/2) is a tiny positive number.
TEST(RpyFromRot, GimbalLockFollowsTheFirstBranch)
{
    struct Case { Vector3 rpy; Vector3 expected; };
    // At +pi/2 the difference roll - yaw is kept: 0 - 0 equals -pi - (-pi). At -pi/2 it is the
    // sum: 0 + 0 equals -pi + pi.
    const Case cases[] = {
        { Vector3(0.0, M_PI / 2, 0.0), Vector3(-M_PI, M_PI / 2, -M_PI) },
        { Vector3(0.0, -M_PI / 2, 0.0), Vector3(-M_PI, -M_PI / 2, M_PI) },
    };
    for (const Case& c : cases) {
        const Matrix33 R = hrp::rotFromRpy(c.rpy(0), c.rpy(1), c.rpy(2));
        const Vector3 rpy = hrp::rpyFromRot(R);
        EXPECT_NEAR(rpy(0), c.expected(0), 1e-12);
        EXPECT_DOUBLE_EQ(rpy(1), c.expected(1));
        EXPECT_NEAR(rpy(2), c.expected(2), 1e-12);
    }
    for (double pitch : { M_PI / 2, -M_PI / 2 }) {
        const Matrix33 R = hrp::rotFromRpy(0.5, pitch, 0.2);
        const Vector3 rpy = hrp::rpyFromRot(R);
        EXPECT_DOUBLE_EQ(rpy(1), pitch);
        // The input 0.5 and 0.2 cannot be recovered one by one, only their difference or sum, so
        // the check is on the rebuilt matrix.
        EXPECT_TRUE(hrp::rotFromRpy(rpy(0), rpy(1), rpy(2)).isApprox(R, 1e-12));
        EXPECT_LE(std::fabs(rpy(0)), M_PI);
        EXPECT_LE(std::fabs(rpy(2)), M_PI);
    }
}

TEST(RpyFromRot, ClampsSinePitchOfSlightlyNonOrthogonalMatrices)
{
    Matrix33 R = hrp::rotFromRpy(0.0, M_PI / 2, 0.0);
    // This element is -sin(pitch), so the sine becomes 1 + 1e-12. An arcsine of that would be NaN
    // without the clamp.
    R(2, 0) = -1.0 - 1e-12;
    const Vector3 rpy = hrp::rpyFromRot(R);
    EXPECT_DOUBLE_EQ(rpy(1), M_PI / 2);
}

TEST(OmegaFromRot, GivesAxisTimesAngleAcrossTheRange)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> component;
    // At angle 0 the axis is undefined and at pi its sign is, so both ends are left out and have
    // tests of their own.
    std::uniform_real_distribution<double> angle(1e-3, M_PI - 1e-3);
    for (int i = 0; i < 2000; ++i) {
        const Vector3 axis = Vector3(component(rng), component(rng), component(rng)).normalized();
        const double theta = angle(rng);
        const Vector3 omega = hrp::omegaFromRot(elementary(axis, theta));
        ASSERT_LT((omega - theta * axis).norm(), 1e-12) << axis.transpose() << " " << theta;
    }
}

TEST(OmegaFromRot, IdentityGivesZero)
{
    // The comparison is exact: with no rotation there is no axis to divide out, and the result
    // must be plain zeros, not NaN.
    EXPECT_EQ(hrp::omegaFromRot(Matrix33::Identity()), Vector3::Zero());
}

TEST(OmegaFromRot, TinyRotationsKeepTheirValue)
{
    const Vector3 axes[] = { Vector3::UnitX(), Vector3(1, -2, 0.5).normalized() };
    for (const Vector3& axis : axes) {
        for (double theta : { 1e-7, 1e-5, 1e-3 }) {
            const Vector3 omega = hrp::omegaFromRot(elementary(axis, theta));
            // The tolerance is relative to the angle, so for 1e-7 the error must stay below 1e-15.
            EXPECT_LT((omega - theta * axis).norm(), theta * 1e-8) << theta;
        }
        // Still non-zero, and about right, far below a microradian.
        for (double theta : { 1e-12, 1e-15 }) {
            const Vector3 omega = hrp::omegaFromRot(elementary(axis, theta));
            EXPECT_NEAR(omega.norm(), theta, theta * 1e-3) << theta;
        }
    }
}

TEST(OmegaFromRot, RotationsByPiAndJustBelow)
{
    struct Case { Vector3 axis; double theta; };
    // The antisymmetric part of the matrix shrinks with sin(theta), to about 1e-16 at pi and 1e-7
    // for pi - 1e-7, so it says little about the axis there. The last case, at 3.0, lies further
    // from that region.
    const Case cases[] = {
        { Vector3::UnitX(), M_PI },
        { Vector3::UnitY(), M_PI },
        { Vector3(1, 2, 3).normalized(), M_PI },
        { Vector3(-0.3, 0.1, 0.9).normalized(), M_PI },
        { Vector3(1, 2, 3).normalized(), M_PI - 1e-7 },
        { Vector3(-1, 2, -3).normalized(), M_PI - 1e-4 },
        { Vector3(0.2, -0.7, 0.1).normalized(), 3.0 },
    };
    for (const Case& c : cases) {
        const Matrix33 R = elementary(c.axis, c.theta);
        const Vector3 omega = hrp::omegaFromRot(R);
        EXPECT_NEAR(omega.norm(), c.theta, 1e-12) << c.axis.transpose();
        // At exactly pi both signs of the axis are the same rotation.
        const double sign = (c.theta == M_PI && omega.dot(c.axis) < 0.0) ? -1.0 : 1.0;
        // Below pi the sign factor is 1, so there the axis must come back with its given sign.
        EXPECT_LT((omega - sign * c.theta * c.axis).norm(), 1e-7) << c.axis.transpose() << " " << c.theta;
        EXPECT_TRUE(hrp::rodrigues(omega.normalized(), omega.norm()).isApprox(R, 1e-12));
    }
    // Diagonal matrix of a rotation by pi about x, built exactly.
    Matrix33 exact = Matrix33::Identity();
    exact(1, 1) = exact(2, 2) = -1.0;
    // With an exact matrix no rounding hints at a sign, and the positive axis is expected.
    EXPECT_EQ(hrp::omegaFromRot(exact), Vector3(M_PI, 0.0, 0.0));
}

TEST(Rodrigues, MatchesAngleAxisForUnitAxes)
{
    const Vector3 axis = Vector3(0.3, -0.5, 0.8).normalized();
    for (double q : { -2.5, -0.1, 0.0, 0.7, 3.0 }) {
        EXPECT_TRUE(hrp::rodrigues(axis, q).isApprox(elementary(axis, q), 1e-15)) << q;
    }
}

TEST(Rodrigues, UsesTheAxisAsGiven)
{
    const Vector3 axis(0.0, 0.0, 2.0);
    const double q = 0.4;
    // An axis of length 2 is not normalized, so the result is no rotation: its zz element is
    // cos(0.4) + 4 * (1 - cos(0.4)) = 1.237 instead of 1. Callers that want a rotation must pass a
    // unit axis.
    const Matrix33 R = hrp::rodrigues(axis, q);
    const Matrix33 expected = std::cos(q) * Matrix33::Identity() + std::sin(q) * hrp::hat(axis)
        + (1.0 - std::cos(q)) * axis * axis.transpose();
    EXPECT_TRUE(R.isApprox(expected, 1e-15));
    EXPECT_FALSE(R.isApprox(elementary(axis, q), 1e-3));
}

TEST(Hat, IsTheCrossProductMatrix)
{
    const Vector3 v(1.0, -2.0, 3.0), x(0.5, 0.25, -4.0);
    // For these values both sides are (7.25, 5.5, 1.25).
    EXPECT_TRUE((hrp::hat(v) * x).isApprox(v.cross(x)));
}

} // namespace
