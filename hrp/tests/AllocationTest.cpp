// The hot paths allocate nothing: forward kinematics, the Jacobian into a
// matrix of the right size, and the pseudo-inverse once its per-thread
// workspace has seen the size. Counts every operator new of this program.
#include "TestBodies.h"

#include <hrpModel/Body.h>
#include <hrpModel/JointPath.h>
#include <hrpUtil/MatrixSolvers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{ 0 };
}

void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

template <class F>
long allocationsDuring(F&& f)
{
    const long before = allocations.load();
    f();
    return allocations.load() - before;
}

TEST(HotPaths, AllocateNothing)
{
    hrp::BodyPtr body = ostra_test::buildOstraBody();
    hrp::JointPathPtr arm = body->getJointPath(body->link("BASE"), body->link("J6"));
    hrp::JointPathPtr upward = body->getJointPath(body->link("J6"), body->link("WAIST"));
    hrp::dmatrix J(6, 6), Jinv(6, 6);
    ASSERT_GT(allocationsDuring([&] { hrp::dmatrix fresh; arm->calcJacobian(fresh); }), 0);  // the counter works

    for (int i = 0; i < 6; ++i) {
        arm->joint(i)->q = ostra_test::kInitialPose[i];
    }
    EXPECT_EQ(allocationsDuring([&] { body->calcForwardKinematics(true, true); }), 0);
    EXPECT_EQ(allocationsDuring([&] { arm->calcForwardKinematics(true, true); }), 0);
    EXPECT_EQ(allocationsDuring([&] { upward->calcForwardKinematics(true, true); }), 0);
    EXPECT_EQ(allocationsDuring([&] { arm->calcJacobian(J); }), 0);

    ASSERT_EQ(hrp::calcPseudoInverse(J, Jinv), 0);  // sizes the workspace
    EXPECT_EQ(allocationsDuring([&] { hrp::calcPseudoInverse(J, Jinv); }), 0);
}

} // namespace
