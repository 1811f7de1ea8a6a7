// Speed of the model library's hot paths on the robot model, beside KDL on the
// same 6-joint chain (BASE -> J6). Run with --benchmark_repetitions=N and read
// the medians.
#include "../tests/TestBodies.h"

#include <hrpModel/Body.h>
#include <hrpModel/JointPath.h>
#include <hrpUtil/MatrixSolvers.h>

#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include <boost/numeric/ublas/operation.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using hrp::Link;

// Arm configurations near the initial pose, cycled through so that no pass
// can be skipped; sin() stays out of the timed loops.
struct Configurations
{
    static const int kCount = 64;
    double q[kCount][6];

    // Every angle stays within 0.1 of the initial pose. Row 0 leaves joint 0 unchanged and moves
    // joint 1 by 0.1 * sin(1), about 0.084.
    Configurations()
    {
        for (int k = 0; k < kCount; ++k) {
            for (int i = 0; i < 6; ++i) {
                q[k][i] = ostra_test::kInitialPose[i] + 0.1 * std::sin(0.37 * k + i);
            }
        }
    }
    // Advances before it reads: a caller starting with k = 0 gets row 1 first, and row 0 after row
    // 63. The position belongs to the caller, so each benchmark walks the shared table from the
    // same start.
    const double* next(int& k) const
    {
        k = (k + 1) % kCount;
        return q[k];
    }
};

const Configurations kConfigurations;

// A body of its own for each benchmark, with the path from BASE to J6 and the end link. Both refer
// to links of that body, so body must stay the first member: the other two are initialised from
// it.
struct Arm
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    hrp::JointPathPtr path = body->getJointPath(body->link("BASE"), body->link("J6"));
    Link* end = body->link("J6");

    Arm()
    {
        setAngles(kConfigurations.q[0]);
    }
    // Writes joint angles only. Link positions and rotations stay as they were until a
    // calcForwardKinematics() call.
    void setAngles(const double* q)
    {
        for (int i = 0; i < 6; ++i) {
            path->joint(i)->q = q[i];
        }
    }
};

// A KDL segment turns about its joint and then moves by its fixed frame, so the offset to the next
// joint stands in the segment of the joint before it. With all angles zero the end lies 0.65 above
// BASE, the sum of the offsets.
KDL::Chain kdlArmChain()
{
    using KDL::Frame;
    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    KDL::Chain chain;
    // The fixed joint adds an offset but no angle, so seven segments still take six joint values.
    chain.addSegment(Segment(Joint(Joint::None), Frame(Vector(0, 0, 0.04))));   // BASE -> J1
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0, 0, 0.08))));   // J1 -> J2
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, 0.25))));   // J2 -> J3
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, 0.10))));   // J3 -> J4
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0, 0, 0.12))));   // J4 -> J5
    chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, 0.06))));   // J5 -> J6
    chain.addSegment(Segment(Joint(Joint::RotZ), Frame::Identity()));           // J6
    return chain;
}

// Both libraries must compute the same thing, or the ratio means nothing.
void checkKdlAgrees()
{
    Arm arm;
    arm.setAngles(kConfigurations.q[5]);
    // The Jacobian is built from the link positions, so forward kinematics has to run first.
    arm.body->calcForwardKinematics();
    hrp::dmatrix J(6, 6);
    arm.path->calcJacobian(J);

    KDL::Chain chain = kdlArmChain();
    KDL::JntArray q(6);
    for (int i = 0; i < 6; ++i) {
        q(i) = arm.path->joint(i)->q;
    }
    KDL::Frame f;
    KDL::ChainFkSolverPos_recursive(chain).JntToCart(q, f);
    KDL::Jacobian kj(6);
    KDL::ChainJntToJacSolver(chain).JntToJac(q, kj);

    const Link* base = arm.body->link("BASE");
    // Largest absolute difference over 3 position, 9 rotation and 36 Jacobian entries.
    double worst = 0.0;
    for (int r = 0; r < 3; ++r) {
        // KDL gives the end position relative to the root of its chain, so the position of BASE is
        // added before comparing.
        worst = std::fmax(worst, std::fabs(base->p(r) + f.p(r) - arm.end->p(r)));
        for (int c = 0; c < 3; ++c) {
            worst = std::fmax(worst, std::fabs(f.M(r, c) - arm.end->R(r, c)));
        }
    }
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            worst = std::fmax(worst, std::fabs(kj(r, c) - J(r, c)));
        }
    }
    // The limit leaves room for rounding only; a wrong offset or axis ends the program before
    // anything is timed.
    if (worst > 1e-12) {
        std::fprintf(stderr, "KDL and hrp disagree by %g on the arm chain\n", worst);
        std::abort();
    }
}

// Updates the whole body, while the next benchmark updates only the links on the arm path. Setting
// the six angles is part of the time in both.
void BM_Hrp_BodyForwardKinematics(benchmark::State& state)
{
    Arm arm;
    int k = 0;
    for (auto _ : state) {
        arm.setAngles(kConfigurations.next(k));
        arm.body->calcForwardKinematics();
        benchmark::DoNotOptimize(arm.end->p.data());
    }
}
BENCHMARK(BM_Hrp_BodyForwardKinematics);

void BM_Hrp_ArmPathForwardKinematics(benchmark::State& state)
{
    Arm arm;
    int k = 0;
    for (auto _ : state) {
        arm.setAngles(kConfigurations.next(k));
        arm.path->calcForwardKinematics();
        benchmark::DoNotOptimize(arm.end->p.data());
    }
}
BENCHMARK(BM_Hrp_ArmPathForwardKinematics);

