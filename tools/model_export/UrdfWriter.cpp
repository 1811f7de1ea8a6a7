/*
 * Turns the model into URDF text in two passes over its links: first each link with its inertia
 * and shapes, then one joint for each link that has a parent, naming both ends. Poses in both
 * passes go through originOf(), which holds the rotation convention. The text is gathered in
 * memory and reaches the caller's stream only after the last joint, so a refused model leaves that
 * stream untouched.
 */
#include "ModelExport.h"

#include "ExportGeometry.h"

#include <hrpUtil/Eigen3d.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>

namespace model_export
{
namespace
{
// URDF reads rpy as turns about the fixed x, y and z axes in that order, R = Rz(yaw) Ry(pitch)
// Rx(roll), so R must be a pure rotation.
std::string originOf(const Eigen::Vector3d& p, const Eigen::Matrix3d& R)
{
  const hrp::Vector3 rpy = hrp::rpyFromRot(R);
  return "<origin xyz=\"" + nums(p) + "\" rpy=\"" + nums(rpy) + "\"/>";
}

// Sizes pass through unconverted: a box holds its three full edge lengths, a cylinder radius then
// length, a sphere its radius. URDF lays a cylinder along z of its origin, so s.R must already
// turn z onto the cylinder's axis.
void writeGeometry(std::ostream& out, const LinkShape& s)
{
  switch (s.kind)
  {
    case LinkShape::kBox:
      out << "<box size=\"" << nums(s.size.data(), 3) << "\"/>";
      break;
    case LinkShape::kCylinder:
      out << "<cylinder radius=\"" << num(s.size[0]) << "\" length=\"" << num(s.size[1]) << "\"/>";
      break;
    case LinkShape::kSphere:
      out << "<sphere radius=\"" << num(s.size[0]) << "\"/>";
      break;
  }
}

void writeLink(std::ostream& out, const hrp::ModelDescription& model, const hrp::LinkDescription& link)
{
  const std::string name = xmlText(link.name);
  out << "  <link name=\"" << name << "\">\n";
  // A link without mass gets no inertial element, which URDF permits.
  if (link.mass > 0.0)
  {
    // Only the upper triangle is written, so the matrix must be symmetric. The identity rotation
    // in the origin means its entries are read along the link's own axes, about the centre of
    // mass.
    const Eigen::Matrix3d I = matrixOf(link.inertia);
    const Eigen::Vector3d c(link.centerOfMass[0], link.centerOfMass[1], link.centerOfMass[2]);
    out << "    <inertial>\n"
        << "      " << originOf(c, Eigen::Matrix3d::Identity()) << "\n"
        << "      <mass value=\"" << num(link.mass) << "\"/>\n"
        << "      <inertia ixx=\"" << num(I(0, 0)) << "\" ixy=\"" << num(I(0, 1)) << "\" ixz=\"" << num(I(0, 2))
        << "\" iyy=\"" << num(I(1, 1)) << "\" iyz=\"" << num(I(1, 2)) << "\" izz=\"" << num(I(2, 2)) << "\"/>\n"
        << "    </inertial>\n";
  }
  // Material names are shared across a whole URDF, so the link name and this counter keep colours
  // apart: two shapes on ARM give ARM_0 and ARM_1.
  int count = 0;
  for (const LinkShape& s : linkShapes(model, link))
  {
    const std::string origin = originOf(s.p, s.R);
    out << "    <visual>\n      " << origin << "\n      <geometry>";
    writeGeometry(out, s);
    out << "</geometry>\n      <material name=\"" << name << "_" << count++ << "\"><color rgba=\""
        << nums(s.rgba.data(), 4) << "\"/></material>\n    </visual>\n";
    out << "    <collision>\n      " << origin << "\n      <geometry>";
    writeGeometry(out, s);
    out << "</geometry>\n    </collision>\n";
  }
  out << "  </link>\n";
}
}  // namespace

bool writeUrdf(const hrp::ModelDescription& model, const std::vector<JointServo>& servos, std::ostream& out,
               std::string* error)
{
  const auto fail = [error](const std::string& why) {
    if (error)
      *error = why;
    return false;
  };
  if (model.links.empty())
    return fail("the model has no links");
  std::ostringstream text;
  text << "<?xml version=\"1.0\"?>\n<robot name=\"" << xmlText(model.name.empty() ? "robot" : model.name) << "\">\n";
  for (const hrp::LinkDescription& link : model.links)
    writeLink(text, model, link);
  for (const hrp::LinkDescription& link : model.links)
  {
    // The root has no parent to be joined to.
    if (link.parent < 0)
      continue;
    const JointKind kind = jointKind(link);
    if (kind == JointKind::kUnknown)
      return fail("link " + link.name + ": joint type \"" + link.jointType + "\" has no URDF counterpart");
    const double lower = link.llimit.empty() ? -DBL_MAX : link.llimit[0];
    const double upper = link.ulimit.empty() ? DBL_MAX : link.ulimit[0];
    // Both ends must be given: a lower limit of -1.5 with no upper one leaves upper at DBL_MAX, so
    // a rotary joint becomes continuous and neither limit is written.
    const bool limited = lower > -DBL_MAX && upper < DBL_MAX;
    const char* type = "fixed";
    if (kind == JointKind::kRotary)
      type = limited ? "revolute" : "continuous";
    else if (kind == JointKind::kSlide)
      type = "prismatic";
    else if (kind == JointKind::kFree)
      type = "floating";
    // The joint origin is the link's frame as seen from its parent; the child's shapes and inertia
    // are then given in that same frame.
    const Eigen::Vector3d p(link.translation[0], link.translation[1], link.translation[2]);
    text << "  <joint name=\"" << xmlText(link.name) << "\" type=\"" << type << "\">\n"
         << "    <parent link=\"" << xmlText(model.links[link.parent].name) << "\"/>\n"
         << "    <child link=\"" << xmlText(link.name) << "\"/>\n"
         << "    " << originOf(p, rotationOf(link.rotation)) << "\n";
    if (kind == JointKind::kRotary || kind == JointKind::kSlide)
    {
      text << "    <axis xyz=\"" << nums(unitAxis(link)) << "\"/>\n    <limit";
      if (limited)
        text << " lower=\"" << num(lower) << "\" upper=\"" << num(upper) << "\"";
      // URDF needs both; a limit the model does not give is the model
      // library's "none", DBL_MAX.
      const double up = link.uvlimit.empty() ? DBL_MAX : std::abs(link.uvlimit[0]);
      // The lower velocity limit is usually negative, so magnitudes are compared: limits of +2 and
      // -1.5 give a velocity of 1.5.
      const double down = link.lvlimit.empty() ? DBL_MAX : std::abs(link.lvlimit[0]);
      // A servo list that is too short, or empty, is accepted; such joints and those without an id
      // get DBL_MAX as effort.
      const bool has_servo = link.jointId >= 0 && link.jointId < static_cast<int>(servos.size());
      text << " velocity=\"" << num(std::min(up, down)) << "\" effort=\""
           << num(has_servo ? servos[static_cast<std::size_t>(link.jointId)].effort : DBL_MAX) << "\"";
      text << "/>\n";
    }
    text << "  </joint>\n";
  }
  text << "</robot>\n";
  out << text.str();
  // A stream failure returns false with *error unset, which tells it apart from a refused model.
  return static_cast<bool>(out);
}
}  // namespace model_export
