// Brimmel as a real process, its standard input a pipe, its three consumer
// ports wired to recording servants served by a peer component in this
// process.
#include "RecordingServices.h"

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>
#include <testing/Text.h>

#include <rtctl/RtcClient.h>

#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{
using console_test::CallLog;
using console_test::expectedCalls;
using console_test::menuText;
using console_test::ServiceCall;
using ostra::test::occurrences;
using rtctl::RtcClient;

const std::string kPrompt = "please type key-> ";
// Negative, so the transcript check for key 8 covers the sign as well.
const CORBA::Long kModelId = -42;

// Serves the three interfaces on ports named like the console's, with the
// console's instance and type names, so a plain connection pairs them.
class ServicePeer : public RTC::DataFlowComponentBase
{
 public:
  explicit ServicePeer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_recognitionPort("recognition_service"),
        m_armPort("RelativePositionControlService"),
        m_gripPort("GripService")
  {
  }
  RTC::ReturnCode_t onInitialize() override
  {
    m_recognitionPort.registerProvider("recognition_service", "RecognitionService", m_recognition);
    m_armPort.registerProvider("RelativePositionControlService", "RelativePositionControlService",
                               m_arm);
    m_gripPort.registerProvider("GripService", "GripService", m_grip);
    addPort(m_recognitionPort);
    addPort(m_armPort);
    addPort(m_gripPort);
    return RTC::RTC_OK;
  }


  // Declared before the servants, which hold references to it: members are destroyed in reverse
  // order, so the log goes last.
  CallLog log;

 private:
  console_test::RecordingRecognitionService m_recognition{log, kModelId};
  console_test::RecordingArmService m_arm{log};
  console_test::RecordingGripService m_grip{log};
  RTC::CorbaPort m_recognitionPort;
  RTC::CorbaPort m_armPort;
  RTC::CorbaPort m_gripPort;
};

// Drives the console from outside: text goes in through the pipe, and the results are read from
// the child's output, the component state and the peer's log. A test calls start, then activate,
// then type or typeFailing; the wait helpers poll because the console runs in another process.
class ConsoleProcessTest : public ::testing::Test
{
 protected:
  // Starts Brimmel; `wired` connects its ports to a fresh ServicePeer.
  void start(bool wired)
  {
    ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
    ostra::test::ChildOptions options;
    // Gives the test a writable end of the child's standard input, which input() and closeInput()
    // need.
    options.stdin_pipe = true;
    // An empty configuration file keeps local settings out, and the option points the child at
    // this process's naming service so both sides can find each other.
    m_console = std::make_unique<ostra::test::ChildProcess>(
        std::vector<std::string>{ostra::test::brimmelBinary(), "-f", "/dev/null", "-o",
                                 "corba.nameservers:" + host.naming().address()},
        options);
    // The line is printed inside onInitialize, so it shows only that the ports were added; the
    // component may not be registered by name yet, hence the second wait below.
    ASSERT_TRUE(m_console->waitForOutput("---------- on Initialize ----------", 30))
        << m_console->describe();
    RtcClient client(host.orb(), host.naming().address());
    m_planner = ostra::test::waitForComponent(client, "DummyPlanner0");
    ASSERT_FALSE(CORBA::is_nil(m_planner)) << m_console->describe();
    if (wired)
    {
      m_peer = host.create<ServicePeer>("ServicePeer");
      RTC::RTObject_var peer_ref = m_peer->getObjRef();
      for (const char* port : {"recognition_service", "RelativePositionControlService", "GripService"})
        ostra::test::connectPorts(m_planner, port, peer_ref, port);
      // Its providers answer only while it is active.
      ASSERT_EQ(RtcClient::activate(peer_ref), RTC::RTC_OK);
    }
  }

  void TearDown() override
  {
    // Null when the test failed before the child was created.
    if (m_console)
    {
      // The console may be blocked reading a key; end of input lets that read return before the
      // process is asked to terminate.
      m_console->closeInput();
      m_console->terminate();
    }
    // Runs after the console is stopped, so it cannot call a peer that is going away.
    for (ServicePeer* peer : {m_peer, m_other_peer})
    {
      if (peer == nullptr)
        continue;
      RTC::RTObject_var peer_ref = peer->getObjRef();
      RtcClient::exit(peer_ref);
    }
  }

