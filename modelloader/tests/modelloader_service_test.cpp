// The model loader service in its own process, through a real naming service:
// the body built through it equals the one read directly, failures come back
// as one line, and the process binds, serves and unbinds as it should.
#include <hrpModel/ModelLoaderUtil.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpVrml/ModelReader.h>
#include <OpenHRP/BodyInfoConversion.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using ostra::test::ChildProcess;
using ostra::test::NamingService;

// The tests below hard-code what these two models contain, such as the names "Ostra3" and
// "TestArm", the 11 links and the link "J6" of the robot, so an edit to either model file has to
// be matched there.
const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
const std::string kSmallArm = std::string(VRML_TEST_DATA) + "/small_arm.wrl";
// Limits two different waits: the time until the loader prints its ready line, and the time a
// refused start may take to exit.
const double kStartTimeout_s = 20.0;

using loader_test::loaderName;
using loader_test::orb;
using loader_test::rootContext;

// Puts the binary's path in front of the caller's arguments; the vector is taken by value, so the
// insertion changes a private copy. It does not wait for the ready line, which lets the tests of
// refused starts use it too. A caller that needs a running service has to wait itself.
std::unique_ptr<ChildProcess> startLoader(std::vector<std::string> args)
{
    args.insert(args.begin(), ostra::test::modelLoaderBinary());
    return std::make_unique<ChildProcess>(args);
}

// The check is an EXPECT because gtest's fatal assertions need a function returning void. A loader
// that never gets ready is therefore recorded as a failure, and the caller still receives the
// process and goes on.
std::unique_ptr<ChildProcess> startLoaderAt(const NamingService& naming)
{
    auto loader = startLoader({"-o", "corba.nameservers:" + naming.address()});
    EXPECT_TRUE(loader->waitForOutput("ModelLoader ready\n", kStartTimeout_s)) << loader->describe();
    return loader;
}

// Everything a caller reads from a body, compared exactly.
void expectSameBody(const hrp::Body& a, const hrp::Body& b)
{
    EXPECT_EQ(a.name(), b.name());
    // Fatal, because the loop below indexes both bodies with the first one's count. An ASSERT in a
    // helper returns from the helper alone; the calling test continues.
    ASSERT_EQ(a.numLinks(), b.numLinks());
    EXPECT_EQ(a.numJoints(), b.numJoints());
    for (int i = 0; i < a.numLinks(); ++i) {
        const hrp::Link& x = *a.link(i);
        const hrp::Link& y = *b.link(i);
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.name, y.name);
        // The parent pointers belong to two separate bodies and can never be equal, so the
        // parents' indices are compared. A link without a parent counts as -1.
        EXPECT_EQ(x.parent ? x.parent->index : -1, y.parent ? y.parent->index : -1);
        EXPECT_EQ(x.jointId, y.jointId);
        EXPECT_EQ(x.jointType, y.jointType);
        // EXPECT_EQ on vectors and matrices has no tolerance: the numbers that crossed the wire
        // must equal the directly read ones exactly. A conversion that rounds anywhere on the way
        // fails here.
        EXPECT_EQ(x.b, y.b);
        EXPECT_EQ(x.Rs, y.Rs);
        EXPECT_EQ(x.a, y.a);
        EXPECT_EQ(x.d, y.d);
        EXPECT_EQ(x.p, y.p);
        EXPECT_EQ(x.R, y.R);
        EXPECT_EQ(x.ulimit, y.ulimit);
        EXPECT_EQ(x.llimit, y.llimit);
        EXPECT_EQ(x.uvlimit, y.uvlimit);
        EXPECT_EQ(x.lvlimit, y.lvlimit);
        EXPECT_EQ(x.m, y.m);
        EXPECT_EQ(x.c, y.c);
        EXPECT_EQ(x.I, y.I);
    }
    for (int type = 0; type < hrp::Sensor::NUM_SENSOR_TYPES; ++type) {
        ASSERT_EQ(a.numSensors(type), b.numSensors(type)) << type;
        for (int id = 0; id < a.numSensors(type); ++id) {
            const hrp::Sensor* x = a.sensor(type, id);
            const hrp::Sensor* y = b.sensor(type, id);
            // A sensor id may have no sensor behind it. Such a gap must exist in both bodies, and
            // this has to be fatal because the lines below dereference both pointers.
            ASSERT_EQ(x == nullptr, y == nullptr);
            if (!x) continue;
            EXPECT_EQ(x->name, y->name);
            EXPECT_EQ(x->link->index, y->link->index);
            EXPECT_EQ(x->localPos, y->localPos);
            EXPECT_EQ(x->localR, y->localR);
        }
    }
    // The loop above compares what all sensor types share. The fields of a camera need the typed
    // accessor, and this block looks at id 0 alone; a model without a camera skips it.
    const hrp::VisionSensor* x = a.sensor<hrp::VisionSensor>(0);
    const hrp::VisionSensor* y = b.sensor<hrp::VisionSensor>(0);
    if (x && y) {
        EXPECT_EQ(x->width, y->width);
        EXPECT_EQ(x->height, y->height);
        EXPECT_EQ(x->near, y->near);
        EXPECT_EQ(x->far, y->far);
        EXPECT_EQ(x->fovy, y->fovy);
        EXPECT_EQ(x->frameRate, y->frameRate);
        EXPECT_EQ(x->imageType, y->imageType);
    }
}