void BM_Hrp_ArmJacobian(benchmark::State& state)
{
    Arm arm;
    // Runs once, outside the loop: the pose is fixed and only the Jacobian is timed.
    arm.body->calcForwardKinematics();
    hrp::dmatrix J(6, 6);
    for (auto _ : state) {
        arm.path->calcJacobian(J);
        // Exposes the matrix storage, so that together with ClobberMemory() the compiler has to
        // carry out the writes to J in every pass.
        benchmark::DoNotOptimize(&J(0, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Hrp_ArmJacobian);

void BM_Hrp_ArmForwardKinematicsAndJacobian(benchmark::State& state)
{
    Arm arm;
    hrp::dmatrix J(6, 6);
    int k = 0;
    for (auto _ : state) {
        arm.setAngles(kConfigurations.next(k));
        arm.path->calcForwardKinematics();
        arm.path->calcJacobian(J);
        benchmark::DoNotOptimize(&J(0, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Hrp_ArmForwardKinematicsAndJacobian);

void BM_Hrp_PseudoInverse6x6(benchmark::State& state)
{
    Arm arm;
    arm.body->calcForwardKinematics();
    hrp::dmatrix J(6, 6), Jinv(6, 6);
    arm.path->calcJacobian(J);
    for (auto _ : state) {
        benchmark::DoNotOptimize(hrp::calcPseudoInverse(J, Jinv, 1.0e-3));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Hrp_PseudoInverse6x6);

// One servo iteration: Jacobian, pseudo-inverse, dq = J+ e, angles, forward kinematics.
void BM_Hrp_NewtonStep(benchmark::State& state)
{
    Arm arm;
    arm.body->calcForwardKinematics();
    hrp::dmatrix J(6, 6), Jinv(6, 6);
    hrp::dvector e(6), dq(6);
    for (int i = 0; i < 6; ++i) {
        // A small constant error, from 0.001 in the first component to 0.006 in the last.
        e(i) = 1e-3 * (i + 1);
    }
    double sign = 1.0;
    for (auto _ : state) {
        arm.path->calcJacobian(J);
        hrp::calcPseudoInverse(J, Jinv, 1.0e-3);
        // The final true clears dq first; without it each pass would add to the previous step.
        boost::numeric::ublas::axpy_prod(Jinv, e, dq, true);
        for (int i = 0; i < 6; ++i) {
            // Steps alternate between +0.9 dq and -0.9 dq, so two passes nearly cancel and the arm
            // doesn't drift away over many iterations.
            arm.path->joint(i)->q += sign * 0.9 * dq(i);
        }
        // Also prepares the next pass, whose Jacobian needs the links at the new angles.
        arm.body->calcForwardKinematics();
        sign = -sign;  // stay near the start configuration
        benchmark::DoNotOptimize(arm.end->p.data());
    }
}
BENCHMARK(BM_Hrp_NewtonStep);

void BM_Kdl_ArmForwardKinematics(benchmark::State& state)
{
    const KDL::Chain chain = kdlArmChain();
    KDL::ChainFkSolverPos_recursive solver(chain);
    KDL::JntArray q(6);
    KDL::Frame f;
    int k = 0;
    for (auto _ : state) {
        // Same table and same starting row as the hrp benchmarks, so both libraries work through
        // identical angles.
        const double* angles = kConfigurations.next(k);
        for (int i = 0; i < 6; ++i) {
            q(i) = angles[i];
        }
        solver.JntToCart(q, f);
        benchmark::DoNotOptimize(f.p.data);
    }
}
BENCHMARK(BM_Kdl_ArmForwardKinematics);

void BM_Kdl_ArmJacobian(benchmark::State& state)
{
    const KDL::Chain chain = kdlArmChain();
    KDL::ChainJntToJacSolver solver(chain);
    KDL::JntArray q(6);
    // The angles are set once, so the loop times the solver alone, including the forward pass
    // inside it.
    for (int i = 0; i < 6; ++i) {
        q(i) = ostra_test::kInitialPose[i];
    }
    KDL::Jacobian J(6);
    for (auto _ : state) {
        solver.JntToJac(q, J);
        benchmark::DoNotOptimize(J.data.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Kdl_ArmJacobian);

// KDL's Jacobian solver runs its own forward pass, so this is its FK + Jacobian.
void BM_Kdl_ArmForwardKinematicsAndJacobian(benchmark::State& state)
{
    const KDL::Chain chain = kdlArmChain();
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::ChainJntToJacSolver jac(chain);
    KDL::JntArray q(6);
    KDL::Frame f;
    KDL::Jacobian J(6);
    int k = 0;
    for (auto _ : state) {
        const double* angles = kConfigurations.next(k);
        for (int i = 0; i < 6; ++i) {
            q(i) = angles[i];
        }
        // JntToJac() doesn't hand out the end frame, so it is solved separately and the time
        // covers both solver calls.
        fk.JntToCart(q, f);
        jac.JntToJac(q, J);
        benchmark::DoNotOptimize(J.data.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Kdl_ArmForwardKinematicsAndJacobian);

} // namespace

int main(int argc, char** argv)
{
    // Comes first so that no figures are printed for chains that differ.
    checkKdlAgrees();
    benchmark::Initialize(&argc, argv);
    // Initialize() has removed the flags it knows from argv, so anything left is unknown and ends
    // the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
