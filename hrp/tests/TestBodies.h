// Bodies built by hand for the kinematics tests and benchmarks, so they need
// no file reader: a small branched body and the robot model of
// model/Ostra/Ostra3_WithArm_withCamera.wrl (keep its table in TestBodies.cpp
// equal to the file).
#ifndef HRP_TESTS_TESTBODIES_H_INCLUDED
#define HRP_TESTS_TESTBODIES_H_INCLUDED

#include <hrpModel/Body.h>

#include <array>

namespace ostra_test {

/// A branched body, root at the origin, all q = 0, preorder ROOT A B C D E:
///   ROOT (fixed) - A (rotate z, id 0, b = (0, 0, 0.5))
///     A - B (rotate y, id 1, b = (0.4, 0, 0)) - C (slide x, id 3, b = (0.3, 0, 0))
///     A - D (fixed, b = (0, 0.2, 0)) - E (rotate x, id 4, b = (0, 0, 0.1))
/// jointId 2 is unused.
hrp::BodyPtr buildBranchedBody();

/// The robot model's body: links, joints, limits, masses and camera 0, all joints at 0.
hrp::BodyPtr buildOstraBody();

/// Arm joint angles [rad] of the console's initial pose, in BASE -> J6 path order.
constexpr std::array<double, 6> kInitialPose = { 0.0, 0.2, 2.0, 0.0, -0.6, 0.0 };

} // namespace ostra_test

#endif
