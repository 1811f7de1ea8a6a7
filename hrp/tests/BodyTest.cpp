// Body structure, lookups, sensors, reference counting and forward kinematics
// of a small branched body against hand-computed poses.
#include "TestBodies.h"

#include <hrpModel/Body.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <random>

namespace {

using hrp::Link;
using hrp::Matrix33;
using hrp::Vector3;

// Exercises a link tree from the outside: tests build a body, edit or pose it through its links,
// and read the result back. The rotX, rotY and rotZ helpers supply expected attitudes
// independently of forward kinematics. setHandAngles and handPoses form a pair, the joint angles
// and the poses they lead to, shared by the two pose tests, the second of which also moves the
// root. Velocities and accelerations have no hand values, so the last test samples the motion just
// before and just after t = 0 and differences it.
Matrix33 rotZ(double q) { return hrp::rodrigues(Vector3::UnitZ(), q); }
Matrix33 rotY(double q) { return hrp::rodrigues(Vector3::UnitY(), q); }
Matrix33 rotX(double q) { return hrp::rodrigues(Vector3::UnitX(), q); }

TEST(Body, LinksArePreorderIndexedAndFoundByName)
{
    // Preorder puts a link's whole subtree before its next sibling: A's children are B and D, and
    // C under B still comes before D.
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    const char* const order[] = { "ROOT", "A", "B", "C", "D", "E" };
    ASSERT_EQ(body->numLinks(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(body->link(i)->name, order[i]);
        EXPECT_EQ(body->link(i)->index, i);
        EXPECT_EQ(body->link(i)->body, body.get());
        EXPECT_EQ(body->link(order[i]), body->link(i));
    }
    EXPECT_EQ(body->rootLink(), body->link(0));
    EXPECT_EQ(body->link("NOPE"), nullptr);
    EXPECT_EQ(body->link(""), nullptr);
    EXPECT_EQ(body->link("A")->child, body->link("B"));
    EXPECT_EQ(body->link("B")->sibling, body->link("D"));
    EXPECT_EQ(body->link("E")->parent, body->link("D"));
}

TEST(Body, JointsByIdAreBoundsChecked)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    // The count is a range of ids and not a number of joints: ids 0, 1, 3 and 4 are in use, id 2
    // is a gap, and the result is still 5.
    EXPECT_EQ(body->numJoints(), 5);  // largest jointId 4, plus one
    struct Case { int id; const char* name; };  // "" : an id no link carries
    const Case cases[] = { { 0, "A" }, { 1, "B" }, { 2, "" }, { 3, "C" }, { 4, "E" },
                           { 5, nullptr }, { -1, nullptr }, { 1000, nullptr } };
    // Three outcomes are told apart: an id outside 0..4 gives null, a used id gives its link, and
    // the gap at 2 gives a non-null link that isJointInTree rejects. Loops over 0..numJoints()-1
    // can therefore dereference the gap, but must ask isJointInTree if they need a real joint.
    for (const Case& c : cases) {
        Link* joint = body->joint(c.id);
        if (c.name) {
            ASSERT_NE(joint, nullptr) << c.id;
            EXPECT_EQ(joint->name, c.name);
            EXPECT_EQ(body->isJointInTree(c.id), *c.name != 0) << c.id;
        } else {
            EXPECT_EQ(joint, nullptr) << c.id;
        }
    }
    // The stand-in for an unused id takes writes and stays out of the tree.
    body->joint(2)->q = 1.0;
    body->calcForwardKinematics();
    EXPECT_EQ(body->joint(2)->index, -1);
    EXPECT_EQ(body->numLinks(), 6);
}

TEST(Body, EmptyBodyHasOneFixedRootAndNoJoints)
{
    hrp::BodyPtr body(new hrp::Body);
    EXPECT_EQ(body->numLinks(), 1);
    EXPECT_EQ(body->numJoints(), 0);
    EXPECT_EQ(body->joint(0), nullptr);
    EXPECT_EQ(body->rootLink()->jointType, Link::FIXED_JOINT);
    // No expectation follows; the point is that the call returns normally when there is nothing
    // below the root.
    body->calcForwardKinematics(true, true);
}

TEST(Body, TreeEditsShowAfterUpdateLinkTree)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    Link* extra = new Link;
    extra->name = "F";
    extra->jointId = 7;
    extra->jointType = Link::ROTATIONAL_JOINT;
    body->link("C")->addChild(extra);
    // Indices and the joint table are read only after this call. F follows its parent C (index 3)
    // and takes 4, which pushes D from 4 to 5. Its jointId 7 stretches the id range to 8, leaving
    // 5 and 6 as new gaps beside 2.
    body->updateLinkTree();
    EXPECT_EQ(body->numLinks(), 7);
    EXPECT_EQ(extra->index, 4);  // right below C, before D
    EXPECT_EQ(body->link("D")->index, 5);
    EXPECT_EQ(body->numJoints(), 8);
    EXPECT_EQ(body->joint(7), extra);
}

