// The page's scene from the model loader's answer: a model with every shape
// kind (Box, Cylinder, Sphere, Cone, a coloured IndexedFaceSet) and a camera,
// read by the real model loader process found through the naming service.
#include "ModelSource.h"

#include <testing/ModelLoaderProcess.h>
#include <testing/PeerHost.h>

#include <hrpModel/Link.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace
{
using namespace ostra::test;
using Kind = viewer::SceneShape::Kind;

const std::string kShapes = std::string(OSTRA_SOURCE_DIR) + "/viewer/tests/data/shapes.wrl";

// GoogleTest builds a new fixture for each test, so body and scene start empty and hold what that
// test's load() put there. Both come from the same call, which lets a test compare the drawn links
// with those the kinematics use.
class SceneFromTheLoader : public ::testing::Test
{
 protected:
  bool load(const std::string& url, std::string* error)
  {
    // The loader is found as a client would find it: the corbaloc text becomes an object, which is
    // narrowed to a naming context. The _var holders release both references on return; in() only
    // lends them.
    CORBA::Object_var object = PeerHost::instance().orb()->string_to_object(
        PeerHost::instance().naming().corbaloc().c_str());
    CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(object.in());
    return viewer::loadModelWithGeometry(naming.in(), url, body, scene, error);
  }

  hrp::BodyPtr body;
  viewer::SceneDescription scene;
};
// One model loader at the PeerHost's naming service for the whole executable.
::testing::Environment* const kLoader = ::testing::AddGlobalTestEnvironment(new ModelLoaderEnvironment);

// The size check must be fatal because the loop indexes both vectors. It leaves this helper alone:
// the calling test goes on and reports its other mismatches too.
void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what)
{
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " [" << i << "]";
}

// Flattens the 3x4 placement row by row, three rotation entries and then the translation, so the
// position sits at indices 3, 7 and 11.
std::vector<double> doubles(const viewer::Transform34& t) { return std::vector<double>(t.begin(), t.end()); }