// One naming service and one loader serve all tests of this suite, so the loader's cache and the
// objects it has handed out carry over from one test to the next. Tests that count log lines from
// a known start, or measure memory, start a loader of their own instead.
class ModelLoaderService : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        naming_ = new NamingService();
        // The naming service must run first, because the loader is given its address and binds
        // itself there. release() hands the process over to the raw static pointer, so from here
        // TearDownTestSuite owns it.
        loader_ = startLoaderAt(*naming_).release();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of the start: the loader goes while the naming service it is bound in
        // still exists.
        delete loader_;
        delete naming_;
    }
    static CosNaming::NamingContext_var context() { return rootContext(naming_->corbaloc()); }
    // Resolves the name anew on each call, so every use also passes through the naming service.
    // The returned _var owns the reference and, as a temporary, keeps it until the end of the full
    // expression, which is enough for calls of the form service()->f(). _narrow yields a nil
    // reference if the bound object is of another type.
    static OpenHRP::ModelLoader_var service()
    {
        CORBA::Object_var object = context()->resolve(loaderName());
        return OpenHRP::ModelLoader::_narrow(object.in());
    }

    static NamingService* naming_;
    static ChildProcess* loader_;
};

NamingService* ModelLoaderService::naming_ = nullptr;
ChildProcess* ModelLoaderService::loader_ = nullptr;

TEST_F(ModelLoaderService, BodyThroughTheServiceEqualsTheDirectOne)
{
    for (const std::string& path : {kRobotModel, kSmallArm}) {
        SCOPED_TRACE(path);
        hrp::BodyPtr viaService(new hrp::Body());
        // Fatal, like the direct load below, since comparing a body that was not filled would only
        // bury the real failure under many others.
        ASSERT_TRUE(hrp::loadBodyFromModelLoader(viaService, path.c_str(), context()));
        hrp::BodyPtr direct(new hrp::Body());
        std::string error;
        ASSERT_TRUE(hrp::loadBodyFromVrmlFile(direct, path, &error)) << error;
        expectSameBody(*viaService, *direct);
    }
}

