// The meshes of geometry nodes: polygon splitting (ear clipping, winding,
// skipped entries), primitive vertex and triangle order, extrusion frames;
// and what the reader makes of shapes: PROTO geometry, Switch.
#include <hrpVrml/ModelReader.h>
#include <hrpVrml/Triangulation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using hrp::triangulation::Points;

Points planar(const std::vector<std::pair<double, double> >& xy)
{
    Points p;
    for (const auto& v : xy) p.emplace_back(v.first, v.second, 0);
    return p;
}

struct SplitCase
{
    const char* what;
    Points points;
    std::vector<int> coordIndex;
    bool ccw;
    std::vector<int> triangles, corners, faces;
    int skipped;
};

TEST(Triangulation, FaceSetsAreSplitByEarClipping)
{
    const Points square = planar({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    const Points ell = planar({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}});
    const SplitCase cases[] = {
        {"a quad", square, {0, 1, 2, 3, -1}, true, {3, 0, 1, 3, 1, 2}, {3, 0, 1, 3, 1, 2}, {0, 0}, 0},
        {"a quad, clockwise", square, {0, 1, 2, 3, -1}, false, {1, 0, 3, 2, 1, 3}, {1, 0, 3, 2, 1, 3}, {0, 0}, 0},
        {"a triangle as written", square, {2, 0, 1, -1}, true, {2, 0, 1}, {0, 1, 2}, {0}, 0},
        {"a triangle, clockwise", square, {2, 0, 1, -1}, false, {1, 0, 2}, {2, 1, 0}, {0}, 0},
        // Ear clipping as the standard loader does it: what is left once no corner qualifies is lost.
        {"an L", ell, {0, 1, 2, 3, 4, 5, -1}, true, {5, 0, 1, 5, 1, 2, 3, 4, 5}, {5, 0, 1, 5, 1, 2, 3, 4, 5}, {0, 0, 0}, 0},
        {"the last polygon without -1", square, {0, 1, 2, -1, 0, 2, 3}, true, {0, 1, 2, 0, 2, 3}, {0, 1, 2, 4, 5, 6}, {0, 1}, 0},
        {"entries naming no point", square, {0, 9, 1, 2, -1}, true, {0, 1, 2}, {0, 2, 3}, {0}, 1},
        {"too few corners, and any negative ends a polygon", square, {0, 1, -1, -1, 1, 2, 3, -1}, true, {1, 2, 3}, {4, 5, 6}, {2}, 0},
        {"a spike folding back on itself gives nothing", planar({{0, 0}, {1, 0}, {0, 1}, {1, 0}}), {0, 1, 2, 3, -1}, true,
         {}, {}, {}, 0},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        long work = hrp::triangulation::kEarClippingWork;
        const hrp::triangulation::FaceSetSplit split = hrp::triangulation::splitFaces(c.points, c.coordIndex, c.ccw, work);
        EXPECT_EQ(split.triangles, c.triangles);
        EXPECT_EQ(split.cornerOfTriangle, c.corners);
        EXPECT_EQ(split.faceOfTriangle, c.faces);
        EXPECT_EQ(split.skipped, c.skipped);
    }
}

// A polygon too large for what is left of the budget is split as a fan from
// its last point, which is what ear clipping makes of a convex one.
TEST(Triangulation, LargePolygonsBeyondTheBudgetAreFans)
{
    Points circle;
    std::vector<int> polygon;
    for (int i = 0; i < 64; ++i) {
        circle.emplace_back(std::cos(i * M_PI / 32), std::sin(i * M_PI / 32), 0);
        polygon.push_back(i);
    }
    long plenty = hrp::triangulation::kEarClippingWork, none = 0;
    const auto clipped = hrp::triangulation::splitPolygon(circle, polygon, plenty);
    const auto fan = hrp::triangulation::splitPolygon(circle, polygon, none);
    ASSERT_EQ(clipped.size(), 62u);
    EXPECT_EQ(clipped, fan);
    EXPECT_LT(plenty, hrp::triangulation::kEarClippingWork) << "work spent";
    EXPECT_EQ(none, 0);
}

TEST(Triangulation, PrimitivesInTheFixedOrder)
{
    const hrp::triangulation::Mesh box = hrp::triangulation::box(2, 4, 6);
    ASSERT_EQ(box.points.size(), 8u);
    EXPECT_EQ(box.points[1], Eigen::Vector3d(-1, -2, 3));
    EXPECT_EQ(box.points[7], Eigen::Vector3d(1, 2, -3));
    const hrp::triangulation::Mesh open = hrp::triangulation::cylinder(1, 2, false, true, false);
    EXPECT_EQ(open.points.size(), 42u) << "every vertex, whatever parts are left out";
    ASSERT_EQ(open.triangles.size(), 60u);
    EXPECT_EQ(std::vector<int>(open.triangles.begin(), open.triangles.begin() + 6), (std::vector<int>{41, 20, 21, 41, 21, 22}));
    const hrp::triangulation::Mesh cone = hrp::triangulation::cone(1, 2, true, true);
    EXPECT_EQ(cone.points[20], Eigen::Vector3d(0, 1, 0));
    EXPECT_EQ(std::vector<int>(cone.triangles.begin(), cone.triangles.begin() + 6), (std::vector<int>{20, 1, 0, 21, 0, 1}));
    const hrp::triangulation::Mesh sphere = hrp::triangulation::sphere(2);
    ASSERT_EQ(sphere.points.size(), 182u);
    EXPECT_EQ(sphere.points[180], Eigen::Vector3d(0, 2, 0));
    EXPECT_NEAR(sphere.points[0].y(), 2 * std::cos(M_PI / 10), 1e-15);
    ASSERT_EQ(sphere.triangles.size(), 3u * 360);
    EXPECT_EQ(std::vector<int>(sphere.triangles.begin() + 60, sphere.triangles.begin() + 66),
              (std::vector<int>{0, 21, 20, 0, 1, 21})) << "the top cap, then the bands";
    EXPECT_EQ(std::vector<int>(sphere.triangles.end() - 3, sphere.triangles.end()), (std::vector<int>{181, 179, 160}));
}

TEST(Triangulation, ElevationGridCells)
{
    const std::vector<double> heights = {0, 1, 2, 3, 4, 5};
    const hrp::triangulation::Mesh up = hrp::triangulation::elevationGrid(3, 2, 0.5, 2, heights, true);
    ASSERT_EQ(up.points.size(), 6u);
    EXPECT_EQ(up.points[4], Eigen::Vector3d(0.5, 4, 2));
    EXPECT_EQ(up.triangles, (std::vector<int>{0, 3, 4, 0, 4, 1, 1, 4, 5, 1, 5, 2}));
    const hrp::triangulation::Mesh down = hrp::triangulation::elevationGrid(3, 2, 0.5, 2, heights, false);
    EXPECT_EQ(std::vector<int>(down.triangles.begin(), down.triangles.begin() + 6), (std::vector<int>{0, 4, 3, 0, 1, 4}));
}

// The spine's frames: a bent spine by its own turn, a straight one turning
// +Y onto it (so along -Y it keeps the identity).
TEST(Triangulation, ExtrusionFrames)
{
    hrp::triangulation::Extrusion e;
    e.crossSection = {Eigen::Vector2d(1, 0), Eigen::Vector2d(0, 1)};
    e.beginCap = e.endCap = false;
    struct FrameCase
    {
        Points spine;
        Eigen::Vector3d first, second;   // the two cross-section points at spine point 0
    };
    const FrameCase cases[] = {
        {{{0, 0, 0}, {0, 1, 0}}, {1, 0, 0}, {0, 0, 1}},
        {{{0, 0, 0}, {0, -1, 0}}, {1, 0, 0}, {0, 0, 1}},
        {{{0, 0, 0}, {1, 0, 0}}, {0, -1, 0}, {0, 0, 1}},
        {{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, {1, 0, 0}, {0, -1, 0}},
    };
    for (const FrameCase& c : cases) {
        e.spine = c.spine;
        long work = hrp::triangulation::kEarClippingWork;
        const hrp::triangulation::Mesh m = hrp::triangulation::extrusion(e, work);
        ASSERT_EQ(m.points.size(), 2 * c.spine.size());
        EXPECT_LT((m.points[0] - c.first).norm(), 1e-15) << c.spine.back().transpose();
        EXPECT_LT((m.points[1] - c.second).norm(), 1e-15) << c.spine.back().transpose();
        EXPECT_EQ(m.triangles.size(), 6 * (c.spine.size() - 1));
    }
    e.spine = {Eigen::Vector3d(0, 0, 0)};
    long work = hrp::triangulation::kEarClippingWork;
    EXPECT_TRUE(hrp::triangulation::extrusion(e, work).points.empty()) << "one spine point is nothing";
}

const std::string kProtos =
    "PROTO Joint [ exposedField MFNode children [] exposedField SFString jointType \"fixed\" ] "
    "{ Transform { children IS children } }\n"
    "PROTO Humanoid [ exposedField MFNode humanoidBody [] ] { Group { children IS humanoidBody } }\n";

hrp::ModelDescription describe(const std::string& text, const std::string& directory = ".")
{
    return hrp::describeModel(hrp::vrml::parseText(text, "shapes.wrl", directory));
}

// A geometry PROTO stands for its body's first node, its IS fields bound to
// the instance (or the PROTO's defaults); only the Plane keeps its own type.
TEST(VrmlShapes, ProtoGeometryThroughItsBody)
{
    const hrp::ModelDescription model = describe(
        "PROTO Plane [ exposedField SFVec3f size 10 10 0 ] { Box { size IS size } }\n"
        "PROTO Faces [ field MFVec3f points [] field MFInt32 index [] ] "
        "{ IndexedFaceSet { coord Coordinate { point IS points } coordIndex IS index } }\n"
        "PROTO Inner [ field SFFloat radius 3 ] { Sphere { radius IS radius } }\n"
        "PROTO Outer [ field SFFloat r 1 ] { Inner { radius IS r } }\n"
        "Shape { geometry Plane { size 2 4 0 } }\n"
        "Shape { geometry Faces { points [ 0 0 0, 1 0 0, 0 1 0 ] index [ 0 1 2 -1 ] } }\n"
        "Shape { geometry Inner { } }\n"
        "Shape { geometry Outer { r 2 } }\n"
        "EXTERNPROTO Far [ field SFFloat r ] \"far.wrl#Far\"\n"
        "Shape { geometry Far { r 1 } }\n");
    ASSERT_EQ(model.shapes.size(), 4u) << "an EXTERNPROTO has no body to convert";
    EXPECT_EQ(model.shapes[0].primitive, hrp::ShapeDescription::PLANE);
    EXPECT_EQ(model.shapes[0].parameters, (std::vector<float>{2, 4, 0}));
    EXPECT_EQ(model.shapes[0].vertices[3], -1.0f);
    EXPECT_EQ(model.shapes[1].primitive, hrp::ShapeDescription::MESH);
    EXPECT_EQ(model.shapes[1].triangles, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(model.shapes[2].primitive, hrp::ShapeDescription::MESH);
    EXPECT_TRUE(model.shapes[2].parameters.empty());
    EXPECT_EQ(model.shapes[2].vertices.size(), 3u * 182);
    EXPECT_EQ(model.shapes[2].vertices[3 * 180 + 1], 3.0f) << "the PROTO's default radius";
    EXPECT_EQ(model.shapes[3].vertices[3 * 180 + 1], 2.0f) << "through a PROTO in a PROTO";
}

TEST(VrmlShapes, SwitchTakesItsChoice)
{
    const std::string choices = "choice [ Shape { geometry Box { } } Shape { geometry Sphere { } } ]";
    struct Case
    {
        std::string whichChoice;
        std::vector<hrp::ShapeDescription::Primitive> shapes;
    };
    const Case cases[] = {{"", {}}, {"whichChoice 1", {hrp::ShapeDescription::SPHERE}},
                          {"whichChoice 0", {hrp::ShapeDescription::BOX}}, {"whichChoice 2", {}}};
    for (const Case& c : cases) {
        const hrp::ModelDescription model = describe("Switch { " + c.whichChoice + " " + choices + " }");
        std::vector<hrp::ShapeDescription::Primitive> got;
        for (const hrp::ShapeDescription& s : model.shapes) got.push_back(s.primitive);
        EXPECT_EQ(got, c.shapes) << c.whichChoice;
    }
}

} // namespace
