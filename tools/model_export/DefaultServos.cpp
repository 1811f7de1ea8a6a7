#include "ModelExport.h"

#include "ExportGeometry.h"

#include <hrpModel/Body.h>
#include <hrpModel/VrmlBodyLoader.h>

#include <Eigen/Eigenvalues>

#include <algorithm>

namespace model_export
{
namespace
{
// Visits link and every link below it.
template <class F>
void forSubtree(hrp::Link* link, F&& visit)
{
  visit(link);
  for (hrp::Link* child = link->child; child != nullptr; child = child->sibling)
    forSubtree(child, visit);
}
}  // namespace

std::vector<JointServo> defaultServos(const hrp::ModelDescription& model)
{
  hrp::BodyPtr body(new hrp::Body);
  std::string error;
  if (!hrp::buildBody(*body, model, &error))
    return {};
  for (int i = 0; i < body->numJoints(); ++i)
    if (hrp::Link* joint = body->joint(i))
      joint->q = 0.0;
  body->calcForwardKinematics();

  std::vector<JointServo> servos(static_cast<std::size_t>(body->numJoints()), JointServo{0.0, 0.0, 0.0, 0.0});
  for (int id = 0; id < body->numJoints(); ++id)
  {
    hrp::Link* joint = body->joint(id);
    if (joint == nullptr || !body->isJointInTree(id) ||
        (joint->jointType != hrp::Link::ROTATIONAL_JOINT && joint->jointType != hrp::Link::SLIDE_JOINT))
      continue;
    const bool rotary = joint->jointType == hrp::Link::ROTATIONAL_JOINT;
    // Inertia about the joint (mass for a slide) and gravity load, each an
    // upper bound over the postures of the subtree: every centre of mass at
    // its distance from the joint, perpendicular to the axis and to gravity.
    double inertia = 0.0;
    double gravity_load = 0.0;
    forSubtree(joint, [&](hrp::Link* link) {
      const double reach = rotary ? (link->p + link->R * link->c - joint->p).norm() : 1.0;
      const double largest_moment =
          link->m > 0.0 ? Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(link->I).eigenvalues().maxCoeff() : 0.0;
      inertia += rotary ? largest_moment + link->m * reach * reach : link->m;
      gravity_load += link->m * kGravity * reach;
    });
    JointServo& servo = servos[static_cast<std::size_t>(id)];
    servo.armature = joint->Ir * joint->gearRatio * joint->gearRatio;
    const double moved = inertia + servo.armature;
    servo.kp = moved * kBandwidth * kBandwidth;
    servo.kd = 2.0 * moved * kBandwidth;
    servo.effort = std::max(kEffortMargin * gravity_load, servo.kp * 0.01);
  }
  return servos;
}
}  // namespace model_export
