// The model loader as the standard interface's peers see it, through a real
// naming service: the attribute values of a probe model compared field by
// field, the body our client builds from them with the standard client's
// warnings, the client's messages for every failure, and the service's
// answers to the requests a broker sends before using an object, written as
// raw GIOP on a socket; texture images read with readImage.
#include <hrpModel/ModelLoaderUtil.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/RunFolder.h>

#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ostra::test::ChildProcess;
using ostra::test::NamingService;

// Expected urls are compared with these strings character by character, so MODELLOADER_TEST_DATA
// has to be spelled the way the loader reports paths: without a scheme, and joined to the file
// name by one slash.
const std::string kData = MODELLOADER_TEST_DATA;
const std::string kProbe = kData + "/probe.wrl";

using loader_test::loaderName;
using loader_test::orb;
using loader_test::rootContext;

// One naming service and one loader process serve the whole suite, so what a test leaves in the
// loader, such as a cached model, is still there for the next one. A test that changes a cached
// object therefore needs a url that the others do not use.
class Loader : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The naming service has to be running first, since its address goes into the loader's
        // command line. Waiting for the ready line keeps the first test from resolving the name
        // while the loader is still starting.
        naming_ = new NamingService();
        loader_ = new ChildProcess({ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + naming_->address()});
        ASSERT_TRUE(loader_->waitForOutput("ModelLoader ready\n", 20.0)) << loader_->describe();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation: the loader goes while the naming service it was started with
        // is still running.
        delete loader_;
        delete naming_;
    }
    // Resolves the name anew on each call, so every request starts from the binding in the naming
    // service. The caller owns the returned reference through its _var; an unbound name surfaces
    // as an exception from resolve.
    static OpenHRP::ModelLoader_var service()
    {
        CORBA::Object_var object = rootContext(naming_->corbaloc())->resolve(loaderName());
        return OpenHRP::ModelLoader::_narrow(object.in());
    }

    static NamingService* naming_;
    static ChildProcess* loader_;
};

NamingService* Loader::naming_ = nullptr;
ChildProcess* Loader::loader_ = nullptr;

// For fixed-size CORBA arrays, which decay to a pointer and so need their length from the caller;
// n must not exceed the array's size. The copy makes gtest compare, and print, all the elements at
// once.
template <class Array> std::vector<double> values(const Array& a, int n) { return std::vector<double>(a, a + n); }

// For sequences, which know their length. Elements of every numeric type are widened to double, so
// index lists and float data compare with the same kind of list; a float widens exactly, which is
// why some expectations below are written as 0.1f.
template <class Seq> std::vector<double> values(const Seq& s)
{
    std::vector<double> out;
    for (CORBA::ULong i = 0; i < s.length(); ++i) out.push_back(s[i]);
    return out;
}

