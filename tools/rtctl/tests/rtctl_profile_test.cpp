// rtctl save and restore against two Wire components of one host process:
// a saved system made true again after its connection and configuration were
// changed, and restores of system-profile files in the shell's layout, each
// case one change to the file (prefixes, missing parts, hostile input).
#include <rtctl/RtcClient.h>

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include <rtm/NVUtil.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

namespace
{
using ostra::test::ChildOptions;
using ostra::test::ChildProcess;
using ostra::test::PeerHost;

// Upper bound for one tool run, for the host to report ready and for each component to appear in
// the naming service.
constexpr double kWait_s = 30.0;
// Naming paths of the two components. They follow from the host's naming.formats option, where %n
// is the instance name: WireB becomes p.host_cxt/WireB.rtc. A change to that option must be
// repeated here and in kShellProfile.
const char* const kA = "p.host_cxt/Wire0.rtc";
const char* const kB = "p.host_cxt/WireB.rtc";
// The component id both Wire instances report. Restore compares it with the file's rts:id, so
// forThisHost() puts it in place of each "ID" in kShellProfile.
const char kId[] = "RTC:Quendal:test:Wire:1.0.0";
// Must equal the rts:connectorId written in kShellProfile; RestoreCases checks that the connection
// made carries the file's id rather than a new one.
const char kConnectorId[] = "00000000-0000-4000-8000-000000000001";

// One naming service serves the host process, the tool runs, this process's own client and the
// paths in the files, so they all see the same components.
std::string address() { return PeerHost::instance().naming().address(); }

// A finished tool run. The status is the exit code, or -1 when the process did not exit by itself,
// so a crash can match neither 0 nor 1.
struct RunResult
{
  int status;
  std::string out, err;
};

// Runs the real tool as a child process with the given command and waits for it. The argument list
// is taken by value because the program and the naming option are put in front of it.
RunResult rtctl(std::vector<std::string> args)
{
  // The -n option has to come before the command name: the tool reads it as its own option only
  // while it has seen no other argument, and hands it on to the command after that.
  args.insert(args.begin(), {ostra::test::rtctlBinary(), "-n", address()});
  ChildProcess tool(args);
  const int status = tool.wait(kWait_s);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, tool.output(), tool.errors()};
}

// Replaces every occurrence of `from`, going left to right. `from` must not be empty: an empty
// text is found at each position, and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
  // The search goes on behind the inserted text, so `to` may contain `from`. The default-namespace
  // case needs this: it turns "<RtsProfile " into the same text plus a declaration, which would
  // otherwise be found again without end.
  for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One Wire host process with two components, Wire0 and WireB, in context "p".
class RtctlProfile : public ::testing::Test
{
 protected:
  // Runs once for RtctlProfile and once more for RestoreCases, which inherits it. Each suite thus
  // gets its own host process, and the tests within a suite share it.
  static void SetUpTestSuite()
  {
    folder = new ostra::test::RunFolder();
    // The options fix what the tests later compare: the name format gives the paths kA and kB, the
    // rate of 200 shows up as rts:rate="200.0" in the saved file, and precreate adds the second
    // component under the name WireB.
    host = new ChildProcess({WIRE_HOST, "-o", "corba.nameservers:" + address(), "-o",
                             "naming.formats:p.host_cxt/%n.rtc", "-o", "exec_cxt.periodic.rate:200", "-o",
                             "manager.components.precreate:Wire?instance_name=WireB"},
                            ChildOptions{folder->workDir("p"), {}});
    ASSERT_TRUE(host->waitForOutput("ready", kWait_s)) << host->describe();
    client = new rtctl::RtcClient(PeerHost::instance().orb(), address());
    // These references are plain _ptr values owned by the fixture, so TearDownTestSuite() has to
    // release them by hand.
    a = ostra::test::waitForComponent(*client, kA, kWait_s);
    b = ostra::test::waitForComponent(*client, kB, kWait_s);
    ASSERT_FALSE(CORBA::is_nil(a) || CORBA::is_nil(b)) << host->describe();
  }

