// getNameServer and ModelLoad with the test process's own manager, a real
// naming service and the model loader service in a child process.
#include "ModelLoad.h"

#include <rtm/Manager.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ostra::test::ChildProcess;
using ostra::test::NamingService;
using ostra::test::PeerHost;

// The path is passed to the loader as it stands and opened in the child process, which works
// because both processes share this file system.
const std::string kRobotModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";

// All tests share one loader process and one empty naming service. What a test varies is the
// corba.nameservers property of the process-wide manager, so each test sets it before its first
// call and TearDown puts the saved value back.
class ModelLoadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PeerHost& host = PeerHost::instance();
        live_ = host.naming().address();
        original_ = RTC::Manager::instance().getConfig().getProperty("corba.nameservers");
        // The child gets the live naming service on its command line, so it registers there
        // whatever this process's own property says.
        loader_ = new ChildProcess({ostra::test::modelLoaderBinary(), "-o", "corba.nameservers:" + live_});
        // Without this wait a test could look the loader up while the child is still starting.
        ASSERT_TRUE(loader_->waitForOutput("ModelLoader ready\n", 20.0)) << loader_->describe();
        empty_ = new NamingService();   // reachable, but no loader bound in it
        // Only an address is made here; no server is started on that port.
        dead_ = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
    }
    static void TearDownTestSuite()
    {
        // If the readiness assertion failed, empty_ is still null here, and deleting null does
        // nothing.
        delete loader_;
        delete empty_;
    }
    void TearDown() override { setNameServers(original_); }

    static void setNameServers(const std::string& value)
    {
        RTC::Manager::instance().getConfig().setProperty("corba.nameservers", value);
    }

    // ModelLoad's result and everything it wrote on stderr.
    static bool load(boost::intrusive_ptr<hrp::Body>& body, const std::string& url, std::string& printed)
    {
        ::testing::internal::CaptureStderr();
        const bool loaded = ModelLoad(body, url);
        printed = ::testing::internal::GetCapturedStderr();
        return loaded;
    }

    static ChildProcess* loader_;
    static NamingService* empty_;
    static std::string live_, dead_, original_;
};

ChildProcess* ModelLoadTest::loader_ = nullptr;
NamingService* ModelLoadTest::empty_ = nullptr;
std::string ModelLoadTest::live_, ModelLoadTest::dead_, ModelLoadTest::original_;

TEST_F(ModelLoadTest, LoadsTheModelAndSaysSo)
{
    setNameServers(live_);
    boost::intrusive_ptr<hrp::Body> body;
    std::string printed;
    ASSERT_TRUE(load(body, kRobotModel, printed));
    // Comparing the whole text also proves that a successful load prints nothing else on stderr.
    EXPECT_EQ(printed, "[ModelLoad]: loaded model[" + kRobotModel + "]\n");
    ASSERT_TRUE(body);
    // numJoints is the largest jointId plus one, so 9 means that the highest id is 8, not that the
    // tree has nine links.
    EXPECT_EQ(body->numJoints(), 9);
    EXPECT_NE(body->link("BASE"), nullptr);
    EXPECT_NE(body->link("J6"), nullptr);
    EXPECT_NE(body->sensor<hrp::VisionSensor>(0), nullptr);

    boost::intrusive_ptr<hrp::Body> other;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ModelLoad(other, kRobotModel.c_str())) << "the const char* form";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ModelLoad]: loaded model[" + kRobotModel + "]\n");
}

struct NameServerCase
{
    std::string value;   // "live", "empty" (no loader bound) and "dead" stand for the addresses
    bool loaded;
};

// The pairs matter most: "live,dead" loads although the second address is unreachable, and
// "empty,live" fails although the second one has the loader, so there is no fallback along the
// list.
TEST_F(ModelLoadTest, OnlyTheFirstNameServerIsUsed)
{
    const NameServerCase cases[] = {
        {"live", true}, {"live,empty", true}, {"empty,live", false}, {"live,dead", true}, {"empty", false}};
    for (const NameServerCase& c : cases) {
        std::string value = c.value;
        // Turns the words into addresses, so "live,empty" becomes two addresses joined by a comma.
        // The inner loop searches from the start until the word is gone, so an address must not
        // contain the word it replaces.
        for (const auto& [word, address] :
             std::vector<std::pair<std::string, std::string> >{{"live", live_}, {"empty", empty_->address()}, {"dead", dead_}})
            for (std::string::size_type at; (at = value.find(word)) != std::string::npos;)
                value.replace(at, word.size(), address);
        SCOPED_TRACE(c.value + " = " + value);
        setNameServers(value);
        boost::intrusive_ptr<hrp::Body> body;
        std::string printed;
        EXPECT_EQ(load(body, kRobotModel, printed), c.loaded) << printed;
        const std::string last = (c.loaded ? "[ModelLoad]: loaded model[" : "[ModelLoad]: failed to load model[") +
                                 kRobotModel + "]\n";
        // The sizes are unsigned: with a shorter text the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(printed.size(), last.size());
        EXPECT_EQ(printed.substr(printed.size() - last.size()), last);
        if (!c.loaded) {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(printed.rfind("ModelLoader not found: ", 0), 0u) << printed;
        }
    }
}