// Three rows of four, row by row, with an identity rotation: the translation sits at positions 3,
// 7 and 11.
std::vector<double> translation34(double x, double y, double z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

TEST_F(Loader, ProbeModelAttributesFieldByField)
{
    OpenHRP::BodyInfo_var info = service()->getBodyInfo(("file:" + kProbe).c_str());
    CORBA::String_var name = info->name();
    CORBA::String_var url = info->url();
    OpenHRP::StringSequence_var lines = info->info();
    EXPECT_STREQ(name.in(), "PROBE") << "the DEF name, not the name field";
    EXPECT_EQ(std::string(url.in()), kProbe) << "without the file: scheme";
    ASSERT_EQ(lines->length(), 2u);
    EXPECT_STREQ(lines[1].in(), "second line");

    OpenHRP::LinkInfoSequence_var links = info->links();
    // Four parallel tables indexed by link. A link's index is not its joint ID: J1 is link 2 with
    // ID 1. Links come depth first, a parent before its children, so J5, a child of J0 (parent 1),
    // follows the whole branch below J1. In ids, -1 means that none is given; in parents, it marks
    // the root.
    const char* names[] = {"WAIST", "J0", "J1", "J2", "J3", "J4", "J5"};
    const char* types[] = {"free", "rotate", "slide", "fixed", "crawler", "rotate", "hinge"};
    const int ids[] = {-1, 0, 1, -1, 3, -1, 5};
    const int parents[] = {-1, 0, 1, 2, 2, 2, 1};
    ASSERT_EQ(links->length(), 7u);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(links[i].name.in(), names[i]);
        EXPECT_STREQ(links[i].jointType.in(), types[i]) << "passed on verbatim";
        EXPECT_EQ(links[i].jointId, ids[i]);
        EXPECT_EQ(links[i].parentIndex, parents[i]);
        EXPECT_EQ(links[i].specFiles.length(), 0u);
    }
    // The braces make a list holding the one value 1, not a vector of size 1. The child lists must
    // mirror the parents table: entry 1 appears there for links 2 and 6, entry 2 for links 3, 4
    // and 5.
    EXPECT_EQ(values(links[0].childIndices), std::vector<double>{1});
    EXPECT_EQ(values(links[1].childIndices), (std::vector<double>{2, 6}));
    EXPECT_EQ(values(links[2].childIndices), (std::vector<double>{3, 4, 5}));

    const OpenHRP::LinkInfo& waist = links[0];
    EXPECT_EQ(values(waist.translation, 3), (std::vector<double>{0, 0, 0.5}));
    EXPECT_EQ(waist.mass, 4.0) << "the sum of the segments";
    EXPECT_EQ(values(waist.centerOfMass, 3), (std::vector<double>{0, 0, 0}));
    const std::vector<double> inertia = values(waist.inertia, 9);
    // Two masses of 2, each 0.1 from the common centre along z, add 2 * 2 * 0.01 = 0.04 to the x
    // and y moments and nothing to z. The sums are rounded, hence a tolerance of about one or two
    // units in the last place.
    const double expectedInertia[9] = {2.04, 0, 0, 0, 4.04, 0, 0, 0, 6};   // about the common centre
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(inertia[k], expectedInertia[k], 1e-15) << k;
    EXPECT_EQ(waist.ulimit.length(), 0u) << "absent limits are empty";
    ASSERT_EQ(waist.segments.length(), 2u);
    EXPECT_STREQ(waist.segments[1].name.in(), "WAIST_B");
    EXPECT_EQ(waist.segments[1].mass, 2.0);
    EXPECT_EQ(values(waist.segments[1].transformMatrix, 12), translation34(0, 0, -0.1));
    EXPECT_EQ(values(waist.segments[0].shapeIndices), std::vector<double>{0}) << "positions in the link's shapeIndices";
    EXPECT_EQ(waist.AABBmaxNum, 2 * 360 - 1);
    EXPECT_EQ(waist.AABBmaxDepth, 10);

    const OpenHRP::LinkInfo& j0 = links[1];
    // The expected axis has unit length: an axis 1 2 2 has length 3 and gives just these
    // fractions. The joint axis of J1 further down, of length 2, is passed on as it stands and
    // left for the client to normalise.
    EXPECT_EQ(values(j0.rotation, 4), (std::vector<double>{1.0 / 3, 2.0 / 3, 2.0 / 3, 0.5})) << "axis normalised";
    EXPECT_EQ(values(j0.ulimit), (std::vector<double>{1, 2}));
    EXPECT_EQ(values(j0.llimit), std::vector<double>{-1});
    EXPECT_EQ(values(j0.uvlimit), std::vector<double>{3});
    EXPECT_EQ(values(j0.lvlimit), std::vector<double>{-3});
    EXPECT_EQ(values(j0.climit), (std::vector<double>{10, 20}));
    EXPECT_EQ(j0.jointValue, 0.3);
    EXPECT_EQ(j0.rotorInertia, 0.5);
    EXPECT_EQ(j0.rotorResistor, 0.25);
    EXPECT_EQ(j0.gearRatio, 100.0);
    EXPECT_EQ(j0.torqueConst, 0.125);
    EXPECT_EQ(j0.encoderPulse, 4096.0);
    EXPECT_EQ(values(links[2].jointAxis, 3), (std::vector<double>{0, 1.2, 1.6})) << "not normalised";
    EXPECT_EQ(links[3].gearRatio, 1.0) << "PROTO default";

    // Sensors, in file order on their link, with float spec values.
    ASSERT_EQ(j0.sensors.length(), 3u);
    const char* sensorTypes[] = {"Force", "RateGyro", "Acceleration"};
    for (int k = 0; k < 3; ++k) EXPECT_STREQ(j0.sensors[k].type.in(), sensorTypes[k]);
    EXPECT_EQ(values(j0.sensors[0].specValues), (std::vector<double>{100, 100, 200, 10, 10, 20}));
    EXPECT_EQ(values(j0.sensors[0].translation, 3), (std::vector<double>{0, 0, 0.1}));
    EXPECT_EQ(values(j0.sensors[1].rotation, 4), (std::vector<double>{0, 0, 1, 1.5707963267948966}));
    // Exact comparison with widened floats. The double 0.01 would fail here; the next check spells
    // out the value that 0.01f has as a double. The sensor's translation above is compared as a
    // plain double.
    EXPECT_EQ(values(j0.sensors[2].specValues), (std::vector<double>{0.01f, 0.02f, 0.03f}));
    EXPECT_EQ(j0.sensors[2].specValues[0], 0.0099999997764825821);
    EXPECT_STREQ(j0.sensors[0].specFile.in(), "");
    const OpenHRP::LinkInfo& j1 = links[2];
    ASSERT_EQ(j1.sensors.length(), 3u);
    EXPECT_STREQ(j1.sensors[0].type.in(), "Vision");
    // The client test reads the 64 back as the camera's width and the 15 as its frame rate, so a
    // change in the order of these values breaks the client as well.
    EXPECT_EQ(values(j1.sensors[0].specValues), (std::vector<double>{0.01f, 10, 0.785398f, 3, 64, 48, 15}));
    EXPECT_STREQ(j1.sensors[1].type.in(), "Range");
    EXPECT_EQ(values(j1.sensors[1].specValues), (std::vector<double>{1.5, 0.1f, 10, 10}));
    // The value for a sensor without an ID, which the client reports in a warning.
    EXPECT_EQ(j1.sensors[2].id, -1);
    ASSERT_EQ(j1.sensors[0].shapeIndices.length(), 1u) << "the camera's own shape";

    // Lights: only the fields of each type.
    ASSERT_EQ(j0.lights.length(), 1u);
    EXPECT_EQ(j0.lights[0].type, OpenHRP::POINT);
    EXPECT_EQ(values(j0.lights[0].location, 3), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(values(j0.lights[0].color, 3), (std::vector<double>{1, 0, 0}));
    ASSERT_EQ(j1.lights.length(), 1u);
    EXPECT_EQ(j1.lights[0].type, OpenHRP::SPOT);
    EXPECT_EQ(j1.lights[0].cutOffAngle, 0.5);
    ASSERT_EQ(links[6].lights.length(), 1u);
    EXPECT_EQ(links[6].lights[0].type, OpenHRP::DIRECTIONAL);
    EXPECT_FALSE(links[6].lights[0].on);

    // Shapes: numbered link by link in post-order, a link's descendants first,
    // then its own shapes, then its sensors'.
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    // The sphere shows the numbering at work. J1's camera reaches it first and gives it number 1;
    // when the root's turn comes last, its use of the same shape gets no new number, so WAIST
    // refers to shape 1 too.
    const OpenHRP::ShapePrimitiveType order[] = {OpenHRP::SP_CONE, OpenHRP::SP_SPHERE, OpenHRP::SP_MESH,
                                                 OpenHRP::SP_CYLINDER, OpenHRP::SP_BOX};
    ASSERT_EQ(shapes->length(), 5u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(shapes[k].primitiveType, order[k]) << k;
    // Lengths come first, then the flags for the drawn parts as 1: two for a cone (side and
    // bottom), three for a cylinder (side, top and bottom).
    EXPECT_EQ(values(shapes[0].primitiveParameters), (std::vector<double>{0.05f, 0.1f, 1, 1}));
    EXPECT_EQ(values(shapes[3].primitiveParameters), (std::vector<double>{0.05f, 0.2f, 1, 1, 1}));
    EXPECT_EQ(values(shapes[1].primitiveParameters), std::vector<double>{0.1f});
    EXPECT_EQ(values(shapes[4].primitiveParameters), (std::vector<double>{0.1f, 0.1f, 0.1f}));
    EXPECT_EQ(shapes[2].primitiveParameters.length(), 0u);
    // Vertex indices, three to a triangle. The quad 0 1 2 3 is cut at vertex 0 first, giving 3 0
    // 1, and the rest is 3 1 2.
    EXPECT_EQ(values(shapes[2].triangles), (std::vector<double>{3, 0, 1, 3, 1, 2})) << "the quad by ear clipping";
    EXPECT_EQ(std::string(shapes[0].url.in()), kProbe);
    EXPECT_EQ(std::string(shapes[4].url.in()), kData + "/protos.wrl") << "an inlined shape names its file";
    EXPECT_EQ(j1.sensors[0].shapeIndices[0].shapeIndex, 1);
    ASSERT_EQ(waist.shapeIndices.length(), 1u);
    EXPECT_EQ(waist.shapeIndices[0].shapeIndex, 1) << "a USEd shape is one shape";
    OpenHRP::AppearanceInfoSequence_var appearances = info->appearances();
    OpenHRP::MaterialInfoSequence_var materials = info->materials();
    ASSERT_EQ(appearances->length(), 5u);
    ASSERT_EQ(materials->length(), 1u);
    // Materials are reached in two steps, from shape to appearance to material. Each of the five
    // shapes has an appearance, but only one material exists, and -1 stands for an appearance
    // without one.
    EXPECT_EQ(appearances[shapes[4].appearanceIndex].materialIndex, 0);
    EXPECT_EQ(appearances[shapes[0].appearanceIndex].materialIndex, -1);
    EXPECT_EQ(values(materials[0].diffuseColor, 3), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(appearances[0].textureIndex, -1);

    // The Inline: two references through it, each with its index into the
    // link's Inline transforms.
    ASSERT_EQ(j0.shapeIndices.length(), 3u);
    // -1 marks a shape that does not come through an Inline; the other two share entry 0.
    EXPECT_EQ(j0.shapeIndices[0].inlinedShapeTransformMatrixIndex, -1);
    EXPECT_EQ(j0.shapeIndices[1].inlinedShapeTransformMatrixIndex, 0);
    EXPECT_EQ(j0.shapeIndices[2].inlinedShapeTransformMatrixIndex, 0);
    // Written as a sum because the comparison is exact: in doubles 0.1 + 0.2 is not 0.3. The 0.1
    // is the Inline's own transform, checked below, and the 0.2 is the second shape's offset
    // inside protos.wrl. So this matrix runs from the link to the shape, Inline included.
    EXPECT_EQ(values(j0.shapeIndices[2].transformMatrix, 12), translation34(0, 0, 0.1 + 0.2));
    ASSERT_EQ(j0.inlinedShapeTransformMatrices.length(), 1u);
    EXPECT_EQ(values(j0.inlinedShapeTransformMatrices[0], 12), translation34(0, 0, 0.1));

    OpenHRP::AllLinkShapeIndexSequence_var perLink = info->linkShapeIndices();
    ASSERT_EQ(perLink->length(), 7u);
    EXPECT_EQ(perLink[1].length(), 3u);
    OpenHRP::ExtraJointInfoSequence_var extra = info->extraJoints();
    ASSERT_EQ(extra->length(), 1u);
    EXPECT_STREQ(extra[0].name.in(), "CLOSURE");
    EXPECT_EQ(extra[0].jointType, OpenHRP::EJ_XY);
    EXPECT_STREQ(extra[0].link[1].in(), "J5");
    EXPECT_EQ(values(extra[0].point[0], 3), (std::vector<double>{0, 0, 0.1}));
    EXPECT_EQ(values(extra[0].axis, 3), (std::vector<double>{0, 0, 1}));
}

// Our client on the probe: the body and the standard client's warning lines.
TEST_F(Loader, ClientBuildsTheProbeWithItsWarnings)
{
    CosNaming::NamingContext_var context = rootContext(naming_->corbaloc());
    hrp::BodyPtr body(new hrp::Body());
    ::testing::internal::CaptureStderr();
    // Capturing has to start before the load, as the warnings are written during it.
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, kProbe.c_str(), context, true));
    // The whole text is compared, so the order, number and spacing of the lines count, down to the
    // double spaces and "NOIDof". The last line comes twice because the given IDs are 0, 1, 3 and
    // 5, which leaves 2 and 4 empty. J2 has no ID either, but as a fixed joint it draws no
    // warning.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: the joint axis of joint J1 of model PROBE is not of unit length; it is normalised.\n"
              "Warning:  Joint ID is not given to joint J4 of model PROBE.\n"
              "Warning: joint J5 of model PROBE has an unknown joint type; it is made a free joint.\n"
              "Warning:  sensor ID is not given to sensor NOIDof model PROBE.\n"
              "Warning: Model PROBE has empty joint ID in the valid IDs.\n"
              "Warning: Model PROBE has empty joint ID in the valid IDs.\n");
    EXPECT_EQ(body->modelName(), "PROBE");
    EXPECT_EQ(body->name(), "PROBE");
    ASSERT_EQ(body->numLinks(), 7);
    EXPECT_EQ(body->link("WAIST")->jointType, hrp::Link::FREE_JOINT);
    EXPECT_EQ(body->link("J0")->jointType, hrp::Link::ROTATIONAL_JOINT);
    EXPECT_EQ(body->link("J1")->jointType, hrp::Link::SLIDE_JOINT);
    EXPECT_EQ(body->link("J2")->jointType, hrp::Link::FIXED_JOINT);
    // A crawler becomes a fixed joint with a flag, so code that looks at jointType alone cannot
    // tell J3 from J2.
    EXPECT_EQ(body->link("J3")->jointType, hrp::Link::FIXED_JOINT);
    EXPECT_TRUE(body->link("J3")->isCrawler);
    EXPECT_EQ(body->link("J5")->jointType, hrp::Link::FREE_JOINT);
    hrp::Link* j0 = body->link("J0");
    EXPECT_EQ(j0->ulimit, 1.0) << "first element of each limit";
    EXPECT_EQ(j0->climit, 10.0);
    EXPECT_EQ(j0->gearRatio, 100.0);
    EXPECT_EQ(j0->Ir, 0.5);
    // A limit that the model does not give becomes the largest double, so comparisons with it need
    // no special case.
    EXPECT_EQ(body->link("J1")->ulimit, DBL_MAX);
    // The file's axis 0 1.2 1.6 divided by its length 2 is 0 0.6 0.8. The client then turns it by
    // Rs of the parent J0, so d is not in J1's local frame as the file has it.
    EXPECT_NEAR((body->link("J1")->d - j0->Rs * hrp::Vector3(0, 0.6, 0.8)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((j0->Rs * j0->Rs.transpose() - hrp::Matrix33::Identity()).norm(), 0.0, 1e-15);
    // Highest ID plus one, 5 + 1, and not the number of links that have an ID, which is four.
    ASSERT_EQ(body->numJoints(), 6);
    // Writes through every entry, the unused IDs 2 and 4 included: joint(i) has to return a usable
    // link for those too, and isJointInTree is what tells them from real joints.
    for (int i = 0; i < body->numJoints(); ++i) body->joint(i)->q = 0.0;
    EXPECT_FALSE(body->isJointInTree(2));
    for (int type : {hrp::Sensor::FORCE, hrp::Sensor::RATE_GYRO, hrp::Sensor::ACCELERATION, hrp::Sensor::VISION,
                     hrp::Sensor::RANGE})
        EXPECT_NE(body->sensor(type, 0), nullptr) << type;
    const hrp::VisionSensor* camera = body->sensor<hrp::VisionSensor>(0);
    EXPECT_EQ(camera->imageType, hrp::VisionSensor::DEPTH);
    EXPECT_EQ(camera->width, 64);
    EXPECT_EQ(camera->frameRate, 15.0);
    ASSERT_EQ(body->extraJoints.size(), 1u);
    EXPECT_EQ(body->extraJoints[0].link[0], body->link("J3"));
    EXPECT_EQ(body->extraJoints[0].type, hrp::Body::ExtraJoint::XY);
}

// A file that is VRML but not a body: one link "root" with every shape, and
// our client builds the one-link body, as the standard pair does.
TEST_F(Loader, SceneFileFallsBackToOneLink)
{
    const std::string path = kData + "/protos.wrl";
    // loadBodyInfo rather than getBodyInfo, so that the file is read now and the loader prints the
    // two lines awaited below.
    OpenHRP::BodyInfo_var info = service()->loadBodyInfo(path.c_str());
    EXPECT_TRUE(loader_->waitForOutput("no Humanoid node in the model\nRetrying to load the file as a standard VRML file\n",
                                       5.0))
        << loader_->describe();
    CORBA::String_var name = info->name();
    EXPECT_STREQ(name.in(), "");
    OpenHRP::LinkInfoSequence_var links = info->links();
    ASSERT_EQ(links->length(), 1u);
    EXPECT_STREQ(links[0].name.in(), "root");
    EXPECT_STREQ(links[0].jointType.in(), "fixed");
    EXPECT_EQ(links[0].jointId, -1);
    // Two references to a single shape: the scene query at the end of this test finds one shape in
    // the same file, placed twice.
    EXPECT_EQ(links[0].shapeIndices.length(), 2u);
    EXPECT_EQ(values(links[0].shapeIndices[1].transformMatrix, 12), translation34(0, 0, 0.2));
    OpenHRP::AllLinkShapeIndexSequence_var perLink = info->linkShapeIndices();
    // In the fallback this table stays empty although the link has shapes, so a reader has to go
    // by the link's own shapeIndices. For the probe it has one entry per link.
    EXPECT_EQ(perLink->length(), 0u);

    hrp::BodyPtr body(new hrp::Body());
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, path.c_str(), rootContext(naming_->corbaloc())));
    EXPECT_EQ(body->numLinks(), 1);
    EXPECT_EQ(body->rootLink()->name, "root");
    EXPECT_EQ(body->numJoints(), 0);

    // The same file as a scene: the placements hang on the scene itself instead of on a link, with
    // the same matrices.
    OpenHRP::SceneInfo_var scene = service()->loadSceneInfo(path.c_str());
    OpenHRP::TransformedShapeIndexSequence_var placed = scene->shapeIndices();
    ASSERT_EQ(placed->length(), 2u);
    EXPECT_EQ(values(placed[1].transformMatrix, 12), translation34(0, 0, 0.2));
    OpenHRP::ShapeInfoSequence_var sceneShapes = scene->shapes();
    EXPECT_EQ(sceneShapes->length(), 1u);
}

