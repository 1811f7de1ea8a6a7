// The geometry and appearance a viewer or collision code reads, through the
// service as its peers see them: for each kind of geometry a small model of
// tests/data/geometry, its field values (vertices, triangles, normals,
// colours, texture coordinates, urls, shape numbering) one by one.
#include <hrpModel/ModelLoaderUtil.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/RunFolder.h>

#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using ostra::test::ChildProcess;
using ostra::test::NamingService;

const std::string kData = std::string(MODELLOADER_TEST_DATA) + "/geometry";
// Vertices, normals and texture coordinates travel as floats.
const double kFloat = 1e-6;

// One naming service and one loader process serve the whole suite, so the tests share the loader's
// cache and its output. The members are static because the suite's setup runs before any test
// object exists.
class Geometry : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Started first, because its address goes into the loader's command line.
        naming_ = new NamingService();
        // The service's working directory, where texture urls are tried first.
        cwd_ = new ostra::test::RunFolder();
        loader_ = new ChildProcess({ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + naming_->address()},
                                   ostra::test::ChildOptions{cwd_->root(), {}, false});
        // Without this wait a test could look up the loader's name before it is bound.
        ASSERT_TRUE(loader_->waitForOutput("ModelLoader ready\n", 20.0)) << loader_->describe();
    }
    static void TearDownTestSuite()
    {
        // Reverse of the setup: the loader goes first, as it works in the folder and is registered
        // with the naming service.
        delete loader_;
        delete cwd_;
        delete naming_;
    }
    // Resolves the name anew on each call, so no reference is kept between tests.
    static OpenHRP::ModelLoader_var service()
    {
        CORBA::Object_var object = loader_test::rootContext(naming_->corbaloc())->resolve(loader_test::loaderName());
        return OpenHRP::ModelLoader::_narrow(object.in());
    }
    // Goes through getBodyInfo, so asking twice for one unchanged file can be answered from the
    // loader's cache.
    static OpenHRP::BodyInfo_var body(const std::string& file) { return service()->getBodyInfo((kData + "/" + file).c_str()); }

    static NamingService* naming_;
    static ostra::test::RunFolder* cwd_;
    static ChildProcess* loader_;
};

NamingService* Geometry::naming_ = nullptr;
ostra::test::RunFolder* Geometry::cwd_ = nullptr;
ChildProcess* Geometry::loader_ = nullptr;

// Widens to double so that index and float sequences share one type. Indices stay exact and can be
// compared with EXPECT_EQ; a float 0.2 becomes about 0.200000003, which is why such values go
// through expectNear.
template <class Seq> std::vector<double> values(const Seq& s)
{
    std::vector<double> out;
    for (CORBA::ULong i = 0; i < s.length(); ++i) out.push_back(s[i]);
    return out;
}

// Gives integer lists the type that values and slice return, so they compare directly.
std::vector<double> ints(std::initializer_list<int> list) { return std::vector<double>(list.begin(), list.end()); }

// The k-th triple (or pair) of a float sequence.
template <class Seq> std::vector<double> tuple(const Seq& s, CORBA::ULong k, int n = 3)
{
    std::vector<double> out;
    // Triple 6 is elements 18, 19 and 20. There is no length check, so the caller has to know that
    // the sequence reaches that far.
    for (int i = 0; i < n; ++i) out.push_back(s[n * k + i]);
    return out;
}

// Elements [from, to) of a sequence.
template <class Seq> std::vector<double> slice(const Seq& s, CORBA::ULong from, CORBA::ULong to)
{
    const std::vector<double> all = values(s);
    // Both ends are clamped, so a sequence that is too short gives a shorter vector and a failed
    // comparison instead of a read past the end.
    return std::vector<double>(all.begin() + std::min<std::size_t>(from, all.size()),
                               all.begin() + std::min<std::size_t>(to, all.size()));
}

// Floats against values written with `tolerance` (1e-5: to five places).
void expectNear(const std::vector<double>& got, const std::vector<double>& expected, const std::string& what,
                double tolerance = kFloat)
{
    // Leaves this helper on a length mismatch, before the loop could index past the shorter
    // vector; the calling test itself goes on.
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << what << " [" << i << "]";
}

// Section by section of what a viewer reads of one converted shape.
struct ShapeView
{
    // References into the sequences the service returned, so those must outlive the view. The
    // counts below divide by three because coordinates are stored flat.
    const OpenHRP::ShapeInfo& shape;
    const OpenHRP::AppearanceInfo& appearance;
    std::size_t vertices() const { return shape.vertices.length() / 3; }
    std::size_t triangles() const { return shape.triangles.length() / 3; }
    std::size_t normals() const { return appearance.normals.length() / 3; }
};