  // Activates the console and waits for the prompt of its first cycle.
  void activate()
  {
    // Output accumulates over the whole test, so the prompts are counted before activating and one
    // more is awaited.
    const size_t prompts = promptCount();
    ASSERT_EQ(RtcClient::activate(m_planner), RTC::RTC_OK);
    ASSERT_TRUE(waitForPrompts(prompts + 1)) << m_console->describe();
  }

  size_t promptCount() const { return occurrences(m_console->output(), kPrompt); }
  bool waitForPrompts(size_t n)
  {
    return ostra::test::eventually([&] { return promptCount() >= n; }, 10.0);
  }
  bool waitForError()
  {
    return ostra::test::eventually([&] { return RtcClient::state(m_planner) == RTC::ERROR_STATE; }, 10.0);
  }

  // Types `text`, then waits until `cycles` more prompts have appeared.
  void type(const std::string& text, size_t cycles)
  {
    // Counted before the text is sent, or a quick answer could already be in the baseline. The
    // next prompt appears only after the previous cycle returned, so once it is seen the calls of
    // the typed key are in the log.
    const size_t prompts = promptCount();
    m_console->input(text);
    ASSERT_TRUE(waitForPrompts(prompts + cycles)) << m_console->describe();
  }

  // Types `text`, which must end the cycle with the error result, then resets.
  void typeFailing(const std::string& text)
  {
    // A failing cycle brings no new prompt, so the component state is awaited instead. The reset
    // leaves the console inactive; the caller must activate it again before typing more.
    m_console->input(text);
    ASSERT_TRUE(waitForError()) << text << m_console->describe();
    ASSERT_EQ(RtcClient::reset(m_planner), RTC::RTC_OK);
    EXPECT_EQ(RtcClient::state(m_planner), RTC::INACTIVE_STATE);
  }

  std::unique_ptr<ostra::test::ChildProcess> m_console;
  RTC::RTObject_var m_planner;
  ServicePeer* m_peer = nullptr;
  ServicePeer* m_other_peer = nullptr;
};

TEST_F(ConsoleProcessTest, RegistersItsProfileAndConsumerPortsInOrder)
{
  start(false);
  RTC::ComponentProfile_var profile = m_planner->get_component_profile();
  EXPECT_STREQ(profile->type_name, "DummyPlanner");
  EXPECT_STREQ(profile->category, "test");
  const struct
  {
    const char* port;
    const char* instance_name;
    const char* type_name;
  } expected[] = {
      {"DummyPlanner0.recognition_service", "recognition_service", "RecognitionService"},
      {"DummyPlanner0.RelativePositionControlService", "RelativePositionControlService",
       "RelativePositionControlService"},
      {"DummyPlanner0.GripService", "GripService", "GripService"},
  };
  // Fatal, because the loop indexes three entries.
  ASSERT_EQ(profile->port_profiles.length(), 3u);
  for (CORBA::ULong i = 0; i < 3; ++i)
  {
    const RTC::PortProfile& port = profile->port_profiles[i];
    EXPECT_STREQ(port.name, expected[i].port);
    ASSERT_EQ(port.interfaces.length(), 1u);
    EXPECT_STREQ(port.interfaces[0].instance_name, expected[i].instance_name);
    EXPECT_STREQ(port.interfaces[0].type_name, expected[i].type_name);
    // REQUIRED marks the consumer side of an interface; a provider would report PROVIDED.
    EXPECT_EQ(port.interfaces[0].polarity, RTC::REQUIRED);
  }
}