// The attributes a viewer reads: every shape, appearance and material, and
// each link's shape references, exactly as the reader describes them.
TEST_F(ModelLoaderService, GeometrySurvivesTheWire)
{
    OpenHRP::BodyInfo_var info = service()->getBodyInfo(kRobotModel.c_str());
    hrp::ModelDescription local;
    std::string error;
    // The expected data are built in this process from the same file, by reader and conversion
    // alone, so a difference found below arose between the loader's conversion and the client.
    ASSERT_TRUE(hrp::readModelFile(kRobotModel, local, &error, true)) << error;
    hrp::BodyInfoData expected;
    // The conversion reports through its return value: a text on failure, an empty one on success.
    ASSERT_EQ(hrp::toBodyInfoData(local, expected), "");
    OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
    ASSERT_EQ(shapes->length(), expected.shapes.length());
    // Without this, two empty lists would count as equal and the loop below would check nothing.
    ASSERT_GT(shapes->length(), 0u);
    for (CORBA::ULong i = 0; i < shapes->length(); ++i) {
        const OpenHRP::ShapeInfo& r = shapes[i];
        const OpenHRP::ShapeInfo& l = expected.shapes[i];
        EXPECT_EQ(r.primitiveType, l.primitiveType);
        // Compared with the path that was requested rather than with the local description,
        // because the service has to answer each shape's url in the caller's spelling.
        EXPECT_EQ(std::string(r.url.in()), kRobotModel);
        ASSERT_EQ(r.vertices.length(), l.vertices.length());
        for (CORBA::ULong k = 0; k < r.vertices.length(); ++k) EXPECT_EQ(r.vertices[k], l.vertices[k]);
        ASSERT_EQ(r.triangles.length(), l.triangles.length());
        EXPECT_EQ(r.appearanceIndex, l.appearanceIndex);
    }
    OpenHRP::AppearanceInfoSequence_var appearances = info->appearances();
    OpenHRP::MaterialInfoSequence_var materials = info->materials();
    EXPECT_EQ(appearances->length(), expected.appearances.length());
    ASSERT_EQ(materials->length(), expected.materials.length());
    for (CORBA::ULong i = 0; i < materials->length(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(materials[i].diffuseColor[k], expected.materials[i].diffuseColor[k]);
    OpenHRP::LinkInfoSequence_var links = info->links();
    OpenHRP::AllLinkShapeIndexSequence_var perLink = info->linkShapeIndices();
    ASSERT_EQ(links->length(), expected.links.length());
    // linkShapeIndices holds one list per link, in the order of links(). The same index i is used
    // on both below, so their lengths must agree first.
    ASSERT_EQ(perLink->length(), links->length());
    for (CORBA::ULong i = 0; i < links->length(); ++i) {
        const OpenHRP::TransformedShapeIndexSequence& r = links[i].shapeIndices;
        const OpenHRP::TransformedShapeIndexSequence& l = expected.links[i].shapeIndices;
        ASSERT_EQ(r.length(), l.length());
        ASSERT_EQ(perLink[i].length(), r.length()) << "linkShapeIndices copies each link's";
        for (CORBA::ULong k = 0; k < r.length(); ++k) {
            EXPECT_EQ(r[k].shapeIndex, l[k].shapeIndex);
            // The shape references reach the client twice, inside each link and in the separate
            // sequence. The line above ties the first to the expected data and this one ties the
            // second to the first, so all three agree.
            EXPECT_EQ(perLink[i][k].shapeIndex, r[k].shapeIndex);
            for (int m = 0; m < 12; ++m) EXPECT_EQ(r[k].transformMatrix[m], l[k].transformMatrix[m]);
        }
    }
}

// One request and the exact description its exception must carry. An empty description means that
// the text cannot be known in full, and the test using it then checks just the beginning.
struct FailureCase
{
    std::string url;
    std::string description;
};

TEST_F(ModelLoaderService, FailuresComeBackAsOneLine)
{
    ostra::test::RunFolder folder;
    const std::string broken = folder.root() + "/broken.wrl";
    ostra::test::writeFile(broken, "#VRML V2.0 utf8\nGroup { children [ Box { size 1 2 } ] }\nGroup {\n");
    const std::string directory = std::string(OSTRA_SOURCE_DIR) + "/model";
    const FailureCase cases[] = {
        {"/no/such/file.wrl", "/no/such/file.wrl cannot be found."},
        {"file:///no//such/../file.wrl", "/no/file.wrl cannot be found."},
        {"http://h/x.wrl", "http:/h/x.wrl cannot be found."},
        {"", " cannot be found."},
        {directory, directory + " is not a regular file."},
        {broken, "unterminated node at line 3 of " + broken},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            OpenHRP::BodyInfo_var info = service()->loadBodyInfo(c.url.c_str());
            ADD_FAILURE() << "loaded";
        } catch (const OpenHRP::ModelLoader::ModelLoaderException& e) {
            EXPECT_EQ(std::string(e.description.in()), c.description);
        }
        // The loader's own output arrives separately from the CORBA reply, so the test waits for
        // it instead of reading it at once.
        EXPECT_TRUE(loader_->waitForOutput("loading failed.\n" + c.description + "\n", 5.0)) << loader_->describe();

        hrp::BodyPtr body(new hrp::Body());
        // The body gets a recognisable name, and its root link's address is kept, so that the last
        // two checks of the loop can show that a failed load leaves the caller's body as it was.
        body->setName("before");
        hrp::Link* root = body->rootLink();
        ::testing::internal::CaptureStderr();
        const bool loaded = hrp::loadBodyFromModelLoader(body, c.url.c_str(), context());
        // The message is printed by the client function in this process, not by the loader, which
        // is why gtest's capture sees it. Fetching the text also ends the capture, so it has to
        // happen in every round before the next one starts.
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_EQ(printed, "ModelLoaderException : " + c.description + "\n");
        EXPECT_EQ(body->name(), "before");
        EXPECT_EQ(body->rootLink(), root);
    }
}

// Shifts a file's modification time by whole seconds (the cache compares seconds).
void touchLater(const std::string& path, int seconds)
{
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Both times are cut to whole seconds. A file written at 100.2 and rewritten at 100.9 has
    // second 100 both times and would look unchanged; shifted by 2 it has 102, and no test needs
    // to sleep. The shift starts from the file's present time, so it works after a rewrite as well
    // as without one.
    const timeval times[2] = {{st.st_atime, 0}, {st.st_mtime + seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// getBodyInfo answers the same object while the file and its Inline files
// keep their modification times, and reads the file again once one changes;
// loadBodyInfo always reads and replaces the cached object.
TEST_F(ModelLoaderService, CachesUntilAFileChanges)
{
    ostra::test::RunFolder folder;
    const std::string path = folder.root() + "/changing.wrl";
    const std::string part = folder.root() + "/part.wrl";
    // The prototypes declare just the fields this test's model uses. Both versions of the file
    // share them, so the versions differ in the name of the one joint alone.
    const std::string protos =
        "PROTO Joint [ exposedField MFNode children [] exposedField SFString jointType \"fixed\" ] { Group { } }\n"
        "PROTO Humanoid [ exposedField MFNode humanoidBody [] ] { Group { } }\n";
    ostra::test::writeFile(part, "Shape { geometry Box { } }\n");
    // The joint's name marks the version: the body holds a link FIRST or a link SECOND depending
    // on which text was read.
    ostra::test::writeFile(path, protos + "DEF H Humanoid { humanoidBody DEF FIRST Joint { children Inline { url \"part.wrl\" } } }\n");
    OpenHRP::BodyInfo_var first = service()->getBodyInfo(path.c_str());
    OpenHRP::BodyInfo_var again = service()->getBodyInfo(path.c_str());
    // _is_equivalent tells whether two references denote the same object, not whether two objects
    // have equal content. It holds here because the second call got the cached object back.
    EXPECT_TRUE(first->_is_equivalent(again.in()));
    EXPECT_TRUE(loader_->waitForOutput("cache found for " + path + "\n", 5.0)) << loader_->describe();
    OpenHRP::BodyInfo_var other = service()->getBodyInfo(("file://" + path).c_str());
    EXPECT_FALSE(first->_is_equivalent(other.in())) << "the key is the exact request string";

    hrp::BodyPtr body(new hrp::Body());
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, path.c_str(), context()));
    EXPECT_NE(body->link("FIRST"), nullptr);
    ostra::test::writeFile(path, protos + "DEF H Humanoid { humanoidBody DEF SECOND Joint { children Inline { url \"part.wrl\" } } }\n");
    touchLater(path, 2);
    // The same body is loaded a second time. FIRST must be gone afterwards, so a load replaces the
    // links of a body instead of adding to them.
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, path.c_str(), context()));
    EXPECT_EQ(body->link("FIRST"), nullptr);
    EXPECT_NE(body->link("SECOND"), nullptr);

    OpenHRP::BodyInfo_var cached = service()->getBodyInfo(path.c_str());
    // Neither the main file nor the text of the inlined one changes, just the inlined file's time.
    // The cache therefore has to remember the times of the Inline files along with that of the
    // main file.
    touchLater(part, 2);
    OpenHRP::BodyInfo_var afterInline = service()->getBodyInfo(path.c_str());
    EXPECT_FALSE(cached->_is_equivalent(afterInline.in())) << "an inlined file changed";

    // Nothing changed on disk since the last request, yet loadBodyInfo must answer a new object.
    // The getBodyInfo that follows then returns this one, which shows that it took the old one's
    // place in the cache.
    OpenHRP::BodyInfo_var loaded = service()->loadBodyInfo(path.c_str());
    EXPECT_FALSE(loaded->_is_equivalent(afterInline.in()));
    OpenHRP::BodyInfo_var afterLoad = service()->getBodyInfo(path.c_str());
    EXPECT_TRUE(loaded->_is_equivalent(afterLoad.in()));
    // afterInline lost its place in the cache to the object loaded above, but a client still
    // holding it can go on using it.
    CORBA::String_var name = afterInline->name();
    EXPECT_STREQ(name.in(), "H") << "older objects keep answering";
    // Emptying the cache makes the next request build a new object although the file is unchanged.
    service()->clearData();
    OpenHRP::BodyInfo_var afterClear = service()->getBodyInfo(path.c_str());
    EXPECT_FALSE(loaded->_is_equivalent(afterClear.in()));
}

