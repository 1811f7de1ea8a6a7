// The robot model: joint table and limits, forward kinematics against
// hand-computed poses, the camera's view of the reference marker poses and
// their reachability, and the model file read into the same body.
#include "TestBodies.h"

#include <hrpModel/Body.h>
#include <hrpModel/JointPath.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpUtil/MatrixSolvers.h>

#include <Eigen/Geometry>
#include <boost/numeric/ublas/matrix_proxy.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

namespace {

using hrp::Link;
using hrp::Matrix33;
using hrp::Vector3;
using Pose = Eigen::Isometry3d;

const std::string kModelPath = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
// The index in this table is the joint id. The arm joints J1 to J6 hold ids 2 to 7, which is why
// the tests below reach them as joint(2 + i).
const char* const kJointNames[] = { "TORSO", "LIFT", "J1", "J2", "J3", "J4", "J5", "J6", "GRIPPER" };

Matrix33 rotZ(double q) { return hrp::rodrigues(Vector3::UnitZ(), q); }
Matrix33 rotY(double q) { return hrp::rodrigues(Vector3::UnitY(), q); }

// R has to be a pure rotation: an Isometry3d is inverted by transposing its linear part, so the
// inverse() calls in the tests would give wrong poses for a scaled matrix.
Pose poseOf(const Vector3& p, const Matrix33& R)
{
    Pose T = Pose::Identity();
    T.linear() = R;
    T.translation() = p;
    return T;
}

// Reads the p and R that the last calcForwardKinematics stored, so a change to any q shows up here
// only after that call.
Pose endPose(const hrp::Body& body)
{
    const Link* end = body.link("J6");
    return poseOf(end->p, end->R);
}

// The camera is fixed to J6, so this transform does not depend on the joint angles. It takes
// camera coordinates to end-link coordinates, and its inverse goes the other way.
Pose cameraInEnd(const hrp::Body& body)
{
    const hrp::Sensor* camera = body.sensor(hrp::Sensor::VISION, 0);
    return poseOf(camera->localPos, camera->localR);
}

// Desired marker poses in the end-link frame: rotation rows (0,-1,0),
// (-1,0,0), (0,0,-1) and the translations (-30, 5, 153.5) mm and (-30, 5, 103.5) mm.
Pose referenceOffset(double z_mm)
{
    Matrix33 R;
    // Read by columns: the marker's x points along the end link's -y, its y along -x and its z
    // along -z, back towards the link. The determinant is +1, so this is a proper rotation.
    R << 0, -1, 0, -1, 0, 0, 0, 0, -1;
    return poseOf(Vector3(-0.030, 0.005, z_mm / 1000.0), R);
}

// Sets only J1 to J6. The torso, lift and gripper keep their values, so a caller that wants them
// changed must write them first; the kinematics pass at the end then covers the whole body.
void setArm(hrp::Body& body, const std::array<double, 6>& q)
{
    for (int i = 0; i < 6; ++i) {
        body.joint(2 + i)->q = q[i];
    }
    body.calcForwardKinematics();
}

TEST(OstraModel, JointTableAndArmPath)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    ASSERT_EQ(body->numJoints(), 9);
    for (int id = 0; id < 9; ++id) {
        ASSERT_NE(body->joint(id), nullptr);
        EXPECT_EQ(body->joint(id)->name, kJointNames[id]);
    }
    EXPECT_EQ(body->joint(1)->jointType, Link::SLIDE_JOINT);
    EXPECT_EQ(body->joint(8)->jointType, Link::SLIDE_JOINT);
    // BASE is a fixed link, so a path that starts there holds the six arm joints and leaves out
    // the torso and lift above it.
    hrp::JointPathPtr arm = body->getJointPath(body->link("BASE"), body->link("J6"));
    ASSERT_EQ(arm->numJoints(), 6);
    for (int i = 0; i < 6; ++i) {
        // Compares pointers, not values: writing q through the path must move the body's own
        // joints, which solveArm relies on.
        EXPECT_EQ(arm->joint(i), body->joint(2 + i));
        EXPECT_TRUE(arm->isJointDownward(i));
        EXPECT_EQ(arm->joint(i)->jointType, Link::ROTATIONAL_JOINT);
    }
}