// A non-empty AABBdata puts bounding boxes of each link's triangles in place
// of its shapes, on the cached object itself.
TEST_F(Loader, BoundingBoxesReplaceTheShapes)
{
    // The extra slashes make a different string for the same file. Under a url that other tests
    // use, they would find boxes where they expect the probe's shapes.
    const std::string url = "file://" + kProbe;   // a cache entry of its own
    OpenHRP::ModelLoader::ModelLoadOption option;
    option.readImage = false;
    option.AABBtype = OpenHRP::ModelLoader::AABB_NUM;
    // One entry per link, by link index. With AABB_NUM the entry is a number of boxes: one for
    // WAIST, two for J0.
    option.AABBdata.length(2);
    option.AABBdata[0] = 1;
    option.AABBdata[1] = 2;
    OpenHRP::BodyInfo_var info = service()->loadBodyInfoEx(url.c_str(), option);
    OpenHRP::LinkInfoSequence_var links = info->links();
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    for (CORBA::ULong i = 0; i < shapes->length(); ++i) EXPECT_EQ(shapes[i].primitiveType, OpenHRP::SP_BOX) << i;
    ASSERT_EQ(links[0].shapeIndices.length(), 1u);
    const OpenHRP::ShapeInfo& ball = shapes[links[0].shapeIndices[0].shapeIndex];
    // The sphere has radius 0.1f, so its box is 0.2 along each side, up to float rounding. The
    // next check reads the translation at 3, 7 and 11 and finds the box centred on the link's
    // origin.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ball.primitiveParameters[k], 0.2, 1e-6) << "the sphere's box";
    for (int k : {3, 7, 11}) EXPECT_NEAR(links[0].shapeIndices[0].transformMatrix[k], 0.0, 1e-9);
    EXPECT_EQ(links[1].shapeIndices.length(), 2u) << "two boxes asked for";
    EXPECT_EQ(links[2].sensors[0].shapeIndices.length(), 1u) << "a sensor's shapes in one box";
    EXPECT_EQ(links[6].shapeIndices.length(), 1u) << "links beyond the list: one box";
    EXPECT_EQ(links[3].shapeIndices.length(), 0u) << "no triangles, no box";

    // Now the entries are depths, and a depth d gives up to 2^d boxes: AABBdata[0] is still 1 and
    // gives two, AABBdata[1] is 3 and gives eight. Eight boxes for J0 cannot come from splitting
    // the two boxes of the first request, so the loader must have kept the original shapes.
    option.AABBtype = OpenHRP::ModelLoader::AABB_DEPTH;
    option.AABBdata[1] = 3;
    // Equivalent references mean the same servant object, so a request with other options changes
    // what holders of earlier references read next. The sequences fetched above are copies and
    // stay as they were.
    OpenHRP::BodyInfo_var cached = service()->getBodyInfoEx(url.c_str(), option);
    EXPECT_TRUE(cached->_is_equivalent(info.in()));
    // A request without options for the same url gets the object with the boxes of the latest
    // request.
    OpenHRP::BodyInfo_var plain = service()->getBodyInfo(url.c_str());
    OpenHRP::LinkInfoSequence_var later = plain->links();
    EXPECT_EQ(later[0].shapeIndices.length(), 2u) << "depth 1";
    EXPECT_EQ(later[1].shapeIndices.length(), 8u) << "depth 3, from the shapes as loaded";
}