TEST(Link, MissingLimitsAreUnbounded)
{
    const Link link;
    EXPECT_EQ(link.ulimit, DBL_MAX);
    EXPECT_EQ(link.llimit, -DBL_MAX);
    EXPECT_EQ(link.uvlimit, DBL_MAX);
    EXPECT_EQ(link.lvlimit, -DBL_MAX);
    EXPECT_EQ(link.jointId, -1);
    EXPECT_EQ(link.R, Matrix33::Identity());
}

TEST(Link, AttitudeIsInternalAttitudeTimesRs)
{
    // The two rotations use different axes, so they do not commute and a product in the wrong
    // order would fail.
    Link link;
    link.R = rotZ(0.3);
    link.Rs = rotX(0.5);
    EXPECT_TRUE(link.attitude().isApprox(rotZ(0.3) * rotX(0.5)));
    // Rs is still a rotation about x here. A setAttitude that merely copied its argument into R
    // would read back as rotY(1.0) * rotX(0.5); R has to absorb the inverse of Rs for the round
    // trip to hold.
    link.setAttitude(rotY(1.0));
    EXPECT_TRUE(link.attitude().isApprox(rotY(1.0)));
}

TEST(Body, SensorsByTypeAndId)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    Link* e = body->link("E");
    hrp::Sensor* camera = body->createSensor(e, hrp::Sensor::VISION, 1, "CAM1");
    hrp::Sensor* force = body->createSensor(e, hrp::Sensor::FORCE, 0, "FS");
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(force, nullptr);
    EXPECT_EQ(camera->type, hrp::Sensor::VISION);
    EXPECT_EQ(camera->id, 1);
    EXPECT_EQ(camera->name, "CAM1");
    EXPECT_EQ(camera->link, e);
    // The type code decides the concrete class: VISION yields a VisionSensor, while FORCE yields
    // something that is not one. The typed lookup below relies on this.
    EXPECT_NE(dynamic_cast<hrp::VisionSensor*>(camera), nullptr);
    EXPECT_EQ(dynamic_cast<hrp::VisionSensor*>(force), nullptr);

    EXPECT_EQ(body->sensor(hrp::Sensor::VISION, 1), camera);
    EXPECT_EQ(body->sensor<hrp::VisionSensor>(1), camera);
    EXPECT_EQ(body->sensor(hrp::Sensor::FORCE, 0), force);
    // As with joints, this is the largest id plus one: the single camera has id 1, so the count is
    // 2. Unlike a joint gap, the unused id 0 gives null, so callers looping over the count must
    // check the pointer.
    EXPECT_EQ(body->numSensors(hrp::Sensor::VISION), 2);
    EXPECT_EQ(body->numSensors(hrp::Sensor::RANGE), 0);
    EXPECT_EQ(body->numSensors(-1), 0);

    // Covers a gap, ids just past either end, a type with no sensors, and type codes just outside
    // the valid range on both sides.
    const struct { int type; int id; } absent[] = {
        { hrp::Sensor::VISION, 0 }, { hrp::Sensor::VISION, 2 }, { hrp::Sensor::VISION, -1 },
        { hrp::Sensor::FORCE, 1 }, { hrp::Sensor::RATE_GYRO, 0 }, { -1, 0 }, { hrp::Sensor::NUM_SENSOR_TYPES, 0 },
    };
    for (const auto& c : absent) {
        EXPECT_EQ(body->sensor(c.type, c.id), nullptr) << c.type << " " << c.id;
    }
    EXPECT_EQ(body->sensor<hrp::VisionSensor>(0), nullptr);
    EXPECT_EQ(body->createSensor(e, hrp::Sensor::NUM_SENSOR_TYPES, 0, "X"), nullptr);
    EXPECT_EQ(body->createSensor(e, hrp::Sensor::VISION, -1, "X"), nullptr);

    // Creating a sensor with a type and id already in use takes over the slot. The earlier camera
    // pointer is not used after this point.
    hrp::Sensor* replacement = body->createSensor(e, hrp::Sensor::VISION, 1, "CAM1b");
    EXPECT_EQ(body->sensor(hrp::Sensor::VISION, 1), replacement);
    EXPECT_EQ(replacement->name, "CAM1b");
}