// Output a child wrote after `mark`, moving the mark to its end.
std::string outputSince(const ChildProcess& child, std::size_t& mark)
{
    // The output is copied once, so the returned text and the new mark belong to the same moment
    // even if the child writes meanwhile. Since the mark moves on every call, a test can also call
    // this just to discard lines.
    const std::string all = child.output();
    // substr throws when it starts beyond the end of the string; the minimum turns a mark that is
    // too large into an empty result.
    const std::string fresh = all.substr(std::min(mark, all.size()));
    mark = all.size();
    return fresh;
}

// A loader started in `cwd` with extra -o settings, bound in naming.
std::unique_ptr<ChildProcess> startLoaderIn(const NamingService& naming, const std::string& cwd,
                                            const std::vector<std::string>& settings)
{
    // Builds the whole command line here instead of using startLoader, because the process also
    // needs options of its own.
    std::vector<std::string> args = {ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + naming.address()};
    for (const std::string& s : settings) {
        args.push_back("-o");
        args.push_back(s);
    }
    // The working directory matters because relative urls in the requests, such as "m/arm.wrl",
    // are resolved by the loader and not by the test.
    auto loader = std::make_unique<ChildProcess>(args, ostra::test::ChildOptions{cwd, {}, false});
    EXPECT_TRUE(loader->waitForOutput("ModelLoader ready\n", kStartTimeout_s)) << loader->describe();
    return loader;
}

// Does for a test with its own naming service what the fixture's service() does for the shared
// one.
OpenHRP::ModelLoader_var serviceIn(const NamingService& naming)
{
    CORBA::Object_var object = rootContext(naming.corbaloc())->resolve(loaderName());
    return OpenHRP::ModelLoader::_narrow(object.in());
}

// A plain scene of one mesh with `triangles` separate triangles and a file
// normal per point: 28 bytes of data per point, whatever the loader generates.
std::string meshScene(int triangles)
{
    // Triangle k lies in the plane x = k and uses points 3k to 3k + 2: for k = 1 these are
    // (1,0,0), (1,1,0) and (1,0,1) with the indices "3 4 5 -1". Its normal is 1 0 0 at each point.
    // As no point is shared, the size of the data grows exactly with the number of triangles.
    std::string points, normals, indices;
    for (int k = 0; k < triangles; ++k) {
        const std::string x = std::to_string(k);
        points += x + " 0 0, " + x + " 1 0, " + x + " 0 1,\n";
        normals += "1 0 0, 1 0 0, 1 0 0,\n";
        indices += std::to_string(3 * k) + " " + std::to_string(3 * k + 1) + " " + std::to_string(3 * k + 2) + " -1\n";
    }
    return "#VRML V2.0 utf8\nShape { geometry IndexedFaceSet { coord Coordinate { point [\n" + points +
           "] } normal Normal { vector [\n" + normals + "] } coordIndex [\n" + indices + "] } }\n";
}

// One version of one file, whatever its path is spelled like, is read once:
// each spelling gets its own object answering that spelling as its url, over
// the same data. A new version of the file is read again.
TEST(ModelLoaderCache, EverySpellingOfAPathSharesOneLoad)
{
    // With its own naming service and loader the test begins with an empty cache, which the
    // expected log lines below rely on. The loader is declared last of the three helpers and so is
    // destroyed first, while the naming service and the folder still exist.
    NamingService naming;
    ostra::test::RunFolder folder;
    const std::string dir = folder.root();
    ASSERT_EQ(::mkdir((dir + "/m").c_str(), 0755), 0);
    const std::string path = dir + "/m/arm.wrl";
    // Works on a copy, because the test changes the file's modification time later.
    ostra::test::writeFile(path, ostra::test::readFile(kRobotModel));
    ASSERT_EQ(::symlink((dir + "/m").c_str(), (dir + "/link").c_str()), 0);
    auto loader = startLoaderIn(naming, dir, {});
    OpenHRP::ModelLoader_var service = serviceIn(naming);
    struct Spelling
    {
        std::string url, reported;
    };
    // All eight spellings lead to one file. Only the file scheme, with or without "localhost", is
    // removed from the reported url; dots, double slashes and the symbolic link stay as the caller
    // wrote them. For "/link/../m" it makes no difference whether the link is followed first, as
    // both ways lead back to the folder.
    const Spelling spellings[] = {
        {path, path},
        {"./m/arm.wrl", "./m/arm.wrl"},
        {"m//arm.wrl", "m//arm.wrl"},
        {dir + "//m/./arm.wrl", dir + "//m/./arm.wrl"},
        {dir + "/link/arm.wrl", dir + "/link/arm.wrl"},
        {dir + "/link/../m/arm.wrl", dir + "/link/../m/arm.wrl"},
        {"file://localhost" + path, path},
        {"file:m/arm.wrl", "m/arm.wrl"},
    };
    // Skips what the loader printed while starting, so the first comparison sees the lines of the
    // first request alone.
    std::size_t mark = loader->output().size();
    std::vector<OpenHRP::BodyInfo_var> objects;
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.url);
        OpenHRP::BodyInfo_var info = service->getBodyInfo(s.url.c_str());
        const std::string printed = outputSince(*loader, mark);
        // The loop variable is a reference into the array, so this address comparison is true for
        // the first spelling and no other. That request reads the file; the other seven must find
        // its data in the cache.
        EXPECT_EQ(printed, &s == spellings ? "loading " + s.url + "\nThe model was successfully loaded ! \n"
                                           : "cache found for " + s.url + "\n");
        CORBA::String_var url = info->url();
        EXPECT_EQ(std::string(url.in()), s.reported);
        OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
        ASSERT_GT(shapes->length(), 0u);
        EXPECT_EQ(std::string(shapes[0].url.in()), s.reported) << "the main file's shapes name the url asked for";
        OpenHRP::LinkInfoSequence_var links = info->links();
        EXPECT_EQ(links->length(), 11u);
        for (const OpenHRP::BodyInfo_var& other : objects) EXPECT_FALSE(info->_is_equivalent(other.in()));
        objects.push_back(info);
        OpenHRP::BodyInfo_var again = service->getBodyInfo(s.url.c_str());
        EXPECT_TRUE(again->_is_equivalent(info.in())) << "one object per request string";
        // Discards the line of the repeated request, which would otherwise appear in the next
        // spelling's output.
        outputSince(*loader, mark);
    }
    hrp::BodyPtr body(new hrp::Body());
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, ("file://localhost" + dir + "/link/arm.wrl").c_str(),
                                             rootContext(naming.corbaloc())));
    EXPECT_NE(body->link("J6"), nullptr);
    outputSince(*loader, mark);

    touchLater(path, 2);
    // The time was changed through the plain path, while this request goes through the symbolic
    // link and had a cached object before. It must be read again all the same, since the file
    // behind it is a new version.
    OpenHRP::BodyInfo_var newer = service->getBodyInfo(spellings[4].url.c_str());
    EXPECT_EQ(outputSince(*loader, mark), "loading " + spellings[4].url + "\nThe model was successfully loaded ! \n");
    EXPECT_FALSE(newer->_is_equivalent(objects[4].in()));
    CORBA::String_var oldName = objects[0]->name();
    EXPECT_STREQ(oldName.in(), "Ostra3") << "objects of the older version keep answering";
}

