// Joint paths: which joints, in which direction, their forward kinematics,
// and the Jacobian against central differences of the forward kinematics.
#include "TestBodies.h"

#include <hrpModel/Body.h>
#include <hrpModel/JointPath.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using hrp::Link;
using hrp::Matrix33;
using hrp::Vector3;

// Checks joint paths in three steps that build on each other: which joints a path crosses and in
// which direction, then its Jacobian, then its forward kinematics. The Jacobian test nudges one
// joint at a time and lets the path's own forward kinematics move the end link, so an error in
// either one shows as a mismatch. The last test settles the forward kinematics separately by
// comparing it with a second, identical body solved from its root. The randomize helpers only
// write state; poses are valid after a forward kinematics call.
struct PathCase
{
    const char* base;
    const char* end;
    // Listed in walking order from base to end, which is the order of joint(i) and of the
    // Jacobian's columns.
    std::vector<std::string> joints;
    // Parallel to joints: true where the path goes from parent to child through that joint, false
    // where it climbs.
    std::vector<bool> downward;
};

// Climbing crosses the joint of the link being left, and descending crosses the joint of the link
// being entered. The topmost link adds nothing: C to E turns around at A, so the path has C and B
// upward and E downward, without A's own joint. Fixed D is passed through but is not counted as a
// joint.
TEST(JointPath, FindsTheTreePathAndItsJointDirections)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    const PathCase cases[] = {
        { "ROOT", "C", { "A", "B", "C" }, { true, true, true } },
        { "C", "ROOT", { "C", "B", "A" }, { false, false, false } },
        { "C", "E", { "C", "B", "E" }, { false, false, true } },   // up to A, down through fixed D
        { "E", "B", { "E", "B" }, { false, true } },
        { "D", "E", { "E" }, { true } },
        { "B", "B", {}, {} },
    };
    for (const PathCase& c : cases) {
        hrp::JointPathPtr path = body->getJointPath(body->link(c.base), body->link(c.end));
        // Must stop the test on a mismatch, since the loop below indexes the expected vectors by
        // the path's own count.
        ASSERT_EQ(path->numJoints(), static_cast<int>(c.joints.size())) << c.base << "->" << c.end;
        EXPECT_EQ(path->baseLink(), body->link(c.base));
        EXPECT_EQ(path->endLink(), body->link(c.end));
        for (int i = 0; i < path->numJoints(); ++i) {
            EXPECT_EQ(path->joint(i)->name, c.joints[i]) << c.base << "->" << c.end << " " << i;
            EXPECT_EQ(path->isJointDownward(i), c.downward[i]) << c.base << "->" << c.end << " " << i;
        }
    }
}

TEST(JointPath, MissingOrForeignLinksGiveAnEmptyPath)
{
    hrp::BodyPtr body = ostra_test::buildBranchedBody();
    // An identical second body, so E exists there under the same name; what makes the pair
    // unusable is that the two links share no tree.
    hrp::BodyPtr other = ostra_test::buildBranchedBody();
    const std::pair<Link*, Link*> cases[] = {
        { nullptr, body->link("C") }, { body->link("C"), nullptr }, { body->link("C"), other->link("E") },
    };
    for (const auto& c : cases) {
        hrp::JointPath path(c.first, c.second);
        EXPECT_EQ(path.numJoints(), 0);
        EXPECT_EQ(path.numLinks(), 0);
        // Starts at a wrong size on purpose: an empty path must still reshape the matrix to 6 x 0
        // and not leave the old contents standing.
        hrp::dmatrix J(3, 3);
        path.calcJacobian(J);
        EXPECT_EQ(J.size1(), 6u);
        EXPECT_EQ(J.size2(), 0u);
        path.calcForwardKinematics(true, true);
    }
}

// Slide joints get a tenth of the range, at most 0.12 in length against 1.2 radians for the
// others. Without rates, dq and ddq are cleared, not left at their former values. The link poses
// are stale until forward kinematics runs.
void randomizeJoints(hrp::Body& body, std::mt19937& rng, bool withRates)
{
    std::uniform_real_distribution<double> u(-1.2, 1.2);
    for (int i = 0; i < body.numJoints(); ++i) {
        if (Link* j = body.joint(i)) {
            j->q = (j->jointType == Link::SLIDE_JOINT) ? 0.1 * u(rng) : u(rng);
            j->dq = withRates ? u(rng) : 0.0;
            j->ddq = withRates ? u(rng) : 0.0;
        }
    }
}

