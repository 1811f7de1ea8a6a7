/*
 * Writes the model as a MuJoCo XML document by walking the link tree from link 0, nesting each
 * child's body inside its parent's. Bodies and actuators collect in two separate streams during
 * the one walk, because the actuators belong in a section of their own after the world body.
 * Nothing reaches the output until the walk has succeeded, so a refused joint type leaves the
 * caller's stream untouched.
 */
#include "ModelExport.h"

#include "ExportGeometry.h"

#include <cfloat>
#include <cmath>
#include <sstream>

namespace model_export
{
namespace
{
// MJCF expects the scalar part first, whereas Eigen stores it last, so the order is spelled out
// here.
std::string quatOf(const Eigen::Matrix3d& R)
{
  const Eigen::Quaterniond q(R);
  const double wxyz[4] = {q.w(), q.x(), q.y(), q.z()};
  return nums(wxyz, 4);
}

// writeMjcf fills this aggregate by position, so the order of the fields matters. The two
// references must outlive the writer.
struct MjcfWriter
{
  const hrp::ModelDescription& model;
  const std::vector<JointServo>& servos;
  std::ostringstream bodies;
  std::ostringstream actuators;
  std::string error;

  bool writeBody(int index, int depth)
  {
    const hrp::LinkDescription& link = model.links[index];
    const std::string indent(2 * depth + 4, ' ');
    const std::string name = xmlText(link.name);
    const JointKind kind = jointKind(link);
    // MuJoCo accepts a free joint only on a body directly under the world, so it is allowed for a
    // link without a parent only.
    if (kind == JointKind::kUnknown || (kind == JointKind::kFree && link.parent >= 0))
    {
      error = "link " + link.name + ": joint type \"" + link.jointType + "\" has no MJCF counterpart here";
      return false;
    }
    const Eigen::Vector3d p(link.translation[0], link.translation[1], link.translation[2]);
    const double* aa = link.rotation.data();
    bodies << indent << "<body name=\"" << name << "\" pos=\"" << nums(p) << "\"";
    // The four numbers are the axis and then the angle, in radians as the compiler element
    // declares. A zero angle is left out, since an unrotated frame is the default.
    if (aa[3] != 0.0)
      bodies << " axisangle=\"" << nums(aa, 4) << "\"";
    bodies << ">\n";
    if (kind == JointKind::kFree)
      bodies << indent << "  <freejoint name=\"" << name << "\"/>\n";
    if (kind == JointKind::kRotary || kind == JointKind::kSlide)
      writeJoint(link, indent + "  ", kind);
    if (link.mass > 0.0)
    {
      const Eigen::Matrix3d I = matrixOf(link.inertia);
      // The order MJCF prescribes: the three diagonal terms, then xy, xz and yz. Only the upper
      // triangle is read, so the matrix is taken to be symmetric.
      const double full[6] = {I(0, 0), I(1, 1), I(2, 2), I(0, 1), I(0, 2), I(1, 2)};
      const double* c = link.centerOfMass.data();
      bodies << indent << "  <inertial pos=\"" << nums(c, 3) << "\" mass=\"" << num(link.mass) << "\" fullinertia=\""
             << nums(full, 6) << "\"/>\n";
    }
    int count = 0;
    for (const LinkShape& s : linkShapes(model, link))
    {
      // Indexed by LinkShape::Kind, so the names must keep the order of that enum.
      static const char* kTypes[] = {"box", "cylinder", "sphere"};
      // MuJoCo sizes are half lengths; a cylinder's are radius and half length.
      float size[3] = {s.size[0] / 2, s.size[1] / 2, s.size[2] / 2};
      int size_count = 3;
      if (s.kind == LinkShape::kCylinder)
      {
        // The radius must not be halved, while size[1] already holds the half length: radius 0.1
        // and length 0.6 come out as "0.1 0.3".
        size[0] = s.size[0];
        size_count = 2;
      }
      else if (s.kind == LinkShape::kSphere)
      {
        size[0] = s.size[0];
        size_count = 1;
      }
      bodies << indent << "  <geom name=\"" << name << "_" << count++ << "\" type=\"" << kTypes[s.kind]
             << "\" size=\"" << nums(size, size_count) << "\" pos=\"" << nums(s.p) << "\" quat=\"" << quatOf(s.R)
             << "\" rgba=\"" << nums(s.rgba.data(), 4) << "\"/>\n";
    }
    // A failure below ends the whole walk and leaves elements unclosed in the stream, which
    // writeMjcf then discards.
    for (int child : link.children)
      if (!writeBody(child, depth + 1))
        return false;
    bodies << indent << "</body>\n";
    return true;
  }

