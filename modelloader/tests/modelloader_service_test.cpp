// The model loader service in its own process, through a real naming service:
// the body built through it equals the one read directly, failures come back
// as one line, and the process binds, serves and unbinds as it should.
#include <hrpModel/ModelLoaderUtil.h>
#include <hrpModel/VrmlBodyLoader.h>
#include <hrpVrml/ModelReader.h>
#include <ModelService/BodyInfoConversion.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/RunFolder.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using ostra::test::ChildProcess;
using ostra::test::NamingService;

const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
const std::string kSmallArm = std::string(VRML_TEST_DATA) + "/small_arm.wrl";
const double kStartTimeout_s = 20.0;

CORBA::ORB_ptr orb()
{
    static CORBA::ORB_var instance = [] {
        int argc = 1;
        char name[] = "modelloader_service_test";
        char* argv[] = {name, nullptr};
        const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"},
                                    {"clientCallTimeOutPeriod", "10000"},
                                    {"clientConnectTimeOutPeriod", "2000"},
                                    {nullptr, nullptr}};
        return CORBA::ORB_init(argc, argv, "omniORB4", options);
    }();
    return instance.in();
}

CosNaming::NamingContext_var rootContext(const std::string& corbaloc)
{
    CORBA::Object_var object = orb()->string_to_object(corbaloc.c_str());
    return CosNaming::NamingContext::_narrow(object.in());
}

CosNaming::Name loaderName()
{
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup("ModelLoader");
    name[0].kind = CORBA::string_dup("");
    return name;
}

std::unique_ptr<ChildProcess> startLoader(std::vector<std::string> args)
{
    args.insert(args.begin(), ostra::test::modelLoaderBinary());
    return std::make_unique<ChildProcess>(args);
}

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
    ASSERT_EQ(a.numLinks(), b.numLinks());
    EXPECT_EQ(a.numJoints(), b.numJoints());
    for (int i = 0; i < a.numLinks(); ++i) {
        const hrp::Link& x = *a.link(i);
        const hrp::Link& y = *b.link(i);
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.parent ? x.parent->index : -1, y.parent ? y.parent->index : -1);
        EXPECT_EQ(x.jointId, y.jointId);
        EXPECT_EQ(x.jointType, y.jointType);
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
            ASSERT_EQ(x == nullptr, y == nullptr);
            if (!x) continue;
            EXPECT_EQ(x->name, y->name);
            EXPECT_EQ(x->link->index, y->link->index);
            EXPECT_EQ(x->localPos, y->localPos);
            EXPECT_EQ(x->localR, y->localR);
        }
    }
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

class ModelLoaderService : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        naming_ = new NamingService();
        loader_ = startLoaderAt(*naming_).release();
    }
    static void TearDownTestSuite()
    {
        delete loader_;
        delete naming_;
    }
    static CosNaming::NamingContext_var context() { return rootContext(naming_->corbaloc()); }
    static ModelService::ModelLoader_var service()
    {
        CORBA::Object_var object = context()->resolve(loaderName());
        return ModelService::ModelLoader::_narrow(object.in());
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
        ASSERT_TRUE(hrp::loadBodyFromModelLoader(viaService, path.c_str(), context()));
        hrp::BodyPtr direct(new hrp::Body());
        std::string error;
        ASSERT_TRUE(hrp::loadBodyFromVrmlFile(direct, path, &error)) << error;
        expectSameBody(*viaService, *direct);
    }
}

TEST_F(ModelLoaderService, GeometryOnRequestSurvivesTheWire)
{
    ModelService::BodyInfo_var info = service()->loadBodyInfo(kSmallArm.c_str(), true);
    hrp::ModelDescription remote, local;
    ModelService::fromBodyInfo(info.in(), remote);
    std::string error;
    ASSERT_TRUE(hrp::readModelFile(kSmallArm, local, &error, true)) << error;
    ASSERT_EQ(remote.links.size(), local.links.size());
    for (std::size_t i = 0; i < local.links.size(); ++i) {
        ASSERT_EQ(remote.links[i].shapes.size(), local.links[i].shapes.size());
        for (std::size_t k = 0; k < local.links[i].shapes.size(); ++k) {
            const hrp::ShapeDescription& r = remote.links[i].shapes[k];
            const hrp::ShapeDescription& l = local.links[i].shapes[k];
            EXPECT_EQ(r.primitive, l.primitive);
            EXPECT_EQ(r.parameters, l.parameters);
            EXPECT_EQ(r.linear, l.linear);
            EXPECT_EQ(r.translation, l.translation);
            EXPECT_EQ(r.diffuseColor, l.diffuseColor);
        }
    }
    ModelService::BodyInfo_var bare = service()->loadBodyInfo(kSmallArm.c_str(), false);
    for (CORBA::ULong i = 0; i < bare->links.length(); ++i) EXPECT_EQ(bare->links[i].shapes.length(), 0u);
}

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
        {directory, directory + " is not a regular file."},
        {broken, broken + ":3:1: unterminated Group node"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            ModelService::BodyInfo_var info = service()->loadBodyInfo(c.url.c_str(), false);
            ADD_FAILURE() << "loaded";
        } catch (const ModelService::ModelLoaderException& e) {
            EXPECT_EQ(std::string(e.description.in()), c.description);
        }
        EXPECT_TRUE(loader_->waitForOutput("ModelLoader: " + c.description + "\n", 5.0, ChildProcess::Stream::Errors))
            << loader_->describe();

        hrp::BodyPtr body(new hrp::Body());
        body->setName("before");
        hrp::Link* root = body->rootLink();
        ::testing::internal::CaptureStderr();
        const bool loaded = hrp::loadBodyFromModelLoader(body, c.url.c_str(), context());
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_EQ(printed, "ModelLoaderException : " + c.description + "\n");
        EXPECT_EQ(body->name(), "before");
        EXPECT_EQ(body->rootLink(), root);
    }
}