TEST(OstraModel, LimitsHoldTheConsolePosesAndTheGripperRange)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    for (int id = 0; id < 9; ++id) {
        const Link* j = body->joint(id);
        // The gripper's lower limit is exactly 0, which a strict comparison with 0 would reject.
        // The 1e-12 allowance for id 8 lets it pass, while the other joints need room below zero.
        EXPECT_LT(j->llimit, 0.0 + (id == 8 ? 1e-12 : 0.0)) << j->name;
        EXPECT_GT(j->ulimit, 0.0) << j->name;
        EXPECT_LT(j->lvlimit, 0.0) << j->name;
        EXPECT_GT(j->uvlimit, 0.0) << j->name;
        // The bounds of 10 catch a limit left at the DBL_MAX of the fixed links, or an angle given
        // in degrees: 2.9 rad would read as 166.
        EXPECT_LT(j->ulimit, 10.0) << j->name;
        EXPECT_GT(j->llimit, -10.0) << j->name;
    }
    for (int i = 0; i < 6; ++i) {
        const Link* j = body->joint(2 + i);
        EXPECT_LE(j->llimit, ostra_test::kInitialPose[i]) << j->name;
        EXPECT_GE(j->ulimit, ostra_test::kInitialPose[i]) << j->name;
        EXPECT_GE(j->uvlimit, 1.0) << j->name;
        EXPECT_LE(j->uvlimit, 3.0) << j->name;
        EXPECT_EQ(j->lvlimit, -j->uvlimit) << j->name;
    }
    const Link* gripper = body->joint(8);
    // The travel must cover at least 0.06 to 0.09 m; a wider range passes as well.
    EXPECT_LE(gripper->llimit, 0.06);
    EXPECT_GE(gripper->ulimit, 0.09);
    EXPECT_EQ(gripper->uvlimit, 0.05);
    EXPECT_EQ(gripper->lvlimit, -0.05);
}

// The arm moves in the vertical plane of psi = torso + J1 while J4 = 0: J2
// sits 0.52 m above the floor plus the lift, then 0.25 m (J2 -> J3), 0.22 m
// (J3 -> J5) and 0.06 m (J5 -> J6) at the summed pitch angles.
struct ArmCase { double torso, lift; std::array<double, 6> arm; };

void handEndPose(const ArmCase& c, Vector3& p, Matrix33& R)
{
    // The torso and J1 both turn about the same vertical line, because the links between them are
    // offset only along z, so their angles simply add.
    const double psi = c.torso + c.arm[0];
    const Vector3 u(std::cos(psi), std::sin(psi), 0.0), up = Vector3::UnitZ();
    const double a2 = c.arm[1], a23 = a2 + c.arm[2], a235 = a23 + c.arm[4];
    // 0.52 is the sum of the z offsets from the floor to J2: 0.05 + 0.25 + 0.10 + 0.04 + 0.08.
    const Vector3 j2(0, 0, 0.52 + c.lift);
    // A positive pitch about y tips the upright link towards u, hence sine along u and cosine
    // along up. J4 is missing from this sum because it turns about the forearm's own axis, on
    // which J5 lies.
    const Vector3 j5 = j2 + 0.25 * (std::sin(a2) * u + std::cos(a2) * up)
        + 0.22 * (std::sin(a23) * u + std::cos(a23) * up);
    if (c.arm[3] == 0.0) {
        p = j5 + 0.06 * (std::sin(a235) * u + std::cos(a235) * up);
        // With J4 at zero, the J2, J3 and J5 axes are parallel, so three pitch rotations collapse
        // into one by a235.
        R = rotZ(psi) * rotY(a235) * rotZ(c.arm[5]);
    } else {  // J4 turns the wrist pitch out of the plane
        const Matrix33 forearm = rotZ(psi) * rotY(a23) * rotZ(c.arm[3]);
        p = j5 + 0.06 * (forearm * Vector3(std::sin(c.arm[4]), 0.0, std::cos(c.arm[4])));
        R = forearm * rotY(c.arm[4]) * rotZ(c.arm[5]);
    }
}