// The cache keeps at most modelloader.cache_bytes of data, the least
// recently used load going first; what it let go is read again when asked
// for, and objects over data it let go are let go beyond the same bound.
TEST(ModelLoaderCache, BoundedInBytesLeastRecentlyUsedOut)
{
    NamingService naming;
    ostra::test::RunFolder folder;
    const std::string dir = folder.root();
    const int triangles = 10000;   // 840 000 bytes of data each: two fit the bound, three do not
    for (const char* name : {"a", "b", "c"}) ostra::test::writeFile(dir + "/" + name + ".wrl", meshScene(triangles));
    // Two models make 1 680 000 bytes and fit; a third would bring the sum to 2 520 000.
    auto loader = startLoaderIn(naming, dir, {"modelloader.cache_bytes:2200000"});
    OpenHRP::ModelLoader_var service = serviceIn(naming);
    struct Step
    {
        const char* file;
        bool loads;     // read (not cached)
    };
    // Each load lets the least recently used of the other two go.
    const Step steps[] = {{"a", true}, {"b", true}, {"a", false}, {"c", true}, {"a", false},
                          {"b", true}, {"a", false}, {"c", true}, {"a", false}, {"b", true}};
    std::size_t mark = loader->output().size();
    // The mesh scenes have no Humanoid node, so each real read first fails as a robot model and is
    // then repeated as plain VRML. These lines between "loading" and the success line are part of
    // every read.
    const std::string read = "no Humanoid node in the model\nRetrying to load the file as a standard VRML file\n";
    std::vector<OpenHRP::BodyInfo_var> answers;
    for (const Step& step : steps) {
        const std::string url = std::string(step.file) + ".wrl";
        SCOPED_TRACE(url);
        OpenHRP::BodyInfo_var info = service->getBodyInfo(url.c_str());
        answers.push_back(info);
        EXPECT_EQ(outputSince(*loader, mark),
                  step.loads ? "loading " + url + "\n" + read + "The model was successfully loaded ! \n"
                             : "cache found for " + url + "\n");
        OpenHRP::ShapeInfoSequence_var shapes = info->shapes();
        ASSERT_EQ(shapes->length(), 1u);
        // Nine numbers per triangle, three points of three coordinates: 90 000 here. An answer
        // from the cache must be as complete as a fresh one.
        EXPECT_EQ(shapes[0].vertices.length(), 9u * triangles);
    }
    // An object whose data the cache let go counts against the bound too: b's
    // first one went when c came in; a's stayed cached throughout.
    EXPECT_THROW(CORBA::String_var(answers[1]->url()), CORBA::OBJECT_NOT_EXIST);
    CORBA::String_var first = answers[0]->url();
    EXPECT_STREQ(first.in(), "a.wrl");
    // Steps 0 and 8 both ask for a.wrl. They get the same object although b and c came and went in
    // between.
    EXPECT_TRUE(answers[0]->_is_equivalent(answers[8].in()));
}

const std::string kHumanoid =
    "PROTO Joint [ exposedField MFNode children [] exposedField SFInt32 jointId -1 "
    "exposedField SFString jointType \"rotate\" ] { Group { } }\n"
    "PROTO Segment [ exposedField MFNode children [] exposedField SFFloat mass 1 ] { Group { } }\n"
    "PROTO Humanoid [ exposedField MFNode humanoidBody [] ] { Group { } }\n";

