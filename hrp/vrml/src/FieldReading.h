// Typed reading of the fields of parsed VRML nodes, shared by the model
// reader and the mesh shaper. Every malformed value is a vrml::Error of one
// line naming its place (never quoting it).
#ifndef HRPVRML_SRC_FIELDREADING_H_INCLUDED
#define HRPVRML_SRC_FIELDREADING_H_INCLUDED

#include <hrpVrml/ModelDescription.h>
#include <hrpVrml/VrmlParser.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace hrp {
namespace fields {

[[noreturn]] void fail(const vrml::Node& node, const vrml::Position& pos, const std::string& message);
/// Errors in the values of a body's links, worded as the standard loader words them.
[[noreturn]] void failLinkValue(const std::string& message);

/// The field with exactly `count` numbers; null when absent.
const vrml::FieldValue* numbersOf(const vrml::Node& node, const char* name, std::size_t count);
void requireFinite(const vrml::Node& node, const vrml::FieldValue& f);
/// A finite number.
double numberField(const vrml::Node& node, const char* name, double fallback);
/// Geometry may hold any float, NaN included: it is passed on as written.
double geometryNumber(const vrml::Node& node, const char* name, double fallback);
int integerField(const vrml::Node& node, const char* name, int fallback);
bool boolField(const vrml::Node& node, const char* name, bool fallback);
Eigen::Vector3d vectorField(const vrml::Node& node, const char* name, const Eigen::Vector3d& fallback);
std::array<float, 3> colorField(const vrml::Node& node, const char* name, const std::array<float, 3>& fallback);
/// SFRotation as axis-angle with the axis normalised; a zero axis is an error.
AxisAngle axisAngleField(const vrml::Node& node, const char* name);
Eigen::Matrix3d matrixOf(const AxisAngle& r);
std::string stringField(const vrml::Node& node, const char* name, const std::string& fallback);
std::vector<std::string> stringList(const vrml::Node& node, const char* name);
std::vector<double> numberList(const vrml::Node& node, const char* name);
/// Whole numbers of at least -1.
std::vector<int> indexList(const vrml::Node& node, const char* name);
/// Whole numbers; any negative one ends a polygon.
std::vector<int> polygonIndexList(const vrml::Node& node, const char* name);
std::vector<vrml::NodePtr> nodeList(const vrml::Node& node, const char* name);
vrml::NodePtr firstNode(const vrml::Node& node, const char* name);

/// The node a PROTO instance stands for: the first node of its body, with
/// every IS field taken from the instance (or the PROTO's default). Null for
/// a built-in node or a PROTO without a body (EXTERNPROTO).
vrml::NodePtr protoBody(const vrml::Node& instance);

} // namespace fields
} // namespace hrp

#endif