TEST_F(ConsoleProcessTest, KeysOneToNineMakeTheirCalls)
{
  start(true);
  activate();
  // Keys 2 and 3 come back at the end to show that the pose is refilled each time: both write the
  // same sequence, with 153.5 and 103.5 as the last value.
  for (int key : {1, 2, 3, 4, 5, 6, 7, 8, 2, 3})
  {
    type(std::to_string(key) + "\n", 1);
    // take() empties the log, so each key is compared with its own calls alone.
    EXPECT_EQ(m_peer->log.take(), expectedCalls(key)) << key;
  }
  for (CORBA::Long id : {7, -2})
  {
    // Key and id are read within one cycle, so the two lines bring only one new prompt.
    type("9\n" + std::to_string(id) + "\n", 1);
    EXPECT_EQ(m_peer->log.take(), (std::vector<ServiceCall>{{"setModelID", {}, double(id)}}));
  }
  // A pipe does not echo what is typed, so each prompt is followed directly by the key's output or
  // by the next menu.
  const std::string cycle = menuText() + kPrompt;
  std::string transcript = "---------- on Initialize ----------\n---------- on Activated ----------\n";
  for (int key : {1, 2, 3, 4, 5, 6, 7, 8, 2, 3})
    transcript += cycle + (key == 8 ? std::to_string(kModelId) + "\n" : "");
  for (int i = 0; i < 2; ++i)
    transcript += cycle + "0:square  1:hexagon  2:concave  3:convex\ninput markerID -> ";
  // Ten keys and two marker ids make twelve finished cycles; the extra one is the menu now waiting
  // for input.
  EXPECT_EQ(m_console->output(), transcript + cycle);
  EXPECT_EQ(RtcClient::state(m_planner), RTC::ACTIVE_STATE);
}

TEST_F(ConsoleProcessTest, KeysTypedAheadAreTakenOnePerCycle)
{
  start(true);
  activate();
  // Two prompts are awaited because the 6 left in the stream is taken by the next cycle without
  // further typing.
  type("4 6\n", 2);
  EXPECT_EQ(m_peer->log.take(), (std::vector<ServiceCall>{{"stop", {}, 0}, {"Open", {}, 0}}));
  // One menu from the activation, one after key 4 and one after key 6.
  EXPECT_EQ(occurrences(m_console->output(), menuText() + kPrompt), 3u);
}

TEST_F(ConsoleProcessTest, OtherKeysMakeNoCallAndEndInError)
{
  start(true);
  activate();
  // 0 and 10 lie just outside the valid range on either side, and -1 covers a negative number.
  for (const char* key : {"0\n", "10\n", "-1\n"})
  {
    typeFailing(key);
    EXPECT_TRUE(m_peer->log.take().empty()) << key;
    // Brings the console back to a waiting prompt, for the next key in the list or for the text
    // after the loop.
    activate();
  }
  typeFailing("abc\n");
  // The input stays failed: every later activation errs at once, even with
  // a valid key typed.
  m_console->input("4\n");
  for (int i = 0; i < 2; ++i)
  {
    const size_t prompts = promptCount();
    ASSERT_EQ(RtcClient::activate(m_planner), RTC::RTC_OK);
    ASSERT_TRUE(waitForError());
    // The menu is printed before the read fails, so each activation adds exactly one prompt even
    // though no key can be taken.
    EXPECT_EQ(promptCount(), prompts + 1);
    ASSERT_EQ(RtcClient::reset(m_planner), RTC::RTC_OK);
  }
  // The 4 typed above must not have reached the arm as a stop.
  EXPECT_TRUE(m_peer->log.take().empty());
  EXPECT_TRUE(m_console->running());
}

TEST_F(ConsoleProcessTest, EndOfInputLeavesEveryLaterCycleInError)
{
  start(true);
  activate();
  type("6\n", 1);
  EXPECT_EQ(m_peer->log.take(), expectedCalls(6));
  // The cycle is already blocked in its read; end of input makes that read fail, and the cycle
  // returns the error.
  m_console->closeInput();
  ASSERT_TRUE(waitForError());
  for (int i = 0; i < 2; ++i)
  {
    // The console is already in the error state on entering the loop, so each round resets first
    // and then activates.
    ASSERT_EQ(RtcClient::reset(m_planner), RTC::RTC_OK);
    ASSERT_EQ(RtcClient::activate(m_planner), RTC::RTC_OK);
    ASSERT_TRUE(waitForError());
  }
  EXPECT_TRUE(m_peer->log.take().empty());
  // One activation before the loop and two inside it.
  EXPECT_EQ(occurrences(m_console->output(), "---------- on Activated ----------"), 3u);
}