// Writes the root alone, so forward kinematics must follow before any other link's state is
// meaningful.
void randomizeRoot(hrp::Body& body, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Link* root = body.rootLink();
    root->p = Vector3(u(rng), u(rng), u(rng));
    root->R = hrp::rotFromRpy(u(rng), u(rng), u(rng));
    root->v = Vector3(u(rng), u(rng), u(rng));
    root->w = Vector3(u(rng), u(rng), u(rng));
    root->dv = Vector3(u(rng), u(rng), u(rng));
    root->dw = Vector3(u(rng), u(rng), u(rng));
}

struct JacobianCase { const char* body; const char* base; const char* end; };

// Any name other than "ostra" gives the branched body. Each call builds a new one, so two calls
// with the same name give separate trees with matching link indices.
hrp::BodyPtr buildNamed(const std::string& name)
{
    return name == "ostra" ? ostra_test::buildOstraBody() : ostra_test::buildBranchedBody();
}

// Column i against (FK(q + h e_i) - FK(q - h e_i)) / 2h with the base link
// held still; the path's own forward kinematics moves the rest, so upward
// paths are covered as well.
TEST(JointPath, JacobianMatchesFiniteDifferencesOfForwardKinematics)
{
    const JacobianCase cases[] = {
        { "ostra", "BASE", "J6" },
        { "ostra", "J6", "BASE" },
        { "ostra", "WAIST", "GRIPPER" },     // rotary, slide lift, arm and slide gripper
        { "ostra", "GRIPPER", "TORSO" },
        { "branched", "ROOT", "C" },
        { "branched", "C", "E" },
        { "branched", "E", "C" },
    };
    // One generator runs through all cases, so inserting or reordering a case changes the random
    // poses of those after it.
    std::mt19937 rng(42);
    for (const JacobianCase& c : cases) {
        hrp::BodyPtr body = buildNamed(c.body);
        hrp::JointPathPtr path = body->getJointPath(body->link(c.base), body->link(c.end));
        Link* end = path->endLink();
        const int n = path->numJoints();
        // With no joints the column loop would not run and the case would pass without checking
        // anything.
        ASSERT_GT(n, 0);
        for (int trial = 0; trial < 5; ++trial) {
            randomizeRoot(*body, rng);
            randomizeJoints(*body, rng, false);
            // The whole body is solved first, so the base link has a pose consistent with the
            // random root and joints. From here on the path's forward kinematics moves links
            // relative to that base.
            body->calcForwardKinematics();
            hrp::dmatrix J;
            // Taken at the unperturbed angles, before the loop below starts moving joints. J
            // starts out empty, so the call must also size it to 6 x n.
            path->calcJacobian(J);
            ASSERT_EQ(J.size1(), 6u);
            ASSERT_EQ(J.size2(), static_cast<std::size_t>(n));

            const Vector3 basePos = path->baseLink()->p;
            const Matrix33 baseR = path->baseLink()->R;
            const double h = 1e-6;
            for (int i = 0; i < n; ++i) {
                Link* joint = path->joint(i);
                const double q0 = joint->q;
                joint->q = q0 + h;
                path->calcForwardKinematics();
                const Vector3 pPlus = end->p;
                const Matrix33 rPlus = end->R;
                joint->q = q0 - h;
                path->calcForwardKinematics();
                const Vector3 pMinus = end->p;
                const Matrix33 rMinus = end->R;
                // Puts the joint back and solves again, so the next column is measured around the
                // same configuration for which J was computed.
                joint->q = q0;
                path->calcForwardKinematics();
                // The differences equal Jacobian columns only if the base stays put; for an upward
                // path, solving from the root instead would move the base link.
                EXPECT_LT((path->baseLink()->p - basePos).norm(), 1e-15);
                EXPECT_TRUE(path->baseLink()->R.isApprox(baseR, 1e-15));

                const Vector3 v = (pPlus - pMinus) / (2 * h);
                // For a rotary joint the two samples are 2h = 2e-6 rad apart, so the division
                // gives back the unit axis in world axes, with its sign flipped when the joint is
                // crossed upward.
                const Vector3 w = hrp::omegaFromRot(rPlus * rMinus.transpose()) / (2 * h);
                // Rows 0 to 2 hold the linear velocity of the end link's origin per unit joint
                // rate, rows 3 to 5 the angular velocity.
                for (int r = 0; r < 3; ++r) {
                    EXPECT_NEAR(J(r, i), v(r), 1e-8) << c.base << "->" << c.end << " joint " << i << " row " << r;
                    EXPECT_NEAR(J(r + 3, i), w(r), 1e-8) << c.base << "->" << c.end << " joint " << i << " row " << r + 3;
                }
            }
        }
    }
}