// Makes destruction observable by counting destructor runs in an int owned by the caller. It holds
// a reference, so that int must outlive the body; the test declares it outside the scope of the
// pointers.
class CountedBody : public hrp::Body
{
public:
    explicit CountedBody(int& destroyed) : destroyed_(destroyed) {}
    ~CountedBody() override { ++destroyed_; }

private:
    int& destroyed_;
};

TEST(Body, ReferenceCountDeletesWithTheLastPointer)
{
    int destroyed = 0;
    {
        hrp::BodyPtr first(new CountedBody(destroyed));
        {
            hrp::BodyPtr second = first;
            // Building a pointer from the raw address works only if the count lives in the body
            // itself. With a separate count per pointer group, third would delete the body at the
            // end of this scope while first still held it.
            hrp::BodyPtr third(second.get());
        }
        EXPECT_EQ(destroyed, 0);
    }
    // Exactly 1 also rules out a second delete.
    EXPECT_EQ(destroyed, 1);
}

// Poses worked out by hand for qA = qB = pi/2, qC = 0.1, qE = 0.7.
struct ExpectedPose { const char* name; Vector3 p; Matrix33 R; };

// B sits 0.4 along A's x, which the quarter turn about z maps to world y, giving (0, 0.4, 0.5). D
// sits 0.2 along A's y, which maps to world -x, giving (-0.2, 0, 0.5). D adds no rotation of its
// own and so shares A's attitude.
std::vector<ExpectedPose> handPoses()
{
    const Matrix33 rA = rotZ(M_PI / 2);
    const Matrix33 rB = rA * rotY(M_PI / 2);
    return {
        { "A", Vector3(0, 0, 0.5), rA },
        { "B", Vector3(0, 0.4, 0.5), rB },
        { "C", Vector3(0, 0.4, 0.1), rB },          // 0.3 + 0.1 along B's x, which points down
        { "D", Vector3(-0.2, 0, 0.5), rA },
        { "E", Vector3(-0.2, 0, 0.6), rA * rotX(0.7) },
    };
}

// These angles must stay in step with the poses in handPoses; changing one without the other
// breaks both tests that use them.
void setHandAngles(hrp::Body& body)
{
    body.link("A")->q = M_PI / 2;
    body.link("B")->q = M_PI / 2;
    body.link("C")->q = 0.1;
    body.link("E")->q = 0.7;
}

TEST(Body, ForwardKinematicsMatchesHandComputedPoses)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    setHandAngles(*body);
    body->calcForwardKinematics();
    for (const ExpectedPose& e : handPoses()) {
        const Link* l = body->link(e.name);
        // The tolerance is a few rounding units at this scale, so even a reordering of the
        // arithmetic in forward kinematics may show up here.
        EXPECT_LT((l->p - e.p).norm(), 1e-15) << e.name << ": " << l->p.transpose();
        EXPECT_TRUE(l->R.isApprox(e.R, 1e-15)) << e.name;
    }
}

