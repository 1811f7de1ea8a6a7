// The menu cycle on string streams against recording servants in this
// process: what each key prints, calls and returns.
#include "OperatorMenu.h"
#include "RecordingServices.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using console_test::expectedCalls;
using console_test::menuText;
using console_test::ServiceCall;

const std::string kPrompt = "please type key-> ";
const CORBA::Long kModelId = -42;

class OperatorMenuTest : public ::testing::Test
{
 protected:
  // One ORB and one root POA serve the whole suite. The root POA's manager starts in the holding
  // state, where requests wait instead of being served, so activate() has to run before a test
  // makes a call.
  static void SetUpTestSuite()
  {
    int argc = 0;
    // omniORB reads this table up to the null pair. The endpoint names the loopback address and
    // leaves the port blank, so a free port is picked and parallel runs don't collide.
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
    s_orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    CORBA::Object_var obj = s_orb->resolve_initial_references("RootPOA");
    s_poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = s_poa->the_POAManager();
    manager->activate();
  }
  static void TearDownTestSuite() { s_orb->destroy(); }

  // Activation comes before _this(), which on the root POA would otherwise activate the servant
  // implicitly and make the explicit activate_object() fail. Each _this() returns a reference that
  // the caller owns, and TearDown releases it.
  void SetUp() override
  {
    activate(&m_arm);
    activate(&m_grip);
    activate(&m_recognition);
    m_services.arm = m_arm._this();
    m_services.grip = m_grip._this();
    m_services.recognition = m_recognition._this();
  }
  void TearDown() override
  {
    CORBA::release(m_services.arm);
    CORBA::release(m_services.grip);
    CORBA::release(m_services.recognition);
    for (PortableServer::ObjectId_var& id : m_ids)
      s_poa->deactivate_object(id);
  }

  // One cycle on `keys`; the output of the cycle lands in m_out.
  bool cycle(std::istream& keys)
  {
    // Only the two output texts are reset per cycle. m_key, m_pose and m_joints carry over from
    // one cycle to the next, as does the state of the input stream.
    m_out.str("");
    m_errors.str("");
    const console::ConsoleStreams streams{keys, m_out, m_errors, "DummyPlanner0"};
    return console::runMenuCycle(streams, [this] { return m_services; }, m_key, m_pose, m_joints);
  }

  // Declared ahead of the servants because their initialisers use it. All three share this log, so
  // it shows the order of calls across services.
  console_test::CallLog m_log;
  console_test::RecordingArmService m_arm{m_log};
  console_test::RecordingGripService m_grip{m_log};
  console_test::RecordingRecognitionService m_recognition{m_log, kModelId};
  console::ConsoleServices m_services{};
  std::ostringstream m_out;
  std::ostringstream m_errors;
  CORBA::Long m_key = 0;
  doubleseq m_pose;
  doubleseq m_joints;

 private:
  void activate(PortableServer::ServantBase* servant)
  {
    // The returned id is kept so that TearDown can deactivate the servant before the fixture
    // destroys it.
    m_ids.emplace_back(s_poa->activate_object(servant));
  }
  std::vector<PortableServer::ObjectId_var> m_ids;
  static CORBA::ORB_var s_orb;

 protected:
  static PortableServer::POA_var s_poa;
};

CORBA::ORB_var OperatorMenuTest::s_orb;
PortableServer::POA_var OperatorMenuTest::s_poa;

TEST_F(OperatorMenuTest, KeysOneToEightMakeTheirCallsInOrder)
{
  // One stream and one pair of sequence members for all keys, so that every
  // key has to refill what an earlier key left behind.
  std::istringstream keys("1 2 3 4 5 6 7 8 2 1");
  for (int key : {1, 2, 3, 4, 5, 6, 7, 8, 2, 1})
  {
    EXPECT_TRUE(cycle(keys)) << key;
    EXPECT_EQ(m_log.take(), expectedCalls(key)) << key;
    // Only key 8 prints something after the prompt: the model id, here "-42" and a newline.
    const std::string printed = key == 8 ? std::to_string(kModelId) + "\n" : "";
    EXPECT_EQ(m_out.str(), menuText() + kPrompt + printed) << key;
    EXPECT_EQ(m_key, key);
  }
}

TEST_F(OperatorMenuTest, KeyNineForwardsTheIdUnchanged)
{
  // 7 and -2 lie outside the printed choices 0 to 3 and must still reach the service.
  for (CORBA::Long id : {7, -2, 0, 3})
  {
    std::istringstream keys("9\n" + std::to_string(id) + "\n");
    EXPECT_TRUE(cycle(keys)) << id;
    EXPECT_EQ(m_log.take(), (std::vector<ServiceCall>{{"setModelID", {}, double(id)}})) << id;
    EXPECT_EQ(m_out.str(), menuText() + kPrompt +
                               "0:square  1:hexagon  2:concave  3:convex\ninput markerID -> ");
  }
}