TEST(JointPath, JacobianOfSlideJointHasNoAngularPart)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    hrp::JointPathPtr path = body->getJointPath(body->link("J6"), body->link("GRIPPER"));
    ASSERT_EQ(path->numJoints(), 1);
    body->link("J6")->q = 0.5;
    body->calcForwardKinematics();
    hrp::dmatrix J;
    path->calcJacobian(J);
    // The slide direction is the y axis of J6, the gripper's parent, turned into world axes.
    // Sliding one unit moves the end link one unit along it, so this vector is the whole linear
    // part of the column.
    const Vector3 dWorld = body->link("J6")->R * Vector3::UnitY();
    for (int r = 0; r < 3; ++r) {
        EXPECT_DOUBLE_EQ(J(r, 0), dWorld(r));
        // Exact zero is expected, not a small number: a slide joint contributes no rotation to
        // compute.
        EXPECT_EQ(J(r + 3, 0), 0.0);
    }
}

TEST(JointPath, JacobianKeepsThePresizedStorage)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    hrp::JointPathPtr path = body->getJointPath(body->link("BASE"), body->link("J6"));
    hrp::dmatrix J(6, 6);
    // The address of the first element identifies the buffer. If the call allocated new storage
    // even for a matching size, the address would differ afterwards.
    const double* storage = &J.data()[0];
    path->calcJacobian(J);
    EXPECT_EQ(&J.data()[0], storage);
    // A matrix of the wrong shape is not an error; it is resized to 6 rows by one column per
    // joint.
    hrp::dmatrix wrong(3, 2);
    path->calcJacobian(wrong);
    EXPECT_EQ(wrong.size1(), 6u);
    EXPECT_EQ(wrong.size2(), 6u);
}

// Starting from the base link's pose, the path's forward kinematics, upwards
// or downwards, reproduces the body's poses, velocities and accelerations.
TEST(JointPath, ForwardKinematicsAgreesWithTheBody)
{
    const JacobianCase cases[] = {
        { "ostra", "J6", "WAIST" }, { "ostra", "GRIPPER", "BASE" }, { "branched", "C", "E" }, { "branched", "E", "C" },
    };
    std::mt19937 rng(5);
    for (const JacobianCase& c : cases) {
        hrp::BodyPtr reference = buildNamed(c.body);
        hrp::BodyPtr body = buildNamed(c.body);
        randomizeRoot(*reference, rng);
        randomizeJoints(*reference, rng, true);
        reference->calcForwardKinematics(true, true);
        // Copies joint values by link index, which matches because both bodies come from the same
        // builder. Poses are not copied, and forward kinematics is never run on the whole of body.
        for (int k = 0; k < body->numLinks(); ++k) {
            body->link(k)->q = reference->link(k)->q;
            body->link(k)->dq = reference->link(k)->dq;
            body->link(k)->ddq = reference->link(k)->ddq;
        }
        Link* base = body->link(c.base);
        const Link* refBase = reference->link(c.base);
        // The base link alone receives the reference's full motion state. Agreement on the other
        // links of the path must then come from the path carrying that state outwards, including
        // against the tree's direction.
        base->p = refBase->p;
        base->R = refBase->R;
        base->v = refBase->v;
        base->w = refBase->w;
        base->dv = refBase->dv;
        base->dw = refBase->dw;
        hrp::JointPathPtr path = body->getJointPath(base, body->link(c.end));
        path->calcForwardKinematics(true, true);
        // The base agrees by construction, so a path of one link would prove nothing.
        ASSERT_GT(path->numLinks(), 1);
        for (int k = 0; k < path->numLinks(); ++k) {
            const Link* l = path->link(k);
            const Link* r = reference->link(l->index);
            // Looser than a few rounding units because the two results are reached by different
            // routes, one outwards from the base link and the other down from the root, and so
            // round differently.
            EXPECT_LT((l->p - r->p).norm(), 1e-12) << c.base << "->" << c.end << " " << l->name;
            EXPECT_TRUE(l->R.isApprox(r->R, 1e-12)) << l->name;
            EXPECT_LT((l->v - r->v).norm(), 1e-12) << l->name;
            EXPECT_LT((l->w - r->w).norm(), 1e-12) << l->name;
            EXPECT_LT((l->dv - r->dv).norm(), 1e-12) << l->name;
            EXPECT_LT((l->dw - r->dw).norm(), 1e-12) << l->name;
        }
    }
}

} // namespace