TEST(Body, ForwardKinematicsStartsFromTheRootPose)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    setHandAngles(*body);
    const Vector3 p0(0.1, -0.2, 0.3);
    const Matrix33 R0 = rotZ(0.3) * rotX(-0.4);
    // The root pose is an input that forward kinematics must keep, not reset. The expected poses
    // are the hand values carried along by it: p0 + R0 * p for positions and R0 * R for attitudes.
    body->rootLink()->p = p0;
    body->rootLink()->R = R0;
    body->calcForwardKinematics();
    for (const ExpectedPose& e : handPoses()) {
        const Link* l = body->link(e.name);
        EXPECT_LT((l->p - (p0 + R0 * e.p)).norm(), 1e-15) << e.name;
        EXPECT_TRUE(l->R.isApprox(R0 * e.R, 1e-15)) << e.name;
    }
}

// Velocities and accelerations against central differences of the poses along
// q(t) = q + dq t + ddq t^2 / 2, with a moving root.
TEST(Body, VelocityAndAccelerationMatchDifferencesOfPoses)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    // A fixed seed keeps the motion the same from run to run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int n = body->numJoints();
    std::vector<double> q(n), dq(n), ddq(n);
    for (int i = 0; i < n; ++i) {
        q[i] = u(rng);
        dq[i] = u(rng);
        ddq[i] = u(rng);
    }
    Link* root = body->rootLink();
    const Vector3 rootV(0.1, -0.2, 0.05), rootW(0.3, 0.1, -0.2);

    // Sets the state at time t together with its exact derivatives, then runs forward kinematics.
    // The root moves at constant linear and angular velocity, so its accelerations are zero and
    // its attitude is a turn about a fixed axis by |rootW| * t.
    auto setState = [&](double t) {
        for (int i = 0; i < n; ++i) {
            body->joint(i)->q = q[i] + dq[i] * t + 0.5 * ddq[i] * t * t;
            body->joint(i)->dq = dq[i] + ddq[i] * t;
            body->joint(i)->ddq = ddq[i];
        }
        root->p = rootV * t;
        root->R = hrp::rodrigues(rootW.normalized(), rootW.norm() * t);
        root->v = rootV;
        root->w = rootW;
        root->dv.setZero();
        root->dw.setZero();
        body->calcForwardKinematics(true, true);
    };

    const double h = 1e-5;
    std::vector<Vector3> pPlus, pMinus, vPlus, vMinus, wPlus, wMinus;
    std::vector<Matrix33> rPlus, rMinus;
    // Each call overwrites the links, so the samples at +h and -h are copied out first. The call
    // at t = 0 must come last, because the loop after it reads the analytic values straight from
    // the links.
    setState(h);
    for (int k = 0; k < body->numLinks(); ++k) {
        pPlus.push_back(body->link(k)->p);
        rPlus.push_back(body->link(k)->R);
        vPlus.push_back(body->link(k)->v);
        wPlus.push_back(body->link(k)->w);
    }
    setState(-h);
    for (int k = 0; k < body->numLinks(); ++k) {
        pMinus.push_back(body->link(k)->p);
        rMinus.push_back(body->link(k)->R);
        vMinus.push_back(body->link(k)->v);
        wMinus.push_back(body->link(k)->w);
    }
    setState(0.0);
    for (int k = 0; k < body->numLinks(); ++k) {
        const Link* l = body->link(k);
        const Vector3 v = (pPlus[k] - pMinus[k]) / (2 * h);
        // The relative rotation between the two samples, taken as a rotation vector, spans 2h of
        // time. Multiplying by the transpose on the right gives it in world axes, the frame in
        // which w is compared.
        const Vector3 w = hrp::omegaFromRot(rPlus[k] * rMinus[k].transpose()) / (2 * h);
        EXPECT_LT((l->v - v).norm(), 1e-8) << l->name;
        EXPECT_LT((l->w - w).norm(), 1e-8) << l->name;
        // Accelerations are checked against differences of the computed v and w, not second
        // differences of poses, which would lose far more digits to rounding. They therefore lean
        // on the two velocity checks above.
        EXPECT_LT((l->dv - (vPlus[k] - vMinus[k]) / (2 * h)).norm(), 1e-7) << l->name;
        EXPECT_LT((l->dw - (wPlus[k] - wMinus[k]) / (2 * h)).norm(), 1e-7) << l->name;
    }
}

} // namespace