TEST(OstraModel, ForwardKinematicsMatchesHandComputedPoses)
{
    // In the third case psi = 0.4 - 0.3 = 0.1, the pitch sums are 0.7, 1.8 and 1.3, and J2 is at
    // 0.57 m. The fourth sets J4 to a quarter turn and so takes the other branch of handEndPose.
    const ArmCase cases[] = {
        { 0.0, 0.0, { 0, 0, 0, 0, 0, 0 } },
        { 0.0, 0.0, ostra_test::kInitialPose },
        { 0.4, 0.05, { -0.3, 0.7, 1.1, 0.0, -0.5, 0.9 } },
        { -1.0, -0.08, { 0.2, -0.4, 2.2, M_PI / 2, 0.6, -1.3 } },
    };
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    for (const ArmCase& c : cases) {
        // Torso and lift go in before setArm, since its kinematics pass is the one that makes them
        // count.
        body->joint(0)->q = c.torso;
        body->joint(1)->q = c.lift;
        setArm(*body, c.arm);
        Vector3 p;
        Matrix33 R;
        handEndPose(c, p, R);
        const Link* end = body->link("J6");
        EXPECT_LT((end->p - p).norm(), 1e-15) << end->p.transpose() << " vs " << p.transpose();
        EXPECT_TRUE(end->R.isApprox(R, 1e-14));
    }
    // Off pose: straight up; the moving jaw sits its opening away from the fixed one.
    body->joint(0)->q = body->joint(1)->q = 0.0;
    body->joint(8)->q = 0.07;
    setArm(*body, { 0, 0, 0, 0, 0, 0 });
    // Upright, the offsets add up: 0.52 + 0.25 + 0.22 + 0.06 = 1.05 m. The gripper sits 0.04 m
    // further on and slides along y.
    EXPECT_LT((body->link("J6")->p - Vector3(0, 0, 1.05)).norm(), 1e-15);
    EXPECT_LT((body->link("GRIPPER")->p - Vector3(0, 0.07, 1.09)).norm(), 1e-15);
}

TEST(OstraModel, CameraLooksAlongTheToolAxis)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    const hrp::VisionSensor* camera = body->sensor<hrp::VisionSensor>(0);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->link, body->link("J6"));
    EXPECT_EQ(camera->width, 640);
    EXPECT_EQ(camera->height, 480);
    EXPECT_EQ(camera->imageType, hrp::VisionSensor::COLOR);
    // The camera looks along its own -z. Its mounting rotation must turn that into the end link's
    // +z, the tool axis.
    EXPECT_TRUE((camera->localR * -Vector3::UnitZ()).isApprox(Vector3::UnitZ()));

    // At the initial pose the tool axis points forward, nearly level, so the
    // camera looks at the space in front of the arm.
    setArm(*body, ostra_test::kInitialPose);
    const Link* end = body->link("J6");
    const Vector3 viewWorld = end->R * camera->localR * -Vector3::UnitZ();
    EXPECT_GT(viewWorld.x(), 0.99);
    const Vector3 cameraWorld = end->p + end->R * camera->localPos;
    const Vector3 lookedAt = cameraWorld + 0.3 * viewWorld;
    EXPECT_GT(lookedAt.x(), 0.5);
    EXPECT_GT(lookedAt.z(), 0.3);
}

// Tests a single point, not the marker's extent, against the viewing pyramid. With fovy 0.8 and a
// depth of 0.25 m the half height is 0.25 * tan(0.4) = 0.106 m and the half width 0.141 m for a
// 640 x 480 image.
bool inView(const hrp::VisionSensor& camera, const Vector3& p_camera)
{
    // Points in front of the camera have negative z, so the sign is flipped. A point behind it
    // gets a negative depth and fails the near test.
    const double depth = -p_camera.z();
    const double tanHalfV = std::tan(camera.fovy / 2);
    // The multiplication comes first and is in doubles, so width / height is never an integer
    // division.
    const double tanHalfH = tanHalfV * camera.width / camera.height;
    return depth >= camera.near && depth <= camera.far && std::fabs(p_camera.y()) <= depth * tanHalfV
        && std::fabs(p_camera.x()) <= depth * tanHalfH;
}

