// Writes a robot model description as URDF or as MJCF, the formats other
// robot tools and the MuJoCo physics engine read: the link tree with joint
// types, axes and limits, masses, centres of mass and inertias, and each
// link's shapes as collision and visual geometry (boxes, cylinders and spheres
// as they are, any other shape as the box that bounds its vertices). Every
// link keeps its model-file frame (its Joint frame), so a link's pose in
// either file is the model library's attitude() and p.
#pragma once

#include <hrpVrml/ModelDescription.h>

#include <ostream>
#include <string>
#include <vector>

namespace model_export
{
// A position servo on one joint: torque = kp (q_ref - q) + kd (dq_ref - dq)
// + feed-forward, clamped to +-effort. Rotary joints: N m, N m/rad,
// N m s/rad, kg m^2; slide joints: N, N/m, N s/m, kg.
struct JointServo
{
  double kp;
  double kd;
  double effort;
  double armature;  // reflected rotor inertia added to the joint
};

constexpr double kGravity = 9.81;  // m/s^2, along -z in the MJCF

// Default servos, one per joint id of the model (0 .. largest id): each
// joint's loop is critically damped at kBandwidth for the inertia its subtree
// has about the joint when stretched out at the zero pose (an upper bound
// over postures, so the loop only gets stiffer), plus the model's rotor
// inertia (rotorInertia x gearRatio^2); the effort limit is kEffortMargin
// times the largest static gravity load on the joint. Ids no joint carries
// get zeros.
constexpr double kBandwidth = 60.0;  // rad/s
constexpr double kEffortMargin = 4.0;
std::vector<JointServo> defaultServos(const hrp::ModelDescription& model);

// URDF: one <link> per model link (inertial, visual, collision) and one
// <joint> per non-root link, named as the link; revolute joints get the
// angle limits, the smaller of the two velocity limits and the servo's
// effort (continuous when the model gives no angle limits). False with
// *error (one line) when the model cannot be written: no links, a joint
// type URDF has no counterpart for.
bool writeUrdf(const hrp::ModelDescription& model, const std::vector<JointServo>& servos, std::ostream& out,
               std::string* error);

// MJCF: bodies nested as the links, joints named as their links, one
// position actuator per driven joint named as its joint (gain kp, bias
// -kp q - kd dq, force range +-effort: ctrl = q_ref + (kd dq_ref + tau)/kp
// gives the servo above), gravity along -z, the given time step, the
// implicit integrator (stiff servos stay stable at 1 ms) and joint limits as
// stiff as that step allows. A moving link
// without mass gets MuJoCo's smallest (boundmass). Geometry collides except
// between a link and its parent. False with *error as for writeUrdf (a free
// joint below the root included).
bool writeMjcf(const hrp::ModelDescription& model, const std::vector<JointServo>& servos, double timestep_s,
               std::ostream& out, std::string* error);
}  // namespace model_export