// Primitives: parameters, 20 divisions in the fixed order, normals per face
// (box, plane) or per vertex by crease angle (cylinder, cone, sphere).
TEST_F(Geometry, PrimitivesAreTessellatedAndShadedByCreaseAngle)
{
    OpenHRP::BodyInfo_var info = body("primitives.wrl");
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    OpenHRP::AppearanceInfoSequence_var appearances = info->appearances();
    ASSERT_EQ(shapes->length(), 9u);
    ASSERT_EQ(appearances->length(), 9u) << "one appearance per shape";
    // Finds the appearance through the shape's own index, not by position; the loop below then
    // checks that the two agree in this file.
    auto view = [&](CORBA::ULong i) { return ShapeView{shapes[i], appearances[shapes[i].appearanceIndex]}; };
    for (CORBA::ULong i = 0; i < 9; ++i) EXPECT_EQ(shapes[i].appearanceIndex, static_cast<CORBA::Long>(i));

    const ShapeView box = view(0);
    EXPECT_EQ(box.shape.primitiveType, OpenHRP::SP_BOX);
    expectNear(values(box.shape.primitiveParameters), {0.2, 0.8, 0.2}, "box size");
    // The box is centred on the origin, so half of each size gives two opposite corners, 0 and 6.
    expectNear(tuple(box.shape.vertices, 0), {-0.1, -0.4, -0.1}, "box vertex 0");
    expectNear(tuple(box.shape.vertices, 6), {0.1, 0.4, 0.1}, "box vertex 6");
    EXPECT_EQ(values(box.shape.triangles),
              ints({0, 1, 2, 2, 3, 0, 3, 2, 6, 3, 6, 7, 6, 2, 1, 1, 5, 6, 1, 0, 5, 5, 0, 4, 5, 4, 6, 6, 4, 7, 7, 4, 0, 0, 3, 7}));
    expectNear(values(box.appearance.normals), {-1, 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0, 1, 0, 0, 0, 0, -1}, "box normals");
    // One index per triangle, as the normals are per face. Each side is two triangles in a row:
    // triangles 4 and 5 take normal 2, which is (0, 0, 1).
    EXPECT_EQ(values(box.appearance.normalIndices), ints({0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_FALSE(box.appearance.normalPerVertex);
    EXPECT_EQ(box.appearance.creaseAngle, 0.0f);
    EXPECT_TRUE(box.appearance.solid);

    const ShapeView cylinder = view(1);
    EXPECT_EQ(cylinder.shape.primitiveType, OpenHRP::SP_CYLINDER);
    expectNear(values(cylinder.shape.primitiveParameters), {0.5, 2, 1, 1, 1}, "cylinder parameters");
    // Two rings of 20 and the two cap centres make 42. Each of the 20 divisions gives a top
    // triangle, two side triangles and a bottom one, 80 in all.
    EXPECT_EQ(cylinder.vertices(), 42u);
    EXPECT_EQ(cylinder.triangles(), 80u);
    expectNear(tuple(cylinder.shape.vertices, 5), {3.06e-17, 1, 0.5}, "r cos(pi/2) is not 0");
    // Element 15 is the x of vertex 5, at 90 degrees. The check above would accept a plain 0
    // within its tolerance; this one compares the exact float.
    EXPECT_EQ(cylinder.shape.vertices[15], static_cast<float>(0.5 * std::cos(5 * 2.0 * M_PI / 20)));
    // The first division: vertices 40 and 41 are the cap centres, 0 to 19 the top ring and 20 to
    // 39 the bottom ring.
    EXPECT_EQ(slice(cylinder.shape.triangles, 0, 12),
              ints({40, 1, 0, 0, 21, 20, 0, 1, 21, 41, 20, 21}));
    EXPECT_EQ(cylinder.normals(), 42u);
    EXPECT_EQ(cylinder.appearance.normalIndices.length(), 240u);
    EXPECT_TRUE(cylinder.appearance.normalPerVertex);
    EXPECT_EQ(cylinder.appearance.creaseAngle, 1.57f);
    expectNear(tuple(cylinder.appearance.normals, 0), {0, 1, 0}, "top");
    expectNear(tuple(cylinder.appearance.normals, 1), {1, 0, 0}, "side at 0, smoothed");
    expectNear(tuple(cylinder.appearance.normals, 2), {0.951057, 0, 0.309017}, "side at 18 degrees", 1e-6);
    expectNear(tuple(cylinder.appearance.normals, 3), {0, -1, 0}, "bottom");
    expectNear(tuple(cylinder.appearance.normals, 5), tuple(cylinder.appearance.normals, 2), "stored twice");
    // Seven triangles: the first division in full, then the top and the two sides of the second.
    // Cap triangles repeat one normal (0 or 3), while side corners take the normal of their own
    // angle, 1 at 0 degrees and 2 at 18. The last triangle uses 5 where the one before it uses 2,
    // the same direction.
    EXPECT_EQ(slice(cylinder.appearance.normalIndices, 0, 21),
              ints({0, 0, 0, 1, 2, 1, 1, 2, 2, 3, 3, 3, 0, 0, 0, 2, 4, 2, 5, 4, 4}));

    const ShapeView cone = view(2);
    EXPECT_EQ(cone.shape.primitiveType, OpenHRP::SP_CONE);
    expectNear(values(cone.shape.primitiveParameters), {0.1, 0.3, 1, 1}, "cone parameters");
    // A ring of 20, the apex and the base centre make 22; 20 side and 20 base triangles make 40.
    EXPECT_EQ(cone.vertices(), 22u);
    EXPECT_EQ(cone.triangles(), 40u);
    EXPECT_EQ(cone.normals(), 41u);
    EXPECT_EQ(cone.appearance.normalIndices.length(), 120u);
    EXPECT_EQ(cone.appearance.creaseAngle, 1.57f);

    const ShapeView sphere = view(3);
    EXPECT_EQ(sphere.shape.primitiveType, OpenHRP::SP_SPHERE);
    expectNear(values(sphere.shape.primitiveParameters), {0.1}, "radius");
    // Nine rings of 20 and two poles make 182. The eight bands between the rings hold 40 triangles
    // each, and 20 more close each pole: 320 + 40 = 360.
    EXPECT_EQ(sphere.vertices(), 182u);
    EXPECT_EQ(sphere.triangles(), 360u);
    // With a crease angle of pi no edge is sharp, so there is one normal for each of the 182
    // vertices.
    EXPECT_EQ(sphere.normals(), 182u);
    EXPECT_EQ(sphere.appearance.normalIndices.length(), 1080u);
    EXPECT_EQ(sphere.appearance.creaseAngle, static_cast<float>(M_PI));

    // The PROTO Plane: a Box through the PROTO, sent as SP_PLANE; any other PROTO as a mesh.
    const ShapeView plane = view(4);
    EXPECT_EQ(plane.shape.primitiveType, OpenHRP::SP_PLANE);
    // The third size is zero, so the box is flat: its side triangles have no area.
    expectNear(values(plane.shape.primitiveParameters), {10, 10, 0}, "the PROTO's default size");
    EXPECT_EQ(plane.vertices(), 8u);
    EXPECT_EQ(plane.triangles(), 12u);
    // The triangles without area have a zero normal, normals 0 and 1 here. In the box's triangle
    // order just the pairs 4, 5 and 10, 11 have area, and they take normals 2 and 3, up and down.
    expectNear(values(plane.appearance.normals), {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1}, "plane normals");
    EXPECT_EQ(values(plane.appearance.normalIndices), ints({0, 0, 0, 1, 2, 2, 0, 0, 1, 1, 3, 3}));
    EXPECT_FALSE(plane.appearance.normalPerVertex);
    const ShapeView pillar = view(5);
    EXPECT_EQ(pillar.shape.primitiveType, OpenHRP::SP_MESH);
    // A mesh carries no parameters, though its counts equal those of the cylinder above.
    EXPECT_EQ(pillar.shape.primitiveParameters.length(), 0u);
    EXPECT_EQ(pillar.vertices(), 42u);
    EXPECT_EQ(pillar.triangles(), 80u);
    EXPECT_EQ(pillar.appearance.creaseAngle, 1.57f) << "as its primitive";

    // Generated normals: per vertex by the crease angle, whatever normalPerVertex says.
    const ShapeView smooth = view(6);
    EXPECT_EQ(values(smooth.shape.triangles), ints({3, 0, 1, 3, 1, 2, 0, 4, 1}));
    // The quad, split into two triangles, faces +Z and the third triangle +Y. They are a right
    // angle apart, about 1.57 rad and above the crease of 0.5, so vertices 0 and 1, which both
    // faces use, get a different normal in each.
    expectNear(values(smooth.appearance.normals), {0, 0, 1, 0, 1, 0}, "no face within 0.5 rad of another");
    EXPECT_EQ(values(smooth.appearance.normalIndices), ints({0, 0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_TRUE(smooth.appearance.normalPerVertex);
    EXPECT_EQ(smooth.appearance.creaseAngle, 0.5f);
    // The file's normals per face, without an index: one per triangle, its polygon's.
    const ShapeView perFace = view(7);
    // Three normals for three triangles: the first two triangles come from one polygon and repeat
    // its normal. Without indices, entry t belongs to triangle t.
    expectNear(values(perFace.appearance.normals), {0, 0, 1, 0, 0, 1, 0, 0.6, 0.8}, "expanded");
    EXPECT_EQ(perFace.appearance.normalIndices.length(), 0u);
    EXPECT_FALSE(perFace.appearance.normalPerVertex);
    // The file's normals per corner through normalIndex, negated and reordered by ccw FALSE.
    const ShapeView reversed = view(8);
    // Each triangle's corners are listed backwards: (3, 0, 1) becomes (1, 0, 3), and (3, 1, 2)
    // becomes (2, 1, 3). The normal indices below have to follow the same corner order.
    EXPECT_EQ(values(reversed.shape.triangles), ints({1, 0, 3, 2, 1, 3}));
    expectNear(values(reversed.appearance.normals), {0, 0, -1, -1, 0, 0}, "negated");
    EXPECT_EQ(values(reversed.appearance.normalIndices), ints({1, 0, 1, 0, 1, 1}));
    EXPECT_TRUE(reversed.appearance.normalPerVertex);
}

// colorPerVertex as the file has it; colours follow the triangles.
TEST_F(Geometry, ColoursFollowTheTriangles)
{
    OpenHRP::BodyInfo_var info = body("colors.wrl");
    OpenHRP::AppearanceInfoSequence_var a = info->appearances();
    ASSERT_EQ(a->length(), 4u);
    struct Expected
    {
        std::vector<double> colors, indices;
        bool perVertex;
    };
    // The first case has one colour per triangle and no index: red, red, green, the quad's colour
    // repeated for its second triangle. The second picks a colour by one index per triangle, the
    // third by one per corner, so nine for three triangles.
    const Expected expected[] = {{{1, 0, 0, 1, 0, 0, 0, 1, 0}, {}, false},
                                 {{1, 0, 0, 0, 1, 0}, ints({1, 1, 0}), false},
                                 {{1, 0, 0, 0, 1, 0, 0, 0, 1}, ints({0, 0, 1, 0, 1, 2, 2, 2, 1}), true}};
    // Three of the four appearances have colours to compare; the last is looked at on its own
    // below.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expectNear(values(a[i].colors), expected[i].colors, "colors");
        EXPECT_EQ(values(a[i].colorIndices), expected[i].indices);
        EXPECT_EQ(a[i].colorPerVertex, expected[i].perVertex);
    }
    EXPECT_FALSE(a[0].solid) << "as the file has it";
    EXPECT_TRUE(a[1].solid);
    EXPECT_TRUE(a[3].colorPerVertex) << "a converted primitive";
    EXPECT_TRUE(a[3].solid);
}

// Extrusions are triangulated: vertices spine point by spine point, sides, then caps.
TEST_F(Geometry, ExtrusionsAreTriangulated)
{
    OpenHRP::BodyInfo_var info = body("extrusion.wrl");
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    OpenHRP::AppearanceInfoSequence_var a = info->appearances();
    ASSERT_EQ(shapes->length(), 5u);
    for (CORBA::ULong i = 0; i < 5; ++i) {
        EXPECT_EQ(shapes[i].primitiveType, OpenHRP::SP_MESH) << i;
        EXPECT_EQ(shapes[i].primitiveParameters.length(), 0u) << i;
    }
    // Five section points at each of two spine points give ten vertices. The section is closed, so
    // points 4 and 9 repeat 0 and 5.
    const OpenHRP::ShapeInfo& plate = shapes[0];
    expectNear(values(plate.vertices),
               {-0.2, -0.05, -0.1, 0.2, -0.05, -0.1, 0.3, -0.05, 0.06, -0.3, -0.05, 0.06, -0.2, -0.05, -0.1,
                -0.2, 0.05,  -0.1, 0.2, 0.05,  -0.1, 0.3, 0.05,  0.06, -0.3, 0.05,  0.06, -0.2, 0.05,  -0.1},
               "plate vertices");
    // Vertex j and vertex j + 5 are the same section point at either end, and each section edge
    // gives two triangles. The last four triangles are the caps, the second cap wound the other
    // way so that it faces outwards.
    EXPECT_EQ(values(plate.triangles), ints({0, 5, 6, 0, 6, 1, 1, 6, 7, 1, 7, 2, 2, 7, 8, 2, 8, 3, 3, 8, 9, 3, 9, 4,
                                             3, 0, 1, 3, 1, 2, 8, 6, 5, 8, 7, 6}));
    EXPECT_EQ(a[0].normals.length(), 18u) << "6 face normals";
    // Each of the four sides and two caps is a pair of triangles sharing one flat normal, as the
    // crease angle of 0 smooths nothing.
    EXPECT_EQ(values(a[0].normalIndices), ints({0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_FALSE(a[0].normalPerVertex);
    EXPECT_EQ(a[0].creaseAngle, 0.0f);

    const OpenHRP::ShapeInfo& prism = shapes[1];
    EXPECT_EQ(prism.vertices.length(), 24u);
    // A triangular section: four points at each end with the first repeated, six side triangles,
    // and one triangle per cap. That makes five faces, hence the 15 normal values below.
    EXPECT_EQ(values(prism.triangles), ints({0, 4, 5, 0, 5, 1, 1, 5, 6, 1, 6, 2, 2, 6, 7, 2, 7, 3, 0, 1, 2, 4, 6, 5}));
    EXPECT_EQ(a[1].normals.length(), 15u);
    EXPECT_EQ(values(a[1].normalIndices), ints({0, 0, 1, 1, 2, 2, 3, 4}));

    const OpenHRP::ShapeInfo& twisted = shapes[2];
    EXPECT_EQ(twisted.vertices.length(), 27u);
    EXPECT_EQ(twisted.triangles.length(), 30u);
    // The expected x and z are -cos 0.3 and sin 0.3, so the point lies at distance 1 from the Y
    // axis, turned by 0.3 rad.
    expectNear(tuple(twisted.vertices, 1), {-0.95534, 0, 0.29552}, "turned by the spine's frame and the orientation", 1e-5);

    EXPECT_EQ(shapes[3].vertices.length(), 75u) << "a closed spine";
    // The 25 vertices fit five spine points with five section points each. Four steps by four
    // edges by two triangles give the 32 found here, which leaves none for caps.
    EXPECT_EQ(shapes[3].triangles.length(), 96u) << "no caps";

    const OpenHRP::ShapeInfo& open = shapes[4];
    EXPECT_EQ(open.vertices.length(), 36u);
    // The ring does not return to its first point, so the section is open, with three edges.
    expectNear(slice(open.vertices, 0, 12),
               {0, 0, 0, 1, 0, 0, 1, -1, 0, 0, -1, 0}, "a straight spine along +Z");
    // Twelve vertices are three rings of four. Two steps by three edges by two triangles make 12
    // of the 14 triangles; the other two fit one cap over four points.
    EXPECT_EQ(open.triangles.length(), 42u);
    EXPECT_EQ(a[4].normals.length(), 21u);
    EXPECT_TRUE(a[4].normalPerVertex);
    EXPECT_EQ(a[4].creaseAngle, 1.0f);
}

// Textured shapes without a TextureCoordinate get the default mapping,
// sent through the texture transform; untextured shapes send none.
TEST_F(Geometry, DefaultTextureCoordinates)
{
    OpenHRP::BodyInfo_var info = body("texcoords.wrl");
    OpenHRP::AppearanceInfoSequence_var a = info->appearances();
    OpenHRP::TextureInfoSequence_var textures = info->textures();
    ASSERT_EQ(a->length(), 8u);
    ASSERT_EQ(textures->length(), 7u) << "one per textured shape, a USEd texture not merged";
    // The eighth appearance is left out because it has no texture; it is checked at the end.
    for (CORBA::ULong i = 0; i < 7; ++i) EXPECT_EQ(a[i].textureIndex, static_cast<CORBA::Long>(i));

    expectNear(values(a[0].textureCoordinate), {0, 0, 1, 0, 1, 0, 0, 0.25, 0.25, 0.75}, "bounding box, aspect kept");
    EXPECT_EQ(values(a[0].textureCoordIndices), ints({3, 0, 1, 3, 1, 2, 0, 3, 4}));

    // Four pairs serve all six sides: the 36 indices below give each of the 12 triangles its
    // corners out of these four.
    expectNear(values(a[1].textureCoordinate), {0, 0, 1, 0, 0, 1, 1, 1}, "box");
    EXPECT_EQ(values(a[1].textureCoordIndices), ints({0, 1, 3, 3, 2, 0, 2, 0, 1, 2, 1, 3, 3, 2, 0, 0, 1, 3,
                                                      2, 0, 3, 3, 0, 1, 0, 1, 2, 2, 1, 3, 2, 0, 1, 1, 3, 2}));
    struct Count
    {
        CORBA::ULong coordinates, indices;
    };
    // Cylinder, cone and sphere. The index counts are three per triangle for 80, 40 and 360
    // triangles, the same tessellation as in the primitives test. A coordinate is two floats, so
    // 61 of them make a length of 122.
    const Count round[] = {{61, 240}, {61, 120}, {191, 1080}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a[2 + k].textureCoordinate.length(), 2 * round[k].coordinates) << k;
        EXPECT_EQ(a[2 + k].textureCoordIndices.length(), round[k].indices) << k;
    }
    expectNear(slice(a[4].textureCoordinate, 0, 6),
               {0.75, 1, 0.7, 0.9, 0.75, 0.9}, "the sphere's first");

    EXPECT_EQ(a[5].textureCoordinate.length(), 2 * 25u) << "15 on the sides, 5 per cap";
    ASSERT_EQ(a[5].textureCoordIndices.length(), 60u);
    // Elements 48 to 59 are triangles 16 to 19, the caps. Coordinates 15 to 19 belong to one and
    // 20 to 24 to the other.
    EXPECT_EQ(slice(a[5].textureCoordIndices, 48, 60), ints({18, 16, 15, 18, 17, 16, 23, 20, 21, 23, 21, 22}));

    // Nine values row by row, with the translation at elements 2 and 5. The point (0, 0) therefore
    // maps to (0.12162, 1.79771), which the next check finds in the coordinates as sent.
    expectNear(std::vector<double>(a[6].textransformMatrix, a[6].textransformMatrix + 9),
               {1.75517, -0.95885, 0.12162, 1.43828, 2.63275, 1.79771, 0, 0, 1}, "-C S R C T", 1e-5);
    expectNear(tuple(a[6].textureCoordinate, 0, 2), {0.12162, 1.79771}, "(0, 0) through the transform", 1e-5);

    // An index of -1 stands for no texture.
    EXPECT_EQ(a[7].textureIndex, -1);
    EXPECT_EQ(a[7].textureCoordinate.length(), 0u) << "a TextureCoordinate without a texture";
    EXPECT_EQ(a[7].textureCoordIndices.length(), 0u);
}

// Texture urls made absolute, PixelTexture images, and images decoded by loadSceneInfo.
TEST_F(Geometry, TextureUrlsAreAbsoluteFiles)
{
    ostra::test::RunFolder folder;
    const std::string dir = folder.root();
    for (const char* sub : {"/tex", "/sub", "/sub/deep"}) ASSERT_EQ(::mkdir((dir + sub).c_str(), 0755), 0);
    // cwdtex.png is put both beside the model and in the loader's working directory, so the url
    // that comes back shows which place wins. The contents are no images: the files just have to
    // exist.
    for (const std::string& file : {dir + "/tex/small.png", dir + "/cwdtex.png", cwd_->root() + "/cwdtex.png",
                                    dir + "/sub/deep/deeptex.png"})
        ostra::test::writeFile(file, "not decoded here");
    auto textured = [](const std::string& texture) {
        return "Shape { appearance Appearance { texture " + texture + " } geometry Box { } }\n";
    };
    // The order of the shapes fixes the texture numbers checked below: 0 to 3 are written here and
    // 4 comes from the nested Inlines.
    ostra::test::writeFile(dir + "/textures.wrl",
                           "#VRML V2.0 utf8\n" + textured("ImageTexture { url [ \"missing.jpg\" \"tex/small.png\" ] }") +
                               textured("ImageTexture { url \"nothere.jpg\" }") +
                               textured("ImageTexture { url \"cwdtex.png\" }") +
                               textured("PixelTexture { image 2 2 1 0xFF 0x00 0x80 0x40 repeatS FALSE }") +
                               "Transform { translation 1 0 0 children Inline { url \"sub/a.wrl\" } }\n");
    // Each level moves along its own axis, 1 in x, 7 in y and 0.5 in z, so the final matrix shows
    // which of the transforms were applied.
    ostra::test::writeFile(dir + "/sub/a.wrl",
                           "#VRML V2.0 utf8\nTransform { translation 0 7 0 children Inline { url \"deep/b.wrl\" } }\n");
    ostra::test::writeFile(dir + "/sub/deep/b.wrl", "#VRML V2.0 utf8\nTransform { translation 0 0 0.5 children " +
                                                        textured("ImageTexture { url \"deeptex.png\" }") + " }\n");
    OpenHRP::BodyInfo_var info = service()->getBodyInfo((dir + "/textures.wrl").c_str());
    OpenHRP::TextureInfoSequence_var t = info->textures();
    ASSERT_EQ(t->length(), 5u);
    EXPECT_EQ(std::string(t[0].url.in()), dir + "/tex/small.png") << "the first that exists";
    // Urls that name no existing file leave an empty url and do not fail the load, unlike a
    // texture node without any url, tried at the end.
    EXPECT_EQ(std::string(t[1].url.in()), "");
    EXPECT_EQ(std::string(t[2].url.in()), cwd_->root() + "/cwdtex.png") << "the working directory first";
    EXPECT_EQ(std::string(t[3].url.in()), "");
    // deeptex.png was created in sub/deep alone, so a search in sub finds nothing.
    EXPECT_EQ(std::string(t[4].url.in()), "") << "looked for beside the outermost Inline (sub/), not beside b.wrl";
    EXPECT_FALSE(t[3].repeatS);
    EXPECT_TRUE(t[3].repeatT);
    EXPECT_EQ(t[3].width, 2);
    EXPECT_EQ(t[3].height, 2);
    EXPECT_EQ(t[3].numComponents, 1);
    EXPECT_EQ(values(t[3].image), ints({0xFF, 0x00, 0x80, 0x40})) << "an SFImage always, as written";
    for (int i : {0, 2}) EXPECT_EQ(t[i].image.length(), 0u) << "getBodyInfo reads no image";

    // The nested Inline: its shape names the outer Inline's file, with that Inline's one matrix.
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    OpenHRP::LinkInfoSequence_var links = info->links();
    ASSERT_EQ(shapes->length(), 5u);
    EXPECT_EQ(std::string(shapes[4].url.in()), dir + "/sub/a.wrl");
    ASSERT_EQ(links[0].inlinedShapeTransformMatrices.length(), 1u);
    // Matrices are stored row by row, four values to a row, so elements 3, 7 and 11 hold the
    // translation. The Inline's own matrix has the outermost move of 1 in x.
    EXPECT_EQ(links[0].inlinedShapeTransformMatrices[0][3], 1.0);
    const OpenHRP::TransformedShapeIndex& deep = links[0].shapeIndices[4];
    EXPECT_EQ(deep.inlinedShapeTransformMatrixIndex, 0);
    // The shape's matrix, by contrast, has all three moves added up: 1, 7 and 0.5.
    EXPECT_EQ(std::vector<double>(deep.transformMatrix, deep.transformMatrix + 12),
              std::vector<double>({1, 0, 0, 1, 0, 1, 0, 7, 0, 0, 1, 0.5}));

    // An ImageTexture without urls fails the load, as the standard service does.
    ostra::test::writeFile(dir + "/nourl.wrl", "#VRML V2.0 utf8\n" + textured("ImageTexture { }"));
    try {
        service()->getBodyInfo((dir + "/nourl.wrl").c_str());
        // Reached just when the call returns normally. An exception of another type is not caught
        // here and fails the test through the framework.
        ADD_FAILURE() << "loaded";
    } catch (const OpenHRP::ModelLoader::ModelLoaderException& e) {
        EXPECT_STREQ(e.description.in(), "ImageTexture read error: No urls in ImageTexture node");
    }
}

// Inlines inside Inlines: the outermost one names the shapes and gives the one matrix.
TEST_F(Geometry, NestedInlinesNameTheFileTheModelInlines)
{
    // Asked for as a scene first: shapeIndices gives each shape with its placement, without any
    // links.
    OpenHRP::SceneInfo_var scene = service()->loadSceneInfo((kData + "/nested_inline.wrl").c_str());
    OpenHRP::ShapeInfoSequence_var shapes = scene->shapes();
    OpenHRP::TransformedShapeIndexSequence_var placed = scene->shapeIndices();
    ASSERT_EQ(shapes->length(), 2u);
    ASSERT_EQ(placed->length(), 2u);
    for (CORBA::ULong i = 0; i < 2; ++i) {
        EXPECT_EQ(std::string(shapes[i].url.in()), kData + "/parts/outer.wrl") << i;
        EXPECT_EQ(placed[i].inlinedShapeTransformMatrixIndex, 0) << i;
    }
    EXPECT_EQ(shapes[1].primitiveType, OpenHRP::SP_BOX) << "from deep/inner.wrl";
    // The box is two Inlines deep, yet its matrix holds the moves of both and of its own file.
    EXPECT_EQ(placed[1].transformMatrix[3], 1.0);
    EXPECT_EQ(placed[1].transformMatrix[7], 7.0);
    EXPECT_EQ(placed[1].transformMatrix[11], 0.5);
    OpenHRP::BodyInfo_var info = body("nested_inline.wrl");
    OpenHRP::LinkInfoSequence_var links = info->links();
    ASSERT_EQ(links[0].inlinedShapeTransformMatrices.length(), 1u) << "inner Inlines add no matrix";
    EXPECT_EQ(links[0].inlinedShapeTransformMatrices[0][3], 1.0);
}

// Shapes that cannot be converted are dropped before they are numbered.
TEST_F(Geometry, UnconvertibleShapesAreDropped)
{
    OpenHRP::BodyInfo_var info = body("dropped.wrl");
    OpenHRP::LinkInfoSequence_var links = info->links();
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    ASSERT_EQ(links->length(), 3u);
    // The dropped shapes leave no gaps: numbers 0 and 1 go to MIXED and 2 to WAIST, as checked
    // below.
    ASSERT_EQ(shapes->length(), 3u) << "a Box and a Sphere of MIXED, the Box of WAIST";
    EXPECT_EQ(OpenHRP::MaterialInfoSequence_var(info->materials())->length(), 0u);
    // A link whose shapes are all dropped is still sent, with empty lists.
    const OpenHRP::LinkInfo& empty = links[1];
    EXPECT_STREQ(empty.name.in(), "EMPTY");
    EXPECT_EQ(empty.shapeIndices.length(), 0u);
    EXPECT_EQ(empty.segments[0].shapeIndices.length(), 0u);
    EXPECT_EQ(empty.AABBmaxDepth, 0);
    EXPECT_EQ(empty.AABBmaxNum, 0);
    const OpenHRP::LinkInfo& mixed = links[2];
    ASSERT_EQ(mixed.shapeIndices.length(), 2u);
    EXPECT_EQ(mixed.shapeIndices[0].shapeIndex, 0);
    EXPECT_EQ(mixed.shapeIndices[1].shapeIndex, 1);
    EXPECT_EQ(values(mixed.segments[0].shapeIndices), ints({0, 1}));
    EXPECT_EQ(shapes[1].primitiveType, OpenHRP::SP_SPHERE);
    // The root link comes first in the list of links, but its shape is numbered after those of its
    // children.
    EXPECT_EQ(links[0].shapeIndices[0].shapeIndex, 2);
    // The text comes from another process, so it may arrive after the answer does; the wait allows
    // five seconds.
    EXPECT_TRUE(loader_->waitForOutput("Node is inconvertible and removed from the scene graph (an IndexedFaceSet without "
                                       "triangles) at line 16 of " + kData + "/dropped.wrl",
                                       5.0, ChildProcess::Stream::Errors))
        << loader_->describe();
}

// One ShapeInfo per Shape node, one appearance each, materials never merged;
// the crawler links' track direction in the client's body.
TEST_F(Geometry, SharingAndNumbering)
{
    OpenHRP::BodyInfo_var info = body("sharing.wrl");
    OpenHRP::LinkInfoSequence_var links = info->links();
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    OpenHRP::AppearanceInfoSequence_var appearances = info->appearances();
    OpenHRP::MaterialInfoSequence_var materials = info->materials();
    ASSERT_EQ(links->length(), 4u);
    ASSERT_EQ(shapes->length(), 8u);
    ASSERT_EQ(appearances->length(), 8u);
    ASSERT_EQ(materials->length(), 3u) << "three equal copies of GREEN";
    for (CORBA::ULong i = 0; i < 3; ++i) {
        EXPECT_NEAR(materials[i].diffuseColor[1], 0.6, kFloat);
        EXPECT_NEAR(materials[i].ambientIntensity, 0.3, kFloat);
    }
    std::vector<double> materialIndex;
    // Goes from shape to appearance to material. Shapes 0 to 4 have no material, and 5, 6 and 7
    // each have a copy of their own.
    for (CORBA::ULong i = 0; i < 8; ++i) materialIndex.push_back(appearances[shapes[i].appearanceIndex].materialIndex);
    EXPECT_EQ(materialIndex, ints({-1, -1, -1, -1, -1, 0, 1, 2}));
    // Post-order: the crawlers' shared shape, the wheels', then the body's.
    EXPECT_EQ(links[1].shapeIndices[0].shapeIndex, 0);
    EXPECT_EQ(links[2].shapeIndices[0].shapeIndex, 0) << "USE shares the shape";
    const OpenHRP::LinkInfo& wheels = links[3];
    ASSERT_EQ(wheels.shapeIndices.length(), 4u);
    for (CORBA::ULong k = 0; k < 4; ++k) EXPECT_EQ(wheels.shapeIndices[k].shapeIndex, static_cast<CORBA::Short>(1 + k)) << "each Inline anew";
    // Two Inlines supply the four shapes, and each adds one matrix to the link.
    EXPECT_EQ(wheels.inlinedShapeTransformMatrices.length(), 2u);
    const OpenHRP::LinkInfo& bodyLink = links[0];
    ASSERT_EQ(bodyLink.shapeIndices.length(), 5u);
    EXPECT_EQ(bodyLink.shapeIndices[0].shapeIndex, 5);
    EXPECT_EQ(bodyLink.shapeIndices[1].shapeIndex, 6) << "a shared geometry, two shapes";
    // The x, y and z at which shape 7 is expected each time it is placed; one shape number serves
    // three placements.
    const double placed[3][3] = {{0, 0, 3}, {0, 0, 7}, {5, 0, 0}};
    for (int k = 0; k < 3; ++k) {
        const OpenHRP::TransformedShapeIndex& ref = bodyLink.shapeIndices[2 + k];
        EXPECT_EQ(ref.shapeIndex, 7) << "a USEd Transform's shape";
        EXPECT_EQ(std::vector<double>({ref.transformMatrix[3], ref.transformMatrix[7], ref.transformMatrix[11]}),
                  std::vector<double>(placed[k], placed[k] + 3));
    }

    // From here on this name hides the fixture's body function.
    hrp::BodyPtr body(new hrp::Body());
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, (kData + "/sharing.wrl").c_str(),
                                             loader_test::rootContext(naming_->corbaloc())));
    // Of the four links just the two crawlers count as joints, numbered 0 and 1, even though their
    // joint type is fixed.
    ASSERT_EQ(body->numJoints(), 2);
    hrp::Link* left = body->joint(0);
    hrp::Link* right = body->joint(1);
    ASSERT_EQ(left, body->link("CRAWLER_L"));
    for (hrp::Link* crawler : {left, right}) {
        EXPECT_EQ(crawler->jointType, hrp::Link::FIXED_JOINT);
        EXPECT_TRUE(crawler->isCrawler);
        EXPECT_EQ(crawler->d, hrp::Vector3::Zero());
    }
    // The axes of the two crawlers point opposite ways along Y. The tolerance is far below what a
    // float could hold, so the direction must arrive in double precision.
    EXPECT_NEAR((left->a - hrp::Vector3(0, 1, 0)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((right->a - hrp::Vector3(0, -1, 0)).norm(), 0.0, 1e-15) << "Rs * jointAxis";
}

} // namespace