TEST(OstraModel, MarkerAtTheReferencePosesIsInView)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    const hrp::VisionSensor& camera = *body->sensor<hrp::VisionSensor>(0);
    for (double z_mm : { 103.5, 153.5 }) {
        // No arm pose is set, because camera and offset are both given in the end-link frame. For
        // 103.5 mm the marker comes out at (0, -0.005, -0.0835), a depth of 0.0835 m.
        const Pose marker_camera = cameraInEnd(*body).inverse() * referenceOffset(z_mm);
        EXPECT_TRUE(inView(camera, marker_camera.translation())) << z_mm << ": "
                                                                 << marker_camera.translation().transpose();
        // The marker's face (its +z) points back at the camera.
        EXPECT_GT(marker_camera.linear().col(2).dot(-marker_camera.translation().normalized()), 0.99);
    }
}

// Newton steps on the arm path as the servo does them (pseudo-inverse, 0.9 of
// each step); true when the end link reaches target within 1e-6 m / rad.
bool solveArm(hrp::Body& body, hrp::JointPath& arm, const Pose& target)
{
    // The body's kinematics must be current on entry, and arm must be a path of that same body
    // with six joints. Joint limits are not applied here; the caller checks them on the result.
    hrp::dmatrix J(6, 6), Jinv(6, 6);
    hrp::dvector e(6), dq(6);
    for (int step = 0; step < 200; ++step) {
        const Pose T = endPose(body);
        const Vector3 dp = target.translation() - T.translation();
        // The rotation vector from current to target comes out in the end link's frame.
        // Multiplying by the current rotation brings it into world axes, to match dp and the
        // Jacobian.
        const Vector3 dw = T.linear() * hrp::omegaFromRot(T.linear().transpose() * target.linear());
        for (int r = 0; r < 3; ++r) {
            e(r) = dp(r);
            e(r + 3) = dw(r);
        }
        // Tested before the step, so a target already met returns with the joints unchanged.
        if (dp.norm() < 1e-6 && dw.norm() < 1e-6) {
            return true;
        }
        arm.calcJacobian(J);
        // Singular values below 1e-3 of the largest are dropped, which keeps the joint steps
        // bounded near a singular pose.
        if (hrp::calcPseudoInverse(J, Jinv, 1.0e-3) != 0) {
            return false;
        }
        dq = boost::numeric::ublas::prod(Jinv, e);
        for (int i = 0; i < 6; ++i) {
            // Near the solution, taking 0.9 of the step leaves about a tenth of the error each
            // time, so 0.1 m falls below 1e-6 m in about six steps.
            arm.joint(i)->q += 0.9 * dq(i);
        }
        // Without this the next pass would measure the error and the Jacobian at the old pose.
        body.calcForwardKinematics();
    }
    return false;
}

// A marker placed in the world where the camera sees it from the initial
// pose; the servo's goal is the end pose at which the marker appears at the
// reference offset. That pose must be reachable within the joint limits.
struct Placement { const char* what; Pose marker_end; };

TEST(OstraModel, ReferencePosesAreReachableFromTheInitialPose)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    const hrp::VisionSensor& camera = *body->sensor<hrp::VisionSensor>(0);
    const Pose camera_end = cameraInEnd(*body);
    // Only the rotation of referenceOffset is used, so its argument does not matter.
    const Matrix33 facing = camera_end.linear().transpose() * referenceOffset(0).linear();  // marker +z to camera
    const auto seenAt = [&](const Vector3& p_camera, double twist) {
        // The twist is applied on the right, about the marker's own z, so the marker still faces
        // the camera. A point at camera z = -0.25 lands at z = 0.02 + 0.25 = 0.27 m in the
        // end-link frame.
        return camera_end * poseOf(p_camera, facing * rotZ(twist));
    };
    const Placement placements[] = {
        { "at start 1", referenceOffset(153.5) },
        { "at start 2", referenceOffset(103.5) },
        { "0.25 m ahead", seenAt(Vector3(0.0, 0.0, -0.25), 0.3) },
        { "off centre, near", seenAt(Vector3(0.03, -0.02, -0.12), -0.5) },
        { "off centre, far", seenAt(Vector3(-0.06, 0.04, -0.28), 0.4) },
    };
    for (const Placement& placement : placements) {
        ASSERT_TRUE(inView(camera, (camera_end.inverse() * placement.marker_end).translation())) << placement.what;
        for (double z_mm : { 153.5, 103.5 }) {
            // solveArm leaves the arm at its solution, so each offset starts again from the
            // initial pose, where the marker's world position is also fixed.
            setArm(*body, ostra_test::kInitialPose);
            const Pose marker_world = endPose(*body) * placement.marker_end;
            // Solves marker_world = target * offset for target. For "at start 1" with 153.5 the
            // target is the starting pose itself.
            const Pose target = marker_world * referenceOffset(z_mm).inverse();
            hrp::JointPathPtr arm = body->getJointPath(body->link("BASE"), body->link("J6"));
            ASSERT_TRUE(solveArm(*body, *arm, target)) << placement.what << ", offset z " << z_mm;
            for (int i = 0; i < 6; ++i) {
                const Link* j = arm->joint(i);
                EXPECT_GE(j->q, j->llimit) << placement.what << " " << j->name;
                EXPECT_LE(j->q, j->ulimit) << placement.what << " " << j->name;
            }
            const Pose marker_camera = (endPose(*body) * camera_end).inverse() * marker_world;
            EXPECT_TRUE(inView(camera, marker_camera.translation())) << placement.what;
        }
    }
}