TEST_F(ConsoleProcessTest, AKeyOfAnUnconnectedPortEndsInErrorWithOneLine)
{
  start(false);
  activate();
  m_console->input("6\n");
  ASSERT_TRUE(waitForError()) << m_console->describe();
  // Equality, not a search: one line and nothing else. The key was valid, so only the nil gripper
  // reference ended the cycle.
  EXPECT_EQ(m_console->errors(), "DummyPlanner0: port GripService is not connected\n");
  // The console comes back after a reset and serves the next key.
  ASSERT_EQ(RtcClient::reset(m_planner), RTC::RTC_OK);
  activate();
  // Key 0 needs no port, so it shows that the console reads and judges keys again after the reset.
  typeFailing("0\n");
  EXPECT_TRUE(m_console->running());
}

TEST_F(ConsoleProcessTest, AFailingServerEndsInErrorAndTheConsoleGoesOn)
{
  start(true);
  activate();
  // An inactive peer's providers refuse calls while the ports stay connected,
  // so calls through the console's reference fail on the server side.
  RTC::RTObject_var peer_ref = m_peer->getObjRef();
  ASSERT_EQ(RtcClient::deactivate(peer_ref), RTC::RTC_OK);
  // Here the error state comes from an exception leaving onExecute, not from a false result of the
  // menu cycle.
  typeFailing("6\n");
  EXPECT_TRUE(m_console->running());
  const std::string errors = m_console->errors();
  // Only this part is searched for, so other text on standard error does not matter.
  EXPECT_NE(errors.find("DummyPlanner0: onExecute raised CORBA::OBJECT_NOT_EXIST"), std::string::npos) << errors;
  ASSERT_EQ(RtcClient::activate(peer_ref), RTC::RTC_OK);
  activate();
  type("4\n", 1);
  // The log was not emptied since the refused key 6, so a lone stop also shows that Open did not
  // reach the servant. No port was reconnected: the old reference works again once the peer is
  // active.
  EXPECT_EQ(m_peer->log.take(), expectedCalls(4));
}
TEST_F(ConsoleProcessTest, APortRewiredWhileTheKeyIsAwaitedIsCalledAtItsNewProvider)
{
  start(true);
  // Returns once the prompt is out, so the cycle has begun before the rewiring below.
  activate();
  // The cycle waits for its key while the arm port moves to another provider
  // (as when the arm controller is restarted and rewired).
  m_other_peer = ostra::test::PeerHost::instance().create<ServicePeer>("ServicePeer");
  RTC::RTObject_var peer_ref = m_peer->getObjRef();
  RTC::RTObject_var other_ref = m_other_peer->getObjRef();
  ASSERT_EQ(RtcClient::activate(other_ref), RTC::RTC_OK);
  const char* port = "RelativePositionControlService";
  RTC::PortService_var console_port = RtcClient::port(m_planner, port);
  RTC::PortService_var old_port = RtcClient::port(peer_ref, port);
  // Exactly one connection must go; otherwise the old provider could still be wired or was not
  // wired at all.
  ASSERT_EQ(RtcClient::disconnect(console_port, old_port), 1);
  ostra::test::connectPorts(m_planner, port, other_ref, port);
  // Typed only after the new connection is made. References fetched before the prompt would send
  // this stop to the first peer, which the two log checks would show.
  type("4\n", 1);
  EXPECT_EQ(m_other_peer->log.take(), expectedCalls(4));
  EXPECT_TRUE(m_peer->log.take().empty());
  EXPECT_EQ(RtcClient::state(m_planner), RTC::ACTIVE_STATE);
}
}  // namespace