// Files that crashed the loader, exhausted it or had it quote their text:
// each is refused with one line naming line and file, and the service keeps
// serving. Fixtures are written at test time (some are large).
TEST_F(ModelLoaderService, HostileFilesAreRefusedAndTheServiceKeepsServing)
{
    ostra::test::RunFolder folder;
    const std::string dir = folder.root();
    std::string protos;
    for (int i = 0; i < 60000; ++i) protos += "PROTO P" + std::to_string(i) + " [ ] { ";
    ostra::test::writeFile(dir + "/protos.wrl", protos);
    // The first id is the largest 32-bit signed number, where adding one overflows. The second
    // could be counted on from without overflow but would ask for a table of a hundred million
    // joints. Both must be turned down by the range check.
    ostra::test::writeFile(dir + "/big_id.wrl", kHumanoid + "DEF H Humanoid { humanoidBody DEF J Joint {\njointId 2147483647 } }\n");
    ostra::test::writeFile(dir + "/huge_id.wrl", kHumanoid + "DEF H Humanoid { humanoidBody DEF J Joint {\njointId 100000000 } }\n");
    ostra::test::writeFile(dir + "/secret.wrl", "#VRML V2.0 utf8\nTOPSECRET_token_42 { }\n");
    ::chmod((dir + "/secret.wrl").c_str(), 0600);
    ostra::test::writeFile(dir + "/quoted.wrl", kHumanoid + "DEF H Humanoid { humanoidBody DEF J Joint {\nTOPSECRET_field 1 } }\n");
    // Each of f0 to f7 inlines the next file ten times, and f8 holds ten boxes. Nine small files
    // thus describe 10^8 copies of f8 and 10^9 boxes, so the limit has to apply to the expanded
    // tree and not to the size of the files.
    for (int i = 0; i < 9; ++i) {
        std::string text = "Group { children [\n";
        for (int k = 0; k < 10; ++k) text += i < 8 ? "Inline { url \"f" + std::to_string(i + 1) + ".wrl\" }\n" : "Shape { geometry Box { } }\n";
        ostra::test::writeFile(dir + "/f" + std::to_string(i) + ".wrl", text + "] }\n");
    }
    const FailureCase cases[] = {
        {dir + "/protos.wrl", "nodes nested too deeply at line 1 of " + dir + "/protos.wrl"},
        {dir + "/big_id.wrl", "jointId out of range (-1, or 0 to 32767) at line 5 of " + dir + "/big_id.wrl"},
        {dir + "/huge_id.wrl", "jointId out of range (-1, or 0 to 32767) at line 5 of " + dir + "/huge_id.wrl"},
        {dir + "/secret.wrl", "unknown node type at line 2 of " + dir + "/secret.wrl"},
        {dir + "/quoted.wrl", "undefined field at line 5 of " + dir + "/quoted.wrl"},
        {dir + "/f0.wrl", ""},   // the model tree is too large, somewhere down the Inline files
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.url);
        const auto start = std::chrono::steady_clock::now();
        try {
            OpenHRP::BodyInfo_var info = service()->loadBodyInfo(c.url.c_str());
            ADD_FAILURE() << "loaded";
        } catch (const OpenHRP::ModelLoader::ModelLoaderException& e) {
            const std::string description = e.description.in();
            // rfind with position 0 matches at the very start or not at all, so this tests a
            // prefix. The file and line at which the tree becomes too large are left open.
            if (c.description.empty()) EXPECT_EQ(description.rfind("the model tree is too large at line ", 0), 0u) << description;
            else EXPECT_EQ(description, c.description);
            // Both the unknown node type and the undefined field contain this marker. The messages
            // may name the place of an error but must not repeat the file's text.
            EXPECT_EQ(description.find("TOPSECRET"), std::string::npos);
        }
        // A refusal must also come in time; a loader that expanded the whole tree before giving up
        // would fail here.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
        hrp::BodyPtr body(new hrp::Body());
        EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), context())) << "still serving";
    }
}

// Peak memory of the loader process so far [kB].
long peakResidentKb(pid_t pid)
{
    // VmHWM is the highest resident size the process has had and does not fall when memory is
    // freed. Callers must therefore take their readings in order and subtract an earlier one.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Concurrent loads of a large file take about the memory of one load (one
// runs at a time), not one load's worth each.
TEST(ModelLoaderMemory, ConcurrentLoadsAreBounded)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make resident sizes meaningless";
#endif
    NamingService naming;
    auto loader = startLoaderAt(naming);
    ostra::test::RunFolder folder;
    const std::string path = folder.root() + "/large.wrl";
    {
        // A large node the model does not use: all of it is memory of the load alone.
        std::string text = kHumanoid + "DEF H Humanoid { humanoidBody DEF J Joint { } }\n"
                                       "PositionInterpolator { keyValue [\n";
        const int points = 1000000;
        text.reserve(text.size() + points * 22);
        for (int i = 0; i < points; ++i) text += "0.123456 0.234567 0.3,\n";
        ostra::test::writeFile(path, text + "] }\n");
    }
    CosNaming::NamingContext_var cxt = rootContext(naming.corbaloc());
    CORBA::Object_var object = cxt->resolve(loaderName());
    OpenHRP::ModelLoader_var service = OpenHRP::ModelLoader::_narrow(object.in());
    service->clearData();   // a first call, so the broker's own memory is in the base
    const long base = peakResidentKb(loader->pid());
    service->loadBodyInfo(path.c_str());
    // The base was read after a first call, so this is what one load adds to the peak.
    const long single = peakResidentKb(loader->pid()) - base;
    ASSERT_GT(single, 20000) << "the fixture must take memory to load";
    const int concurrent = 4;
    std::vector<std::thread> threads;
    // Counted by several threads at once, hence atomic. The threads also refer to the local
    // service and path, so they are joined before the result is used and the locals go out of
    // scope.
    std::atomic<int> loaded{0};
    for (int i = 0; i < concurrent; ++i)
        threads.emplace_back([&] {
            OpenHRP::BodyInfo_var info = service->loadBodyInfo(path.c_str());
            if (!CORBA::is_nil(info.in())) ++loaded;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(loaded.load(), concurrent);
    const long all = peakResidentKb(loader->pid()) - base;
    std::cout << "peak above base: one load " << single << " kB, " << concurrent << " concurrent " << all << " kB" << std::endl;
    // The peak already contains the single load. If that took 100 000 kB, the four together must
    // stay below 150 000, while four loads side by side would come near 400 000. The margin of a
    // half leaves room for memory the allocator does not reuse at once.
    EXPECT_LT(all, 3 * single / 2);
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), cxt));
}