// What the client prints and returns when the loader cannot be used.
TEST(LoaderClient, EveryFailurePrintsTheStandardLines)
{
    // A naming service of its own, outside the shared fixture, so that the name is unbound at the
    // start. The steps build on each other: each leaves the binding that the next one meets, and
    // their order matters.
    NamingService naming;
    CosNaming::NamingContext_var context = rootContext(naming.corbaloc());
    const std::string invalid = "CORBA::SystemException raised by ModelLoader: IDL:omg.org/CORBA/INV_OBJREF:1.0\n";
    // Runs one load into a fresh body and compares all that it printed. The single link at the end
    // is the one a new Body starts with, so a failed load must leave the body untouched.
    auto attempt = [&](const char* what, const std::string& expected) {
        hrp::BodyPtr body(new hrp::Body());
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(hrp::loadBodyFromModelLoader(body, kProbe.c_str(), context)) << what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << what;
        EXPECT_EQ(body->numLinks(), 1) << what;
    };
    attempt("nothing bound", "ModelLoader not found: Missing Node\nNot Context\n" + invalid);
    // Any object of another interface will do, and the context itself is at hand. The name now
    // resolves, so the "not found" lines disappear and only the exception line is left.
    context->bind(loaderName(), context.in());
    attempt("a naming context bound instead", invalid);
    {
        ChildProcess loader({ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + naming.address()});
        ASSERT_TRUE(loader.waitForOutput("ModelLoader ready\n", 20.0)) << loader.describe();
        loader.kill();
    }
    attempt("the bound loader is dead", invalid);

    // Through the ORB's own NameService, which this test's ORB is not given.
    hrp::BodyPtr body(new hrp::Body());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(hrp::loadBodyFromModelLoader(body, kProbe.c_str(), orb()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "NameService doesn't exist\n");
}

// A GIOP 1.2 client on a plain socket: the LocateRequest, _non_existent and
// _is_a every broker may send before its first call on an object.
class RawGiop
{
public:
    explicit RawGiop(const std::string& ior) { parseIor(ior); }
    ~RawGiop()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connectToObject()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        // inet_pton takes only a dotted IPv4 address and looks up no names, so an IOR with a host
        // name fails here. A socket whose connect fails is left for the destructor to close.
        return fd_ >= 0 && ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) == 1 &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    // locate_status of a LocateReply: 1 is OBJECT_HERE.
    uint32_t locate()
    {
        // GIOP message type 3 is LocateRequest, and its answer is type 4. After the 12-byte header
        // the reply has the request ID at 12 and the status at 16, so it takes 20 bytes to hold a
        // status; anything shorter gives 0xffffffff, which no real status uses.
        std::string m = header(3);
        putLong(m, ++requestId_);
        putTarget(m);
        const std::string reply = exchange(m, 4);
        return reply.size() >= 20 ? getLong(reply, 16) : 0xffffffff;
    }

    // The boolean result of an operation without arguments or with one string.
    bool call(const std::string& operation, const std::string* argument, uint32_t& status)
    {
        std::string m = header(0);
        putLong(m, ++requestId_);
        // The length is given because the string contains zero bytes, which would otherwise end it
        // after the first octet.
        m += std::string("\x03\0\0\0", 4);   // response expected, reserved
        putTarget(m);
        putString(m, operation);
        putLong(m, 0);                      // no service contexts
        if (argument) {
            // GIOP 1.2 starts the arguments on an 8-byte boundary, counted from the start of the
            // message. This works because m includes the header. Without arguments there is no
            // body and so no padding.
            align(m, 8);
            putString(m, *argument);
        }
        const std::string reply = exchange(m, 1);
        if (reply.size() < 24) {
            status = 0xffffffff;
            return false;
        }
        status = getLong(reply, 16);
        std::size_t at = 20;
        const uint32_t contexts = getLong(reply, at);
        at += 4;
        // Steps over each service context: an ID, a length, then the data padded to 4. With at =
        // 24 and 5 bytes of data, the length is at 28, the data at 32 to 36, and the next context
        // at (28 + 4 + 5 + 3) & ~3 = 40.
        for (uint32_t i = 0; i < contexts; ++i) {
            at += 4;
            const uint32_t length = getLong(reply, at);
            at = (at + 4 + length + 3) & ~std::size_t(3);
        }
        // The result is aligned to 8 like the arguments. Without service contexts it is at 24,
        // just behind the count.
        at = (at + 7) & ~std::size_t(7);
        return at < reply.size() && reply[at] != 0;
    }

private:
    static std::string header(char type)
    {
        // Magic, version 1.2 and the flag for little-endian, then the message type. The four zero
        // bytes are room for the size, which exchange fills in once the message is complete.
        return std::string("GIOP\x01\x02\x01", 7) + type + std::string(4, '\0');
    }
    static void align(std::string& m, std::size_t n)
    {
        while (m.size() % n) m += '\0';
    }
    static void putLong(std::string& m, uint32_t v)
    {
        align(m, 4);
        m.append(reinterpret_cast<const char*>(&v), 4);   // little-endian host, as the header says
    }
    static void putString(std::string& m, const std::string& s)
    {
        // A CDR string's length counts its closing zero: "_is_a" is sent as 6 and six bytes.
        putLong(m, static_cast<uint32_t>(s.size() + 1));
        m += s;
        m += '\0';
    }
    void putTarget(std::string& m) const
    {
        align(m, 2);
        m += std::string(2, '\0');          // KeyAddr
        putLong(m, static_cast<uint32_t>(key_.size()));
        m += key_;
    }
    static uint32_t getLong(const std::string& m, std::size_t at)
    {
        uint32_t v = 0;
        // A position past the end reads as 0, so a reply cut short yields no contexts to step
        // over.
        if (at + 4 <= m.size()) std::memcpy(&v, m.data() + at, 4);
        return v;
    }

    // Sends m and returns the whole reply message of the wanted type ("" otherwise).
    std::string exchange(std::string m, char replyType)
    {
        // The size field at byte 8 leaves out the 12-byte header. m is passed by value, so it can
        // be patched here.
        const uint32_t size = static_cast<uint32_t>(m.size() - 12);
        std::memcpy(&m[8], &size, 4);
        // With MSG_NOSIGNAL a connection closed by the peer shows as a failed send; otherwise
        // SIGPIPE would end the whole test program.
        if (::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return "";
        std::string reply(12, '\0');
        if (!readAll(&reply[0], 12) || reply.compare(0, 4, "GIOP") != 0) return "";
        uint32_t length = 0;
        std::memcpy(&length, &reply[8], 4);
        // Checked before the resize, so that a garbled length does not lead to a huge allocation.
        if (length > (1u << 20)) return "";
        reply.resize(12 + length);
        if (!readAll(&reply[12], length)) return "";
        return reply[7] == replyType ? reply : "";
    }
    bool readAll(char* to, std::size_t n)
    {
        while (n > 0) {
            // recv may deliver less than asked for, so it is repeated until n bytes have come. 0
            // means that the peer has closed, which fails here just like an error.
            const ssize_t got = ::recv(fd_, to, n, 0);
            if (got <= 0) return false;
            to += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // The host, port and object key of the first IIOP profile.
    void parseIor(const std::string& ior)
    {
        std::string bytes;
        // Skips the prefix "IOR:" and turns each pair of hex digits into one byte.
        for (std::size_t i = 4; i + 1 < ior.size(); i += 2) bytes += static_cast<char>(std::stoi(ior.substr(i, 2), nullptr, 16));
        // Cdr keeps only a reference to its data, so bytes, and body below, must be named strings
        // that outlive their readers.
        Cdr outer{bytes, 0};
        // The type ID comes first; it is read only to move past it.
        outer.string();
        const uint32_t profiles = outer.ulong();
        for (uint32_t p = 0; p < profiles; ++p) {
            const uint32_t tag = outer.ulong();
            // A profile is an encapsulation of its own, with its own byte order and with alignment
            // counted from its own start, so it needs a separate reader.
            const std::string body = outer.octets();
            // Tag 0 is the IIOP profile; others are skipped.
            if (tag != 0) continue;
            Cdr inner{body, 0};
            inner.at = 3;   // byte order, IIOP version
            host_ = inner.string();
            inner.align(2);
            const int first = static_cast<uint8_t>(body[inner.at]), second = static_cast<uint8_t>(body[inner.at + 1]);
            // The port is two bytes in the profile's byte order, put together by hand since Cdr
            // reads only 32-bit values. Port 8080 is 0x1f90: the bytes are 90 1f when body[0] is
            // 1, and 1f 90 when it is 0.
            port_ = body[0] ? first | second << 8 : first << 8 | second;
            inner.at += 2;
            key_ = inner.octets();
            return;
        }
    }

    // A CDR encapsulation read from its start; the first octet is its byte order.
    struct Cdr
    {
        const std::string& data;
        std::size_t at;
        // Rounds up to a multiple of n: 5 becomes 8 for n = 4, and 8 stays 8.
        void align(std::size_t n) { at = (at + n - 1) / n * n; }
        uint32_t ulong()
        {
            // At the very start, the byte-order octet has to be passed before aligning; otherwise
            // position 0 would count as aligned and that octet would be read as part of the
            // number.
            if (at == 0) at = 1;
            align(4);
            uint32_t v = 0;
            std::memcpy(&v, data.data() + at, 4);
            // An octet of 0 means big-endian, which is network order, so ntohl converts it for the
            // host. Little-endian data is copied as it is, which suits a little-endian host.
            if (data[0] == 0) v = ntohl(v);
            at += 4;
            return v;
        }
        std::string octets()
        {
            const uint32_t n = ulong();
            std::string s = data.substr(at, n);
            at += n;
            return s;
        }
        std::string string()
        {
            std::string s = octets();
            // Drops the closing zero that the length includes.
            return s.empty() ? s : s.substr(0, s.size() - 1);
        }
    };

    std::string host_;
    int port_ = 0;
    std::string key_;
    int fd_ = -1;
    uint32_t requestId_ = 0;
};

TEST_F(Loader, AnswersLocateNonExistentAndIsAForBothInterfaces)
{
    OpenHRP::ModelLoader_var loader = service();
    OpenHRP::BodyInfo_var body = loader->getBodyInfo(kProbe.c_str());
    struct Object
    {
        // Not owned: the _var variables loader and body keep both references alive for the loop.
        CORBA::Object_ptr ref;
        const char* id;
    };
    for (const Object& o : {Object{loader.in(), "IDL:OpenHRP/ModelLoader:1.0"}, Object{body.in(), "IDL:OpenHRP/BodyInfo:1.0"}}) {
        SCOPED_TRACE(o.id);
        // The IOR carries the host, port and object key that the raw client needs, so the requests
        // reach this very object without passing through the ORB.
        CORBA::String_var ior = orb()->object_to_string(o.ref);
        RawGiop giop(ior.in());
        ASSERT_TRUE(giop.connectToObject());
        EXPECT_EQ(giop.locate(), 1u) << "OBJECT_HERE";
        uint32_t status = 0;
        EXPECT_FALSE(giop.call("_non_existent", nullptr, status));
        // Needed beside the check above, since call also returns false when no reply comes.
        EXPECT_EQ(status, 0u) << "NO_EXCEPTION";
        const std::string own = o.id;
        EXPECT_TRUE(giop.call("_is_a", &own, status));
        EXPECT_EQ(status, 0u);
        const std::string other = "IDL:ModelService/ModelLoader:1.0";
        EXPECT_FALSE(giop.call("_is_a", &other, status));
    }
    const std::string base = "IDL:OpenHRP/ServerObject:1.0";
    CORBA::String_var ior = orb()->object_to_string(loader.in());
    RawGiop giop(ior.in());
    ASSERT_TRUE(giop.connectToObject());
    uint32_t status = 0;
    EXPECT_TRUE(giop.call("_is_a", &base, status)) << "a ModelLoader is a ServerObject";
}

void writePng(const std::string& path, int width, int height, png_uint_32 format, const std::vector<unsigned char>& pixels)
{
    png_image image{};
    // The simplified libpng API needs the structure zeroed and its version set before the call.
    // The stride of 0 passed below means rows packed without gaps, as pixels holds them.
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
}

void writeJpeg(const std::string& path, int width, int height, const std::vector<unsigned char>& rgb)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Takes its choices from in_color_space, so that must be set before. Quality and sampling come
    // after it, as it would overwrite them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    // By default the first component has twice the sampling of the colour components; setting it
    // to 1 makes all three equal, so no colour is averaged across neighbouring pixels.
    info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;   // full-resolution colour
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < height; ++y) {
        // The cast is needed because JSAMPROW is not const; the compressor only reads the row.
        JSAMPROW row = const_cast<unsigned char*>(&rgb[3 * width * y]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Writes out the rest of the data, so it must come before fclose. The library does not close
    // the file itself.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

// readImage true fills each ImageTexture's pixels from its file (found beside
// the model file); false leaves them empty. A broken file leaves its texture
// empty, with one line, and the load goes on; a missing one has no url.
TEST_F(Loader, TextureImagesReadWhenAsked)
{
    ostra::test::RunFolder folder;
    const std::string dir = folder.root();
    ASSERT_EQ(::mkdir((dir + "/tex").c_str(), 0755), 0);
    // The alpha values differ, and one is 0 over full blue: the colour must come back unchanged,
    // neither multiplied by alpha nor cleared.
    const std::vector<unsigned char> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                                             10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};   // 3 x 2
    writePng(dir + "/tex/rgba.png", 3, 2, PNG_FORMAT_RGBA, rgba);
    const std::vector<unsigned char> grey = {0, 64, 128, 255};   // 4 x 1
    writePng(dir + "/tex/grey.png", 4, 1, PNG_FORMAT_GRAY, grey);
    // Two flat 8 x 8 halves survive JPEG within a step or two.
    std::vector<unsigned char> rgb;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // The edge at x = 8 lies on the border of JPEG's 8 x 8 blocks, so each block has a
            // single colour and no ringing appears at the edge.
            const std::vector<unsigned char> c = x < 8 ? std::vector<unsigned char>{200, 40, 40}
                                                       : std::vector<unsigned char>{30, 90, 220};
            rgb.insert(rgb.end(), c.begin(), c.end());
        }
    writeJpeg(dir + "/tex/halves.jpg", 16, 8, rgb);
    std::string broken = ostra::test::readFile(dir + "/tex/rgba.png");
    // Half the file keeps the PNG signature, so it passes for a PNG at first and fails only while
    // being decoded.
    broken.resize(broken.size() / 2);
    ostra::test::writeFile(dir + "/tex/broken.png", broken);
    std::string shapes;
    // The order here is the texture index in the checks below: 3 is the broken file and 4 the one
    // that does not exist.
    for (const char* url : {"tex/rgba.png", "tex/grey.png", "tex/halves.jpg", "tex/broken.png", "tex/none.png"})
        shapes += std::string("Shape { appearance Appearance { texture ImageTexture { url \"") + url +
                  "\" repeatS FALSE } } geometry Box {} }\n";
    const std::string model = dir + "/textured.wrl";
    ostra::test::writeFile(model, "#VRML V2.0 utf8\n" + shapes);

    OpenHRP::ModelLoader::ModelLoadOption option;
    option.readImage = true;
    // AABBdata is left empty, so no boxes are made, whatever the type says.
    option.AABBtype = OpenHRP::ModelLoader::AABB_NUM;
    OpenHRP::BodyInfo_var info = service()->loadBodyInfoEx(model.c_str(), option);
    OpenHRP::TextureInfoSequence_var textures = info->textures();
    ASSERT_EQ(textures->length(), 5u);
    auto pixels = [](const OpenHRP::TextureInfo& t) {
        return std::vector<unsigned char>(t.image.get_buffer(), t.image.get_buffer() + t.image.length());
    };
    struct Expected
    {
        int components, width, height;
        std::vector<unsigned char> pixels;
    };
    // The component count follows the file, 4 for RGBA and 1 for grey, without conversion to a
    // common format.
    const Expected expected[] = {{4, 3, 2, rgba}, {1, 4, 1, grey}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(textures[i].numComponents, expected[i].components) << i;
        EXPECT_EQ(textures[i].width, expected[i].width) << i;
        EXPECT_EQ(textures[i].height, expected[i].height) << i;
        EXPECT_EQ(pixels(textures[i]), expected[i].pixels) << i;
        EXPECT_FALSE(textures[i].repeatS);
        // The files set only repeatS; repeatT keeps the VRML default, TRUE.
        EXPECT_TRUE(textures[i].repeatT);
    }
    EXPECT_EQ(std::string(textures[0].url.in()), dir + "/tex/rgba.png") << "absolute";
    EXPECT_EQ(std::string(textures[4].url.in()), "") << "no such file";
    const OpenHRP::TextureInfo& jpeg = textures[2];
    EXPECT_EQ(jpeg.numComponents, 3);
    EXPECT_EQ(jpeg.width, 16);
    EXPECT_EQ(jpeg.height, 8);
    const std::vector<unsigned char> decoded = pixels(jpeg);
    ASSERT_EQ(decoded.size(), rgb.size());
    for (std::size_t k = 0; k < rgb.size(); ++k) EXPECT_NEAR(decoded[k], rgb[k], 3) << k;
    for (int i : {3, 4}) {
        EXPECT_EQ(textures[i].image.length(), 0u) << i;
        EXPECT_EQ(textures[i].width, 0) << i;
    }
    EXPECT_TRUE(loader_->waitForOutput("ModelLoader: texture " + dir + "/tex/broken.png is not a readable PNG image.\n",
                                       5.0, ChildProcess::Stream::Errors)) << loader_->describe();

    // The model was loaded with its images just before, so this also shows that loadBodyInfoEx
    // does not hand back those pixels. The entries remain, one for each texture, with a component
    // count of 0.
    option.readImage = false;
    OpenHRP::BodyInfo_var plain = service()->loadBodyInfoEx(model.c_str(), option);
    OpenHRP::TextureInfoSequence_var none = plain->textures();
    ASSERT_EQ(none->length(), 5u);
    for (CORBA::ULong i = 0; i < none->length(); ++i) {
        EXPECT_EQ(none[i].image.length(), 0u) << i;
        EXPECT_EQ(none[i].numComponents, 0) << i;
    }
    OpenHRP::BodyInfo_var got = service()->getBodyInfo((dir + "/./textured.wrl").c_str());
    // The temporary _var frees the returned sequence at the end of the statement.
    EXPECT_EQ(OpenHRP::TextureInfoSequence_var(got->textures())[0].image.length(), 0u);

    // loadSceneInfo takes no option, so the caller cannot ask it to leave the images out.
    OpenHRP::SceneInfo_var scene = service()->loadSceneInfo(model.c_str());
    OpenHRP::TextureInfoSequence_var sceneTextures = scene->textures();
    ASSERT_EQ(sceneTextures->length(), 5u);
    EXPECT_EQ(pixels(sceneTextures[0]), rgba) << "loadSceneInfo decodes the images";
    EXPECT_EQ(sceneTextures[2].width, 16);
}

} // namespace
