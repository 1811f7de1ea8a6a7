/*
 * Runs the rtctl command-line tool as a child process against live component hosts and compares
 * its exit status, output and error text with what is expected; two further tests call the client
 * library directly. The fixture starts two hosts per suite and registers them in one naming
 * service, and its helper starts the tool once per call with that service's address. The tests of
 * a suite share those hosts and change their state, so order matters: the list test needs both
 * components inactive, while the long connect test ends host "a" and leaves "b" active. Tests that
 * need a host of their own start it under another context.
 */
#include <rtctl/RtcClient.h>

#include <rtm/NVUtil.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/NamingService.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>

namespace
{
using ostra::test::ChildOptions;
using ostra::test::ChildProcess;
using ostra::test::PeerHost;

constexpr double kWait_s = 30.0;
// Both paths follow from the naming.formats option given to the hosts: side "a" with
// ".host_cxt/%n.rtc" and the instance name Wire0 gives a.host_cxt/Wire0.rtc. Change them together.
const char* const kA = "a.host_cxt/Wire0.rtc";
const char* const kB = "b.host_cxt/Wire0.rtc";

// Two Wire hosts, bound in contexts "a" and "b" of the peer host's naming service.
class RtctlTest : public ::testing::Test
{
 protected:
  // Runs once for each suite built on this fixture, so RtctlErrors and RtctlTest each get fresh
  // hosts. The order of the loop fixes the indices that tests use: hosts[0] is "a", hosts[1] is
  // "b".
  static void SetUpTestSuite()
  {
    folder = new ostra::test::RunFolder();
    for (const char* side : {"a", "b"})
    {
      hosts.push_back(new ChildProcess(
          {WIRE_HOST, "-o", "corba.nameservers:" + address(), "-o",
           std::string("naming.formats:") + side + ".host_cxt/%n.rtc", "-o", "exec_cxt.periodic.rate:200"},
          ChildOptions{folder->workDir(side), {}}));
      // The host prints "ready" only after its component has been created, so no test starts
      // before there is something to look up.
      ASSERT_TRUE(hosts.back()->waitForOutput("ready", kWait_s)) << hosts.back()->describe();
    }
  }

  static void TearDownTestSuite()
  {
    // The hosts go before the folder, because their working directories lie in it.
    for (ChildProcess* h : hosts) delete h;
    // The vector is shared with the derived fixture. Without clearing it, the next suite would
    // append its hosts behind deleted ones, and hosts[0] would dangle.
    hosts.clear();
    delete folder;
  }

  static std::string address() { return PeerHost::instance().naming().address(); }

