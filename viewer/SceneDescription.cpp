/*
 * Serialises the finished scene to compact JSON, nesting shapes in their links, and holds the
 * field of view conversion used while the scene is built. Links are written in their stored order
 * because parent and camera link are positions in that array.
 */
#include "SceneDescription.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace viewer
{
namespace
{
const char* kindName(SceneShape::Kind kind)
{
  switch (kind)
  {
    case SceneShape::Kind::Box: return "box";
    case SceneShape::Kind::Cylinder: return "cylinder";
    case SceneShape::Kind::Sphere: return "sphere";
    case SceneShape::Kind::Cone: return "cone";
    case SceneShape::Kind::Mesh: return "mesh";
  }
  return "box";
}

// JSON has no infinity: an absent limit is null.
nlohmann::json limit(double value)
{
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

nlohmann::json shapeJson(const SceneShape& shape)
{
  nlohmann::json j = {
      {"kind", kindName(shape.kind)},
      {"parameters", shape.parameters},
      {"transform", shape.link_T_shape},
      {"diffuse", shape.diffuse},
      {"emissive", shape.emissive},
      {"specular", shape.specular},
      {"shininess", shape.shininess},
      {"transparency", shape.transparency},
  };
  // Only a mesh carries these arrays; an empty colors array tells the reader to use diffuse.
  if (shape.kind == SceneShape::Kind::Mesh)
  {
    j["corners"] = shape.corners;
    j["colors"] = shape.colors;
  }
  return j;
}
}  // namespace

double verticalFieldOfView(double field_of_view, int width, int height)
{
  // When the height is the smaller side, or the sides are equal, the given angle is already
  // vertical. Sizes of zero or less also return it unchanged, which avoids a division by zero.
  if (width <= 0 || height <= 0 || width >= height)
    return field_of_view;
  // Scales the tangent of the half angle, not the angle: pi/2 at 480 x 640 gives 2 atan(640 /
  // 480), about 1.85 rad.
  return 2.0 * std::atan(std::tan(field_of_view / 2.0) * height / width);
}

std::string sceneJson(const SceneDescription& scene)
{
  // Created as an array so that an empty list is written as [] and not null.
  nlohmann::json links = nlohmann::json::array();
  for (const SceneLink& link : scene.links)
  {
    nlohmann::json shapes = nlohmann::json::array();
    for (const SceneShape& shape : link.shapes)
      shapes.push_back(shapeJson(shape));
    links.push_back({{"name", link.name}, {"parent", link.parent}, {"shapes", shapes}});
  }
  nlohmann::json joints = nlohmann::json::array();
  for (const SceneJoint& joint : scene.joints)
    joints.push_back({{"id", joint.id},
                      {"name", joint.name},
                      {"unit", joint.slide ? "m" : "rad"},
                      {"lower", limit(joint.lower)},
                      {"upper", limit(joint.upper)}});
  // A default json value is null, which is what stays when there is no camera.
  nlohmann::json camera;
  if (scene.camera.present)
    camera = {{"name", scene.camera.name},     {"link", scene.camera.link},
              {"fov", scene.camera.fov_vertical_rad}, {"near", scene.camera.near_m},
              {"far", scene.camera.far_m},     {"width", scene.camera.width},
              {"height", scene.camera.height}};
  const nlohmann::json j = {{"model", scene.model_name}, {"links", links}, {"joints", joints}, {"camera", camera}};
  // Names must be valid UTF-8, as dump() throws otherwise.
  return j.dump();
}
}  // namespace viewer