// One large model asked for under several names takes the memory of one load.
TEST(ModelLoaderMemory, OneFileUnderManyNamesIsKeptOnce)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make resident sizes meaningless";
#endif
    NamingService naming;
    ostra::test::RunFolder folder;
    const std::string dir = folder.root();
    // 300 000 points of 28 bytes make 8 400 000 bytes, about 8203 kB, which is just above the
    // lower limit checked below even if the load needed nothing else.
    ostra::test::writeFile(dir + "/large.wrl", meshScene(100000));
    // The link points at the folder that contains it, so a path through "link" returns to the same
    // file.
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "/link").c_str()), 0);
    auto loader = startLoaderIn(naming, dir, {});
    OpenHRP::ModelLoader_var service = serviceIn(naming);
    service->clearData();   // a first call, so the broker's own memory is in the base
    const long base = peakResidentKb(loader->pid());
    OpenHRP::BodyInfo_var first;
    // The exceptions are caught so that a failed load is reported with its description or
    // exception name; the rest of the test has no meaning without this first measurement.
    try {
        first = service->getBodyInfo((dir + "/large.wrl").c_str());
    } catch (const OpenHRP::ModelLoader::ModelLoaderException& e) {
        FAIL() << e.description.in();
    } catch (const CORBA::Exception& e) {
        FAIL() << e._name();
    }
    const long single = peakResidentKb(loader->pid()) - base;
    ASSERT_GT(single, 8000) << "the fixture must take memory to load";
    std::vector<OpenHRP::BodyInfo_var> kept;
    // Six more spellings, with the first request making the seven names of the printed line.
    for (const std::string& url : std::vector<std::string>{"./large.wrl", "large.wrl", dir + "//large.wrl", dir + "/link/large.wrl",
                                   "file://localhost" + dir + "/./large.wrl", "file:link/./large.wrl"})
        kept.push_back(service->getBodyInfo(url.c_str()));
    const long all = peakResidentKb(loader->pid()) - base;
    std::cout << "peak above base: one name " << single << " kB, seven names " << all << " kB" << std::endl;
    // If one load took 20 000 kB, the six further names together may add less than 5000. A copy
    // per name would add several times the single load.
    EXPECT_LT(all - single, single / 4);
}

// After the naming service loses its data, the loader binds itself again
// within its check interval, as the components do.
TEST(ModelLoaderNaming, BindsAgainAfterTheNamingServiceLostItsData)
{
    NamingService naming;
    // The short interval lets the loader check its binding many times within the five seconds the
    // loop below allows.
    auto loader = startLoader({"-o", "corba.nameservers:" + naming.address(), "-o", "naming.update.interval:0.2"});
    ASSERT_TRUE(loader->waitForOutput("ModelLoader ready\n", kStartTimeout_s)) << loader->describe();
    // The loader keeps running and knows just the address it was started with, so the emptied
    // service has to be found there again.
    naming.restartEmpty();
    CosNaming::NamingContext_var cxt = rootContext(naming.corbaloc());
    bool bound = false;
    // A hundred tries with pauses of 50 ms give about five seconds. NotFound means that the loader
    // has not bound itself yet; another exception is not expected and ends the test.
    for (int i = 0; i < 100 && !bound; ++i) {
        try {
            cxt->resolve(loaderName());
            bound = true;
        } catch (const CosNaming::NamingContext::NotFound&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(bound) << loader->describe();
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), cxt));
    EXPECT_TRUE(loader->waitForOutput("ModelLoader: bound ModelLoader again in the naming service at " + naming.address() + "\n",
                                      5.0, ChildProcess::Stream::Errors))
        << loader->describe();
}

TEST(ModelLoaderClient, NameNotBound)
{
    // A running naming service in which no loader was ever bound.
    NamingService empty;
    hrp::BodyPtr body(new hrp::Body());
    ::testing::internal::CaptureStderr();
    const bool loaded = hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), rootContext(empty.corbaloc()));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    // An unbound name is reported on stderr in full and the function returns false; no exception
    // reaches the caller, unlike with an unreachable naming service in the next test.
    EXPECT_EQ(printed, "ModelLoader not found: Missing Node\nNot Context\n"
                       "CORBA::SystemException raised by ModelLoader: IDL:omg.org/CORBA/INV_OBJREF:1.0\n");
    // A new body has its root link and no other, so one link means that nothing was added.
    EXPECT_EQ(body->numLinks(), 1);
}

TEST(ModelLoaderClient, UnreachableNamingServicePropagates)
{
    const std::string dead = "corbaloc::127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort()) + "/NameService";
    CORBA::Object_var object = orb()->string_to_object(dead.c_str());
    // An ordinary _narrow may contact the server to ask for the type and would then throw here
    // already. The unchecked form makes no call, so the first contact happens inside the function
    // under test.
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_unchecked_narrow(object.in());
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_THROW(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), context), CORBA::TRANSIENT);
}