  // Runs rtctl against the peer host's naming service; returns its exit status.
  static int rtctl(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr,
                   const std::string& naming = address())
  {
    // The global option comes ahead of the command, so an empty args still makes a valid call with
    // "-n" and no command, which one error case relies on.
    args.insert(args.begin(), {ostra::test::rtctlBinary(), "-n", naming});
    ChildProcess tool(args);
    const int status = tool.wait(kWait_s);
    if (out != nullptr) *out = tool.output();
    if (err != nullptr) *err = tool.errors();
    // -1 stands for any end other than a normal exit; it can match none of the statuses expected
    // here (0, 1 and 2).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static ostra::test::RunFolder* folder;
  static std::vector<ChildProcess*> hosts;
};

ostra::test::RunFolder* RtctlTest::folder = nullptr;
std::vector<ChildProcess*> RtctlTest::hosts;

struct ErrorCase
{
  std::vector<std::string> args;
  // 1 when the request was understood but could not be carried out, 2 when the command line itself
  // is wrong; the cases with 2 also expect the usage hint.
  int status;
  std::string stderr_line;  // without "rtctl: " and the line end
};

class RtctlErrors : public RtctlTest, public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(RtctlErrors, OneLineAndNonZeroStatus)
{
  std::string out, err;
  EXPECT_EQ(rtctl(GetParam().args, &out, &err), GetParam().status);
  std::string expected = GetParam().stderr_line;
  // The cases are built before the tests run, so they write ADDR where the message has the naming
  // service's address. Only the first occurrence is replaced.
  const std::string::size_type at = expected.find("ADDR");
  if (at != std::string::npos) expected.replace(at, 4, address());
  // Compared as a whole, so an additional line on standard error fails the case too.
  EXPECT_EQ(err, "rtctl: " + expected + "\n");
  EXPECT_EQ(out, "");
}

const std::string kUsageHint = " (rtctl -h for usage)";

// The cases count on two inactive, unconnected hosts: "Wire0" is ambiguous only while both are
// bound, and reset is refused because the component is not in the error state. Where a given data
// type fits neither port, the message names the port given first: TimedLongSeq with "out" first
// names Wire0.out, "Timed" with "in" first names Wire0.in.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtctlErrors,
    ::testing::Values(
        ErrorCase{{"state", "nosuch"}, 1, "no component 'nosuch' in the naming service at ADDR"},
        ErrorCase{{"state", "a.host_cxt/Nosuch0.rtc"}, 1,
                  "no component 'a.host_cxt/Nosuch0.rtc' in the naming service at ADDR"},
        ErrorCase{{"state", "a//b.rtc"}, 1, "'a//b.rtc' is not a naming path"},
        ErrorCase{{"state", "Wire0"}, 1, "'Wire0' is ambiguous: a.host_cxt/Wire0.rtc, b.host_cxt/Wire0.rtc"},
        ErrorCase{{"connect", std::string(kA) + ":nope", std::string(kB) + ":in"}, 1,
                  "no port 'nope' on Wire0 (ports: Wire0.in, Wire0.image_in, Wire0.out, Wire0.GripService)"},
        ErrorCase{{"connect", std::string(kA) + ":out", std::string(kB) + ":image_in"}, 1,
                  "connect Wire0.out Wire0.image_in refused: data type 'IDL:RTC/TimedDoubleSeq:1.0' does not match "
                  "Wire0.image_in (IDL:RTC/TimedLongSeq:1.0)"},
        ErrorCase{{"connect", std::string(kA) + ":out", std::string(kB) + ":in", "-p",
                   "dataport.data_type=IDL:RTC/TimedLongSeq:1.0"},
                  1,
                  "connect Wire0.out Wire0.in refused: data type 'IDL:RTC/TimedLongSeq:1.0' does not match Wire0.out "
                  "(IDL:RTC/TimedDoubleSeq:1.0)"},
        ErrorCase{{"connect", std::string(kB) + ":in", std::string(kA) + ":out", "-p", "dataport.data_type=Timed"}, 1,
                  "connect Wire0.in Wire0.out refused: data type 'Timed' does not match Wire0.in "
                  "(IDL:RTC/TimedDoubleSeq:1.0)"},
        ErrorCase{{"connect", std::string(kA) + ":in", std::string(kB) + ":in"}, 1,
                  "connect Wire0.in Wire0.in refused: BAD_PARAMETER"},
        ErrorCase{{"connect", std::string(kA) + ":out", std::string(kB) + ":GripService"}, 1,
                  "connect Wire0.out Wire0.GripService refused: BAD_PARAMETER"},
        ErrorCase{{"connect", std::string(kA) + "-out", std::string(kB) + ":in"}, 1,
                  "'a.host_cxt/Wire0.rtc-out' is not <component>:<port>"},
        ErrorCase{{"disconnect", std::string(kA) + ":out", std::string(kB) + ":image_in"}, 1,
                  "no connection between Wire0.out and Wire0.image_in"},
        ErrorCase{{"reset", kA}, 1, "reset a.host_cxt/Wire0.rtc: PRECONDITION_NOT_MET"},
        ErrorCase{{"connect", kA}, 2, "connect needs two <comp>:<port>" + kUsageHint},
        ErrorCase{{"connect", std::string(kA) + ":out", std::string(kB) + ":in", "--buffer", "0"}, 2,
                  "--buffer needs a positive length, got '0'" + kUsageHint},
        ErrorCase{{"connect", std::string(kA) + ":out", std::string(kB) + ":in", "-p", "novalue"}, 2,
                  "-p needs key=value, got 'novalue'" + kUsageHint},
        ErrorCase{{"frobnicate", kA}, 2, "unknown command 'frobnicate'" + kUsageHint},
        ErrorCase{{}, 2, "no command" + kUsageHint}));

struct TypeCase
{
  const char* advertised;
  const char* asked;
  bool takes;
};

// Needs no host. A short name and its full IDL form match in either direction, and one match in a
// comma-separated list is enough. Names are compared whole: TimedLongSeq does not take TimedLong,
// and "anything" does not count as "Any". An empty string on either side matches nothing.
TEST(RtcClientDataType, AdvertisedListAgainstTheAskedType)
{
  const TypeCase cases[] = {
      {"IDL:RTC/TimedLong:1.0", "IDL:RTC/TimedLong:1.0", true},
      {"IDL:RTC/TimedLong:1.0", "TimedLong", true},
      {"TimedLong", "IDL:RTC/TimedLong:1.0", true},
      {"IDL:RTC/TimedDoubleSeq:1.0, IDL:RTC/TimedLong:1.0", "TimedLong", true},
      {"Any", "IDL:RTC/TimedLong:1.0", true},
      {"IDL:RTC/TimedLongSeq:1.0", "IDL:RTC/TimedLong:1.0", false},
      {"IDL:RTC/TimedLong:1.0", "", false},
      {"", "IDL:RTC/TimedLong:1.0", false},
      {"anything", "IDL:RTC/TimedLong:1.0", false},
  };
  for (const TypeCase& c : cases)
    EXPECT_EQ(rtctl::RtcClient::takesDataType(c.advertised, c.asked), c.takes) << c.advertised << " / " << c.asked;
}

TEST_F(RtctlTest, UnreachableNamingService)
{
  // Relies on nothing listening on this port while the tool runs, so that the connection attempt
  // fails.
  const std::string dead = "127.0.0.1:" + std::to_string(ostra::test::freeLoopbackPort());
  std::string out, err;
  EXPECT_EQ(rtctl({"list"}, &out, &err, dead), 1);
  EXPECT_EQ(err, "rtctl: naming service " + dead + " unreachable (CORBA::TRANSIENT)\n");
}

TEST_F(RtctlTest, ListShowsComponentsWithTheirStateAndNothingElse)
{
  RTC::CorbaNaming naming(PeerHost::instance().orb(), address().c_str());
  // A bare naming context stands in for an object that is not a component. It is bound beside
  // Wire0 in context "a", where the listing has to pass over it.
  CosNaming::NamingContext_var plain = naming.getRootContext()->new_context();
  naming.rebindByString("a.host_cxt/ModelLoader", plain);
  for (const char* command : {"list", "ls"})
  {
    std::string out;
    ASSERT_EQ(rtctl({command}, &out), 0) << command;
    EXPECT_NE(out.find("a.host_cxt/Wire0.rtc  Inactive\n"), std::string::npos) << out;
    EXPECT_NE(out.find("b.host_cxt/Wire0.rtc  Inactive\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ModelLoader"), std::string::npos) << out;
  }
  // The naming service outlives this test, so the additional binding is removed for the tests that
  // follow.
  naming.unbind("a.host_cxt/ModelLoader");
}

// One long sequence, since each step needs the state left by the one before: connect, activate,
// pass data, disconnect, deactivate, exit.
TEST_F(RtctlTest, ConnectActivateDataFlowsShowDisconnectExit)
{
  std::string out, err;
  ASSERT_EQ(rtctl({"connect", std::string(kA) + ":out", std::string(kB) + ":in", "--buffer", "4", "-p",
                   "dataport.buffer.write.full_policy=overwrite"},
                  &out, &err),
            0)
      << err;
  // The first output line is the connector id; it ties the connection shown below to this very
  // call.
  const std::string id = out.substr(0, out.find('\n'));
  EXPECT_FALSE(id.empty());

  ASSERT_EQ(rtctl({"show", kB}, &out), 0);
  EXPECT_NE(out.find("    connection Wire0.out_Wire0.in (" + id + "): Wire0.out Wire0.in\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("      dataport.buffer.length: 4\n"), std::string::npos) << out;
  // Not asked for on the command line above, unlike the buffer length, so this checks a value that
  // is filled in.
  EXPECT_NE(out.find("      dataport.subscription_type: flush\n"), std::string::npos) << out;
  // The out-port's type is part of every data connection (a saved system names it).
  EXPECT_NE(out.find("      dataport.data_type: IDL:RTC/TimedDoubleSeq:1.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    port.port_type: DataInPort\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  type_name: Wire\n"), std::string::npos) << out;
  // The rate comes from the exec_cxt.periodic.rate option in SetUpTestSuite. The overrun count
  // depends on timing, so any number passes.
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  execution context: 200 Hz, running, [0-9]+ overruns\n"))) << out;
  EXPECT_EQ(out.find("  counts:"), std::string::npos) << "a component without counts: " << out;

  // The receiver is activated first, so it is already running when "a" starts to write.
  ASSERT_EQ(rtctl({"activate", kB}), 0);
  ASSERT_EQ(rtctl({"activate", kA}), 0);
  ASSERT_EQ(rtctl({"state", kA}, &out), 0);
  EXPECT_EQ(out, "Active\n");
  // Activating a component that is already active must be refused, not silently accepted.
  EXPECT_EQ(rtctl({"activate", kA}, nullptr, &err), 1);
  EXPECT_EQ(err, "rtctl: activate a.host_cxt/Wire0.rtc: PRECONDITION_NOT_MET\n");
  // Host "b" prints this line once, for its first sample, which shows that data crossed from one
  // process to the other.
  EXPECT_TRUE(hosts[1]->waitForOutput("received ", kWait_s)) << hosts[1]->describe();

  EXPECT_EQ(rtctl({"disconnect", std::string(kA) + ":out", std::string(kB) + ":in"}), 0);
  ASSERT_EQ(rtctl({"show", kA}, &out), 0);
  EXPECT_EQ(out.find("connection"), std::string::npos) << out;
  EXPECT_EQ(rtctl({"deactivate", kA}), 0);
  ASSERT_EQ(rtctl({"state", kA}, &out), 0);
  EXPECT_EQ(out, "Inactive\n");

  EXPECT_EQ(rtctl({"exit", kA}), 0);
  // Waits for the process to end before listing, so that its binding has had time to go.
  const int status = hosts[0]->wait(kWait_s);
  ASSERT_TRUE(WIFEXITED(status)) << hosts[0]->describe();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(rtctl({"list"}, &out), 0);
  EXPECT_EQ(out.find(kA), std::string::npos) << out;
  // With one left, the instance name alone is enough.
  ASSERT_EQ(rtctl({"state", "Wire0"}, &out), 0);
  // The answer comes from "b", which was activated above and never deactivated; "a" was inactive
  // before it left.
  EXPECT_EQ(out, "Active\n");
}

TEST_F(RtctlTest, KilledComponentIsListedUnreachable)
{
  // A separate host, so that killing it leaves the shared ones alone.
  ChildProcess host({WIRE_HOST, "-o", "corba.nameservers:" + address(), "-o", "naming.formats:dead.host_cxt/%n.rtc"},
                    ChildOptions{folder->workDir("dead"), {}});
  ASSERT_TRUE(host.waitForOutput("ready", kWait_s)) << host.describe();
  host.kill();  // no clean exit: the binding stays behind
  std::string out, err;
  ASSERT_EQ(rtctl({"list"}, &out), 0);
  EXPECT_NE(out.find("dead.host_cxt/Wire0.rtc  unreachable\n"), std::string::npos) << out;
  EXPECT_EQ(rtctl({"state", "dead.host_cxt/Wire0.rtc"}, &out, &err), 1);
  EXPECT_EQ(err, "rtctl: state: the component does not answer (CORBA::TRANSIENT)\n");
  // The killed process can no longer remove its own binding. Left in place, it would be another
  // Wire0 in the naming service and change what the bare name "Wire0" resolves to in other tests.
  RTC::CorbaNaming(PeerHost::instance().orb(), address().c_str()).unbind("dead.host_cxt/Wire0.rtc");
}

TEST(RtcClientLibrary, WiresPortsFoundByObjectReference)
{
  const std::string address = PeerHost::instance().naming().address();
  // Declared before the host, so it is destroyed after it.
  ostra::test::RunFolder folder;
  ChildProcess host({WIRE_HOST, "-o", "corba.nameservers:" + address, "-o", "naming.formats:lib.host_cxt/%n.rtc"},
                    ChildOptions{folder.workDir("lib"), {}});
  ASSERT_TRUE(host.waitForOutput("ready", kWait_s)) << host.describe();
  rtctl::RtcClient client(PeerHost::instance().orb(), address);
  RTC::RTObject_var wire = client.find("lib.host_cxt/Wire0.rtc");
  // The two lookups cover both spellings of a port name, with and without the instance name. Both
  // ports belong to the same component, so it receives its own output.
  RTC::PortService_var out = rtctl::RtcClient::port(wire, "out");
  RTC::PortService_var in = rtctl::RtcClient::port(wire, "Wire0.in");
  coil::Properties bare_type;
  bare_type.setProperty("dataport.data_type", "TimedDoubleSeq");
  const std::string id = rtctl::RtcClient::connect(out, in, bare_type);
  RTC::ConnectorProfileList_var connectors = in->get_connector_profiles();
  ASSERT_EQ(connectors->length(), 1u);
  EXPECT_EQ(id, std::string(connectors[0].connector_id));
  // The type was given in its short form and must reach the connector as given, not expanded to
  // the full IDL name.
  EXPECT_EQ(NVUtil::toString(connectors[0].properties, "dataport.data_type"), "TimedDoubleSeq");
  EXPECT_EQ(rtctl::RtcClient::activate(wire), RTC::RTC_OK);
  EXPECT_TRUE(host.waitForOutput("received ", kWait_s)) << host.describe();
  EXPECT_EQ(rtctl::RtcClient::state(wire), RTC::ACTIVE_STATE);
  EXPECT_EQ(rtctl::RtcClient::disconnect(out, in), 1);
  EXPECT_EQ(rtctl::RtcClient::deactivate(wire), RTC::RTC_OK);
  EXPECT_EQ(WEXITSTATUS(host.terminate(SIGTERM, kWait_s)), 0);
}
}  // namespace