  // Undoes the setup in reverse: references and client go first, then the host process, and the
  // run folder last because the host's working directory lies inside it.
  static void TearDownTestSuite()
  {
    CORBA::release(a);
    CORBA::release(b);
    delete client;
    delete host;
    delete folder;
  }

  // Every test starts unwired and inactive.
  void TearDown() override
  {
    // The ports are looked up afresh on the shared components, since a test may have left them
    // connected or not. Configuration sets are not put back here, so a test that depends on their
    // values has to set them itself.
    RTC::PortService_var out = rtctl::RtcClient::port(a, "out");
    RTC::PortService_var in = rtctl::RtcClient::port(b, "in");
    try
    {
      rtctl::RtcClient::disconnect(out, in);
    }
    catch (const rtctl::RtcError&)
    {
      // Nothing was connected.
    }
    // Only an active component is deactivated; the tests leave either one in either state.
    for (RTC::RTObject_ptr comp : {a, b})
      if (rtctl::RtcClient::state(comp) == RTC::ACTIVE_STATE) rtctl::RtcClient::deactivate(comp);
  }

  // The folder is shared by all tests of the suite, so each test needs a file name of its own;
  // RestoreCases uses the case name.
  std::string file(const std::string& name) const { return folder->root() + "/" + name; }

  // The connector between Wire0.out and WireB.in as WireB.in holds it; false when there is none.
  static bool connection(RTC::ConnectorProfile& found)
  {
    // Asks the port itself instead of running the tool, so the check does not rest on the tool's
    // own account of what it did.
    RTC::PortService_var in = rtctl::RtcClient::port(b, "in");
    RTC::ConnectorProfileList_var held = in->get_connector_profiles();
    // More than one connector also gives false, so a duplicate made by a restore is not taken for
    // the expected connection. `found` is left untouched in that case.
    if (held->length() != 1) return false;
    // Copies the whole profile, because the list that holds it is freed on return.
    found = held[0];
    return true;
  }

  // Reads a value from the component's own configuration service, independently of what the tool
  // printed.
  static std::string configValue(RTC::RTObject_ptr comp, const char* set, const char* key)
  {
    SDOPackage::Configuration_var configuration = comp->get_configuration();
    SDOPackage::ConfigurationSet_var values = configuration->get_configuration_set(set);
    return NVUtil::toString(values->configuration_data, key);
  }

  static std::string activeSet(RTC::RTObject_ptr comp)
  {
    SDOPackage::Configuration_var configuration = comp->get_configuration();
    SDOPackage::ConfigurationSet_var active = configuration->get_active_configuration_set();
    // The id is copied into the returned string before the _var frees the set it belongs to.
    return active->id.in();
  }

  // Static because the suite-wide setup fills them before any test object exists; they are
  // replaced when the next suite starts its own host.
  static ostra::test::RunFolder* folder;
  static ChildProcess* host;
  static rtctl::RtcClient* client;
  static RTC::RTObject_ptr a;
  static RTC::RTObject_ptr b;
};
ostra::test::RunFolder* RtctlProfile::folder = nullptr;
ChildProcess* RtctlProfile::host = nullptr;
rtctl::RtcClient* RtctlProfile::client = nullptr;
RTC::RTObject_ptr RtctlProfile::a = RTC::RTObject::_nil();
RTC::RTObject_ptr RtctlProfile::b = RTC::RTObject::_nil();