// The oneway shutdown stops the service as a stop signal does.
TEST(ModelLoaderLifecycle, ShutdownUnbindsAndExitsZero)
{
    NamingService naming;
    auto loader = startLoaderAt(naming);
    CosNaming::NamingContext_var context = rootContext(naming.corbaloc());
    CORBA::Object_var object = context->resolve(loaderName());
    OpenHRP::ModelLoader_var service = OpenHRP::ModelLoader::_narrow(object.in());
    service->shutdown();
    // A oneway call returns without waiting for the server to act, so the end of the process is
    // the sign that the request arrived.
    const int status = loader->wait(10.0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. A loader
    // killed by a signal fails the check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << loader->describe();
    EXPECT_THROW(context->resolve(loaderName()), CosNaming::NamingContext::NotFound);
}

// Objects handed out keep answering, up to a bound: beyond it the oldest one
// no cache entry holds is let go, so repeated loads cannot exhaust memory.
TEST_F(ModelLoaderService, HandedOutObjectsAreBounded)
{
    // This object holds the small arm's cache entry until the first load in the loop replaces it.
    // From then on no cache entry holds it and, being older than those that follow, it goes before
    // them.
    OpenHRP::BodyInfo_var oldest = service()->loadBodyInfo(kSmallArm.c_str());
    // getBodyInfo leaves this object in the cache, and the loop loads just the other model. It is
    // nearly as old as the first one, so its survival comes from its cache entry and not from its
    // age.
    OpenHRP::BodyInfo_var cached = service()->getBodyInfo(kRobotModel.c_str());
    OpenHRP::BodyInfo_var newest;
    for (int i = 0; i < 256; ++i) newest = service()->loadBodyInfo(kSmallArm.c_str());
    EXPECT_THROW(CORBA::String_var(oldest->name()), CORBA::OBJECT_NOT_EXIST);
    CORBA::String_var newestName = newest->name();
    EXPECT_STREQ(newestName.in(), "TestArm");
    CORBA::String_var cachedName = cached->name();
    EXPECT_STREQ(cachedName.in(), "Ostra3") << "a cached object stays";
}

// A stale binding is replaced at start; SIGINT and SIGTERM both unbind and exit 0.
class ModelLoaderLifecycle : public ::testing::TestWithParam<int> {};

TEST_P(ModelLoaderLifecycle, RebindsServesUnbindsExitsZero)
{
    NamingService naming;
    CosNaming::NamingContext_var context = rootContext(naming.corbaloc());
    // The naming context is bound under the loader's name, so the name is taken and leads to an
    // object of another type. The loader must replace that binding rather than give up because the
    // name is in use.
    context->bind(loaderName(), context.in());   // stale: not a loader
    auto loader = startLoaderAt(naming);
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), context));
    // Sends the signal of this run and waits up to ten seconds for the exit.
    const int status = loader->terminate(GetParam(), 10.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << loader->describe();
    // The naming service is still running, so NotFound shows that the loader removed its own name
    // on the way out.
    EXPECT_THROW(context->resolve(loaderName()), CosNaming::NamingContext::NotFound);
}

INSTANTIATE_TEST_SUITE_P(Signals, ModelLoaderLifecycle, ::testing::Values(SIGINT, SIGTERM));

TEST(ModelLoaderCommandLine, FirstNameServerOfAConfigFileAndEndpointOverride)
{
    NamingService naming;
    ostra::test::RunFolder folder;
    const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
    const std::string conf = folder.root() + "/rtc.conf";
    // The first address is alive and the second is not, so a start that succeeds shows that the
    // second is not needed. The last case of the next test has an unused address first and must
    // fail.
    ostra::test::writeFile(conf, "# loader settings\ncorba.nameservers: " + naming.address() + ", " + dead + "\n");
    const int port = ostra::test::freeLoopbackPort();
    auto loader = startLoader({"-f", conf, "-o", "corba.endpoints:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(loader->waitForOutput("ModelLoader ready\n", kStartTimeout_s)) << loader->describe();
    // Connecting to the chosen port shows that the endpoint setting took effect; loading a body
    // through the naming service would work on any port.
    EXPECT_TRUE(ostra::test::waitForListener(port, 1.0));
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), rootContext(naming.corbaloc())));
}

// The status tells two kinds of refusal apart: 2 for a command line or configuration that cannot
// be used, 1 for a naming service in which the loader cannot bind itself.
struct RefusedStart
{
    std::vector<std::string> args;   // "@dead" stands for an unused loopback address
    int status;
    std::string line;               // start of its one line on stderr
};

TEST(ModelLoaderCommandLine, RefusedStartsSayWhyInOneLine)
{
    const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
    const RefusedStart cases[] = {
        {{"-x"}, 2, "ModelLoader: unknown option '-x'"},
        {{"-o"}, 2, "ModelLoader: option -o needs a value"},
        {{"-o", "corba.nameservers"}, 2, "ModelLoader: -o needs key:value, got 'corba.nameservers'"},
        {{"-f", "/no/such/rtc.conf"}, 2, "ModelLoader: cannot read the configuration file /no/such/rtc.conf"},
        {{"-o", "corba.endpoints:127.0.0.1:99999"}, 2, "ModelLoader: corba.endpoints: '127.0.0.1:99999' is not host:port"},
        {{"-o", "corba.nameservers:" + dead + ",127.0.0.1:2809"}, 1,
         "ModelLoader: cannot bind ModelLoader in the naming service at " + dead + ": CORBA::"},
    };
    for (const RefusedStart& c : cases) {
        SCOPED_TRACE(c.line);
        // Uses startLoader and not startLoaderAt, because these processes end without ever
        // printing the ready line.
        auto loader = startLoader(c.args);
        const int status = loader->wait(kStartTimeout_s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << loader->describe();
        // A sanitizer build's report after the loader's own line is not the loader's.
        const std::string errors = ostra::test::withoutSanitizerReport(loader->errors());
        // Compares the beginning alone, since the last case ends in the name of a CORBA exception
        // that the test leaves open.
        EXPECT_EQ(errors.rfind(c.line, 0), 0u) << errors;
        // The first line break must be the last character, which means exactly one complete line.
        // For empty output both sides would be the largest size_t and agree; the prefix check
        // above catches that case.
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
        EXPECT_EQ(loader->output(), "");
    }
}

} // namespace
