/*
 * Turns the model description's raw arrays and index references into Eigen values, simplified
 * primitives and text that a writer can print directly. Shapes go through linkShapes, which
 * follows each reference to its shape and on to its material, and skips references that point
 * nowhere. Numbers go through num, which the nums overloads repeat with single spaces between. The
 * functions keep no state, so they can be called in any order.
 */
#include "ExportGeometry.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace model_export
{
JointKind jointKind(const hrp::LinkDescription& link)
{
  const std::string& type = link.jointType;
  if (type == "fixed" || type == "crawler")
    return JointKind::kFixed;
  if (type == "rotate")
    return JointKind::kRotary;
  if (type == "slide")
    return JointKind::kSlide;
  if (type == "free")
    return JointKind::kFree;
  // An unrecognised type is passed on as a value, so the caller decides whether to refuse the
  // model.
  return JointKind::kUnknown;
}

Eigen::Matrix3d rotationOf(const hrp::AxisAngle& r)
{
  const Eigen::Vector3d axis(r[0], r[1], r[2]);
  // A zero axis gives no direction to turn about; with a non-zero angle the formula below would
  // not yield a rotation matrix.
  if (axis.norm() == 0.0)
    return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(r[3], axis.normalized()).toRotationMatrix();
}

Eigen::Vector3d unitAxis(const hrp::LinkDescription& link)
{
  const Eigen::Vector3d axis(link.jointAxis[0], link.jointAxis[1], link.jointAxis[2]);
  return axis.norm() > 0.0 ? Eigen::Vector3d(axis.normalized()) : Eigen::Vector3d::Zero();
}

Eigen::Matrix3d matrixOf(const hrp::Mat3& m)
{
  Eigen::Matrix3d out;
  out << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
  return out;
}

namespace
{
std::array<float, 4> colourOf(const hrp::ModelDescription& model, const hrp::ShapeDescription& shape)
{
  // Opaque grey stands in when the shape has no valid appearance, or the appearance no valid
  // material.
  std::array<float, 4> rgba{{0.7f, 0.7f, 0.7f, 1.0f}};
  if (shape.appearanceIndex < 0 || shape.appearanceIndex >= static_cast<int>(model.appearances.size()))
    return rgba;
  const int material = model.appearances[shape.appearanceIndex].materialIndex;
  if (material < 0 || material >= static_cast<int>(model.materials.size()))
    return rgba;
  const hrp::MaterialDescription& m = model.materials[material];
  // Transparency becomes opacity: 0.25 gives an alpha of 0.75.
  return {{m.diffuseColor[0], m.diffuseColor[1], m.diffuseColor[2], 1.0f - m.transparency}};
}
}  // namespace

std::vector<LinkShape> linkShapes(const hrp::ModelDescription& model, const hrp::LinkDescription& link)
{
  std::vector<LinkShape> out;
  // VRML cylinders and cones lie along their y axis; ours along z.
  const Eigen::Matrix3d y_to_z = Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  for (const hrp::ShapeReference& ref : link.shapes)
  {
    if (ref.shapeIndex < 0 || ref.shapeIndex >= static_cast<int>(model.shapes.size()))
      continue;
    const hrp::ShapeDescription& shape = model.shapes[ref.shapeIndex];
    const hrp::Transform34& t = ref.transform;
    LinkShape s;
    // The transform is a row-major 3 x 4 matrix, so the translation sits at the end of each row,
    // at 3, 7 and 11.
    s.R << t[0], t[1], t[2], t[4], t[5], t[6], t[8], t[9], t[10];
    s.p = Eigen::Vector3d(t[3], t[7], t[11]);
    s.rgba = colourOf(model, shape);
    const std::vector<float>& a = shape.parameters;
    if (shape.primitive == hrp::ShapeDescription::BOX && a.size() >= 3)
    {
      s.kind = LinkShape::kBox;
      s.size = {{a[0], a[1], a[2]}};
    }
    else if ((shape.primitive == hrp::ShapeDescription::CYLINDER || shape.primitive == hrp::ShapeDescription::CONE) &&
             a.size() >= 2)
    {
      s.kind = LinkShape::kCylinder;
      s.size = {{a[0], a[1], 0.0f}};
      // Multiplying on the right turns the shape's own frame: the new z axis points along the old
      // y axis, while the position stays put.
      s.R = s.R * y_to_z;
    }
    else if (shape.primitive == hrp::ShapeDescription::SPHERE && !a.empty())
    {
      s.kind = LinkShape::kSphere;
      s.size = {{a[0], 0.0f, 0.0f}};
    }
    else
    {
      // Primitives with too few parameters also arrive here and are bounded by their vertices, if
      // they have any.
      if (shape.vertices.size() < 3)
        continue;
      Eigen::Vector3f lo = Eigen::Vector3f::Constant(std::numeric_limits<float>::max());
      // Starting from inverted extremes lets the first vertex set both corners.
      Eigen::Vector3f hi = -lo;
      for (std::size_t i = 0; i + 2 < shape.vertices.size(); i += 3)
      {
        const Eigen::Vector3f v(shape.vertices[i], shape.vertices[i + 1], shape.vertices[i + 2]);
        lo = lo.cwiseMin(v);
        hi = hi.cwiseMax(v);
      }
      s.kind = LinkShape::kBox;
      const Eigen::Vector3f size = hi - lo;
      s.size = {{size.x(), size.y(), size.z()}};
      // The vertices need not be centred on the shape's origin: x from -1 to 3 gives an edge of 4
      // and a centre at 1, which R turns into the link frame before it is added.
      s.p += s.R * ((lo + hi) / 2.0f).cast<double>();
    }
    // A mesh whose vertices all coincide ends with three zero edges and is dropped here.
    if (*std::max_element(s.size.begin(), s.size.end()) <= 0.0f)
      continue;
    out.push_back(s);
  }
  return out;
}

std::string num(double value)
{
  value += 0.0;  // -0 as 0
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the end pointer sets the length. The shortest form of
  // a double fits well within 32 characters.
  return std::string(text, result.ptr);
}

// Floats need their own overload: 0.1f prints as 0.1, but widened to double first it would print
// as 0.10000000149011612.
std::string num(float value)
{
  value += 0.0f;
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

namespace
{
template <class T>
std::string joined(const T* values, std::size_t count)
{
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += (i == 0 ? "" : " ") + num(values[i]);
  return out;
}
}  // namespace

std::string nums(const double* values, std::size_t count)
{
  return joined(values, count);
}

std::string nums(const float* values, std::size_t count)
{
  return joined(values, count);
}

std::string nums(const Eigen::Vector3d& v)
{
  return nums(v.data(), 3);
}

std::string xmlText(const std::string& text)
{
  std::string out;
  for (char c : text)
  {
    // Each input character is replaced once, so the ampersands of inserted entities are not
    // escaped again.
    switch (c)
    {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace model_export