  void writeJoint(const hrp::LinkDescription& link, const std::string& indent, JointKind kind)
  {
    const std::string name = xmlText(link.name);
    bodies << indent << "<joint name=\"" << name << "\" type=\"" << (kind == JointKind::kRotary ? "hinge" : "slide")
           << "\" axis=\"" << nums(unitAxis(link)) << "\"";
    const double lower = link.llimit.empty() ? -DBL_MAX : link.llimit[0];
    const double upper = link.ulimit.empty() ? DBL_MAX : link.ulimit[0];
    // An absent limit and one at the largest double both count as none. A range is written only
    // when both ends are real limits.
    const bool limited = lower > -DBL_MAX && upper < DBL_MAX;
    bodies << " limited=\"" << (limited ? "true" : "false") << "\"";
    if (limited)
      bodies << " range=\"" << num(lower) << " " << num(upper) << "\"";
    // The list may be shorter than the joint ids, even empty as defaultServos returns it on
    // failure; such a joint gets neither armature nor actuator.
    const JointServo* servo = link.jointId >= 0 && link.jointId < static_cast<int>(servos.size())
                                  ? &servos[static_cast<std::size_t>(link.jointId)]
                                  : nullptr;
    if (servo != nullptr && servo->armature > 0.0)
      bodies << " armature=\"" << num(servo->armature) << "\"";
    bodies << "/>\n";
    if (servo == nullptr || servo->kp <= 0.0)
      return;
    // Gain and affine bias together make a position servo: force = kp * (target - position) - kd *
    // velocity, clamped to the effort. With kp 100, kd 20, target 0.5, position 0.3 and velocity
    // 0.1 that is 20 - 2 = 18.
    actuators << "    <general name=\"" << name << "\" joint=\"" << name << "\" gainprm=\"" << num(servo->kp)
              << "\" biastype=\"affine\" biasprm=\"0 " << num(-servo->kp) << " " << num(-servo->kd)
              << "\" ctrllimited=\"false\" forcelimited=\"true\" forcerange=\"" << num(-servo->effort) << " "
              << num(servo->effort) << "\"/>\n";
  }
};
}  // namespace

bool writeMjcf(const hrp::ModelDescription& model, const std::vector<JointServo>& servos, double timestep_s,
               std::ostream& out, std::string* error)
{
  if (model.links.empty())
  {
    if (error)
      *error = "the model has no links";
    return false;
  }
  MjcfWriter writer{model, servos, {}, {}, {}};
  if (!writer.writeBody(0, 0))
  {
    if (error)
      *error = writer.error;
    return false;
  }
  // With inertiafromgeom off, the shapes add no mass of their own; the two bounds give bodies
  // without an inertial element a tiny mass and inertia.
  out << "<mujoco model=\"" << xmlText(model.name) << "\">\n"
      << "  <compiler angle=\"radian\" inertiafromgeom=\"false\" boundmass=\"1e-06\" boundinertia=\"1e-12\"/>\n"
      << "  <option timestep=\"" << num(timestep_s) << "\" gravity=\"0 0 " << num(-kGravity) << "\" integrator=\"implicit\"/>\n"
      // Joint limits as stiff as the engine allows at this step (a time
      // constant of two steps): a servo at its effort limit then presses
      // into a limit by a few mrad, not a tenth of a radian.
      << "  <default><joint solreflimit=\"" << num(2.0 * timestep_s) << " 1\"/></default>\n"
      << "  <worldbody>\n"
      << writer.bodies.str() << "  </worldbody>\n";
  if (!writer.actuators.str().empty())
    out << "  <actuator>\n" << writer.actuators.str() << "  </actuator>\n";
  out << "</mujoco>\n";
  // A failed write shows only in this result; the error text is not set for it.
  return static_cast<bool>(out);
}
}  // namespace model_export