TEST_F(OperatorMenuTest, KeyNineWithAnUnreadableIdSkipsTheCallAndLeavesInputFailed)
{
  // With "9 x 4" the key is read, then x fails as an id. That cycle still returns true, but the
  // stream stays failed, so the next one returns false and never gets to the 4.
  for (const char* text : {"9 x 4", "9"})
  {
    std::istringstream keys(text);
    EXPECT_TRUE(cycle(keys)) << text;
    EXPECT_FALSE(cycle(keys)) << text;
    EXPECT_TRUE(m_log.take().empty()) << text;
  }
}

TEST_F(OperatorMenuTest, KeysOutsideOneToNineMakeNoCall)
{
  // The first four texts are readable numbers out of range; the rest give no number at all. Menu
  // and prompt are printed in both cases.
  for (const char* text : {"0", "10", "-1", "2147483647", "abc", "x4", "", "   \n"})
  {
    std::istringstream keys(text);
    EXPECT_FALSE(cycle(keys)) << '"' << text << '"';
    EXPECT_TRUE(m_log.take().empty()) << '"' << text << '"';
    EXPECT_EQ(m_out.str(), menuText() + kPrompt);
  }
}

TEST_F(OperatorMenuTest, KeysTypedAheadAreTakenOnePerCycle)
{
  std::istringstream keys("4 6\n7");
  EXPECT_TRUE(cycle(keys));
  EXPECT_EQ(m_log.take(), expectedCalls(4));
  EXPECT_TRUE(cycle(keys));
  EXPECT_EQ(m_log.take(), expectedCalls(6));
  EXPECT_TRUE(cycle(keys));
  EXPECT_EQ(m_log.take(), expectedCalls(7));
  EXPECT_FALSE(cycle(keys));
}

TEST_F(OperatorMenuTest, AFailedReadIsNeverForgotten)
{
  // Reading "abc" sets the stream's fail state and nothing clears it, so the valid keys 4 and 6
  // behind it stay unread however often the cycle runs.
  std::istringstream keys("4 abc 4 6");
  EXPECT_TRUE(cycle(keys));
  EXPECT_EQ(m_log.take(), expectedCalls(4));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(cycle(keys));
  EXPECT_TRUE(m_log.take().empty());
}

TEST_F(OperatorMenuTest, EndOfInputAfterAKeyMakesNoCall)
{
  // Reading the last "6" reaches the end of input without failing, so its call is still made; only
  // the next read fails.
  std::istringstream keys("6");
  EXPECT_TRUE(cycle(keys));
  EXPECT_EQ(m_log.take(), expectedCalls(6));
  EXPECT_FALSE(cycle(keys));
  EXPECT_TRUE(m_log.take().empty());
}

TEST_F(OperatorMenuTest, AKeyOfAnUnconnectedPortMakesNoCallAndSaysWhich)
{
  const console::ConsoleServices connected = m_services;
  // Each services entry lists recognition, arm and grip in that order, with one of them nil. For
  // "9 3" the expected output ends at the key prompt, so the port is checked before the marker
  // question is printed.
  const struct
  {
    const char* keys;
    console::ConsoleServices services;
    const char* port;
  } cases[] = {
      {"1", {connected.recognition, RelativePositionControlService::_nil(), connected.grip},
       "RelativePositionControlService"},
      {"4", {connected.recognition, RelativePositionControlService::_nil(), connected.grip},
       "RelativePositionControlService"},
      {"7", {connected.recognition, connected.arm, GripService::_nil()}, "GripService"},
      {"8", {RecognitionService::_nil(), connected.arm, connected.grip}, "recognition_service"},
      {"9 3", {RecognitionService::_nil(), connected.arm, connected.grip}, "recognition_service"},
  };
  for (const auto& c : cases)
  {
    m_services = c.services;
    std::istringstream keys(c.keys);
    EXPECT_FALSE(cycle(keys)) << c.keys;
    EXPECT_TRUE(m_log.take().empty()) << c.keys;
    EXPECT_EQ(m_errors.str(), std::string("DummyPlanner0: port ") + c.port + " is not connected\n");
    EXPECT_EQ(m_out.str(), menuText() + kPrompt) << c.keys;
  }
  // TearDown releases whatever m_services holds, so the references from SetUp must be back in
  // place.
  m_services = connected;
}

TEST_F(OperatorMenuTest, AnUnreachableServerRaisesOutOfTheCycle)
{
  console_test::RecordingGripService gone(m_log);
  PortableServer::ObjectId_var id = s_poa->activate_object(&gone);
  // The reference outlives the deactivation of its object, so a call through it finds no servant
  // and raises a system exception.
  GripService_var ref = gone._this();
  s_poa->deactivate_object(id);
  const console::ConsoleServices connected = m_services;
  // in() only lends the reference and ref still releases it. m_services is therefore restored
  // below, or TearDown would release this one a second time.
  m_services.grip = ref.in();
  std::istringstream keys("6");
  EXPECT_THROW(cycle(keys), CORBA::SystemException);
  m_services = connected;
}
}  // namespace