TEST_F(ModelLoaderService, ReadsTheFileAfreshOnEveryCall)
{
    ostra::test::RunFolder folder;
    const std::string path = folder.root() + "/changing.wrl";
    const std::string proto =
        "PROTO Joint [ exposedField MFNode children [] exposedField SFString jointType \"fixed\" ] { Group { } }\n";
    ostra::test::writeFile(path, proto + "DEF FIRST Joint { }\n");
    hrp::BodyPtr body(new hrp::Body());
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, path.c_str(), context()));
    EXPECT_NE(body->link("FIRST"), nullptr);
    ostra::test::writeFile(path, proto + "DEF SECOND Joint { }\n");
    ASSERT_TRUE(hrp::loadBodyFromModelLoader(body, path.c_str(), context()));
    EXPECT_EQ(body->link("FIRST"), nullptr);
    EXPECT_NE(body->link("SECOND"), nullptr);
}

TEST(ModelLoaderClient, NameNotBound)
{
    NamingService empty;
    hrp::BodyPtr body(new hrp::Body());
    ::testing::internal::CaptureStderr();
    const bool loaded = hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), rootContext(empty.corbaloc()));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(printed.rfind("ModelLoader not found: ", 0), 0u) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";
    EXPECT_EQ(body->numLinks(), 1);
}

TEST(ModelLoaderClient, UnreachableNamingServicePropagates)
{
    const std::string dead = "corbaloc::127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort()) + "/NameService";
    CORBA::Object_var object = orb()->string_to_object(dead.c_str());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_unchecked_narrow(object.in());
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_THROW(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), context), CORBA::TRANSIENT);
}

// A stale binding is replaced at start; SIGINT and SIGTERM both unbind and exit 0.
class ModelLoaderLifecycle : public ::testing::TestWithParam<int> {};

TEST_P(ModelLoaderLifecycle, RebindsServesUnbindsExitsZero)
{
    NamingService naming;
    CosNaming::NamingContext_var context = rootContext(naming.corbaloc());
    context->bind(loaderName(), context.in());   // stale: not a loader
    auto loader = startLoaderAt(naming);
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), context));
    const int status = loader->terminate(GetParam(), 10.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << loader->describe();
    EXPECT_THROW(context->resolve(loaderName()), CosNaming::NamingContext::NotFound);
}

INSTANTIATE_TEST_SUITE_P(Signals, ModelLoaderLifecycle, ::testing::Values(SIGINT, SIGTERM));

TEST(ModelLoaderCommandLine, FirstNameServerOfAConfigFileAndEndpointOverride)
{
    NamingService naming;
    ostra::test::RunFolder folder;
    const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
    const std::string conf = folder.root() + "/rtc.conf";
    ostra::test::writeFile(conf, "# loader settings\ncorba.nameservers: " + naming.address() + ", " + dead + "\n");
    const int port = ostra::test::freeLoopbackPort();
    auto loader = startLoader({"-f", conf, "-o", "corba.endpoints:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(loader->waitForOutput("ModelLoader ready\n", kStartTimeout_s)) << loader->describe();
    EXPECT_TRUE(ostra::test::waitForListener(port, 1.0));
    hrp::BodyPtr body(new hrp::Body());
    EXPECT_TRUE(hrp::loadBodyFromModelLoader(body, kRobotModel.c_str(), rootContext(naming.corbaloc())));
}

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
        auto loader = startLoader(c.args);
        const int status = loader->wait(kStartTimeout_s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << loader->describe();
        const std::string errors = loader->errors();
        EXPECT_EQ(errors.rfind(c.line, 0), 0u) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
        EXPECT_EQ(loader->output(), "");
    }
}

} // namespace
