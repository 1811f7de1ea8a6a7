// What the URDF and MJCF writers share: a link's frames and shapes read from
// the model description, and numbers written so that they read back exactly.
#pragma once

#include <hrpVrml/ModelDescription.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <string>
#include <vector>

namespace model_export
{
enum class JointKind
{
  kFixed,
  kRotary,
  kSlide,
  kFree,
  kUnknown
};
// The joint type as written ("crawler" moves as a fixed joint, as in the model library).
JointKind jointKind(const hrp::LinkDescription& link);

Eigen::Matrix3d rotationOf(const hrp::AxisAngle& rotation);
// The joint axis as written, of unit length (zero for a zero axis).
Eigen::Vector3d unitAxis(const hrp::LinkDescription& link);
// Row-major 3 x 3 of the description into a matrix.
Eigen::Matrix3d matrixOf(const hrp::Mat3& m);

// One shape of a link, in the link's (Joint) frame, simplified to a primitive.
// Cylinders lie along the shape's z axis (VRML's lie along y; R says so).
struct LinkShape
{
  enum Kind
  {
    kBox,       // size: full edge lengths x, y, z [m]
    kCylinder,  // size: radius, full length [m]
    kSphere     // size: radius [m]
  } kind;
  std::array<float, 3> size;  // as the model gives them (floats)
  Eigen::Matrix3d R;  // shape frame in the link frame
  Eigen::Vector3d p;  // [m]
  std::array<float, 4> rgba;
};
// Every shape of the link: boxes, cylinders and spheres as they are, cones
// as their bounding cylinder, any other shape (a mesh) as the box that bounds
// its vertices, in the shape's frame. Shapes without vertices or size are left out.
std::vector<LinkShape> linkShapes(const hrp::ModelDescription& model, const hrp::LinkDescription& link);

// The shortest decimal text that reads back as the same double (float).
std::string num(double value);
std::string num(float value);
// "a b c" of num().
std::string nums(const double* values, std::size_t count);
std::string nums(const float* values, std::size_t count);
std::string nums(const Eigen::Vector3d& v);
// Text safe inside an XML attribute.
std::string xmlText(const std::string& text);
}  // namespace model_export