// An unreachable server differs from a reachable one without a loader: the exception leaves
// ModelLoad instead of becoming false, and the live second address does not help. ModelLoad is
// called directly because an exception passing through load would leave the stderr capture open.
TEST_F(ModelLoadTest, UnreachableFirstNameServerRaises)
{
    setNameServers(dead_ + "," + live_);
    boost::intrusive_ptr<hrp::Body> body;
    EXPECT_THROW(ModelLoad(body, kRobotModel), CORBA::TRANSIENT);
}

struct FailedUrlCase
{
    std::string url;
    std::string loaderLine;   // what the loader client prints before the failure line
};

// The first two urls are refused by the loader; the third fails later, when forward kinematics
// meets a pose that is not finite.
TEST_F(ModelLoadTest, FailuresGiveTheFailureLineAndAnEmptyBody)
{
    setNameServers(live_);
    const std::string directory = std::string(OSTRA_SOURCE_DIR) + "/model";
    // The robot with two fixed links whose translations are finite but add up beyond the double range.
    ostra::test::RunFolder folder;
    const std::string far = folder.root() + "/far.wrl";
    std::string model = ostra::test::readFile(kRobotModel);
    const std::string flange = "# Arm mounting flange";
    // Needed before the replace, which throws when given npos as its position.
    ASSERT_NE(model.find(flange), std::string::npos);
    // Each translation fits a double, whose largest value is about 1.797e308, but the sum 3.4e308
    // becomes infinite. FAR is therefore still finite and FARTHER is the joint named in the
    // message. The closing "#" keeps the rest of the original comment line a comment.
    model.replace(model.find(flange), flange.size(),
                  "DEF FAR Joint { jointType \"fixed\" translation 1.7e308 0 0 children DEF FARTHER Joint { "
                  "jointType \"fixed\" translation 1.7e308 0 0 } }\n#");
    ostra::test::writeFile(far, model);
    const FailedUrlCase cases[] = {
        {"/no/such/file.wrl", "ModelLoaderException : /no/such/file.wrl cannot be found.\n"},
        {directory, "ModelLoaderException : " + directory + " is not a regular file.\n"},
        {far, "joint FARTHER of model Ostra3 has a non-finite pose in forward kinematics\n"},
    };
    for (const FailedUrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        boost::intrusive_ptr<hrp::Body> body;
        std::string printed;
        EXPECT_FALSE(load(body, c.url, printed));
        EXPECT_EQ(printed, c.loaderLine + "[ModelLoad]: failed to load model[" + c.url + "]\n");
        ASSERT_TRUE(body);
        // One link and no joints is what the Body constructor gives, so nothing of the failed
        // model has reached the caller.
        EXPECT_EQ(body->numLinks(), 1) << "the empty body of this call";
        EXPECT_EQ(body->numJoints(), 0);
    }
}

TEST_F(ModelLoadTest, EveryCallGivesAFreshBody)
{
    setNameServers(live_);
    // Every body stays referenced here, so no new body can reuse an old address.
    std::vector<boost::intrusive_ptr<hrp::Body> > seen;
    boost::intrusive_ptr<hrp::Body> body;
    // The order covers a failure after a success, a success after a failure and two successes in a
    // row, all through the same body pointer.
    const std::string urls[] = {kRobotModel, "/no/such/file.wrl", kRobotModel, kRobotModel, "/no/such/file.wrl"};
    for (const std::string& url : urls) {
        std::string printed;
        const bool loaded = load(body, url, printed);
        ASSERT_TRUE(body);
        for (const auto& old : seen) EXPECT_NE(body.get(), old.get()) << url;
        EXPECT_EQ(loaded, url == kRobotModel);
        // A failed call must also drop the previous model: its body has only the unnamed root, so
        // BASE is not found.
        EXPECT_EQ(body->link("BASE") != nullptr, loaded);
        seen.push_back(body);
    }
    EXPECT_NE(seen[0]->link("BASE"), nullptr) << "an earlier body is not touched by later calls";
}

TEST_F(ModelLoadTest, NameServerRootContextIsTheFirstOne)
{
    setNameServers(live_ + "," + dead_);
    CosNaming::NamingContext_var context = getNameServer();
    ASSERT_FALSE(CORBA::is_nil(context.in()));
    CosNaming::Name name;
    name.length(1);
    // The name component takes ownership of the duplicated strings and frees them.
    name[0].id = CORBA::string_dup("ModelLoader");
    name[0].kind = CORBA::string_dup("");
    // resolve raises an exception for an unbound name, so this also fails if the context is not
    // the live server's root.
    CORBA::Object_var loader = context->resolve(name);
    EXPECT_FALSE(CORBA::is_nil(loader.in()));
}

} // namespace