// Builds a known state with the tool, saves it, changes every part of it and restores. The state
// is then read from the components directly, and a second restore must find nothing left to
// connect or activate.
TEST_F(RtctlProfile, SavedSystemComesBackAfterItsConnectionAndConfigurationChanged)
{
  // The buffer length of 4 serves as a marker: it must appear in the saved file and again on the
  // restored connector.
  RunResult r = rtctl({"connect", std::string(kA) + ":out", std::string(kB) + ":in", "--buffer", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line that connect prints is the connector id, which the file and the restored
  // connection must both repeat.
  const std::string id = r.out.substr(0, r.out.find('\n'));
  // The label holds characters that XML must escape. The file has to read a&lt;b&amp;&quot;c, and
  // the restored value has to be a<b&"c again.
  ASSERT_EQ(rtctl({"config", kB, "alt", "gain=5", "label=a<b&\"c"}).status, 0);
  ASSERT_EQ(rtctl({"activate", kA}).status, 0);
  ASSERT_EQ(rtctl({"activate", kB}).status, 0);

  const std::string path = file("system.xml");
  r = rtctl({"save", "-o", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "saved 2 components, 1 data and 0 service connections to " + path + "\n");
  const std::string saved = ostra::test::readFile(path);
  // Each fragment stands for one part of the state: component id, path, active set, escaped value,
  // connector id, data type, port name, connection property and execution context.
  for (const std::string& expected :
       {"rts:id=\"" + std::string(kId) + "\"", "rts:pathUri=\"" + address() + "/" + kB + "\"",
        std::string("rts:activeConfigurationSet=\"alt\""), std::string("rts:name=\"label\" rts:data=\"a&lt;b&amp;&quot;c\""),
        "rts:connectorId=\"" + id + "\"", std::string("rts:dataType=\"IDL:RTC/TimedDoubleSeq:1.0\""),
        std::string("rts:portName=\"WireB.in\""),
        std::string("<rtsExt:Properties rtsExt:name=\"dataport.buffer.length\" rtsExt:value=\"4\"/>"),
        std::string("rts:kind=\"PERIODIC\" rts:rate=\"200.0\"")})
    EXPECT_NE(saved.find(expected), std::string::npos) << expected << " not in\n" << saved;
  // The in-port's object reference belongs to the live connection only. It must stay out of the
  // file, since a restored connection has to obtain its own.
  EXPECT_EQ(saved.find("inport_ior"), std::string::npos) << saved;

  // Changed, unwired, stopped: the restore makes all of it as saved.
  ASSERT_EQ(rtctl({"config", kB, "alt", "gain=7"}).status, 0);
  // Selects another set without changing a value, so the restore has to bring back both the value
  // gain=5 and the choice of "alt".
  ASSERT_EQ(rtctl({"config", kB, "default"}).status, 0);
  ASSERT_EQ(rtctl({"disconnect", std::string(kA) + ":out", std::string(kB) + ":in"}).status, 0);
  // Only Wire0 is stopped. WireB stays active, which is why the restore below reports 1 activated
  // and not 2.
  ASSERT_EQ(rtctl({"deactivate", kA}).status, 0);
  r = rtctl({"restore", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "restored 1 connections (0 there already), the configuration of 2 components, 1 activated\n");
  RTC::ConnectorProfile restored;
  ASSERT_TRUE(connection(restored));
  // The connection comes back under its old id, which is what lets the second restore recognize it
  // as already there.
  EXPECT_EQ(std::string(restored.connector_id), id);
  EXPECT_EQ(std::string(restored.name), "Wire0.out_WireB.in");
  EXPECT_EQ(NVUtil::toString(restored.properties, "dataport.buffer.length"), "4");
  EXPECT_EQ(NVUtil::toString(restored.properties, "dataport.data_type"), "IDL:RTC/TimedDoubleSeq:1.0");
  EXPECT_EQ(configValue(b, "alt", "gain"), "5");
  EXPECT_EQ(configValue(b, "alt", "label"), "a<b&\"c");
  EXPECT_EQ(activeSet(b), "alt");
  EXPECT_EQ(rtctl::RtcClient::state(a), RTC::ACTIVE_STATE);

  // Once more over what it made: nothing to do.
  r = rtctl({"restore", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The configuration counts both components again although no value differs, whereas connections
  // and activations count only what was really made.
  EXPECT_EQ(r.out, "restored 0 connections (1 there already), the configuration of 2 components, 0 activated\n");
}

// A system profile in the shell's layout for the two Wire components: one
// data connection with a preset id, WireB's set "alt" active.
const char kShellProfile[] = R"(<?xml version="1.0" ?>
<rts:RtsProfile xmlns:rts="http://www.openrtp.org/namespaces/rts" xmlns:rtsExt="http://www.openrtp.org/namespaces/rts_ext" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" rts:abstract="RT System created by rtcryo." rts:creationDate="2027-01-04T05:18:51" rts:id="RTSystem:Me:RTSystem:0" rts:updateDate="2027-01-04T05:18:51" rts:version="0.2">
    <rts:Components xsi:type="rtsExt:component_ext" rts:id="ID" rts:pathUri="ADDR/p.host_cxt/Wire0.rtc" rts:instanceName="Wire0" rts:compositeType="None" rts:isRequired="true" rtsExt:visible="true">
        <rts:DataPorts xsi:type="rtsExt:dataport_ext" rts:name="in" rtsExt:visible="true"/>
        <rts:DataPorts xsi:type="rtsExt:dataport_ext" rts:name="out" rtsExt:visible="true"/>
        <rts:ServicePorts xsi:type="rtsExt:serviceport_ext" rts:name="GripService"/>
        <rts:ExecutionContexts xsi:type="rtsExt:execution_context_ext" rts:id="0" rts:kind="PERIODIC" rts:rate="200.0"/>
        <rtsExt:Location rtsExt:x="0" rtsExt:y="0" rtsExt:height="0" rtsExt:width="0" rtsExt:direction="down"/>
    </rts:Components>
    <rts:Components xsi:type="rtsExt:component_ext" rts:id="ID" rts:pathUri="ADDR/p.host_cxt/WireB.rtc" rts:activeConfigurationSet="alt" rts:instanceName="WireB" rts:compositeType="None" rts:isRequired="true" rtsExt:visible="true">
        <rts:DataPorts xsi:type="rtsExt:dataport_ext" rts:name="in" rtsExt:visible="true"/>
        <rts:ConfigurationSets rts:id="alt">
            <rts:ConfigurationData rts:name="gain" rts:data="9"/>
            <rts:ConfigurationData rts:name="label"/>
        </rts:ConfigurationSets>
    </rts:Components>
    <rts:DataPortConnectors xsi:type="rtsExt:dataport_connector_ext" rts:connectorId="00000000-0000-4000-8000-000000000001" rts:name="Wire0.out_WireB.in" rts:dataType="IDL:RTC/TimedDoubleSeq:1.0" rts:interfaceType="corba_cdr" rts:dataflowType="push" rts:subscriptionType="flush">
        <rts:sourceDataPort xsi:type="rtsExt:target_port_ext" rts:componentId="ID" rts:instanceName="Wire0" rts:portName="Wire0.out">
            <rtsExt:Properties rtsExt:name="COMPONENT_PATH_ID" rtsExt:value="ADDR/p.host_cxt/Wire0.rtc"/>
        </rts:sourceDataPort>
        <rts:targetDataPort xsi:type="rtsExt:target_port_ext" rts:componentId="ID" rts:instanceName="WireB" rts:portName="WireB.in">
            <rtsExt:Properties rtsExt:name="COMPONENT_PATH_ID" rtsExt:value="ADDR/p.host_cxt/WireB.rtc"/>
        </rts:targetDataPort>
        <rtsExt:Properties rtsExt:name="dataport.dataflow_type" rtsExt:value="push"/>
        <rtsExt:Properties rtsExt:name="dataport.interface_type" rtsExt:value="corba_cdr"/>
        <rtsExt:Properties rtsExt:name="dataport.subscription_type" rtsExt:value="flush"/>
        <rtsExt:Properties rtsExt:name="dataport.data_type" rtsExt:value="IDL:RTC/TimedDoubleSeq:1.0"/>
        <rtsExt:Properties rtsExt:name="dataport.serializer.cdr.endian" rtsExt:value="little,big"/>
        <rtsExt:Properties rtsExt:name="dataport.buffer.length" rtsExt:value="3"/>
        <rtsExt:Properties rtsExt:name="dataport.outport"/>
        <rtsExt:Properties rtsExt:name="dataport.inport"/>
    </rts:DataPortConnectors>
</rts:RtsProfile>
)";

// The shell's profile for the running Wire host, or a text of it.
std::string forThisHost(const std::string& text)
{
  // ADDR is replaced wherever it stands, but ID only with its quotes, so that the property name
  // COMPONENT_PATH_ID stays whole. Fragments of the profile pass through here too, so that they
  // match the finished text.
  return replaced(replaced(text, "ADDR", address()), "\"ID\"", "\"" + std::string(kId) + "\"");
}

// One restore of one file: how the file is made and what the tool must answer.
struct RestoreCase
{
  // Used as the file name and as the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  // Writes the case's file at `path` from the shell's profile `good`.
  std::function<void(const std::string& good, const std::string& path)> make;
  // The expected exit code. With 0 the test also checks the configuration and the active state.
  int status;
  // The complete stderr in order; an empty list demands that nothing is printed. "(ID)" stands for
  // the component id in parentheses.
  std::vector<std::string> errors;  // the stderr lines; FILE and ADDR stand for the file and the naming service
  // Separate from the status, because a restore can fail in one part and still connect: a missing
  // listed port gives 1 with the connection made.
  bool connected;                   // the file's connection is made
};

// RtctlProfile is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in Test a second time.
class RestoreCases : public RtctlProfile, public ::testing::WithParamInterface<RestoreCase>
{
};

TEST_P(RestoreCases, MakesWhatItFindsAndSaysWhatItCannot)
{
  const RestoreCase& c = GetParam();
  const std::string good = forThisHost(kShellProfile);
  const std::string path = file(std::string(c.name) + ".xml");
  // May also leave the path empty or put a folder or FIFO there; the restore runs in any case.
  c.make(good, path);
  const RunResult r = rtctl({"restore", path});
  EXPECT_EQ(r.status, c.status) << r.err;
  std::vector<std::string> expected;
  // Fills in what is known only at run time. For example, "WireB (ID)" becomes WireB followed by
  // kId in parentheses.
  for (const std::string& line : c.errors)
    expected.push_back(replaced(replaced(replaced(line, "FILE", path), "ADDR", address()), "(ID)", "(" + std::string(kId) + ")"));
  EXPECT_EQ(ostra::test::lines(r.err), expected);
  RTC::ConnectorProfile made;
  EXPECT_EQ(connection(made), c.connected);
  if (c.connected)
  {
    // The profile's own id, buffer length 3 and data type must arrive. The data type is also what
    // proves that properties win: one case sets the attribute to "garbage" and still expects the
    // type given by the property.
    EXPECT_EQ(std::string(made.connector_id), kConnectorId);
    EXPECT_EQ(NVUtil::toString(made.properties, "dataport.buffer.length"), "3");
    EXPECT_EQ(NVUtil::toString(made.properties, "dataport.data_type"), "IDL:RTC/TimedDoubleSeq:1.0");
  }
  if (c.status == 0)
  {
    EXPECT_EQ(configValue(b, "alt", "gain"), "9");
    EXPECT_EQ(activeSet(b), "alt");
    // Wire0 is inactive before each case and the profile holds no activity flag, so it is the
    // restore that activated it.
    EXPECT_EQ(rtctl::RtcClient::state(a), RTC::ACTIVE_STATE);
  }
}

// A case that changes one text of the good file into another (ADDR and ID as in the profile).
std::function<void(const std::string&, const std::string&)> changing(const std::string& from, const std::string& to)
{
  // Both texts are captured by value, as the function runs long after changing() has returned. The
  // naming address is also filled in only then, not while the cases are being listed.
  return [from, to](const std::string& good, const std::string& path) {
    // A fragment that no longer occurs in the profile fails here; otherwise the unchanged good
    // file would be restored and the case would test nothing.
    ASSERT_NE(good.find(forThisHost(from)), std::string::npos) << from;
    // Every occurrence changes. "RtsProfile" alters both the opening and closing tag and keeps the
    // XML well formed, while "</rts:RtsProfile>" alters the closing tag alone and breaks it.
    ostra::test::writeFile(path, replaced(good, forThisHost(from), forThisHost(to)));
  };
}

// Start of the message for the profile's one connection; each case appends its reason.
const std::string kNotMade = "rtctl: restore: connection Wire0.out_WireB.in not made: ";

// Files that restore fully come first, then files where one part fails and the rest is still
// attempted, then files refused as a whole. Positions in the messages count from the XML
// declaration of kShellProfile: WireB's element is at 10, the connector at 17, the closing tag at
// 33, so they shift when the profile gains a row. The FIFO has no writer, so a plain blocking open
// of it would hang.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreCases,
    ::testing::Values(
        RestoreCase{"as_the_shell_wrote_it",
                    [](const std::string& good, const std::string& path) { ostra::test::writeFile(path, good); }, 0, {},
                    true},
        RestoreCase{"other_prefixes",
                    [](const std::string& good, const std::string& path) {
                      // Renames the prefixes on elements, attributes and xsi:type values. The
                      // declarations have no colon after the prefix and are left for the next
                      // step.
                      const std::string text = replaced(replaced(good, "rtsExt:", "x:"), "rts:", "r:");
                      // Binds the new prefixes to the same namespaces; without this x: and r:
                      // would be undeclared.
                      ostra::test::writeFile(path, replaced(replaced(text, "xmlns:rtsExt=", "xmlns:x="), "xmlns:rts=", "xmlns:r="));
                    },
                    0, {}, true},
        RestoreCase{"elements_in_the_default_namespace",
                    [](const std::string& good, const std::string& path) {
                      // Only element tags lose the prefix. Attributes keep rts:, because a default
                      // namespace does not apply to attributes.
                      std::string text = replaced(replaced(good, "<rts:", "<"), "</rts:", "</");
                      // The declaration is added beside the existing xmlns:rts, which the
                      // attributes still need. The trailing space in the search text limits the
                      // change to the opening tag.
                      ostra::test::writeFile(path, replaced(text, "<RtsProfile ", "<RtsProfile xmlns=\"http://www.openrtp.org/namespaces/rts\" "));
                    },
                    0, {}, true},
        RestoreCase{"properties_override_the_attributes", changing("rts:dataType=\"IDL:RTC/TimedDoubleSeq:1.0\"", "rts:dataType=\"garbage\""), 0, {}, true},
        RestoreCase{"component_not_at_its_path",
                    changing("rts:pathUri=\"ADDR/p.host_cxt/WireB.rtc\"", "rts:pathUri=\"ADDR/p.host_cxt/Nosuch0.rtc\""), 1,
                    {"rtctl: restore: no component 'p.host_cxt/Nosuch0.rtc' in the naming service at ADDR",
                     kNotMade + "WireB not found"},
                    false},
        RestoreCase{"other_component_id",
                    changing("rts:id=\"ID\" rts:pathUri=\"ADDR/p.host_cxt/WireB.rtc\"",
                             "rts:id=\"RTC:Other:test:Wire:2.0\" rts:pathUri=\"ADDR/p.host_cxt/WireB.rtc\""),
                    1,
                    {"rtctl: restore: p.host_cxt/WireB.rtc is " + std::string(kId) + ", the file names RTC:Other:test:Wire:2.0",
                     kNotMade + "WireB (ID) is not a component of the file"},
                    false},
        RestoreCase{"other_instance_name",
                    changing("rts:instanceName=\"WireB\" rts:compositeType", "rts:instanceName=\"WireC\" rts:compositeType"), 1,
                    {"rtctl: restore: p.host_cxt/WireB.rtc is the instance WireB, the file names WireC",
                     kNotMade + "WireB (ID) is not a component of the file"},
                    false},
        RestoreCase{"listed_port_missing", changing("rts:name=\"GripService\"", "rts:name=\"Gripper\""), 1,
                    {"rtctl: restore: Wire0 has no port 'Gripper'"}, true},
        RestoreCase{"connected_port_missing", changing("rts:portName=\"WireB.in\"", "rts:portName=\"WireB.nope\""), 1,
                    {kNotMade + "no port 'WireB.nope' on WireB (ports: WireB.in, WireB.image_in, WireB.out, WireB.GripService)"},
                    false},
        RestoreCase{"data_type_of_a_port_name",
                    changing("IDL:RTC/TimedDoubleSeq:1.0\"", "WireB.in\""), 1,
                    {kNotMade + "connect Wire0.out WireB.in refused: data type 'WireB.in' does not match Wire0.out "
                                "(IDL:RTC/TimedDoubleSeq:1.0)"},
                    false},
        RestoreCase{"active_set_missing", changing("rts:activeConfigurationSet=\"alt\"", "rts:activeConfigurationSet=\"gone\""), 1,
                    {"rtctl: restore: WireB: configuration set 'gone' not found"}, true},
        RestoreCase{"component_without_instance_name", changing(" rts:instanceName=\"WireB\" rts:compositeType", " rts:compositeType"), 1,
                    {"rtctl: FILE: line 10: rts:Components without rts:instanceName"}, false},
        RestoreCase{"connector_without_target", changing("rts:targetDataPort", "rts:otherDataPort"), 1,
                    {"rtctl: FILE: line 17: rts:DataPortConnectors needs one rts:targetDataPort, has 0"}, false},
        RestoreCase{"not_well_formed", changing("</rts:RtsProfile>", "</rts:RtsProfil>"), 1,
                    {"rtctl: FILE: line 33: Opening and ending tag mismatch: RtsProfile line 2 and RtsProfil"}, false},
        RestoreCase{"yaml",
                    [](const std::string&, const std::string& path) {
                      // Ignores the good profile and writes text that is not XML, so the parser
                      // stops at the very first character.
                      ostra::test::writeFile(path, "rtsProfile:\n  abstract: RT System created by rtcryo.\n");
                    },
                    1, {"rtctl: FILE: line 1: Start tag expected, '<' not found"}, false},
        RestoreCase{"other_root", changing("RtsProfile", "Profile"), 1,
                    {"rtctl: FILE: not a system profile (the root element is not rts:RtsProfile)"}, false},
        RestoreCase{"document_type",
                    changing("<?xml version=\"1.0\" ?>",
                             "<?xml version=\"1.0\" ?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"),
                    1, {"rtctl: FILE: not a system profile (it declares a document type)"}, false},
        RestoreCase{"missing", [](const std::string&, const std::string&) {}, 1, {"rtctl: FILE: no such file"}, false},
        RestoreCase{"folder", [](const std::string&, const std::string& path) { ::mkdir(path.c_str(), 0755); }, 1,
                    {"rtctl: FILE: not a regular file (a folder)"}, false},
        RestoreCase{"fifo", [](const std::string&, const std::string& path) { ::mkfifo(path.c_str(), 0644); }, 1,
                    {"rtctl: FILE: not a regular file (a FIFO)"}, false}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return info.param.name; });
}  // namespace