// The model file read into a body equals the hand-built one.
TEST(OstraModel, ModelFileGivesTheHandBuiltBody)
{
    hrp::BodyPtr fromFile(new hrp::Body);
    std::string error;
    ASSERT_TRUE(hrp::loadBodyFromVrmlFile(fromFile, kModelPath, &error)) << error;
    hrp::BodyPtr byHand = ostra_test::buildOstraBody();
    EXPECT_EQ(fromFile->name(), "Ostra3");
    ASSERT_EQ(fromFile->numLinks(), byHand->numLinks());
    ASSERT_EQ(fromFile->numJoints(), byHand->numJoints());
    // Links are paired by index, so the file must list them in the same order as the hand-built
    // table.
    for (int k = 0; k < byHand->numLinks(); ++k) {
        const Link* f = fromFile->link(k);
        const Link* h = byHand->link(k);
        EXPECT_EQ(f->name, h->name);
        EXPECT_EQ(f->jointId, h->jointId) << h->name;
        EXPECT_EQ(f->jointType, h->jointType) << h->name;
        // A root has no parent and compares as an empty name, which avoids reading through a null
        // pointer.
        EXPECT_EQ(f->parent ? f->parent->name : "", h->parent ? h->parent->name : "") << h->name;
        EXPECT_EQ(f->b, h->b) << h->name;
        EXPECT_EQ(f->a, h->a) << h->name;
        EXPECT_EQ(f->d, h->d) << h->name;
        EXPECT_EQ(f->Rs, Matrix33::Identity()) << h->name;
        EXPECT_EQ(f->llimit, h->llimit) << h->name;
        EXPECT_EQ(f->ulimit, h->ulimit) << h->name;
        EXPECT_EQ(f->lvlimit, h->lvlimit) << h->name;
        EXPECT_EQ(f->uvlimit, h->uvlimit) << h->name;
        EXPECT_EQ(f->m, h->m) << h->name;
        EXPECT_EQ(f->c, h->c) << h->name;
        // The hand-built body sets no inertia, so there is nothing to compare with; the file's
        // value only has to have a positive trace.
        EXPECT_GT(f->I.trace(), 0.0) << h->name;
    }
    const hrp::VisionSensor* f = fromFile->sensor<hrp::VisionSensor>(0);
    const hrp::VisionSensor* h = byHand->sensor<hrp::VisionSensor>(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, h->name);
    EXPECT_EQ(f->link->name, "J6");
    EXPECT_EQ(f->localPos, h->localPos);
    EXPECT_TRUE(f->localR.isApprox(h->localR, 1e-15));
    EXPECT_EQ(f->imageType, h->imageType);
    EXPECT_EQ(f->width, h->width);
    EXPECT_EQ(f->height, h->height);
    // The loader carries a camera's values as floats.
    EXPECT_EQ(f->near, static_cast<float>(h->near));
    EXPECT_EQ(f->far, static_cast<float>(h->far));
    EXPECT_EQ(f->fovy, static_cast<float>(h->fovy));
    EXPECT_EQ(f->frameRate, static_cast<float>(h->frameRate));
    EXPECT_EQ(fromFile->numSensors(hrp::Sensor::VISION), 1);
}

} // namespace
