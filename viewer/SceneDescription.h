// The scene the page draws, made once from the robot model: every link with
// its shapes in the link's own frame (the frame the model file gives the
// Joint), the driven joints with their limits, and the camera of vision
// sensor 0. The page gets it as JSON from "/scene.json".
#pragma once

#include <array>
#include <string>
#include <vector>

namespace viewer
{
// A rigid transform as the upper three rows of a homogeneous matrix, row by
// row: [R00 R01 R02 x, R10 R11 R12 y, R20 R21 R22 z], translation in metres.
using Transform34 = std::array<double, 12>;
constexpr Transform34 kIdentity34 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

struct SceneShape
{
  enum class Kind { Box, Cylinder, Sphere, Cone, Mesh };
  Kind kind = Kind::Box;
  // Box: size x, y, z; Cylinder: radius, height; Sphere: radius; Cone: bottom
  // radius, height; Mesh: none [m]. Each primitive is centred on the shape
  // frame's origin; cylinder and cone run along its y axis, the cone's apex at +y.
  std::vector<double> parameters;
  Transform34 link_T_shape = kIdentity34;  // shape frame in the link frame
  std::array<float, 3> diffuse{{0.8f, 0.8f, 0.8f}};
  std::array<float, 3> emissive{{0.0f, 0.0f, 0.0f}};
  std::array<float, 3> specular{{0.0f, 0.0f, 0.0f}};
  float shininess = 0.2f;     // 0..1
  float transparency = 0.0f;  // 0 opaque .. 1 invisible
  // Mesh: x, y, z of each triangle corner, three corners per triangle, in the
  // shape frame [m]; `colors` r, g, b (0..1) per corner, or empty when the
  // whole mesh has the diffuse colour.
  std::vector<float> corners;
  std::vector<float> colors;
};

struct SceneLink
{
  std::string name;
  int parent = -1;  // index into SceneDescription::links; -1 for the root
  std::vector<SceneShape> shapes;
};

struct SceneJoint
{
  int id = -1;           // element of the joint vector
  std::string name;      // its link
  bool slide = false;    // limits and values in metres, else radians
  double lower = 0.0;    // -inf / +inf when the model gives no limit
  double upper = 0.0;
};

struct SceneCamera
{
  bool present = false;
  std::string name;
  int link = -1;                 // index into SceneDescription::links
  double fov_vertical_rad = 0.0;
  double near_m = 0.0;
  double far_m = 0.0;
  int width = 0;                 // [pixel]
  int height = 0;
};

struct SceneDescription
{
  std::string model_name;
  std::vector<SceneLink> links;    // parents before children
  std::vector<SceneJoint> joints;  // by id, ascending
  SceneCamera camera;              // vision sensor 0
};

// The vertical opening angle of a view whose `field_of_view` [rad] spans the
// smaller image side, as model files give it.
double verticalFieldOfView(double field_of_view, int width, int height);

// The scene as one JSON object: {"model", "links": [{"name", "parent",
// "shapes": [...]}], "joints": [...], "camera": {...} | null}.
std::string sceneJson(const SceneDescription& scene);
}  // namespace viewer