TEST_F(SceneFromTheLoader, EveryShapeKindWithItsPlacementAndColours)
{
  std::string error;
  ASSERT_TRUE(load(kShapes, &error)) << error;
  ASSERT_EQ(scene.links.size(), 3u);
  const char* const names[] = {"ROOT", "J1", "J2"};
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(scene.links[i].name, names[i]);
    // The model is a plain chain: the root has parent -1, J1 has 0 and J2 has 1.
    EXPECT_EQ(scene.links[i].parent, i - 1);
    EXPECT_EQ(body->link(i)->name, names[i]) << "the body the frames are computed on";
  }

  // The pointers lead into scene.links, so the scene must not change while they are in use.
  std::map<Kind, const viewer::SceneShape*> shapes;
  std::map<Kind, int> link_of;
  for (int i = 0; i < 3; ++i)
    for (const viewer::SceneShape& shape : scene.links[i].shapes)
    {
      // Checked before the assignment, which would silently replace an earlier shape of the same
      // kind.
      EXPECT_EQ(shapes.count(shape.kind), 0u) << "one shape of each kind";
      shapes[shape.kind] = &shape;
      link_of[shape.kind] = i;
    }
  // Fatal, since operator[] below would insert a null pointer for a missing kind and the test
  // would then dereference it.
  ASSERT_EQ(shapes.size(), 5u);

  const viewer::SceneShape& box = *shapes[Kind::Box];
  EXPECT_EQ(link_of[Kind::Box], 0);
  expectNear(box.parameters, {0.2, 0.1, 0.05}, "box size");
  // A quarter turn about z, which carries the shape's x axis onto the link's y axis, with the
  // centre at (0.1, 0, 0.02).
  expectNear(doubles(box.link_T_shape), {0, -1, 0, 0.1, 1, 0, 0, 0, 0, 0, 1, 0.02}, "box placement");
  EXPECT_FLOAT_EQ(box.diffuse[0], 0.5f);
  EXPECT_FLOAT_EQ(box.diffuse[1], 0.25f);
  EXPECT_FLOAT_EQ(box.diffuse[2], 0.125f);
  EXPECT_FLOAT_EQ(box.transparency, 0.25f);

  EXPECT_EQ(link_of[Kind::Cylinder], 1);
  expectNear(shapes[Kind::Cylinder]->parameters, {0.03, 0.2}, "cylinder radius, height");
  EXPECT_FLOAT_EQ(shapes[Kind::Cylinder]->diffuse[0], 0.8f) << "no appearance: the default colour";
  const viewer::SceneShape& sphere = *shapes[Kind::Sphere];
  EXPECT_EQ(link_of[Kind::Sphere], 1);
  expectNear(sphere.parameters, {0.04}, "sphere radius");
  expectNear(doubles(sphere.link_T_shape), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.2}, "sphere placement");
  EXPECT_FLOAT_EQ(sphere.diffuse[2], 1.0f);
  EXPECT_FLOAT_EQ(sphere.emissive[0], 0.1f);
  EXPECT_EQ(link_of[Kind::Cone], 2);
  expectNear(shapes[Kind::Cone]->parameters, {0.05, 0.1}, "cone bottom radius, height");

  // The quad in two triangles; each corner keeps its own vertex's colour.
  const viewer::SceneShape& mesh = *shapes[Kind::Mesh];
  EXPECT_EQ(link_of[Kind::Mesh], 2);
  expectNear(doubles(mesh.link_T_shape), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.1}, "mesh placement");
  // Corners are written out without an index list: 2 triangles x 3 corners x 3 coordinates = 18,
  // and one RGB triple per corner makes 18 again.
  ASSERT_EQ(mesh.corners.size(), 18u);
  ASSERT_EQ(mesh.colors.size(), 18u);
  // Keyed by x and y in tenths, so a corner is recognised by where it lies and the test accepts
  // either diagonal and any corner order.
  const std::map<std::pair<int, int>, std::array<float, 3>> colour_at = {
      {{0, 0}, {1, 0, 0}}, {{1, 0}, {0, 1, 0}}, {{1, 1}, {0, 0, 1}}, {{0, 1}, {1, 1, 1}}};
  double area = 0.0;
  for (std::size_t t = 0; t < 2; ++t)
  {
    const float* c = &mesh.corners[9 * t];
    // Half the z part of the cross product of two edges. Each half of the 0.1 x 0.1 quad gives
    // 0.005, together 0.01; a degenerate triangle would leave the sum short. The absolute value
    // makes the winding irrelevant.
    area += 0.5 * std::abs((c[3] - c[0]) * (c[7] - c[1]) - (c[6] - c[0]) * (c[4] - c[1]));
    for (std::size_t k = 0; k < 3; ++k)
    {
      const float* p = &mesh.corners[9 * t + 3 * k];
      EXPECT_FLOAT_EQ(p[2], 0.0f);
      // Rounding absorbs the float error: a corner at (0.1, 0) gives the key (1, 0), whose colour
      // is green.
      const auto expected = colour_at.find({static_cast<int>(std::lround(p[0] * 10)), static_cast<int>(std::lround(p[1] * 10))});
      ASSERT_NE(expected, colour_at.end()) << "corner (" << p[0] << ", " << p[1] << ") is not a vertex";
      for (int rgb = 0; rgb < 3; ++rgb)
        EXPECT_FLOAT_EQ(mesh.colors[9 * t + 3 * k + rgb], expected->second[rgb]) << "triangle " << t << " corner " << k;
    }
  }
  EXPECT_NEAR(area, 0.01, 1e-7) << "the two triangles cover the quad";

  ASSERT_EQ(scene.joints.size(), 2u);
  EXPECT_EQ(scene.joints[0].name, "J1");
  EXPECT_FALSE(scene.joints[0].slide);
  EXPECT_DOUBLE_EQ(scene.joints[0].lower, -1.5);
  EXPECT_DOUBLE_EQ(scene.joints[0].upper, 1.5);
  EXPECT_EQ(scene.joints[1].name, "J2");
  EXPECT_TRUE(scene.joints[1].slide);
  EXPECT_NEAR(scene.joints[1].upper, 0.1, 1e-7);

  ASSERT_TRUE(scene.camera.present);
  EXPECT_EQ(scene.camera.name, "CAMERA");
  EXPECT_EQ(scene.camera.link, 2);
  EXPECT_EQ(scene.camera.width, 320);
  EXPECT_EQ(scene.camera.height, 240);
  // At 320 x 240 the height is the smaller side, so the model's angle is already the vertical one.
  EXPECT_NEAR(scene.camera.fov_vertical_rad, 0.6, 1e-6) << "the smaller side spans the field of view";
  EXPECT_NEAR(scene.camera.near_m, 0.02, 1e-6);
  EXPECT_NEAR(scene.camera.far_m, 3.0, 1e-6);
}

TEST_F(SceneFromTheLoader, AMissingFileIsOneLine)
{
  std::string error;
  EXPECT_FALSE(load("/no/such/model.wrl", &error));
  // The message has to name the file that was asked for, and it must fit on one line.
  EXPECT_NE(error.find("/no/such/model.wrl"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Needs no loader: the scene is filled by hand and only its text form is checked.
TEST(SceneDescription, JsonCarriesEveryShapeAndNullForAnAbsentLimit)
{
  viewer::SceneDescription scene;
  scene.model_name = "m";
  viewer::SceneShape mesh;
  mesh.kind = Kind::Mesh;
  mesh.corners = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  scene.links = {{"ROOT", -1, {mesh}}};
  // JSON has no number for infinity, so the missing lower limit has to come out as null.
  scene.joints = {{0, "ROOT", false, -INFINITY, 2.0}};
  const std::string json = viewer::sceneJson(scene);
  EXPECT_NE(json.find("\"kind\":\"mesh\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"corners\":[0.0,0.0,0.0,1.0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"lower\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"camera\":null"), std::string::npos) << json;
  // The opposite case to the loaded camera: 240 wide and 320 high, so 0.6 spans the width and the
  // vertical angle grows to 2 atan(tan(0.3) x 4/3), about 0.78.
  EXPECT_DOUBLE_EQ(viewer::verticalFieldOfView(0.6, 240, 320), 2 * std::atan(std::tan(0.3) * 320 / 240));
}
}  // namespace
